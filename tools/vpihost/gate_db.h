// Gate database of the host program: plain text, one entry a line,
// validated as a whole. A file with any bad line loads nothing; every
// bad line is reported as "FILE:LINE: reason".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvhost/orvhost_control.h"
#include "station/station.h"
#include "station/stations_file.h"

namespace vpihost {

// One gate as the database describes it.
struct GateEntry {
  uint32_t id = 0;
  std::string name;
  std::string address;  // at most 8 characters
  int32_t hostGateType = 0;
  int32_t count = 1;
  uint32_t vpi = 1;  // VPI number, 1..99
  uint8_t sourceKind = 1;
  int32_t sampleRate = 0;
  bool converted = false;
  double scale = 1.0;
  double offset = 0.0;
  int line = 0;  // line of the file it came from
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

// The stations file and its settings are the station simulator's, shared
// with p200sim (station/stations_file.h).
using peraxsim::ApplySetting;
using peraxsim::LoadStations;
using peraxsim::ModelName;
using peraxsim::ParseStations;
using peraxsim::ParseStationSetting;
using peraxsim::ReadClock;
using peraxsim::ReadDouble;
using peraxsim::ReadUnsigned;
using peraxsim::SplitFields;
using peraxsim::StationEntry;
using peraxsim::StationSetting;

}  // namespace vpihost
