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
  // Binary mode hands the bytes over unchanged; a CR before a newline is left for ForEachLine to
  // strip.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  // An empty file counts as read: inserting no characters sets the fail bit of s, while only in is
  // asked here.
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
    // Blank lines are counted too, so the numbers in the messages match the file's own lines.
    ++number;
    // One past the newline. Without a final newline, end is the text's size and start passes it,
    // which ends the loop after that last line.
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

// What the lines read so far hold: names and address texts are unique, ids
// rise.
struct Taken {
  std::map<std::string, int> names;                           // name -> line
  std::map<std::pair<uint32_t, std::string>, int> addresses;  // (vpi, text) -> line
  uint32_t nextId = 0;
};

// The gate's id: a number not below the next free one, or * for it; "" or
// the fault.
std::string ReadId(const std::string& field, const Taken& taken, GateEntry& g) {
  uint64_t v = 0;
  if (field == "*") {
    // With id 7 read last, nextId is 8: * takes 8, 5 is refused, and 12 is accepted and leaves 8
    // to 11 as skipped ids.
    g.id = taken.nextId;
  } else if (!ReadUnsigned(field, 65535, v)) {
    return "bad gate id '" + field + "' (0-65535 or *)";
  } else if (v < taken.nextId) {
    return "gate id " + field + " already used or out of order (next free id is " +
           std::to_string(taken.nextId) + ")";
  } else {
    g.id = static_cast<uint32_t>(v);
  }
  return "";
}

// Names are unique over the whole database, not per VPI, because Host::FindName looks a gate up by
// name alone.
std::string ReadName(const std::string& field, const Taken& taken, GateEntry& g) {
  g.name = field;
  bool nameOk = !g.name.empty() && g.name.size() <= kMaxName;
  for (char c : g.name) nameOk = nameOk && NameChar(c);
  if (!nameOk) return "bad gate name '" + field + "' (1-31 of A-Z a-z 0-9 _ . - :)";
  if (auto it = taken.names.find(g.name); it != taken.names.end())
    return "duplicate gate name '" + g.name + "' (first on line " + std::to_string(it->second) +
           ")";
  return "";
}

// Checks the text alone. Whether it is already taken depends on the VPI number, which is read
// later, so ReadGate looks that up at its end.
std::string ReadAddressText(const std::string& field, GateEntry& g) {
  g.address = field;
  if (g.address.empty()) return "empty address text";
  if (g.address.size() > kMaxAddress)
    return "address text '" + g.address + "' longer than 8 characters";
  for (char c : g.address)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      return "address text holds a character that is not printable ASCII";
  return "";
}

// The numeric fields after the address text, in their order.
struct NumberField {
  size_t index;
  uint64_t min, max;
  const char* what;
  const char* range;
  // The table's lambdas capture nothing and so convert to this plain function pointer.
  void (*set)(GateEntry& g, uint64_t v);
};

// Each maximum fits the type its setter casts to, so no cast loses bits: 0x7FFFFFFF is the largest
// int32_t and 255 the largest uint8_t. Keep that when widening a range.
constexpr NumberField kNumberFields[] = {
    {3, 0, 6, "host gate type", "0-6",
     [](GateEntry& g, uint64_t v) { g.hostGateType = static_cast<int32_t>(v); }},
    {4, 1, 1920, "count", "1-1920",
     [](GateEntry& g, uint64_t v) { g.count = static_cast<int32_t>(v); }},
    {5, 1, 99, "VPI number", "1-99",
     [](GateEntry& g, uint64_t v) { g.vpi = static_cast<uint32_t>(v); }},
    {6, 0, 255, "source kind", "0-255, 1 = served by a VPI",
     [](GateEntry& g, uint64_t v) { g.sourceKind = static_cast<uint8_t>(v); }},
    {7, 0, 0x7FFFFFFF, "sample rate", "0-2147483647, 0 = none",
     [](GateEntry& g, uint64_t v) { g.sampleRate = static_cast<int32_t>(v); }},
};

std::string ReadNumbers(const std::vector<std::string>& f, GateEntry& g) {
  for (const NumberField& n : kNumberFields) {
    uint64_t v = 0;
    // ReadUnsigned is given only the maximum, so the minimum is tested here: a count of 0 is
    // within 1920 but below 1 and is refused.
    if (!ReadUnsigned(f[n.index], n.max, v) || v < n.min)
      return std::string("bad ") + n.what + " '" + f[n.index] + "' (" + n.range + ")";
    n.set(g, v);
  }
  // Scale and offset come as a pair. A line of 8 fields keeps the defaults 1.0 and 0.0, with
  // converted false.
  if (f.size() == 10) {
    if (!ReadDouble(f[8], g.scale)) return "bad scale '" + f[8] + "'";
    if (!ReadDouble(f[9], g.offset)) return "bad offset '" + f[9] + "'";
    g.converted = true;
  }
  return "";
}

// One line's gate; "" or the fault.
std::string ReadGate(int number, const std::vector<std::string>& f, const Taken& taken,
                     GateEntry& g) {
  // This must come first: the readers below index f up to 7, or 9 when there are ten fields,
  // without checking its size.
  if (f.size() != 8 && f.size() != 10)
    return "expected 8 or 10 fields (id name address type count vpi source rate [scale offset]), "
           "found " +
           std::to_string(f.size());
  g.line = number;
  // Each reader runs only while no fault is found, so a bad line gives one message, for its first
  // fault from the left.
  std::string fault = ReadId(f[0], taken, g);
  if (fault.empty()) fault = ReadName(f[1], taken, g);
  if (fault.empty()) fault = ReadAddressText(f[2], g);
  if (fault.empty()) fault = ReadNumbers(f, g);
  if (!fault.empty()) return fault;
  // The key needs g.vpi, set by ReadNumbers. The same text may serve VPI 1 and VPI 2, but not VPI
  // 1 twice.
  if (auto it = taken.addresses.find({g.vpi, g.address}); it != taken.addresses.end())
    return "address text '" + g.address + "' already used for VPI " + std::to_string(g.vpi) +
           " (line " + std::to_string(it->second) + ")";
  return "";
}

}  // namespace

bool ParseGateDb(std::string_view text, std::string_view label, std::vector<GateEntry>& gates,
                 std::vector<std::string>& errors) {
  gates.clear();
  // The caller's list may already hold messages, so success is judged by whether it grew, not by
  // whether it is empty.
  size_t errorsBefore = errors.size();
  std::vector<GateEntry> out;
  Taken taken;
  ForEachLine(text, label, errors, [&](int number, const std::vector<std::string>& f) {
    GateEntry g;
    if (const std::string fault = ReadGate(number, f, taken, g); !fault.empty()) {
      errors.push_back(Where(label, number) + fault);
      return;
    }
    // Only an accepted line claims its name, address and id. If the line with id 9 is refused, a
    // later line may still use 9 without a second message about it.
    taken.names.emplace(g.name, number);
    taken.addresses.emplace(std::make_pair(g.vpi, g.address), number);
    taken.nextId = g.id + 1;
    // The move comes last, since the lines above still copy the name and address out of g.
    out.push_back(std::move(g));
  });
  if (errors.size() != errorsBefore) return false;
  gates = std::move(out);
  return true;
}

bool LoadGateDb(const std::string& path, std::vector<GateEntry>& gates,
                std::vector<std::string>& errors) {
  std::string text;
  // Cleared so that an error left by an earlier call is not reported as the reason; if it is still
  // 0 after the failure, the message says "read error".
  errno = 0;
  if (!ReadFile(path, text)) {
    // Saved before the message is built, as the string work may change errno.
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
    // Relies on the ascending ids ParseGateDb delivers. Ids 0, 1 and 4 give a table of five, with
    // holes at 2 and 3.
    while (table.size() < g.id) {
      orvhost::Gate hole;
      hole.hole = true;
      table.push_back(hole);
    }
    orvhost::Gate h;
    h.name = g.name;
    h.sourceKind = g.sourceKind;
    // VPI numbers start at 1 and the host's index at 0: VPI 1 becomes 0, VPI 99 becomes 98.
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
