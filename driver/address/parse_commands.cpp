// The two address-parser commands: SingleAddressParser (3) and
// BlockAddressParser (4). Each runs the parser, then checks what only the
// command can check; a single gate tied to the on-line connection is also
// taken out of sampling until its station is connected.
#include "address/address.h"
#include "host/host.h"

namespace vpiktx {
namespace {

constexpr uint32_t kDefaultSampleRate = 2500;

constexpr bool Accepts(uint8_t mask, int32_t hostGateType) {
  return hostGateType >= 0 && hostGateType < 8 && ((mask >> hostGateType) & 1u) != 0;
}

unsigned Low16(uint32_t status) { return static_cast<unsigned>(status & 0xFFFFu); }

// Logs the type line matching the mask the gate needed. Returns 1.
int RefuseHostGateType(uint8_t needed, const char* text) {
  switch (needed) {
    case kDigitalGateTypes:
      err(32, "VPIKTX> SingleParse() gate type should be DIGITAL, '%s'", text);
      break;
    case kWordGateTypes:
      err(32, "VPIKTX> SingleParse() gate type should be 16 bit, '%s'", text);
      break;
    case kLongGateTypes:
      err(32, "VPIKTX> SingleParse() gate type should be 32 bit, '%s'", text);
      break;
    default: err(32, "VPIKTX> SingleParse() gate type should be FLOAT, '%s'", text); break;
  }
  return 1;
}

// A new gate starts as one of a station without on-line connection: out of
// sampling, with a sample rate for when it is put back. Failures are logged
// only; the gate stays accepted.
void SetUpSampling(uint32_t gateId) {
  GateDefinition definition{};
  uint32_t rc = OrvGetGateDef(0, gateId, definition.bytes);
  if (HostFailed(rc)) {
    err(32, "VPIKTX> SingleParse() GetGateDef(id%u) rc%u", static_cast<unsigned>(gateId),
        Low16(rc));
    return;
  }
  if (definition.SampleRate() == 0) {
    rc = OrvSetGateSampleRate(0, &gateId, 1, kDefaultSampleRate);
    if (HostFailed(rc)) {
      err(32, "VPIKTX> SingleParse() SetGateSampleRate('%s') rc%u", definition.Name(), Low16(rc));
    }
  }
  rc = OrvSetGateFlag(0, gateId, kSamplingOff, 0);
  if (HostFailed(rc)) {
    err(32, "VPIKTX> SingleParse() SetGateFlag('%s') rc%u", definition.Name(), Low16(rc));
  }
}

GateParseRecord* RecordOf(VpiRequest* request) {
  return request == nullptr ? nullptr : static_cast<GateParseRecord*>(request->argument);
}

// The request's record parsed, and the entry of its memory type (nullptr for
// none); false when there is no record or Parse refused it.
bool ParseRecord(VpiRequest* request, GateParseRecord** record, const MemoryType** type) {
  *record = RecordOf(request);
  if (*record == nullptr || Parse(request->instance, *record, request) != 0) return false;
  *type = FindMemoryType((*record)->gate.memoryType);
  return true;
}

}  // namespace

int32_t SingleParse(VpiRequest* request) {
  GateParseRecord* record = nullptr;
  const MemoryType* type = nullptr;
  // Parse accepts only table letters.
  if (!ParseRecord(request, &record, &type) || type == nullptr) return 1;
  const GateAddress& gate = record->gate;
  uint8_t needed = gate.bitNumber >= 0 ? kDigitalGateTypes : type->hostGateTypes;
  // A figure's width is its address's: its counters need a 32-bit gate.
  if (type->read == ReadPath::kFigures && gate.width == 32) needed = kLongGateTypes;
  if (!Accepts(needed, record->hostGateType)) {
    // Parse has bounded the text to 8 characters and its NUL.
    return RefuseHostGateType(needed, record->addressText);
  }

  if (type->tiedToOnline) SetUpSampling(static_cast<uint32_t>(record->gateId));
  return 0;
}

int32_t BlockParse(VpiRequest* request) {
  GateParseRecord* record = nullptr;
  const MemoryType* type = nullptr;
  if (!ParseRecord(request, &record, &type)) return 1;
  const GateAddress& gate = record->gate;
  if (type == nullptr || type->blockLimit == 0) {
    err(32, "VPIKTX> BlockParse() illegal memtype for blocks");
    return 1;
  }
  if (gate.bitNumber >= 0) {
    err(32, "VPIKTX> BlockParse() no spec. dig. gates as block");
    return 1;
  }
  if (record->count > type->blockLimit) {
    err(32, "VPIKTX> BlockParse() illegal block size");
    return 1;
  }
  return 0;
}

}  // namespace vpiktx
