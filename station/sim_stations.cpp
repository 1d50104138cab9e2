// p200sim's stations: the built-in three and the stations file. A file
// with any bad line gives no station at all.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "station/rtu_server.h"

namespace peraxsim {
namespace {

bool ReadUnsigned(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// "A:B[:C]" numbers, each at most max.
bool ReadTuple(std::string_view text, size_t count, uint64_t max, uint64_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const size_t colon = i + 1 < count ? text.find(':') : std::string_view::npos;
    if (i + 1 < count && colon == std::string_view::npos) return false;
    if (!ReadUnsigned(text.substr(0, colon), max, &out[i])) return false;
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  return true;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : line) {
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// Applies one setting; returns "" or why it is refused.
std::string Apply(SimStation& sim, const std::string& field) {
  const size_t eq = field.find('=');
  if (eq == std::string::npos) return "expected KEY=VALUE, got '" + field + "'";
  const std::string key = field.substr(0, eq);
  const std::string_view value = std::string_view(field).substr(eq + 1);
  Station& s = *sim.station;
  uint64_t v[3] = {0, 0, 0};
  if (key == "phone") {
    for (char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return "bad phone '" + std::string(value) + "'";
    }
    if (value.empty() || value.size() > 20) return "bad phone '" + std::string(value) + "'";
    sim.phone = std::string(value);
  } else if (key == "answer") {
    if (value == "connect") sim.answer = DialAnswer::Connect;
    else if (value == "busy") sim.answer = DialAnswer::Busy;
    else if (value == "nocarrier") sim.answer = DialAnswer::NoCarrier;
    else if (value == "nodialtone") sim.answer = DialAnswer::NoDialtone;
    else if (value == "silent") sim.answer = DialAnswer::Silent;
    else return "bad answer '" + std::string(value) + "' (connect, busy, nocarrier, nodialtone, silent)";
  } else if (key == "coil" || key == "input") {
    if (!ReadTuple(value, 2, 0xFFFF, v) || v[1] > 1) return "bad " + key + " '" + std::string(value) + "' (A:0|1)";
    if (key == "coil") s.SetCoil(static_cast<uint16_t>(v[0]), v[1] != 0);
    else s.SetInputBit(static_cast<uint16_t>(v[0]), v[1] != 0);
  } else if (key == "hold" || key == "inreg") {
    if (!ReadTuple(value, 2, 0xFFFF, v)) return "bad " + key + " '" + std::string(value) + "' (A:V)";
    if (key == "hold") s.SetHolding(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]));
    else s.SetInputRegister(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]));
  } else if (key == "hold32") {
    if (!ReadTuple(value, 2, 0xFFFFFFFF, v) || v[0] > 0xFFFE) return "bad hold32 '" + std::string(value) + "' (A:V)";
    s.SetHolding32(static_cast<uint16_t>(v[0]), static_cast<uint32_t>(v[1]));
  } else if (key == "float") {
    const size_t colon = value.find(':');
    char* end = nullptr;
    const std::string number = colon == std::string_view::npos ? "" : std::string(value.substr(colon + 1));
    const double f = number.empty() ? 0.0 : std::strtod(number.c_str(), &end);
    if (colon == std::string_view::npos || !ReadUnsigned(value.substr(0, colon), 0xFFFE, &v[0]) ||
        end == nullptr || *end != '\0') {
      return "bad float '" + std::string(value) + "' (A:V)";
    }
    s.SetFloat(static_cast<uint16_t>(v[0]), static_cast<float>(f));
  } else if (key == "file") {
    if (!ReadTuple(value, 3, 0xFFFF, v) || !s.AddFile(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]))) {
      return "file '" + std::string(value) + "' refused (N:LINES:ADDRESS, free area)";
    }
  } else if (key == "journal") {
    if (!ReadTuple(value, 3, 0xFFFF, v) || !s.AppendJournal(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]))) {
      return "journal '" + std::string(value) + "' refused (J:WA:WB after file=1:...)";
    }
  } else if (key == "memo") {
    if (!ReadTuple(value, 3, 0xFFFF, v) || !s.AppendMemo(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]))) {
      return "memo '" + std::string(value) + "' refused (N:WA:WB after file=N:...)";
    }
  } else if (key == "records") {
    if (!ReadTuple(value, 3, 0xFFFF, v) ||
        s.AppendMany(static_cast<uint16_t>(v[0]), static_cast<int>(v[1]), static_cast<uint16_t>(v[2])) != static_cast<int>(v[1])) {
      return "records '" + std::string(value) + "' refused (N:COUNT:JBUSADDRESS)";
    }
  } else if (key == "clock") {
    Clock c;
    char tail = 0;
    const std::string text(value);
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &c.year, &c.month, &c.day, &c.hour,
                    &c.minute, &c.second, &tail) != 6 ||
        c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 ||
        c.second > 59 || c.hour < 0 || c.minute < 0 || c.second < 0) {
      return "bad clock '" + text + "' (YYYY-MM-DDTHH:MM:SS)";
    }
    // Sakamoto's day of the week, 0 Sunday.
    static constexpr int kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    const int y = c.month < 3 ? c.year - 1 : c.year;
    c.weekday = (y + y / 4 - y / 100 + y / 400 + kMonthOffset[c.month - 1] + c.day) % 7;
    s.SetClock(c);
  } else {
    return "unknown setting '" + key + "'";
  }
  return "";
}

}  // namespace

std::vector<SimStation> DefaultStations() {
  const char* text =
      "01 P200   clock=2026-03-05T09:00:00 hold=0x10:215 hold=0x11:4660 coil=0x20:1 coil=0x22:1 "
      "input=0x30:1 inreg=0x40:1000 hold32=0x50:70000 file=1:100:0x1000 journal=0x10:0:0x1700 "
      "journal=0x11:0:0x1800 file=4:50:0x2000 memo=4:7:0x0800\n"
      "02 P200X  clock=2026-03-05T09:00:00 hold=0x10:100 hold=0x11:101 hold=0x12:102 hold=0x13:103 "
      "hold=0x14:104 hold=0x15:105 hold=0x16:106 hold=0x17:107 hold=0x18:108 hold=0x19:109 "
      "coil=0x20:1 coil=0x23:1 input=0x30:1 inreg=0x40:2000 float=0x60:3.25 file=1:200:0x1000 "
      "journal=0x10:0:240 journal=0x12:0:241 journal=0x14:0:242\n"
      "03 P200V2 clock=2026-03-05T09:00:00 hold=0x10:315 coil=0x20:1 input=0x30:1 inreg=0x40:3000 "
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
  std::vector<SimStation> stations;
  std::map<int, int> seen;
  std::string problems;
  int number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string> f = Fields(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (f.empty()) continue;
    const std::string at = std::string(label) + ":" + std::to_string(number) + ": ";
    uint64_t st = 0;
    bool hex = f[0].size() <= 2;
    for (char c : f[0]) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex || !ReadUnsigned("0x" + f[0], 0xFF, &st)) {
      problems += at + "bad station '" + f[0] + "' (two hexadecimal digits)\n";
      continue;
    }
    if (f.size() < 2) {
      problems += at + "expected: STATION MODEL [SETTING...]\n";
      continue;
    }
    Model model;
    if (f[1] == "P200") model = Model::P200;
    else if (f[1] == "P200X") model = Model::P200X;
    else if (f[1] == "P200V2") model = Model::P200V2;
    else {
      problems += at + "bad model '" + f[1] + "' (P200, P200X or P200V2)\n";
      continue;
    }
    if (auto it = seen.find(static_cast<int>(st)); it != seen.end()) {
      problems += at + "station " + f[0] + " already listed on line " + std::to_string(it->second) + "\n";
      continue;
    }
    seen.emplace(static_cast<int>(st), number);
    SimStation sim;
    sim.station = std::make_shared<Station>(model, static_cast<uint8_t>(st));
    sim.phone = std::to_string(st);
    for (size_t i = 2; i < f.size(); ++i) {
      const std::string why = Apply(sim, f[i]);
      if (!why.empty()) {
        problems += at + why + "\n";
        break;
      }
    }
    stations.push_back(std::move(sim));
  }
  if (stations.empty() && problems.empty()) problems = std::string(label) + ": no station\n";
  if (!problems.empty()) {
    problems.pop_back();
    if (error != nullptr) *error = problems;
    return false;
  }
  for (size_t i = 0; i < stations.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (stations[i].phone == stations[j].phone) {
        if (error != nullptr) *error = std::string(label) + ": phone " + stations[i].phone + " used twice";
        return false;
      }
    }
  }
  *out = std::move(stations);
  return true;
}

}  // namespace peraxsim
