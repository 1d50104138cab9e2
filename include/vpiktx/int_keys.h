// The keys of the configuration file (VPIKTXnn.INT), one row a key, in the
// order the driver tries them on a line: how a line is written, the values
// it takes and what holds without it. The driver's cold start applies each
// key through its own handler in this order, vpihost check names a refused
// key's values from here, and a test holds the users' guide's table of keys
// against it, cell for cell.
//
// Adding a key: a row here; its handler at the same place of the cold
// start's list (driver/frame/cold_start.cpp, checked when built); its row
// in the users' guide, with the same three cells and its effect.
#pragma once

#include <iterator>
#include <string_view>

namespace vpiktx {

struct IntKeyRow {
  std::string_view key;
  std::string_view form;       // as the guide writes the line
  std::string_view values;     // what the value may be ("" for a form that says it)
  std::string_view byDefault;  // without the line
};

inline constexpr IntKeyRow kIntKeys[] = {
    {"P200X", "`P200X = ss`", "station, 1 or 2 hex digits", "every station is a P200"},
    {"P200", "`P200 = ss`", "station", "(as above)"},
    {"P200V2", "`P200V2 = ss`", "station", "(as above)"},
    {"NOCHECK", "`NOCHECK = ss`", "station, 1 or 2 hex digits; one station a line",
     "every station is checked"},
    {"IFG", "`IFG = n`", "milliseconds, 0 to 65535", "10"},
    {"ALERTS", "`ALERTS = n`", "0 to 4", "2"},
    {"CLOCKSYNC", "`CLOCKSYNC = YES` or `NO`", "", "NO"},
    {"COMM_TIMEOUT", "`COMM_TIMEOUT = n`", "seconds, 1 to 25", "5"},
    {"MODEM_WAIT", "`MODEM_WAIT = n`", "seconds, 0 to 3600", "300"},
    {"ONLINE_SAMPLE", "`ONLINE_SAMPLE = ALWAYS` or `MONITOR`", "", "ALWAYS"},
    {"DISCONNECT_READ_JOURNAL", "`DISCONNECT_READ_JOURNAL = YES` or `NO`", "", "NO"},
    {"INCALL_CHECK", "`INCALL_CHECK = YES` or `NO`", "", "YES"},
    {"TRACE_FRAMES", "`TRACE_FRAMES = YES` or `NO`", "", "NO"},
};
inline constexpr int kIntKeyCount = static_cast<int>(std::size(kIntKeys));
// The station keys come first: their value is a station address.
inline constexpr int kStationKeyCount = 4;

}  // namespace vpiktx
