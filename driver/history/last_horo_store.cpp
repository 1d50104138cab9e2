#include "history/last_horo_store.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
int OpenLastHoro(VpiRequest*) { return 1; }
uint16_t GetLastHoro(VpiInstance*, uint8_t, uint16_t, uint8_t*) { return 0; }
int PutLastHoro(VpiInstance*, uint8_t, uint16_t, uint16_t, const uint8_t*) { return 1; }
int WriteFileLastHoro(VpiInstance*, uint16_t, uint8_t) { return 1; }
int ReqSem(VpiInstance*) { return 2; }
int RelSem(VpiInstance*) { return 2; }
int CompareZoneKeys(const void*, const void*) { return 0; }
int BinSearch(const void*, const void*, int, int, int (*)(const void*, const void*)) { return 0; }
}  // namespace vpiktx
