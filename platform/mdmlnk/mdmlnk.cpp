#include "host/host.h"
#include "mdmlnk/control.h"

// PLACEHOLDER: replaced by the real implementation.
extern "C" {
uint32_t MDMLNK_Connect(uint16_t, uint32_t, uint16_t*) { return 4; }
uint32_t MDMLNK_Disconnect(uint16_t) { return 7; }
uint32_t MDMLNK_Send(uint16_t, const uint8_t*, uint32_t) { return 7; }
uint32_t MDMLNK_Receive(uint16_t, uint8_t*, uint32_t, uint32_t*) { return 7; }
uint32_t MDMLNK_Flush(uint16_t) { return 7; }
uint32_t MDMLNK_Timeout(uint16_t, uint32_t) { return 7; }
}

namespace mdmlnk {
void Reset() {}
void SetStation(uint16_t, LineFactory) {}
void RemoveStation(uint16_t) {}
int AddIncomingCall(std::unique_ptr<Line>) { return -1; }
void InjectFault(int, const Fault&) {}
void InjectConnectStatus(uint16_t, uint32_t, int) {}
void ClearFaults() {}
std::vector<Call> Calls() { return {}; }
void ClearCalls() {}
std::vector<std::string> SentFrames(int) { return {}; }
bool IsOpen(int) { return false; }
int OpenConnections() { return 0; }
uint32_t LastTimeout(int) { return 0; }
std::unique_ptr<Line> MakeScriptedLine(const Script&, std::shared_ptr<ScriptResult>) { return nullptr; }
std::vector<uint8_t> FromHex(const std::string&) { return {}; }
std::string ToHex(const uint8_t*, size_t) { return {}; }
}  // namespace mdmlnk
