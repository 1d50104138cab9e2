#include "jbus/jbus.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
int32_t SingleRead(VpiRequest*) { return 1; }
int32_t BlockRead(VpiRequest*) { return 1; }
int DoRead(VpiRequest*) { return 1; }
void BuildReadRequest(const GateIoRecord*, uint8_t*, int* length) { *length = 0; }
int DecodeReadReply(GateIoRecord*, const uint8_t*) { return 1; }
}  // namespace vpiktx
