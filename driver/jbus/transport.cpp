#include "jbus/jbus.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
uint16_t ComputeCrc16(const uint8_t*, int32_t) { return 0; }
int Send(VpiRequest*, uint8_t*, int, uint8_t) { return 2; }
int Receive(VpiRequest*, uint8_t*, uint32_t*, uint8_t, uint8_t) { return 2; }
}  // namespace vpiktx
