#include "history/history.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
int StartReadHoroDataThread(VpiRequest*) { return 1; }
void ReadHoroDataThread(void*) {}
int ReadHoroData(VpiRequest*) { return 1; }
int AckAlarmCall(VpiRequest*) { return 1; }
int ReadHoroFile(VpiRequest*, uint16_t) { return 1; }
int LogRecord(VpiRequest*, const uint16_t*, uint16_t) { return 1; }
uint32_t Horo2SecSince1970(const uint16_t*, std::tm*) { return 0; }
int CompleteYear(int) { return 0; }
int SampleLastQuery(VpiRequest*) { return 1; }
int UpdateLastQuery(VpiRequest*, const uint16_t*) { return 0; }
int WriteLastQuery(VpiInstance*, const uint8_t*, uint8_t) { return 1; }
void ReadLastQueryEntry(VpiInstance*, uint8_t, uint8_t*) {}
}  // namespace vpiktx
