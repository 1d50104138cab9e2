// State of one simulated station, shared by the simulator's source files.
// Every member but the model and the number is guarded by `mutex`; the
// *Locked procedures expect the caller to hold it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "locking/locking.h"
#include "station/station.h"

namespace peraxsim {

inline constexpr int kMaxTableWords = 120;
inline constexpr int kSmallTableWords = 52;
inline constexpr size_t kRequestLogLimit = 1u << 16;  // oldest entries dropped beyond

struct HistoryFile {
  uint16_t number = 0;
  uint16_t fileLines = 0;       // >= 1
  uint16_t lineWords = 0;       // 5 journal, 4 memo
  uint16_t address = 0;         // register of line 0
  uint16_t linesUsed = 0;       // 0..fileLines
  uint16_t lastLine = 0;        // 0..linesUsed; the line written next is lastLine % fileLines
  std::vector<uint16_t> lines;  // fileLines * lineWords
  std::array<std::optional<uint16_t>, kHeaderWords> overrides{};

  bool Contains(uint32_t reg) const {
    return reg >= address && reg < uint32_t{address} + fileLines;
  }
};

struct Station::Impl {
  Impl(Model model, uint8_t number);

  mutable annotated::Mutex mutex;
  const Model model;
  const uint8_t number;

  std::vector<uint8_t> coils GUARDED_BY(mutex);      // 65536, 0 or 1
  std::vector<uint8_t> inputBits GUARDED_BY(mutex);  // 65536, 0 or 1
  std::vector<uint16_t> holding GUARDED_BY(mutex);   // 65536
  std::vector<uint16_t> inputs GUARDED_BY(mutex);    // 65536

  Clock clock GUARDED_BY(mutex);
  int clockWrites GUARDED_BY(mutex) = 0;
  std::optional<std::array<uint16_t, kClockWords>> rawClock GUARDED_BY(mutex);

  FaultRule fault GUARDED_BY(mutex);
  bool cut GUARDED_BY(mutex) = false;  // a reply was cut: the line breaks
  std::shared_ptr<const RequestHook> requestHook GUARDED_BY(mutex);

  std::optional<uint8_t> identity GUARDED_BY(mutex);
  bool identitySilent GUARDED_BY(mutex) = false;

  std::vector<HistoryFile> files GUARDED_BY(mutex);
  std::array<uint16_t, kMaxTableWords> table GUARDED_BY(mutex){};
  int tableWords GUARDED_BY(mutex) = kSmallTableWords;
  int endMark GUARDED_BY(mutex) = -1;  // position of the automatic P200X end mark, -1 none
  uint16_t selected GUARDED_BY(mutex) = 0;
  uint16_t recordSequence GUARDED_BY(mutex) = 0;

  int requests GUARDED_BY(mutex) = 0;
  std::array<int, 256> byFunction GUARDED_BY(mutex){};
  std::deque<Request> log GUARDED_BY(mutex);
  int identityRequests GUARDED_BY(mutex) = 0;

  // Memory as the station reports it (history overlays). Never fails.
  HistoryFile* FindFileLocked(uint16_t fileNumber) REQUIRES(mutex);
  const HistoryFile* FindFileLocked(uint16_t fileNumber) const REQUIRES(mutex);
  uint16_t HeaderWordLocked(const HistoryFile& file, int word) const REQUIRES(mutex);
  uint16_t WordAtLocked(uint16_t reg) const REQUIRES(mutex);
  // Function 3 data: the selected file's line stream when `start` is in its
  // line area, else one register after the other. start + count <= 65536.
  void ReadHoldingLocked(uint16_t start, uint16_t count, std::vector<uint16_t>& out) const
      REQUIRES(mutex);
  // Checks and performs a register write (functions 6 and 16); returns 0 or
  // the exception code, in which case nothing changed.
  uint8_t WriteRegistersLocked(uint8_t function, uint16_t start, const std::vector<uint16_t>& words)
      REQUIRES(mutex);

  std::vector<uint8_t> ServeLocked(const uint8_t* frame, size_t length) REQUIRES(mutex);
  std::vector<uint8_t> IdentityLocked(size_t count) REQUIRES(mutex);

  // A request as the step of its function serves it: the fields, the whole
  // frame (a write's reply echoes its first six bytes) and its data, between
  // the function code and the CRC.
  struct Served {
    const Request& request;
    const uint8_t* frame;
    const uint8_t* data;
    size_t dataLength;
  };
  void CountLocked(const Request& request) REQUIRES(mutex);
  Fault TakeFaultLocked(const Request& request) REQUIRES(mutex);
  // The reply with its CRC, or the exception reply.
  std::vector<uint8_t> AnswerLocked(const Served& q) REQUIRES(mutex);
  // The steps of the functions: each fills the reply without its CRC and
  // returns 0, or returns the exception code.
  uint8_t ReadBitsLocked(const Served& q, std::vector<uint8_t>& reply) REQUIRES(mutex);
  uint8_t ReadWordsLocked(const Served& q, std::vector<uint8_t>& reply) REQUIRES(mutex);
  uint8_t WriteCoilLocked(const Served& q, std::vector<uint8_t>& reply) REQUIRES(mutex);
  uint8_t WriteRegisterLocked(const Served& q, std::vector<uint8_t>& reply) REQUIRES(mutex);
  uint8_t WriteRegisterBlockLocked(const Served& q, std::vector<uint8_t>& reply) REQUIRES(mutex);
  // The reply spoilt as the fault asks.
  void SpoilLocked(Fault kind, std::vector<uint8_t>& reply) REQUIRES(mutex);

  void AdvanceClockLocked(int64_t seconds) REQUIRES(mutex);
  bool AppendLocked(HistoryFile& file, const uint16_t* words) REQUIRES(mutex);
  // Stamps one record with the clock and advances it two seconds.
  bool AppendStampedLocked(HistoryFile& file, uint16_t jbusAddress, uint16_t wa, uint16_t wb)
      REQUIRES(mutex);
  bool AreaFreeLocked(uint32_t address, uint32_t lines) const REQUIRES(mutex);
  bool AddFileLocked(uint16_t fileNumber, uint16_t fileLines, uint16_t address) REQUIRES(mutex);
};

// The request a JBUS frame for station `number` carries; nothing for a frame
// with a bad CRC, for another station, or too short to be one.
std::optional<Request> RequestOf(uint8_t number, const uint8_t* frame, size_t length);

// Clock words at registers 1..4 and back. ClockFromBytes returns nothing
// for a field out of range.
std::array<uint16_t, kClockWords> ClockWords(const Clock& clock);
std::optional<Clock> ClockFromBytes(const uint8_t bytes[8]);
// The clock moved by `seconds` through the calendar.
Clock AdvancedClock(const Clock& clock, int64_t seconds);

}  // namespace peraxsim
