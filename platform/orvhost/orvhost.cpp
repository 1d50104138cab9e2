#include "host/host.h"
#include "orvhost/control.h"

// PLACEHOLDER: replaced by the real implementation.
extern "C" {
void err(int, const char*, ...) {}
uint32_t OrvMkClient(const char*, int32_t, int32_t, uint8_t*) { return 1; }
uint32_t OrvRmClient(uint8_t) { return 1; }
uint32_t OrvGetGateCount(int32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*) { return 1; }
uint32_t OrvGetGateDef(int32_t, uint32_t, void*) { return 1; }
uint32_t OrvSetGateSampleRate(int32_t, const uint32_t*, uint32_t, uint32_t) { return 1; }
uint32_t OrvSetGateFlag(int32_t, uint32_t, uint16_t, int32_t) { return 1; }
uint32_t OrvGetGateIdByAddressStr(int32_t, uint8_t, const char*, uint32_t*) { return 1; }
uint32_t OrvCook(int32_t, uint32_t, uint32_t, double*) { return 1; }
uint32_t OrvPutGateVal(uint8_t, uint32_t, int32_t, double, uint32_t, int32_t) { return 1; }
uint32_t OrvStartAlert(int32_t, const char*, const char*, int32_t, uint32_t, int32_t, int32_t,
                       uint16_t, int32_t, int32_t, int32_t, uint32_t, uint32_t*) { return 1; }
}

namespace orvhost {
void Reset() {}
uint32_t AddGate(const Gate&) { return 0; }
void SetGates(const std::vector<Gate>&) {}
std::vector<Gate> Gates() { return {}; }
Gate GetGate(uint32_t) { return {}; }
void SetGateFlagValue(uint32_t, uint16_t) {}
void InjectStatus(Fn, uint32_t, int, int) {}
void ClearInjections() {}
int CallCount(Fn) { return 0; }
std::vector<LogLine> Log() { return {}; }
void ClearLog() {}
void SetPrintLevel(int, FILE*) {}
std::vector<ValueEntry> ValueLog() { return {}; }
void ClearValueLog() {}
std::vector<AlertEntry> Alerts() { return {}; }
std::vector<FlagCall> FlagCalls() { return {}; }
std::vector<SampleRateCall> SampleRateCalls() { return {}; }
std::vector<Client> Clients() { return {}; }
}  // namespace orvhost
