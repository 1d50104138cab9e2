// The driver's station figures ('L' gates) as vpihost shows them: read
// through VpiMain, one address a figure, printed as a table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host.h"

namespace vpihost {

// Addresses of the figures the demo and the scripts look at.
enum StationFigure : int {
  kFigCallsOut = 0x00,
  kFigCallsOutFailed = 0x01,
  kFigCallsIn = 0x02,
  kFigCallsInFailed = 0x03,
  kFigLastResult = 0x04,
  kFigRecordsLogged = 0x06,
  kFigRequests = 0x08,
  kFigRetries = 0x09,
  kFigCount = 0x1C,
};

// Every figure of the station, parsed and read through VpiMain; false with
// why when a parse or a read was refused.
bool ReadFigures(Host& host, uint8_t station, std::vector<uint32_t>& figures, std::string& why);

// The figures of the stations as a table, one column a station. Returns
// false (after the reason) when a station's figures could not be read.
bool PrintFigures(Host& host, const std::vector<uint8_t>& stations, FILE* out);

// The stations vpihost knows: simulated ones and those with an accepted gate.
std::vector<uint8_t> KnownStations(Host& host);

// Text of a last-call result code.
const char* CallResultName(uint32_t code);

}  // namespace vpihost
