// Gate database and stations file readers. Nothing is loaded from a file that
// has a bad line, so a host never runs with half a gate table.
#include "gate_db.h"

#include "mdmlnk/lines.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vpihost {
namespace {

constexpr size_t kMaxErrors = 50;
constexpr size_t kMaxName = 31;
constexpr size_t kMaxAddress = 8;

std::string Where(std::string_view label, int line) {
  return std::string(label) + ":" + std::to_string(line) + ": ";
}

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == ':';
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

// Calls fn(lineNumber, fields) for every line that has fields.
template <typename Fn>
void ForEachLine(std::string_view text, std::string_view label, std::vector<std::string>& errors,
                 Fn fn) {
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    start = end + 1;
    std::vector<std::string> fields;
    if (!SplitFields(line, fields)) {
      errors.push_back(Where(label, number) + "unclosed quote");
    } else if (!fields.empty()) {
      fn(number, fields);
    }
    if (errors.size() >= kMaxErrors) {
      errors.push_back(std::string(label) + ": too many errors, giving up");
      return;
    }
  }
}

}  // namespace

bool SplitFields(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string field;
    if (c == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      field.assign(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      field.assign(line.substr(i, j - i));
      i = j;
    }
    fields.push_back(std::move(field));
  }
  return true;
}

bool ReadUnsigned(std::string_view text, uint64_t max, uint64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  value = v;
  return true;
}

bool ReadDouble(std::string_view text, double& value) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool ReadClock(std::string_view text, peraxsim::Clock& clock) {
  // YYYY-MM-DD[T ]HH:MM:SS
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':')
    return false;
  auto part = [&](size_t at, size_t len, uint64_t max, int& out) {
    uint64_t v = 0;
    if (!ReadUnsigned(text.substr(at, len), max, v)) return false;
    out = static_cast<int>(v);
    return true;
  };
  peraxsim::Clock c;
  if (!part(0, 4, 9999, c.year) || !part(5, 2, 12, c.month) || !part(8, 2, 31, c.day) ||
      !part(11, 2, 23, c.hour) || !part(14, 2, 59, c.minute) || !part(17, 2, 59, c.second))
    return false;
  if (c.year < 1990 || c.month < 1 || c.day < 1) return false;
  // Weekday by Sakamoto's method, 0 = Sunday.
  static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int y = c.year - (c.month < 3 ? 1 : 0);
  c.weekday = (y + y / 4 - y / 100 + y / 400 + t[c.month - 1] + c.day) % 7;
  clock = c;
  return true;
}

std::string ModelName(peraxsim::Model model) {
  switch (model) {
    case peraxsim::Model::P200: return "P200";
    case peraxsim::Model::P200X: return "P200X";
    case peraxsim::Model::P200V2: return "P200V2";
  }
  return "?";
}

bool ParseGateDb(std::string_view text, std::string_view label, std::vector<GateEntry>& gates,
                 std::vector<std::string>& errors) {
  gates.clear();
  size_t errorsBefore = errors.size();
  std::vector<GateEntry> out;
  std::map<std::string, int> names;                           // name -> line
  std::map<std::pair<uint32_t, std::string>, int> addresses;  // (vpi, text) -> line
  uint32_t nextId = 0;

  ForEachLine(text, label, errors, [&](int number, const std::vector<std::string>& f) {
    std::string at = Where(label, number);
    if (f.size() != 8 && f.size() != 10) {
      errors.push_back(at + "expected 8 or 10 fields (id name address type count vpi source rate "
                            "[scale offset]), found " + std::to_string(f.size()));
      return;
    }
    GateEntry g;
    g.line = number;
    uint64_t v = 0;
    if (f[0] == "*") {
      g.id = nextId;
    } else if (!ReadUnsigned(f[0], 65535, v)) {
      errors.push_back(at + "bad gate id '" + f[0] + "' (0-65535 or *)");
      return;
    } else if (v < nextId) {
      errors.push_back(at + "gate id " + f[0] + " already used or out of order (next free id is " +
                       std::to_string(nextId) + ")");
      return;
    } else {
      g.id = static_cast<uint32_t>(v);
    }

    g.name = f[1];
    bool nameOk = !g.name.empty() && g.name.size() <= kMaxName;
    for (char c : g.name) nameOk = nameOk && NameChar(c);
    if (!nameOk) {
      errors.push_back(at + "bad gate name '" + f[1] + "' (1-31 of A-Z a-z 0-9 _ . - :)");
      return;
    }
    if (auto it = names.find(g.name); it != names.end()) {
      errors.push_back(at + "duplicate gate name '" + g.name + "' (first on line " +
                       std::to_string(it->second) + ")");
      return;
    }

    g.address = f[2];
    if (g.address.empty()) {
      errors.push_back(at + "empty address text");
      return;
    }
    if (g.address.size() > kMaxAddress) {
      errors.push_back(at + "address text '" + g.address + "' longer than 8 characters");
      return;
    }
    for (char c : g.address) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        errors.push_back(at + "address text holds a character that is not printable ASCII");
        return;
      }
    }
    if (!ReadUnsigned(f[3], 6, v)) {
      errors.push_back(at + "bad host gate type '" + f[3] + "' (0-6)");
      return;
    }
    g.hostGateType = static_cast<int32_t>(v);
    if (!ReadUnsigned(f[4], 1920, v) || v == 0) {
      errors.push_back(at + "bad count '" + f[4] + "' (1-1920)");
      return;
    }
    g.count = static_cast<int32_t>(v);
    if (!ReadUnsigned(f[5], 99, v) || v == 0) {
      errors.push_back(at + "bad VPI number '" + f[5] + "' (1-99)");
      return;
    }
    g.vpi = static_cast<uint32_t>(v);
    if (!ReadUnsigned(f[6], 255, v)) {
      errors.push_back(at + "bad source kind '" + f[6] + "' (0-255, 1 = served by a VPI)");
      return;
    }
    g.sourceKind = static_cast<uint8_t>(v);
    if (!ReadUnsigned(f[7], 0x7FFFFFFF, v)) {
      errors.push_back(at + "bad sample rate '" + f[7] + "' (0-2147483647, 0 = none)");
      return;
    }
    g.sampleRate = static_cast<int32_t>(v);
    if (f.size() == 10) {
      if (!ReadDouble(f[8], g.scale)) {
        errors.push_back(at + "bad scale '" + f[8] + "'");
        return;
      }
      if (!ReadDouble(f[9], g.offset)) {
        errors.push_back(at + "bad offset '" + f[9] + "'");
        return;
      }
      g.converted = true;
    }
    auto key = std::make_pair(g.vpi, g.address);
    if (auto it = addresses.find(key); it != addresses.end()) {
      errors.push_back(at + "address text '" + g.address + "' already used for VPI " +
                       std::to_string(g.vpi) + " (line " + std::to_string(it->second) + ")");
      return;
    }
    names.emplace(g.name, number);
    addresses.emplace(key, number);
    nextId = g.id + 1;
    out.push_back(std::move(g));
  });

  if (errors.size() != errorsBefore) return false;
  gates = std::move(out);
  return true;
}

bool LoadGateDb(const std::string& path, std::vector<GateEntry>& gates,
                std::vector<std::string>& errors) {
  std::string text;
  if (!ReadFile(path, text)) {
    errors.push_back(path + ": cannot read the gate database");
    return false;
  }
  return ParseGateDb(text, path, gates, errors);
}

std::vector<orvhost::Gate> ToHostTable(const std::vector<GateEntry>& gates) {
  std::vector<orvhost::Gate> table;
  for (const GateEntry& g : gates) {
    while (table.size() < g.id) {
      orvhost::Gate hole;
      hole.hole = true;
      table.push_back(hole);
    }
    orvhost::Gate h;
    h.name = g.name;
    h.sourceKind = g.sourceKind;
    h.vpiIndex = static_cast<int32_t>(g.vpi) - 1;
    h.addressText = g.address;
    h.sampleRate = g.sampleRate;
    h.hostGateType = g.hostGateType;
    h.count = g.count;
    h.scale = g.scale;
    h.offset = g.offset;
    table.push_back(h);
  }
  return table;
}

namespace {

// "ADDR:VALUE" pairs and "A:B:C" triples of station settings.
bool SplitColon(std::string_view text, std::vector<std::string_view>& parts) {
  parts.clear();
  size_t start = 0;
  while (true) {
    size_t c = text.find(':', start);
    parts.push_back(text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return true;
}

}  // namespace

bool ParseStationSetting(std::string_view field, StationSetting& s, std::string& why) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    why = "setting '" + std::string(field) + "' is not key=value";
    return false;
  }
  std::string_view key = field.substr(0, eq);
  std::string_view value = field.substr(eq + 1);
  std::vector<std::string_view> p;
  SplitColon(value, p);
  uint64_t a = 0, b = 0, c = 0;
  using K = StationSetting::Kind;
  auto bad = [&](const char* form) {
    why = "bad " + std::string(key) + " '" + std::string(value) + "' (" + form + ")";
    return false;
  };
  if (key == "clock") {
    if (!ReadClock(value, s.clock)) return bad("YYYY-MM-DDTHH:MM:SS");
    s.kind = K::Clock;
    return true;
  }
  struct Pair {
    std::string_view key;
    K kind;
    uint64_t max;
  };
  static constexpr Pair pairs[] = {
      {"coil", K::Coil, 1},       {"input", K::Input, 1},         {"hold", K::Holding, 0xFFFF},
      {"inreg", K::InputReg, 0xFFFF}, {"hold32", K::Holding32, 0xFFFFFFFF},
  };
  for (const Pair& pr : pairs) {
    if (key != pr.key) continue;
    if (p.size() != 2 || !ReadUnsigned(p[0], 0xFFFF, a) || !ReadUnsigned(p[1], pr.max, b))
      return bad("ADDRESS:VALUE");
    if (pr.kind == K::Holding32 && (a & 1) != 0) return bad("even ADDRESS:VALUE");
    s.kind = pr.kind;
    s.a = static_cast<uint32_t>(a);
    s.b = static_cast<uint32_t>(b);
    return true;
  }
  if (key == "float") {
    if (p.size() != 2 || !ReadUnsigned(p[0], 0xFFFE, a) || (a & 1) != 0 || !ReadDouble(p[1], s.f))
      return bad("even ADDRESS:VALUE");
    s.kind = K::Float;
    s.a = static_cast<uint32_t>(a);
    return true;
  }
  if (key == "file" || key == "journal" || key == "memo") {
    if (p.size() != 3 || !ReadUnsigned(p[0], 0xFFFF, a) || !ReadUnsigned(p[1], 0xFFFF, b) ||
        !ReadUnsigned(p[2], 0xFFFF, c))
      return bad(key == "file" ? "NUMBER:LINES:ADDRESS"
                               : key == "journal" ? "JBUSADDRESS:WA:WB" : "FILE:WA:WB");
    if (key == "file" && (a == 0xFFFF || a == 2 || a == 3 || b == 0 || b > 3600))
      return bad("NUMBER not 2, 3 or 0xFFFF; LINES 1-3600");
    s.kind = key == "file" ? K::File : key == "journal" ? K::Journal : K::Memo;
    s.a = static_cast<uint32_t>(a);
    s.b = static_cast<uint32_t>(b);
    s.c = static_cast<uint32_t>(c);
    return true;
  }
  if (key == "link") {
    if (p.size() != 2 || !ReadUnsigned(p[0], 1000000, a) || a < 300 || !ReadUnsigned(p[1], 10000, b))
      return bad("BITS_PER_SECOND:LATENCY_MS, 300-1000000 and 0-10000");
    s.kind = K::Link;
    s.a = static_cast<uint32_t>(a);
    s.b = static_cast<uint32_t>(b);
    return true;
  }
  if (key == "fill") {
    if ((p.size() != 2 && p.size() != 3) || !ReadUnsigned(p[0], 0xFFFF, a) ||
        !ReadUnsigned(p[1], 100000, b) || (p.size() == 3 && !ReadUnsigned(p[2], 0xFFFF, c)) ||
        (a == 1) != (p.size() == 3))
      return bad("FILE:RECORDS, or 1:RECORDS:JBUSADDRESS for the journal");
    s.kind = K::Fill;
    s.a = static_cast<uint32_t>(a);
    s.b = static_cast<uint32_t>(b);
    s.c = static_cast<uint32_t>(c);
    return true;
  }
  why = "unknown setting '" + std::string(key) + "'";
  return false;
}

bool ParseStations(std::string_view text, std::string_view label, std::vector<StationEntry>& stations,
                   std::vector<std::string>& errors) {
  stations.clear();
  size_t errorsBefore = errors.size();
  std::vector<StationEntry> out;
  std::map<uint8_t, size_t> index;
  // Files named per station so far, to refuse records for a file not declared.
  std::map<uint8_t, std::set<uint32_t>> files;

  ForEachLine(text, label, errors, [&](int number, const std::vector<std::string>& f) {
    std::string at = Where(label, number);
    if (f.size() < 3) {
      errors.push_back(at + "expected: station model line [settings...]");
      return;
    }
    uint64_t v = 0;
    std::string_view st = f[0];
    bool hex = !st.empty() && st.size() <= 2;
    for (char c : st) hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
    if (!hex || !ReadUnsigned("0x" + std::string(st), 0xFF, v)) {
      errors.push_back(at + "bad station number '" + f[0] + "' (two hexadecimal digits)");
      return;
    }
    StationEntry s;
    s.number = static_cast<uint8_t>(v);
    s.line = number;
    if (f[1] == "P200") s.model = peraxsim::Model::P200;
    else if (f[1] == "P200X") s.model = peraxsim::Model::P200X;
    else if (f[1] == "P200V2") s.model = peraxsim::Model::P200V2;
    else {
      errors.push_back(at + "bad model '" + f[1] + "' (P200, P200X or P200V2)");
      return;
    }
    if (f[2] != "sim") {
      if (f[2].rfind("tcp:", 0) != 0 && f[2].rfind("serial:", 0) != 0) {
        errors.push_back(at + "line kind '" + f[2] + "' is not supported: 'sim', 'tcp:HOST:PORT' or "
                              "'serial:DEVICE:BAUD[:PARITY]'");
        return;
      }
      // The rest of the line is the line's options; a value with blanks
      // goes back in quotes.
      std::string spec = f[2];
      for (size_t i = 3; i < f.size(); ++i) {
        const size_t eq = f[i].find('=');
        const bool blank = f[i].find(' ') != std::string::npos;
        spec += " " + (blank && eq != std::string::npos ? f[i].substr(0, eq + 1) + "\"" + f[i].substr(eq + 1) + "\""
                                                       : f[i]);
      }
      mdmlnk::LineSpec parsed;
      std::string why;
      if (!mdmlnk::ParseLineSpec(spec, &parsed, &why)) {
        errors.push_back(at + why);
        return;
      }
      if (parsed.modem && parsed.modemOptions.number.empty()) {
        errors.push_back(at + "a modem line needs number=DIGITS to dial");
        return;
      }
      if (index.count(s.number) != 0) {
        errors.push_back(at + "station " + f[0] + " already listed");
        return;
      }
      s.lineSpec = spec;
      index.emplace(s.number, out.size());
      out.push_back(std::move(s));
      return;
    }
    std::set<uint32_t>& known = files[s.number];
    for (size_t i = 3; i < f.size(); ++i) {
      StationSetting setting;
      std::string why;
      if (!ParseStationSetting(f[i], setting, why)) {
        errors.push_back(at + why);
        return;
      }
      if (setting.kind == StationSetting::Kind::File) known.insert(setting.a);
      if (setting.kind == StationSetting::Kind::Journal && known.count(1) == 0) {
        errors.push_back(at + "journal record before file=1:LINES:ADDRESS");
        return;
      }
      if (setting.kind == StationSetting::Kind::Fill && known.count(setting.a) == 0) {
        errors.push_back(at + "fill of file " + std::to_string(setting.a) + " that is not declared");
        return;
      }
      if (setting.kind == StationSetting::Kind::Memo && (setting.a == 1 || known.count(setting.a) == 0)) {
        errors.push_back(at + "memo record for file " + std::to_string(setting.a) +
                         " that is not declared as a memo file");
        return;
      }
      if (setting.kind == StationSetting::Kind::Float && s.model != peraxsim::Model::P200X) {
        errors.push_back(at + "float registers exist only on a P200X");
        return;
      }
      s.settings.push_back(setting);
    }
    if (auto it = index.find(s.number); it != index.end()) {
      StationEntry& first = out[it->second];
      if (!first.lineSpec.empty()) {
        errors.push_back(at + "station " + f[0] + " is on a real line (line " + std::to_string(first.line) +
                         "): it has no simulated settings");
        return;
      }
      if (first.model != s.model) {
        errors.push_back(at + "station " + f[0] + " already listed as " + ModelName(first.model) +
                         " on line " + std::to_string(first.line));
        return;
      }
      first.settings.insert(first.settings.end(), s.settings.begin(), s.settings.end());
      return;
    }
    index.emplace(s.number, out.size());
    out.push_back(std::move(s));
  });
  if (errors.size() != errorsBefore) return false;
  stations = std::move(out);
  return true;
}

bool LoadStations(const std::string& path, std::vector<StationEntry>& stations,
                  std::vector<std::string>& errors) {
  std::string text;
  if (!ReadFile(path, text)) {
    errors.push_back(path + ": cannot read the stations file");
    return false;
  }
  return ParseStations(text, path, stations, errors);
}

}  // namespace vpihost
