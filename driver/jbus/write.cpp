#include "jbus/jbus.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
int32_t SingleWrite(VpiRequest*) { return 1; }
int32_t BlockWrite(VpiRequest*) { return 1; }
int DoWrite(VpiRequest*, uint8_t*, int) { return 1; }
int SyncClocks(VpiRequest*) { return 1; }
}  // namespace vpiktx
