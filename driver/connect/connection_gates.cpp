#include "connect/connect.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
int32_t ConnectionGateWrite(VpiRequest*) { return 1; }
int CheckStation(VpiRequest*) { return 1; }
void EnableSampling(VpiRequest*, uint16_t) {}
void ReportConnectionEvent(VpiRequest*, const char*) {}
void EmergencyDisconnect(VpiRequest*) {}
}  // namespace vpiktx
