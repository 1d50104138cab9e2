// Gate database and stations file of the host program: plain text, one entry
// a line, validated as a whole. A file with any bad line loads nothing; every
// bad line is reported as "FILE:LINE: reason".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvhost/control.h"
#include "station/station.h"

namespace vpihost {

// One gate as the database describes it.
struct GateEntry {
  uint32_t id = 0;
  std::string name;
  std::string address;   // at most 8 characters
  int32_t hostGateType = 0;
  int32_t count = 1;
  uint32_t vpi = 1;      // VPI number, 1..99
  uint8_t sourceKind = 1;
  int32_t sampleRate = 0;
  bool converted = false;
  double scale = 1.0;
  double offset = 0.0;
  int line = 0;          // line of the file it came from
};

// Parses database text. On success fills `gates` (ascending ids) and returns
// true; otherwise leaves `gates` empty and appends one message per bad line
// to `errors`. `label` names the file in the messages.
bool ParseGateDb(std::string_view text, std::string_view label, std::vector<GateEntry>& gates,
                 std::vector<std::string>& errors);

// Reads and parses a file; a file that cannot be read is one error.
bool LoadGateDb(const std::string& path, std::vector<GateEntry>& gates,
                std::vector<std::string>& errors);

// Host gate table for orvhost: position = id, holes where ids were skipped.
std::vector<orvhost::Gate> ToHostTable(const std::vector<GateEntry>& gates);

// One setting of a simulated station.
struct StationSetting {
  // Link: a = bits per second, b = one-way latency in ms (stations file only).
  // Fill: a = file, b = records, c = JBUS address of journal records.
  enum class Kind { Clock, Coil, Input, Holding, InputReg, Holding32, Float, File, Journal, Memo,
                    Link, Fill };
  Kind kind = Kind::Holding;
  uint32_t a = 0, b = 0, c = 0;
  double f = 0.0;
  peraxsim::Clock clock;
};

struct StationEntry {
  uint8_t number = 0;
  peraxsim::Model model = peraxsim::Model::P200;
  std::vector<StationSetting> settings;
  int line = 0;
  // A real line ("tcp:..." or "serial:..." with its options, see
  // docs/lines.md); empty for a station simulated in the process.
  std::string lineSpec;
};

// Parses a stations file, same rules as the gate database. A later line for
// a station already listed (same model) adds its settings.
// One "key=value" setting of a station line (also used by scripts).
bool ParseStationSetting(std::string_view field, StationSetting& setting, std::string& why);

bool ParseStations(std::string_view text, std::string_view label, std::vector<StationEntry>& stations,
                   std::vector<std::string>& errors);
bool LoadStations(const std::string& path, std::vector<StationEntry>& stations,
                  std::vector<std::string>& errors);

// Splits a line into fields: blanks separate, double quotes keep blanks,
// '#' outside quotes starts a comment. Returns false on an unclosed quote.
bool SplitFields(std::string_view line, std::vector<std::string>& fields);

// Whole-string number readers: decimal, or hexadecimal after 0x.
bool ReadUnsigned(std::string_view text, uint64_t max, uint64_t& value);
bool ReadDouble(std::string_view text, double& value);
// "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM:SS" (two fields joined by the caller).
bool ReadClock(std::string_view text, peraxsim::Clock& clock);

std::string ModelName(peraxsim::Model model);

}  // namespace vpihost
