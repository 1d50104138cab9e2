// Control API of our liborvhost: set the host up, inject failures, look inside.
// Thread-safe. The C functions the driver calls are in orvhost.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvhost {

// One host gate. Ids are positions in the table; a hole answers 48.
struct Gate {
  std::string name;
  uint8_t sourceKind = 1;
  int32_t vpiIndex = 0;  // VPI number - 1
  std::string addressText;
  int32_t sampleRate = 0;    // 0 = none
  int32_t hostGateType = 0;  // 0-2 word, 3 float, 4-5 32-bit, 6 digital
  int32_t count = 1;
  uint16_t flag = 0;  // last flag set by OrvSetGateFlag
  // Linear conversion applied by OrvCook after the raw value is taken
  // (a word: the upper 16 bits of raw; 32-bit and float types: all 32 bits).
  double scale = 1.0;
  double offset = 0.0;
  bool hole = false;
};

enum class Fn {
  MkClient,
  RmClient,
  GetGateCount,
  GetGateDef,
  SetGateSampleRate,
  SetGateFlag,
  GetGateIdByAddressStr,
  Cook,
  PutGateVal,
  StartAlert,
  Count_
};

struct LogLine {
  int level;
  std::string text;
};

struct ValueEntry {
  uint8_t clientId;
  uint32_t gateId;
  int32_t kind;
  double value;
  uint32_t timestamp;
};

struct AlertEntry {
  int32_t a1;
  std::string source;
  std::string text;
  int32_t a4;
  uint32_t flags;
  int32_t a6, a7;
  uint16_t options;
  int32_t a9, a10, a11;
  uint32_t a12;
};

struct FlagCall {
  uint32_t gateId;
  uint16_t flag;
};

struct SampleRateCall {
  uint32_t gateId;
  uint32_t rate;
};

struct Client {
  std::string name;
  uint8_t id;
  bool removed;
};

// Forget everything: gates, logs, clients, injections, counters.
void Reset();

// Gate table. AddGate returns the new id.
uint32_t AddGate(const Gate& gate);
void SetGates(const std::vector<Gate>& gates);
std::vector<Gate> Gates();
Gate GetGate(uint32_t id);
void SetGateFlagValue(uint32_t id, uint16_t flag);

// Next `times` calls of fn answer `status` (times < 0: always) after `skip`
// calls have answered normally.
void InjectStatus(Fn fn, uint32_t status, int times = 1, int skip = 0);
void ClearInjections();
int CallCount(Fn fn);

// err lines: kept (all levels) and printed to `out` at or above `level`.
std::vector<LogLine> Log();
void ClearLog();
void SetPrintLevel(int level, FILE* out = stderr);  // level < 0: print nothing

// Keeping off: err lines and logged values are counted (and printed) but not
// kept, as a real host writes them out; for long runs. Reset turns it on.
void SetKeeping(bool keep);
uint64_t LinesLogged();   // every err line since Reset, kept or not
uint64_t ValuesLogged();  // every value OrvPutGateVal took since Reset

// What the host sees as it happens, for a host program's live output: every
// err line, every value taken and every alert started, kept or not. Called on
// the driver's thread (a reader thread too), outside the host's lock; the
// observer must be thread-safe and must not call err. Empty: none.
struct Observed {
  enum class Kind { Line, Value, Alert };
  Kind kind = Kind::Line;
  int level = 0;           // Line
  std::string text;        // Line, Alert
  uint32_t gateId = 0;     // Value
  double value = 0;        // Value
  uint32_t timestamp = 0;  // Value: the record's time stamp, 0 for none
  uint32_t flags = 0;      // Alert
};
using Observer = std::function<void(const Observed&)>;
void SetObserver(Observer observer);

std::vector<ValueEntry> ValueLog();
void ClearValueLog();
std::vector<AlertEntry> Alerts();
std::vector<FlagCall> FlagCalls();
std::vector<SampleRateCall> SampleRateCalls();
std::vector<Client> Clients();

}  // namespace orvhost
