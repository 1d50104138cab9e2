// The driver's station figures ('L' gates) as vpihost shows them: read
// through VpiMain, one address a figure, printed as a table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "vpiktx/station_figures.h"

namespace vpihost {

// Every figure of the station, parsed and read through VpiMain; false with
// why when a parse or a read was refused.
bool ReadFigures(Host& host, uint8_t station, std::vector<uint32_t>& figures, std::string& why);

// One figure, parsed and read through VpiMain; false when refused.
bool ReadFigure(Host& host, uint8_t station, int address, uint32_t& value);

// The figures of the stations as a table, one column a station. Returns
// false (after the reason) when a station's figures could not be read.
bool PrintFigures(Host& host, const std::vector<uint8_t>& stations, FILE* out);

// The stations vpihost knows: simulated ones and those with an accepted gate.
std::vector<uint8_t> KnownStations(Host& host);

// Text of a last-call result code.
const char* CallResultName(uint32_t code);

}  // namespace vpihost
