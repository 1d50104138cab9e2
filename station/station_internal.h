// State of one simulated station, shared by the simulator's source files.
// Every member is guarded by `mutex`; the *Locked procedures expect the
// caller to hold it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

  bool Contains(uint32_t reg) const { return reg >= address && reg < uint32_t{address} + fileLines; }
};

struct Station::Impl {
  Impl(Model model, uint8_t number);

  mutable std::mutex mutex;
  const Model model;
  const uint8_t number;

  std::vector<uint8_t> coils;      // 65536, 0 or 1
  std::vector<uint8_t> inputBits;  // 65536, 0 or 1
  std::vector<uint16_t> holding;   // 65536
  std::vector<uint16_t> inputs;    // 65536

  Clock clock;
  int clockWrites = 0;
  std::optional<std::array<uint16_t, kClockWords>> rawClock;

  FaultRule fault;
  bool cut = false;  // a reply was cut: the line breaks
  std::shared_ptr<const RequestHook> requestHook;

  std::optional<uint8_t> identity;
  bool identitySilent = false;

  std::vector<HistoryFile> files;
  std::array<uint16_t, kMaxTableWords> table{};
  int tableWords = kSmallTableWords;
  int endMark = -1;  // position of the automatic P200X end mark, -1 none
  uint16_t selected = 0;
  uint16_t recordSequence = 0;

  int requests = 0;
  std::array<int, 256> byFunction{};
  std::deque<Request> log;
  int identityRequests = 0;

  // Memory as the station reports it (history overlays). Never fails.
  HistoryFile* FindFileLocked(uint16_t fileNumber);
  const HistoryFile* FindFileLocked(uint16_t fileNumber) const;
  uint16_t HeaderWordLocked(const HistoryFile& file, int word) const;
  uint16_t WordAtLocked(uint16_t reg) const;
  // Function 3 data: the selected file's line stream when `start` is in its
  // line area, else one register after the other. start + count <= 65536.
  void ReadHoldingLocked(uint16_t start, uint16_t count, std::vector<uint16_t>& out) const;
  // Checks and performs a register write (functions 6 and 16); returns 0 or
  // the exception code, in which case nothing changed.
  uint8_t WriteRegistersLocked(uint8_t function, uint16_t start, const std::vector<uint16_t>& words);

  std::vector<uint8_t> ServeLocked(const uint8_t* frame, size_t length);
  std::vector<uint8_t> IdentityLocked(size_t count);

  void AdvanceClockLocked(int64_t seconds);
  bool AppendLocked(HistoryFile& file, const uint16_t* words);
  // Stamps one record with the clock and advances it two seconds.
  bool AppendStampedLocked(HistoryFile& file, uint16_t jbusAddress, uint16_t wa, uint16_t wb);
  bool AreaFreeLocked(uint32_t address, uint32_t lines) const;
  bool AddFileLocked(uint16_t fileNumber, uint16_t fileLines, uint16_t address);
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
