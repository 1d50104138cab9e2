// OpenLastHoro on a .DAT file of fuzzer bytes, then lookups and stores.
// Whatever the file holds, the store must stay consistent: counts within
// capacity, stored zones found again, the file as long as the zones say.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "history/last_horo_store.h"
#include "orvhost/orvhost_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Init();
  orvhost::Reset();
  {
    FILE* f = std::fopen("VPIKTX03.DAT", "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  fuzz::Instance inst(1);
  VpiInstance* in = inst.instance;
  if (inst.coldStartStatus != 0) return 0;  // refused file: nothing more to check
  if (in->zoneCount > in->zoneCapacity) std::abort();
  // A repaired file holds the sorted list and nothing behind it.
  for (const auto& line : orvhost::Log()) {
    if (line.text.find("zones out of order") == std::string::npos) continue;
    if (std::fseek(in->datFile, 0, SEEK_END) != 0 ||
        std::ftell(in->datFile) != 1536L + 15L * in->zoneCount) {
      std::abort();
    }
  }
  fuzz::Stream s(data, size);
  uint8_t copy[10];
  for (int i = 0; i < 6; ++i) {
    uint8_t station = s.Byte();
    uint16_t file = s.Word();
    uint16_t last = static_cast<uint16_t>(s.Word() | 1);
    uint8_t line[10];
    for (auto& b : line) b = s.Byte();
    vpiktx::GetLastHoro(in, station, file, copy);
    if (vpiktx::PutLastHoro(in, station, file, last, line) == 0) {
      std::memset(copy, 0, sizeof copy);
      if (vpiktx::GetLastHoro(in, station, file, copy) != last) std::abort();
      if (std::memcmp(copy, line, file == 1 ? 10 : 8) != 0) std::abort();
    }
    if (in->zoneCount > in->zoneCapacity) std::abort();
  }
  return 0;
}
