// Station figures through VpiMain: each "ssLaaaa" gate parsed with the host
// gate type its width needs, then read as the host's sampling would.
#include "stats.h"

#include <cstring>
#include <set>

namespace vpihost {
namespace {

// Reads a station's figures through the driver's gate requests and prints them side by side. A
// figure's address is also its index in kRows, which gives its label and the width to ask for, and
// its index in the vector ReadFigures fills. PrintFigures calls ReadFigures once a station, keeps
// the columns, then prints them row by row. KnownStations can supply the stations for it.
struct Row {
  // At most 37 characters, the width of the label column in PrintFigures.
  const char* name;
  bool wide;  // 32 bit
};
// Kept here for the operator, apart from the driver's own table: a figure
// the driver moved shows as a refused parse or a wrong width.
constexpr Row kRows[kFigCount] = {
    {"calls dialled out", true},
    {"  of which failed", true},
    {"calls taken in", true},
    {"  of which failed", true},
    {"last call: result", false},
    {"last call: seconds", true},
    {"last collection: records logged", true},
    {"last collection: records-lost events", false},
    {"requests", true},
    {"retries", true},
    {"CRC errors", true},
    {"time-outs", true},
    {"foreign or late replies", true},
    {"last call: requests", true},
    {"last call: retries", true},
    {"last call: CRC errors", true},
    {"last call: time-outs", true},
    {"last call: foreign or late", true},
    {"bytes sent", true},
    {"bytes received", true},
    {"last good collection (s since 1970)", true},
    {"  year", false},
    {"  month", false},
    {"  day", false},
    {"  hour", false},
    {"  minute", false},
    {"  second", false},
    {"last collection: lines without a date", false},
};

}  // namespace

const char* CallResultName(uint32_t code) {
  switch (code) {
    case 0: return "none";
    case 1: return "collected";
    case 2: return "on line";
    case 3: return "broken";
    case 4: return "wrong PLC";
    case 5: return "refused";
    case 6: return "not started";
    default: return "?";
  }
}

bool ReadFigures(Host& host, uint8_t station, std::vector<uint32_t>& figures, std::string& why) {
  figures.clear();
  for (int address = 0; address < kFigCount; ++address) {
    char text[16];
    // Station 1F, address 4 gives "1FL0004".
    std::snprintf(text, sizeof text, "%02XL%04X", station, address);
    GateParseRecord parse{};
    parse.addressText = text;
    parse.hostGateType = kRows[address].wide ? VPI_GATE_32BIT_4 : VPI_GATE_16BIT_0;
    parse.count = 1;
    if (host.Request(VPI_SINGLE_ADDRESS_PARSER, &parse) != 0) {
      why = std::string("the driver refused the gate ") + text;
      return false;
    }
    uint32_t buffer[2] = {};
    GateIoRecord record{};
    record.text = text;
    record.gate = parse.gate;
    record.hostGateType = parse.hostGateType;
    record.count = 1;
    record.data = buffer;
    if (host.Request(VPI_SINGLE_READ, &record) != 0) {
      why = std::string("the driver refused to read ") + text;
      return false;
    }
    uint32_t value = buffer[0];
    // A 16-bit value lies in bytes 2 and 3 of the buffer, not at its start: bytes 00 00 07 00 give
    // 7 on a little-endian machine. The width tested is the one the driver's parse returned, not
    // the one in kRows.
    if (parse.gate.width != 32) {
      uint16_t word;
      std::memcpy(&word, reinterpret_cast<const unsigned char*>(buffer) + 2, sizeof word);
      value = word;
    }
    // Appended in address order, so figures[a] is the figure at address a. After a refusal the
    // vector holds those read before it.
    figures.push_back(value);
  }
  return true;
}

std::vector<uint8_t> KnownStations(Host& host) {
  // The set drops stations found both ways and sorts them, so the result is ascending.
  std::set<uint8_t> known;
  for (int s = 0; s < 256; ++s)
    if (host.StationOf(static_cast<uint8_t>(s)) != nullptr) known.insert(static_cast<uint8_t>(s));
  // The range is checked before the cast, which would turn 256 into 0.
  for (const HostGate& g : host.gates())
    if (g.parseStatus == 0 && g.address.station >= 0 && g.address.station < 256)
      known.insert(static_cast<uint8_t>(g.address.station));
  return {known.begin(), known.end()};
}

bool PrintFigures(Host& host, const std::vector<uint8_t>& stations, FILE* out) {
  std::vector<std::vector<uint32_t>> columns;
  for (uint8_t s : stations) {
    std::vector<uint32_t> figures;
    std::string why;
    // The table is not begun until the last station has been read, so a refusal prints the reason
    // alone.
    if (!ReadFigures(host, s, figures, why)) {
      std::fprintf(out, "  station figures: %s\n", why.c_str());
      return false;
    }
    columns.push_back(std::move(figures));
  }
  std::fprintf(out, "  %-4s %-37s", "addr", "station figures");
  // 13 characters, as wide as " %12u" below, which keeps the headings over their columns.
  for (uint8_t s : stations) std::fprintf(out, "   station %02X", s);
  std::fprintf(out, "\n");
  for (int address = 0; address < kFigCount; ++address) {
    std::fprintf(out, "  %04X %-37s", address, kRows[address].name);
    for (const auto& c : columns) {
      if (address == kFigLastResult) {
        std::fprintf(out, " %12s",
                     (std::to_string(c[address]) + " " + CallResultName(c[address])).c_str());
      } else {
        std::fprintf(out, " %12u", static_cast<unsigned>(c[address]));
      }
    }
    std::fprintf(out, "\n");
  }
  return true;
}

}  // namespace vpihost
