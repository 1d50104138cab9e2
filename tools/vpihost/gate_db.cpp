// Gate database reader. Nothing is loaded from a file that has a bad line,
// so a host never runs with half a gate table.
#include <cerrno>
#include <cstring>
#include "gate_db.h"

#include <fstream>
#include <map>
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
      errors.push_back(at +
                       "expected 8 or 10 fields (id name address type count vpi source rate "
                       "[scale offset]), found " +
                       std::to_string(f.size()));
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
  errno = 0;
  if (!ReadFile(path, text)) {
    const int e = errno;
    errors.push_back("cannot read gate database '" + path +
                     "': " + (e != 0 ? std::strerror(e) : "read error"));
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

}  // namespace vpihost
