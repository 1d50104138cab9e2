// Perax station simulator: one station of a given model and number, its
// memory, the identity exchange, the clock block, the history files, and the
// faults a test can ask it to make. Deterministic; answers within Send.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mdmlnk/control.h"

namespace peraxsim {

enum class Model : uint8_t { P200 = 0, P200X = 1, P200V2 = 2 };

// Station clock as the clock block carries it.
struct Clock {
  int year = 2006;   // full year
  int month = 1;     // 1-12
  int day = 1;       // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;    // 0-59
  int weekday = 0;   // 0 Sunday
};

enum class Fault : uint8_t {
  None,
  BadCrc,        // reply with its CRC spoilt
  WrongStation,  // reply carries another station byte
  Exception,     // exception reply with `exceptionCode`
  Silence,       // no reply
  Short,         // reply cut by one byte
};

inline constexpr uint16_t kFileTable = 0x0900;
inline constexpr uint16_t kFileSelect = 0x0100;
inline constexpr uint16_t kFileHeader = 0x0102;
inline constexpr uint16_t kAlarmAckBit = 1034;
inline constexpr uint16_t kClockRegister = 1;

class Station {
 public:
  Station(Model model, uint8_t number);

  Model model() const { return model_; }
  uint8_t number() const { return number_; }

  // Memory (all 65536 addresses of each kind exist).
  void SetCoil(uint16_t address, bool value);
  bool Coil(uint16_t address) const;
  void SetInputBit(uint16_t address, bool value);
  void SetHolding(uint16_t address, uint16_t value);
  uint16_t Holding(uint16_t address) const;
  void SetInputRegister(uint16_t address, uint16_t value);
  // Two words at an even address, first word high (counters, floats).
  void SetHolding32(uint16_t address, uint32_t value);
  void SetFloat(uint16_t address, float value);

  // One request frame in, the reply bytes out (empty = silence). Bytes 0x93
  // sent alone are the identity exchange.
  std::vector<uint8_t> Handle(const uint8_t* frame, size_t length);

  // Faults for the next replies: once, or always until cleared.
  void SetFault(Fault fault, bool always = false, uint8_t exceptionCode = 0x02);
  void ClearFault();
  // The identity exchange answers with this station number instead.
  void SetIdentity(uint8_t number);
  void SetIdentitySilent(bool silent);

  Clock clock() const;
  void SetClock(const Clock& clock);
  void AdvanceClock(int seconds);
  int ClockWrites() const;  // clock blocks received

  // History files. A file appears in the file table at the first free
  // position. Lines: journal 5 words, memo 4 words.
  void AddFile(uint16_t fileNumber, uint16_t fileLines, uint16_t address);
  // Appends one record stamped with the station clock (which then advances
  // two seconds). Journal: jbusAddress, wa, wb; memo: wa, wb.
  void AppendJournal(uint16_t jbusAddress, uint16_t wa, uint16_t wb);
  void AppendMemo(uint16_t fileNumber, uint16_t wa, uint16_t wb);
  // Raw line (LineLenWords words) for tests that build their own records.
  void AppendLine(uint16_t fileNumber, const std::vector<uint16_t>& words);
  void ClearFile(uint16_t fileNumber);
  // Overwrite header words directly (e.g. a corrupt header for a test).
  void SetHeaderWord(uint16_t fileNumber, int word, uint16_t value);
  void SetFileTableEntry(int position, uint16_t value);
  uint16_t LinesUsed(uint16_t fileNumber) const;
  uint16_t LastLine(uint16_t fileNumber) const;
  std::vector<uint16_t> Line(uint16_t fileNumber, int index) const;
  uint16_t SelectedFile() const;

  bool AlarmAcknowledged() const { return Coil(kAlarmAckBit); }

  // Requests served (function codes), for tests.
  int Requests() const;

 private:
  struct Impl;
  Model model_;
  uint8_t number_;
  std::shared_ptr<Impl> impl_;
};

// Packed date and time words of a record (year field = year mod 16).
uint16_t DateWord(int year, int month, int day);
uint16_t TimeWord(int hour, int minute, int second);

// An in-process line to the station (shared: the station outlives calls).
std::unique_ptr<mdmlnk::Line> MakeLine(std::shared_ptr<Station> station);

// Lists the station in mdmlnk's directory under its number.
void Attach(std::shared_ptr<Station> station);

// The station calls in: an incoming connection in mdmlnk; returns its
// reference (what the host writes to the station's 'A' gate), or -1.
int PlaceAlarmCall(std::shared_ptr<Station> station);

}  // namespace peraxsim
