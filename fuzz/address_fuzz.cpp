// Gate address texts with random host gate types and counts through both
// parser commands. An accepted gate must carry a parse the rest of the
// driver can use.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "orvhost/orvhost_control.h"

namespace {
void CheckAccepted(const GateAddress& g) {
  static constexpr char kTypes[] = "1234CFHSEIDAL";
  if (g.station < 0 || g.station > 255) std::abort();
  if (std::strchr(kTypes, g.memoryType) == nullptr || g.memoryType == 0) std::abort();
  if (g.width != 1 && g.width != 16 && g.width != 32) std::abort();
  if (g.bitNumber < -1 || g.bitNumber > 15) std::abort();
  if (g.bitNumber >= 0 && g.width != 16) std::abort();
  if (g.address < 0 || g.address > 0xFFFF) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Init();
  static fuzz::Instance* inst = nullptr;
  if (inst == nullptr) {
    orvhost::Reset();
    inst = new fuzz::Instance(0);
    inst->instance->stationModel[0x05] = 1;  // one P200X for float gates
  }
  orvhost::ClearLog();
  fuzz::Stream s(data, size);
  int32_t hostGateType = static_cast<int8_t>(s.Byte());
  int32_t count = static_cast<int16_t>(s.Word());
  uint8_t vpi = s.Byte();
  std::vector<uint8_t> rest = s.Take(s.Remaining());
  std::string text(rest.begin(), rest.end());  // may hold NULs: the driver sees up to the first
  inst->vpi = vpi % 60;

  GateParseRecord rec{};
  rec.addressText = text.c_str();
  rec.gateId = 0;
  rec.hostGateType = hostGateType;
  rec.count = count;
  for (uint32_t command :
       {uint32_t{VPI_SINGLE_ADDRESS_PARSER}, uint32_t{VPI_BLOCK_ADDRESS_PARSER}}) {
    std::memset(&rec.gate, 0x5A, sizeof rec.gate);
    VpiRequest r = inst->Request(command, &rec);
    int32_t rc = VpiMain(&r);
    if (rc != 0 && rc != 1) std::abort();
    if (rc == 0) CheckAccepted(rec.gate);
  }
  return 0;
}
