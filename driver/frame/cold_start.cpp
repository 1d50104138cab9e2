#include "frame/frame.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
int32_t ColdStart(VpiRequest*) { return 1; }
void ReadIntFile(VpiRequest*) {}
}  // namespace vpiktx
