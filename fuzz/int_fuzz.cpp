// ReadIntFile on configuration text from the fuzzer: whatever the text,
// every setting ends inside its range.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "orvhost/orvhost_control.h"

// Writes the input out as a configuration file, cold-starts an instance over it and aborts if a
// checked field is out of range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Init();
  orvhost::Reset();
  {
    FILE* f = std::fopen("VPIKTX03.INT", "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  // The default VPI number 3 matches the 03 in the file name; closing the file first flushed its
  // text.
  fuzz::Instance inst(0);
  const VpiInstance* in = inst.instance;
  if (in->alertMode > 4) std::abort();
  if (in->sampleFlag != 4 && in->sampleFlag != 8) std::abort();
  // In hundredths of a second, so COMM_TIMEOUT's 1 to 25 seconds become 100 to 2500.
  if (in->commTimeout != 500 && (in->commTimeout < 100 || in->commTimeout > 2500)) std::abort();
  if (in->clockSync > 1 || in->disconnectReadJournal > 1 || in->inCallCheck > 1) std::abort();
  for (int s = 0; s < VPI_STATIONS; ++s) {
    if (in->stationModel[s] > 2 || in->connection[s] != VPI_NO_CONNECTION || in->busy[s] != 0 ||
        in->noCheck[s] > 1) {
      std::abort();
    }
  }
  return 0;
}
