// Line specs ("tcp:HOST:PORT", "serial:DEVICE:BAUD[:PARITY]" and their modem
// options), the factory that opens such a line at each MDMLNK_Connect, and
// the station directory file. A directory with any bad line lists nothing.
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "mdmlnk/lines.h"

namespace mdmlnk {
namespace {

// The only rates ParseSerial accepts. SpeedOf and the Windows ConfigureTty hold the same ten, so a
// rate added only here would parse and then be refused when the port is opened.
constexpr std::array<uint32_t, 10> kBauds = {300,  600,   1200,  2400,  4800,
                                             9600, 19200, 38400, 57600, 115200};

// Whole-string decimal number in [min, max].
bool ReadNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t* value) {
  // Ten digits at most keep v below 10^10, so the sum cannot overflow 64 bits. Leading zeros count
  // toward the ten; signs and blanks fail below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

// Splits on blanks; a double-quoted part may hold blanks (the quotes go).
// '#' outside quotes ends the text. False on an unclosed quote.
bool Split(std::string_view text, std::vector<std::string>* fields) {
  fields->clear();
  std::string field;
  // inField is kept apart from field.empty() so that "" yields an empty field instead of none.
  // Quotes may open inside a field: a"b c"d gives the single field ab cd.
  bool inField = false, quoted = false;
  for (char c : text) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
      continue;
    }
    // This also cuts in the middle of a field: number=9#1 becomes number=9, so a dial string
    // holding '#' must be quoted.
    if (c == '#') break;
    if (c == '"') {
      quoted = true;
      inField = true;
      continue;
    }
    // CR counts as a blank because the directory is split at LF only; a CRLF file would otherwise
    // leave a CR in the last field of each line.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inField) fields->push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is emptied before the next field is
      // gathered.
      field.clear();
      inField = false;
      continue;
    }
    field.push_back(c);
    inField = true;
  }
  if (quoted) return false;
  if (inField) fields->push_back(std::move(field));
  return true;
}

// Dial puts its number straight after ATDT, so a CR or a stray letter would end or change the
// command. Refusing an empty number lets ParseStationDirectory read an empty one as "no number=
// given".
bool ValidDialString(std::string_view number) {
  if (number.empty() || number.size() > 40) return false;
  for (char c : number) {
    const bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || c == ',' || c == 'W' ||
                    c == 'w' || c == 'P' || c == 'p' || c == 'T' || c == 't';
    if (!ok) return false;
  }
  return true;
}

// SendCommand adds the CR itself, so control characters are refused here. The AT prefix, in either
// case, is also what lets Classify skip the modem's echo of the command.
bool ValidCommand(std::string_view text) {
  if (text.size() < 2 || text.size() > 60) return false;
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'A' ||
      std::toupper(static_cast<unsigned char>(text[1])) != 'T') {
    return false;
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

// Returns false in every case, so a parser can set the message and fail in one return statement. A
// null error drops the text.
bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// "WHAT 'TEXT'HINT", built by appends: g++ 12 at -O3 warns falsely on
// "literal" + std::string (-Wrestrict, its bug 105329).
bool FailOn(std::string* error, std::string_view what, std::string_view text,
            std::string_view hint = {}) {
  std::string line(what);
  line.append(" '").append(text).append("'").append(hint);
  return Fail(error, std::move(line));
}

bool ParseTcp(std::string_view rest, LineSpec* spec, std::string* error) {
  // The last colon separates the port, so an IPv6 host keeps its own: [::1]:502 gives host ::1 and
  // port 502. The brackets go before the empty check, so [] counts as a missing host.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Fail(error, "expected tcp:HOST:PORT");
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint64_t port = 0;
  if (host.empty()) return Fail(error, "missing host in tcp:HOST:PORT");
  if (!ReadNumber(rest.substr(colon + 1), 1, 65535, &port)) {
    return FailOn(error, "bad port", rest.substr(colon + 1), " (1 to 65535)");
  }
  spec->kind = LineSpec::Kind::Tcp;
  spec->host = std::string(host);
  spec->port = static_cast<uint16_t>(port);
  return true;
}

// The device may hold colons itself: baud and parity are taken from the right.
bool ParseSerial(std::string_view rest, LineSpec* spec, std::string* error) {
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Fail(error, "expected serial:DEVICE:BAUD[:PARITY]");
  char parity = 'N';
  std::string_view last = rest.substr(colon + 1);
  // A single non-digit at the end is the parity; anything else is taken as the baud rate. For
  // COM3:9600:e, parity becomes E, rest shrinks to COM3:9600, and the second rfind leaves 9600 as
  // the rate and COM3 as the device.
  if (last.size() == 1 && !std::isdigit(static_cast<unsigned char>(last[0]))) {
    parity = static_cast<char>(std::toupper(static_cast<unsigned char>(last[0])));
    if (parity != 'N' && parity != 'E' && parity != 'O') {
      return FailOn(error, "bad parity", last, " (N, E or O)");
    }
    rest = rest.substr(0, colon);
    colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Fail(error, "expected serial:DEVICE:BAUD[:PARITY]");
  }
  uint64_t baud = 0;
  const std::string_view baudText = rest.substr(colon + 1);
  bool known = ReadNumber(baudText, 1, 115200, &baud);
  bool standard = false;
  for (uint32_t b : kBauds) standard = standard || (known && b == baud);
  if (!standard) {
    std::string rates = " (";
    for (uint32_t b : kBauds) rates += (b == kBauds.front() ? "" : ", ") + std::to_string(b);
    return FailOn(error, "bad baud rate", baudText, rates + ")");
  }
  const std::string_view device = rest.substr(0, colon);
  if (device.empty()) return Fail(error, "missing device in serial:DEVICE:BAUD");
  spec->kind = LineSpec::Kind::Serial;
  spec->device = std::string(device);
  spec->baud = static_cast<uint32_t>(baud);
  spec->parity = parity;
  return true;
}

// init= and number= imply modem, while guard=, dial= and rings= only store their values and leave
// a plain serial line plain. A repeated option overwrites the earlier one.
bool ParseOption(const std::string& field, LineSpec* spec, std::string* error) {
  if (field == "modem") {
    spec->modem = true;
    return true;
  }
  // Only the first '=' divides, so init=ATS0=0 keeps ATS0=0 as its value.
  const size_t eq = field.find('=');
  if (eq == std::string::npos) return Fail(error, "unknown option '" + field + "'");
  const std::string key = field.substr(0, eq);
  const std::string value = field.substr(eq + 1);
  ModemOptions& m = spec->modemOptions;
  uint64_t n = 0;
  if (key == "init") {
    if (!ValidCommand(value))
      return Fail(error, "bad init string '" + value + "' (AT..., printable)");
    m.init = value;
    spec->modem = true;
  } else if (key == "number") {
    if (!ValidDialString(value)) return Fail(error, "bad number '" + value + "'");
    m.number = value;
    spec->modem = true;
  } else if (key == "guard") {
    if (!ReadNumber(value, 20, 5000, &n))
      return Fail(error, "bad guard time '" + value + "' (20 to 5000 ms)");
    m.guardMs = static_cast<uint32_t>(n);
  } else if (key == "dial") {
    if (!ReadNumber(value, 1, 300, &n))
      return Fail(error, "bad dial time-out '" + value + "' (1 to 300 s)");
    // dial= is given in seconds, unlike guard= and connect=, which are in milliseconds; 300
    // becomes 300000.
    m.dialTimeoutMs = static_cast<uint32_t>(n * 1000);
  } else if (key == "rings") {
    if (!ReadNumber(value, 1, 20, &n)) return Fail(error, "bad rings '" + value + "' (1 to 20)");
    m.rings = static_cast<uint32_t>(n);
  } else if (key == "connect") {
    if (!ReadNumber(value, 100, 60000, &n))
      return Fail(error, "bad connect time-out '" + value + "' (100 to 60000 ms)");
    spec->connectTimeoutMs = static_cast<uint32_t>(n);
  } else {
    return Fail(error, "unknown option '" + key + "'");
  }
  return true;
}

bool ParseFields(const std::vector<std::string>& fields, LineSpec* out, std::string* error) {
  if (fields.empty()) return Fail(error, "empty line spec");
  // Filled locally and moved to out only at the end, so a failed parse leaves the caller's spec as
  // it was.
  LineSpec spec;
  const std::string& first = fields[0];
  bool ok;
  if (first.rfind("tcp:", 0) == 0) {
    ok = ParseTcp(std::string_view(first).substr(4), &spec, error);
  } else if (first.rfind("serial:", 0) == 0) {
    ok = ParseSerial(std::string_view(first).substr(7), &spec, error);
  } else {
    return Fail(error,
                "unknown line '" + first + "' (tcp:HOST:PORT or serial:DEVICE:BAUD[:PARITY])");
  }
  for (size_t i = 1; ok && i < fields.size(); ++i) ok = ParseOption(fields[i], &spec, error);
  if (!ok) return false;
  // Checked after the whole option loop, since several options can turn modem on and they may come
  // in any order.
  if (spec.modem && spec.kind != LineSpec::Kind::Serial) {
    return Fail(error, "modem options need a serial line");
  }
  *out = std::move(spec);
  return true;
}

}  // namespace

// A modem spec without number= passes here; only ParseStationDirectory insists on one.
bool ParseLineSpec(const std::string& spec, LineSpec* out, std::string* error) {
  std::vector<std::string> fields;
  if (!Split(spec, &fields)) return Fail(error, "unclosed quote");
  return ParseFields(fields, out, error);
}

LineFactory MakeFactory(const LineSpec& spec) {
  // The spec is captured by value, so the factory does not depend on the caller's object. The
  // modemOptions pointer passed below points into that copy and is valid only while the factory
  // lives. The station argument is ignored.
  return [spec](uint16_t, uint32_t* status) -> std::unique_ptr<Line> {
    if (spec.kind == LineSpec::Kind::Tcp) {
      return OpenTcpLine(spec.host, spec.port, status, spec.connectTimeoutMs);
    }
    return OpenSerialLine(spec.device, spec.baud, spec.parity,
                          spec.modem ? &spec.modemOptions : nullptr, spec.modemOptions.number,
                          status);
  };
}

// Works in two passes: every line is parsed and its problem collected, then the stations are set
// only if there was none. One call thus reports all bad lines, at most one problem each.
bool ParseStationDirectory(std::string_view text, std::string_view label, std::string* error) {
  std::vector<std::pair<uint16_t, LineSpec>> entries;
  std::map<uint16_t, int> seen;
  std::string problems;
  int number = 0;
  size_t start = 0;
  // With <=, text ending in LF gets one more, empty line, which is skipped. The last pass sets
  // start to size + 1, which ends the loop. Empty text succeeds and sets no station.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string at = std::string(label) + ":" + std::to_string(number) + ": ";
    std::vector<std::string> fields;
    if (!Split(line, &fields)) {
      problems += at + "unclosed quote\n";
      continue;
    }
    if (fields.empty()) continue;
    const std::string& st = fields[0];
    // Two digits at most keep the station within 0 to 255 and, with the digit check, keep
    // std::stoul from throwing.
    bool hex = !st.empty() && st.size() <= 2;
    for (char c : st) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) {
      problems += at + "bad station '" + st + "' (two hexadecimal digits)\n";
      continue;
    }
    const auto station = static_cast<uint16_t>(std::stoul(st, nullptr, 16));
    // Compared by value, so 5 and 05 are the same station.
    if (auto it = seen.find(station); it != seen.end()) {
      problems +=
          at + "station " + st + " already listed on line " + std::to_string(it->second) + "\n";
      continue;
    }
    // Recorded before the rest of the line is parsed, so a later duplicate is reported even when
    // this line turns out bad.
    seen.emplace(station, number);
    LineSpec spec;
    std::string why;
    if (!ParseFields(std::vector<std::string>(fields.begin() + 1, fields.end()), &spec, &why)) {
      problems += at + why + "\n";
      continue;
    }
    if (spec.modem && spec.modemOptions.number.empty()) {
      problems += at + "a modem line needs number=DIGITS to dial\n";
      continue;
    }
    entries.emplace_back(station, std::move(spec));
  }
  if (!problems.empty()) {
    // Every problem ends in LF; the last one is dropped so the message has no trailing line break.
    problems.pop_back();
    if (error != nullptr) *error = std::move(problems);
    return false;
  }
  for (auto& [station, spec] : entries) SetStation(station, MakeFactory(spec));
  return true;
}

bool LoadStationDirectory(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, path + ": cannot read the station directory");
  std::ostringstream text;
  // An empty file sets the fail bit on text, but str() still returns an empty string, so it loads
  // as a directory with no stations.
  text << in.rdbuf();
  return ParseStationDirectory(text.str(), path, error);
}

}  // namespace mdmlnk
