// The stations file, read by vpihost and p200sim alike: one station a line,
//   STATION MODEL LINE [SETTING...]
// STATION two hexadecimal digits, MODEL P200, P200X or P200V2, LINE `sim`
// (a simulated station) or a real line (`tcp:...`, `serial:...` with the
// options of mdmlnk's line specs). A file with any bad line gives nothing;
// every bad line is reported as "FILE:LINE: reason".
//
// Settings are checked by applying them, in order, to a scratch station, so
// a file is refused for what the station itself would refuse (a history
// file over another, a record for a file not declared) and not only for its
// spelling. The same settings are the controls of a running station
// (vpihost's `station` command, p200sim's control pipe).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "station/station.h"

namespace peraxsim {

// How a station's modem answers a dial.
enum class DialAnswer : uint8_t { Connect, Busy, NoCarrier, NoDialtone, Silent };

struct StationSetting {
  enum class Kind {
    Clock,
    Coil,
    Input,
    Holding,
    InputReg,
    Holding32,
    Float,
    File,
    Journal,
    Memo,
    Fill,        // a = file, b = records, c = JBUS address of journal records
    Clear,       // a = file
    Overrun,     // a = file, c = JBUS address of journal records
    Refuse,      // a = start address, b = exception code; b = 0: refuse nothing
    Silent,      // b = 1: silent, 0: answers again
    Cut,         // the line breaks in the middle of the next reply
    Link,        // a = bits per second, b = one-way latency in ms
    Phone,       // text: what ATDT dials
    Answer,      // answer
    Identity,    // a = the number the identity exchange answers
    ClockWords,  // words: what registers 1..4 read instead of the clock
  };
  Kind kind = Kind::Holding;
  uint32_t a = 0, b = 0, c = 0;
  double f = 0.0;
  Clock clock;
  std::string text;
  DialAnswer answer = DialAnswer::Connect;
  std::array<uint16_t, kClockWords> words{};
};

struct StationEntry {
  uint8_t number = 0;
  Model model = Model::P200;
  std::vector<StationSetting> settings;  // in the order given, over all its lines
  int line = 0;                          // its first line
  // The real line ("tcp:..." or "serial:..." with its options); empty for a
  // simulated station.
  std::string lineSpec;
  std::string phone;  // phone= or the station number in decimal
  DialAnswer answer = DialAnswer::Connect;
};

// One "key=value" setting. False with why on a bad one.
bool ParseStationSetting(std::string_view field, StationSetting& setting, std::string& why);

// Applies one setting to a station; "" or why the station refused it. Link,
// Phone and Answer concern the line, not the station, and change nothing.
std::string ApplySetting(Station& station, const StationSetting& setting);

// A later line for a simulated station already listed, with the same
// model, adds its settings.
bool ParseStations(std::string_view text, std::string_view label,
                   std::vector<StationEntry>& stations, std::vector<std::string>& errors);
bool LoadStations(const std::string& path, std::vector<StationEntry>& stations,
                  std::vector<std::string>& errors);

// A new station of the entry's model and number with its settings applied.
std::shared_ptr<Station> BuildStation(const StationEntry& entry);

// Splits a line into fields: blanks separate, double quotes keep blanks,
// '#' outside quotes starts a comment. Returns false on an unclosed quote.
bool SplitFields(std::string_view line, std::vector<std::string>& fields);

// Whole-string number readers: decimal, or hexadecimal after 0x.
bool ReadUnsigned(std::string_view text, uint64_t max, uint64_t& value);
bool ReadDouble(std::string_view text, double& value);
// "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM:SS".
bool ReadClock(std::string_view text, Clock& clock);

std::string ModelName(Model model);

// True when a serial line of a stations file takes this speed; else why not.
bool LineBaudAccepted(uint32_t baud, std::string& why);

}  // namespace peraxsim
