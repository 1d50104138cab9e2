#include "address/address.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
const MemoryType* FindMemoryType(int) { return nullptr; }
bool TiedToOnline(int) { return false; }
bool SwitchedBySampling(int) { return false; }
int Parse(VpiInstance*, GateParseRecord*, VpiRequest*) { return 1; }
int32_t SingleParse(VpiRequest*) { return 1; }
int32_t BlockParse(VpiRequest*) { return 1; }
}  // namespace vpiktx
