#include "station/station.h"

namespace peraxsim {
// PLACEHOLDER: replaced by the real implementation.
struct Station::Impl {};
Station::Station(Model model, uint8_t number) : model_(model), number_(number) {}
void Station::SetCoil(uint16_t, bool) {}
bool Station::Coil(uint16_t) const { return false; }
void Station::SetInputBit(uint16_t, bool) {}
void Station::SetHolding(uint16_t, uint16_t) {}
uint16_t Station::Holding(uint16_t) const { return 0; }
void Station::SetInputRegister(uint16_t, uint16_t) {}
void Station::SetHolding32(uint16_t, uint32_t) {}
void Station::SetFloat(uint16_t, float) {}
std::vector<uint8_t> Station::Handle(const uint8_t*, size_t) { return {}; }
void Station::SetFault(Fault, bool, uint8_t) {}
void Station::ClearFault() {}
void Station::SetIdentity(uint8_t) {}
void Station::SetIdentitySilent(bool) {}
Clock Station::clock() const { return {}; }
void Station::SetClock(const Clock&) {}
void Station::AdvanceClock(int) {}
int Station::ClockWrites() const { return 0; }
void Station::AddFile(uint16_t, uint16_t, uint16_t) {}
void Station::AppendJournal(uint16_t, uint16_t, uint16_t) {}
void Station::AppendMemo(uint16_t, uint16_t, uint16_t) {}
void Station::AppendLine(uint16_t, const std::vector<uint16_t>&) {}
void Station::ClearFile(uint16_t) {}
void Station::SetHeaderWord(uint16_t, int, uint16_t) {}
void Station::SetFileTableEntry(int, uint16_t) {}
uint16_t Station::LinesUsed(uint16_t) const { return 0; }
uint16_t Station::LastLine(uint16_t) const { return 0; }
std::vector<uint16_t> Station::Line(uint16_t, int) const { return {}; }
uint16_t Station::SelectedFile() const { return 0; }
int Station::Requests() const { return 0; }
uint16_t DateWord(int, int, int) { return 0; }
uint16_t TimeWord(int, int, int) { return 0; }
std::unique_ptr<mdmlnk::Line> MakeLine(std::shared_ptr<Station>) { return nullptr; }
void Attach(std::shared_ptr<Station>) {}
int PlaceAlarmCall(std::shared_ptr<Station>) { return -1; }
}  // namespace peraxsim
