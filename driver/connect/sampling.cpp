// Sampling control: switches the host's sampling flag of one station's data
// gates by walking the host's whole gate table. Keeps no state.
#include "address/address.h"
#include "connect/connect.h"
#include "host/host.h"
#include "instance/accessors.h"

namespace vpiktx {
namespace {

// The station number at the start of an address text, as "%02X" reads it;
// -1 when the text does not start with a hexadecimal digit.
int LeadingStation(const char* text) {
  int value = -1;
  for (int i = 0; i < 2; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      break;
    value = (value < 0 ? 0 : value * 16) + digit;
  }
  return value;
}

}  // namespace

void EnableSampling(VpiRequest* request, uint16_t flag) {
  const auto* record = GateRecordOf(request);
  const int station = record->gate.station & 0xFF;
  const int32_t vpiIndex = static_cast<int32_t>(request->vpiNumber - 1u);

  uint32_t count = 0;
  uint32_t scratch = 0;
  uint32_t rc = OrvGetGateCount(0, &count, &scratch, &scratch, &scratch);
  if (HostFailed(rc)) {
    err(64, "VPIKTX> EnableSampling() GetGateCount() rc%u", static_cast<unsigned>(rc & 0xFFFFu));
    return;
  }

  GateDefinition def;
  for (uint32_t id = 0; id < count; ++id) {
    std::memset(def.bytes, 0, sizeof def.bytes);
    rc = OrvGetGateDef(0, id, def.bytes);
    if ((rc & 0xFFFFu) == orvhost::kHole) continue;
    if (HostFailed(rc)) {
      err(64, "VPIKTX> EnableSampling() GetGateDef(id%u) rc%u", static_cast<unsigned>(id),
          static_cast<unsigned>(rc & 0xFFFFu));
      continue;
    }
    if (def.SourceKind() != 1) continue;
    if (def.VpiIndex() != vpiIndex) continue;
    const char* text = def.AddressText();
    if (LeadingStation(text) != station || text[1] == '\0') continue;
    if (!SwitchedBySampling(static_cast<unsigned char>(text[2]))) continue;
    rc = OrvSetGateFlag(0, id, flag, 0);
    if (HostFailed(rc)) {
      err(64, "VPIKTX> EnableSampling() SetGateFlag('%s') rc%u", def.Name(),
          static_cast<unsigned>(rc & 0xFFFFu));
    }
  }
}

}  // namespace vpiktx
