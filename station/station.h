// Perax station simulator: one station of a given model and number, its
// memory, the identity exchange, the clock block, the history files, and the
// faults a test can ask it to make. Deterministic; answers within Send.
//
// Every public member locks the station's one mutex, so a test thread may
// append records while a reader thread talks to the station over a line.
// Copies of a Station share its state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "mdmlnk/mdmlnk_control.h"

namespace peraxsim {

enum class Model : uint8_t { P200 = 0, P200X = 1, P200V2 = 2 };

// Station clock as the clock block carries it.
struct Clock {
  int year = 2006;  // full year
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;   // 0-59
  int weekday = 0;  // 0 Sunday
  bool operator==(const Clock&) const = default;
};

enum class Fault : uint8_t {
  None,
  BadCrc,        // reply with its CRC spoilt
  WrongStation,  // reply carries another station byte (CRC valid for it)
  Exception,     // exception reply with `exceptionCode`; the request is not served
  Silence,       // no reply (the request is served)
  Short,         // reply cut by one byte (the request is served)
  Cut,           // the first half of the reply, then the line breaks (TakeCut)
};

// JBUS exception codes the station answers.
inline constexpr uint8_t kIllegalFunction = 0x01;
inline constexpr uint8_t kIllegalAddress = 0x02;
inline constexpr uint8_t kIllegalValue = 0x03;

inline constexpr uint8_t kIdentityByte = 0x93;
inline constexpr uint16_t kFileTable = 0x0900;
inline constexpr uint16_t kFileSelect = 0x0100;
inline constexpr uint16_t kFileHeader = 0x0102;
inline constexpr int kHeaderWords = 16;
inline constexpr uint16_t kAlarmAckBit = 1034;
inline constexpr uint16_t kClockRegister = 1;
inline constexpr int kClockWords = 4;
inline constexpr uint16_t kJournalFile = 1;
inline constexpr uint16_t kJournalLineWords = 5;
inline constexpr uint16_t kMemoLineWords = 4;
inline constexpr uint16_t kEmptySlot = 0xFFFF;
inline constexpr uint16_t kTableEnd = 3;  // ends a P200X file table

// Header words of the selected file at kFileHeader + word.
enum HeaderWord : int {
  kSelectedAddr = 0,
  kDataFormat = 1,
  kCircBuff = 2,
  kFileLines = 3,
  kLineLenWords = 4,
  kLinesUsed = 5,
  kLastLine = 6,
  kHorodatage = 7,
  kAddress = 8,
};

// One JBUS request the station accepted (good CRC, its station byte), in
// the order received. Functions 5 and 6 log quantity 1; an unknown function
// logs the address and quantity bytes where the frame has them, else 0.
struct Request {
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t quantity = 0;
  bool operator==(const Request&) const = default;
};

// A reply fault with the requests it acts on. A fault given once acts on
// the first matching request after `skip` matching ones were served
// normally; `always` keeps it acting from then on.
struct FaultRule {
  Fault fault = Fault::None;
  bool always = false;
  uint8_t exceptionCode = kIllegalAddress;
  int function = -1;  // function code it acts on, -1 every function
  int address = -1;   // start address it acts on, -1 every address
  int skip = 0;       // matching requests answered normally first
};

class Station {
 public:
  Station(Model model, uint8_t number);

  Model model() const { return model_; }
  uint8_t number() const { return number_; }

  // Memory (all 65536 addresses of each kind exist). Holding() answers what a
  // function 3 read of that one register answers (clock, selection, header,
  // file table and the selected file's lines included); SetHolding() writes
  // plain memory, which those areas hide.
  void SetCoil(uint16_t address, bool value);
  bool Coil(uint16_t address) const;
  void SetInputBit(uint16_t address, bool value);
  bool InputBit(uint16_t address) const;
  void SetHolding(uint16_t address, uint16_t value);
  uint16_t Holding(uint16_t address) const;
  void SetInputRegister(uint16_t address, uint16_t value);
  uint16_t InputRegister(uint16_t address) const;
  // Two words at address and address + 1, first word high (counters,
  // floats). address 0xFFFF writes its first word only.
  void SetHolding32(uint16_t address, uint32_t value);
  void SetFloat(uint16_t address, float value);

  // One request frame in, the reply bytes out (empty = silence). A frame made
  // only of 0x93 bytes that is not a valid JBUS frame is the identity
  // exchange, one answer per byte. length 0 or a null frame: silence.
  std::vector<uint8_t> Handle(const uint8_t* frame, size_t length);

  // Faults for the next JBUS replies (not the identity exchange): once, or
  // always until cleared. A frame the station does not answer anyway does
  // not use up a fault given once.
  void SetFault(Fault fault, bool always = false, uint8_t exceptionCode = kIllegalAddress);
  void SetFault(const FaultRule& rule);
  void ClearFault();
  // True once after a reply that a Cut fault cut short: the line that
  // carried it is to break now.
  bool TakeCut();
  // Called before the station serves each JBUS request meant for it (good
  // CRC, its station byte) with that request, outside the station's lock:
  // the hook may change the station (append, clear, overrun) as if it wrote
  // between two requests. An empty hook removes it.
  using RequestHook = std::function<void(const Request&)>;
  void SetRequestHook(RequestHook hook);
  // The identity exchange answers with this station number instead.
  void SetIdentity(uint8_t number);
  void SetIdentitySilent(bool silent);

  // Registers 1..4 read these words instead of the clock, whatever they
  // hold (a station whose clock is not set, a generic slave's registers);
  // SetClock or a clock write by the master ends it.
  void SetRawClockWords(const std::array<uint16_t, kClockWords>& words);

  Clock clock() const;
  void SetClock(const Clock& clock);
  // Moves the clock by whole seconds (negative allowed) through the calendar;
  // the weekday moves with the days crossed.
  void AdvanceClock(int seconds);
  int ClockWrites() const;  // clock blocks accepted

  // History files. A file appears in the file table at the first free
  // position (on a P200X the end mark 3 moves one slot on). Lines: journal
  // (file 1) 5 words, memo 4 words. Line i is at register address + i, so
  // [address, address + fileLines) must miss the other files, the clock, the
  // selection and header registers and the file table. Returns false (and
  // changes nothing) for file number 0 or 0xFFFF, a number already present,
  // fileLines 0, an area that does not fit, or a full table.
  bool AddFile(uint16_t fileNumber, uint16_t fileLines, uint16_t address);
  // The same at the first free area at a multiple of 0x1000 from 0x1000 on.
  bool AddFile(uint16_t fileNumber, uint16_t fileLines);
  // Appends one record stamped with the station clock (which then advances
  // two seconds). Journal: jbusAddress, wa, wb; memo: wa, wb. False when the
  // file does not exist (journal: file 1; memo: a file other than 1).
  bool AppendJournal(uint16_t jbusAddress, uint16_t wa, uint16_t wb);
  bool AppendMemo(uint16_t fileNumber, uint16_t wa, uint16_t wb);
  // Raw line (LineLenWords words) for tests that build their own records;
  // the clock does not move. False for a missing file or a wrong length.
  bool AppendLine(uint16_t fileNumber, const std::vector<uint16_t>& words);
  // Appends count stamped records (journal: at jbusAddress) whose wb counts
  // on through the station's records and wa is 0. Returns how many.
  int AppendMany(uint16_t fileNumber, int count, uint16_t jbusAddress = 0);
  // Appends FileLines + 1 records: every line is rewritten and the file
  // has wrapped past the line it would write next. Returns how many.
  int Overrun(uint16_t fileNumber, uint16_t jbusAddress = 0);
  // LinesUsed 0, LastLine 0, every line zeroed.
  void ClearFile(uint16_t fileNumber);
  // Sets the circular state directly, keeping the lines (a wrapped file
  // without writing every line). Needs linesUsed <= FileLines, lastLine <=
  // linesUsed, and lastLine >= 1 when linesUsed >= 1; false otherwise.
  bool SetPosition(uint16_t fileNumber, uint16_t linesUsed, uint16_t lastLine);
  // Overrides a header word as the station reports it (e.g. a corrupt
  // header); the file itself keeps its real state. Words outside 0..15 are
  // ignored. ClearHeaderWords drops the overrides.
  void SetHeaderWord(uint16_t fileNumber, int word, uint16_t value);
  void ClearHeaderWords(uint16_t fileNumber);
  // The 16 header words as a read at kFileHeader gives them after selecting
  // the file; empty for a missing file.
  std::vector<uint16_t> Header(uint16_t fileNumber) const;
  // Writes the file table directly (positions beyond the model's table are
  // ignored). Writing over the automatic P200X end mark stops AddFile
  // from moving it.
  void SetFileTableEntry(int position, uint16_t value);
  uint16_t FileTableEntry(int position) const;
  int FileTableWords() const;  // 52, or 120 on a P200X
  uint16_t LinesUsed(uint16_t fileNumber) const;
  uint16_t LastLine(uint16_t fileNumber) const;
  uint16_t FileAddress(uint16_t fileNumber) const;  // 0 for a missing file
  std::vector<uint16_t> Line(uint16_t fileNumber, int index) const;
  // 0 until a file is selected.
  uint16_t SelectedFile() const;

  bool AlarmAcknowledged() const { return Coil(kAlarmAckBit); }

  // Requests served: the total, by function code, and the log.
  int Requests() const;
  int RequestCount(uint8_t function) const;
  std::vector<Request> RequestLog() const;
  int IdentityRequests() const;  // 0x93 bytes received
  void ClearRequests();          // clears the three counts and the log

 private:
  struct Impl;
  Model model_;
  uint8_t number_;
  std::shared_ptr<Impl> impl_;
};

// Packed date and time words of a record (year field = (year - 1990) mod 16).
uint16_t DateWord(int year, int month, int day);
uint16_t TimeWord(int hour, int minute, int second);

// Modbus RTU CRC-16 of the simulator (low byte goes first on the wire).
uint16_t Crc16(const uint8_t* bytes, size_t length);

// An in-process line to the station (shared: the station outlives calls).
// Send hands the frame to Handle and queues the reply; Receive delivers
// what is queued at once. After HangUp, Send answers kBroken. A null
// station gives a line whose Send answers kBroken.
std::unique_ptr<mdmlnk::Line> MakeLine(std::shared_ptr<Station> station);

// Lists the station in mdmlnk's directory under its number.
void Attach(std::shared_ptr<Station> station);

// The station calls in: an incoming connection in mdmlnk; returns its
// reference (what the host writes to the station's 'A' gate), or -1.
int PlaceAlarmCall(std::shared_ptr<Station> station);

}  // namespace peraxsim
