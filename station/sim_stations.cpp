// p200sim's stations: the built-in three and the stations file. A file
// with any bad line gives no station at all.
#include <cstdio>
#include <string>
#include <vector>

#include "station/rtu_server.h"

namespace peraxsim {

// Turns stations-file text into stations ready to serve, the built-in three going through the same
// parser as a user's file. ParseStations splits the text into entries, ParseSimStations adds its
// own refusals to the same error list, and BuildStation runs only once that list is empty. A
// failure of the built-in text is told on stderr and gives an empty list.
std::vector<SimStation> DefaultStations() {
  const char* text =
      "01 P200   sim clock=2026-03-05T09:00:00 hold=0x10:215 hold=0x11:4660 coil=0x20:1 "
      "coil=0x22:1 "
      "input=0x30:1 inreg=0x40:1000 hold32=0x50:70000 file=1:100:0x1000 journal=0x10:0:0x1700 "
      "journal=0x11:0:0x1800 file=4:50:0x2000 memo=4:7:0x0800\n"
      "02 P200X  sim clock=2026-03-05T09:00:00 hold=0x10:100 hold=0x11:101 hold=0x12:102 "
      "hold=0x13:103 "
      "hold=0x14:104 hold=0x15:105 hold=0x16:106 hold=0x17:107 hold=0x18:108 hold=0x19:109 "
      "coil=0x20:1 coil=0x23:1 input=0x30:1 inreg=0x40:2000 float=0x60:3.25 file=1:200:0x1000 "
      "journal=0x10:0:240 journal=0x12:0:241 journal=0x14:0:242\n"
      "03 P200V2 sim clock=2026-03-05T09:00:00 hold=0x10:315 coil=0x20:1 input=0x30:1 "
      "inreg=0x40:3000 "
      "file=1:100:0x1000 journal=0x10:0:0x1900 journal=0x11:0:0x1A00\n";
  std::vector<SimStation> stations;
  std::string error;
  if (!ParseSimStations(text, "built-in", &stations, &error)) {
    std::fprintf(stderr, "p200sim: %s\n", error.c_str());
  }
  return stations;
}

bool ParseSimStations(std::string_view text, std::string_view label, std::vector<SimStation>* out,
                      std::string* error) {
  out->clear();
  std::vector<StationEntry> entries;
  std::vector<std::string> errors;
  // The checks inside need parsed entries. They go on after a refused station, so one run reports
  // every station they object to.
  if (ParseStations(text, label, entries, errors)) {
    for (const StationEntry& e : entries) {
      const std::string at = std::string(label) + ":" + std::to_string(e.line) + ": ";
      if (!e.lineSpec.empty()) {
        errors.push_back(at + "station on a real line (" + e.lineSpec +
                         "): p200sim serves simulated stations only");
      }
      for (const StationSetting& s : e.settings) {
        if (s.kind == StationSetting::Kind::Link) {
          errors.push_back(
              at +
              "link= models a modem inside vpihost; p200sim's line has its own speed (--baud)");
          // One message per station is enough, however many link= settings it has.
          break;
        }
      }
    }
    // A text that parses without yielding an entry is refused too, so success means at least one
    // station in *out.
    if (entries.empty() && errors.empty()) errors.push_back(std::string(label) + ": no station");
  }
  if (!errors.empty()) {
    if (error != nullptr) {
      error->clear();
      // *error is still empty at the first message, so newlines stand only between messages, with
      // none at the end.
      for (const std::string& e : errors) *error += (error->empty() ? "" : "\n") + e;
    }
    return false;
  }
  for (const StationEntry& e : entries) {
    SimStation sim;
    sim.station = BuildStation(e);
    sim.phone = e.phone;
    sim.answer = e.answer;
    out->push_back(std::move(sim));
  }
  return true;
}

}  // namespace peraxsim
