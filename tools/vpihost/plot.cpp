// vpihost plot: reads a collection CSV, checks every line of it, and draws
// one row per gate (its records against their stamps, the gaps between
// them), each station's calls, results and records-lost events across its
// rows, as an SVG picture or an HTML page holding it. Nothing is drawn from
// a file with a bad line: a picture that silently leaves lines out would
// show gaps that are not there.
#include "plot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "output.h"

namespace vpihost {
namespace {

// Turns a collection CSV into an SVG picture, an HTML page or both. RunPlot reads the whole file,
// splits it into records and checks each into a Line, gathering faults on the way; a single fault
// refuses the file. Model then groups pointers to the lines by station and gate, sorts them by
// stamp and finds the gaps, so the lines must outlive the stations. PlanPicture fixes the time
// axis and the heights before the drawing functions append markup to one string, in the order in
// which the parts are to cover each other.
const char kHeader[] = "kind,station,file,gate,stamp,value,text";
constexpr size_t kFields = 7;
// Faults printed one by one; the rest are only counted.
constexpr int kMaxFaultsShown = 20;

// The marks' colours; tests/plot_render_check.py looks for these.
const char kRecordColour[] = "#1f5fbf";
const char kGapColour[] = "#f4d58d";
const char kLostColour[] = "#ff7f0e";
const char kCallColour[] = "#7b3fbf";
const char kCollectedColour[] = "#2ca02c";
const char kFailedColour[] = "#d62728";
const char kOtherResultColour[] = "#7f7f7f";

enum class Kind { kRecord, kLost, kCall, kResult };

struct Line {
  int line = 0;
  Kind kind = Kind::kRecord;
  std::string station;
  // Stays -1 when the field is empty, since 0 is a valid file number.
  int file = -1;
  std::string gate;
  // Seconds since 1970-01-01 of the written calendar time, with no zone applied.
  int64_t stamp = 0;
  // Read for records only, and may be infinite or not a number, so users test it with isfinite.
  double value = 0;
  std::string text;
};

struct Fault {
  int line = 0;  // 0: the file as a whole
  std::string what;
};

// --- reading ------------------------------------------------------------------

bool ValidUtf8(const std::string& s) {
  // The lead byte tells how many bytes follow and gives the first bits; each following byte adds
  // six. C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence would run past the end, as when C3 is the last byte of the text.
    if (i + static_cast<size_t>(more) >= s.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((more == 1 && cp < 0x80) || (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

// One CSV record: its fields and the line it begins on.
struct CsvRecord {
  // Where the record begins; a quoted field may carry it over several lines.
  int line = 0;
  std::vector<std::string> fields;
  std::string raw;  // as written, for the header's message
};

// A quoted field from its opening quote at i to past its closing one, two
// quotes standing for one; false when it is never closed. line counts the
// line ends inside it.
bool ReadQuoted(const std::string& text, size_t& i, int& line, std::string& field) {
  const size_t n = text.size();
  // The caller has already seen the opening quote at i.
  ++i;
  while (i < n) {
    if (text[i] == '"') {
      // A doubled quote is text, not the end: "a""b" in quotes gives a"b.
      if (i + 1 < n && text[i + 1] == '"') {
        field += '"';
        i += 2;
        continue;
      }
      ++i;
      return true;
    }
    if (text[i] == '\n') ++line;
    field += text[i++];
  }
  return false;
}

// Splits RFC 4180 text into records. A record with a fault is reported and
// left out; a quoted field never closed ends the text.
void SplitCsv(const std::string& text, std::vector<CsvRecord>& records,
              std::vector<Fault>& faults) {
  // The outer loop takes one record per round, the inner one a field per round. Both share i and
  // line, which ReadQuoted moves on too, so that later faults name the right line.
  size_t i = 0;
  int line = 1;
  const size_t n = text.size();
  while (i < n) {
    CsvRecord r;
    r.line = line;
    const size_t begin = i;
    std::string field;
    std::string fault;
    bool done = false;
    while (!done) {
      // One field.
      field.clear();
      if (i < n && text[i] == '"') {
        // Kept because ReadQuoted moves line on to the end of the text when the quote is never
        // closed.
        const int opened = line;
        if (!ReadQuoted(text, i, line, field)) {
          faults.push_back({opened, "a quoted field is not closed"});
          return;
        }
        // After a closing quote only a comma, a line end or the end of the text may follow; a
        // carriage return counts as part of a line end.
        if (i < n && text[i] != ',' && text[i] != '\n' &&
            !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') &&
            !(text[i] == '\r' && i + 1 == n))
          fault = "text after a closing quote";
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n') {
          // Reading goes on after the fault is noted; the skip below then drops the rest of the
          // line.
          if (text[i] == '"') fault = "a quote inside a field that does not begin with one";
          field += text[i++];
        }
        // The carriage return of a CRLF line end is not part of the field.
        if (!field.empty() && field.back() == '\r' && (i == n || text[i] == '\n')) field.pop_back();
      }
      if (!fault.empty()) {
        // Skip to the end of this line.
        while (i < n && text[i] != '\n') ++i;
        done = true;
        break;
      }
      r.fields.push_back(field);
      // The loop goes round again even when the comma was the last character, so "a," gives two
      // fields, the second one empty.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      done = true;
    }
    r.raw = text.substr(begin, i - begin);
    // After a quoted last field in a CRLF file i still stands on the carriage return. The next
    // round then reads that as an empty field, steps over the newline and drops it as a blank
    // line, so the line count stays right.
    if (i < n && text[i] == '\n') {
      ++i;
      ++line;
    }
    if (!fault.empty()) {
      faults.push_back({r.line, fault});
      continue;
    }
    if (r.fields.size() == 1 && r.fields[0].empty()) continue;  // a blank line
    records.push_back(std::move(r));
  }
}

// The caller must make sure that the range lies within the string; nothing is checked here.
bool IsDigits(const std::string& s, size_t from, size_t count) {
  for (size_t k = from; k < from + count; ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

// Expects digits that IsDigits has passed. Callers ask for at most five, which an int holds.
int Number(const std::string& s, size_t from, size_t count) {
  int v = 0;
  for (size_t k = from; k < from + count; ++k) v = v * 10 + (s[k] - '0');
  return v;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year and shifts no month
  // before it. January and February belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days; the correction for negative years makes the division
  // round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 0 for March, 31
  // for April, 61 for May, 306 for January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count of 1970-01-01 from the start of era 0. For that date the era is 4, yoe
  // 369 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same eras and years from March. Day 0 gives era 4, yoe
// 369, doy 306 and mp 10, which is 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out the leap days, which would otherwise push the last days of a year into
  // the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that DaysFromCivil took them out of.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// "YYYY-MM-DD HH:MM:SS", a calendar time as the stamps are written (local
// time, no zone): seconds counted as if it were UTC, so that no clock change
// of this machine moves a stamp.
bool ParseStamp(const std::string& s, int64_t& out) {
  // The size is tested first, so that the fixed positions after it exist.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || !IsDigits(s, 0, 4) || !IsDigits(s, 5, 2) || !IsDigits(s, 8, 2) ||
      !IsDigits(s, 11, 2) || !IsDigits(s, 14, 2) || !IsDigits(s, 17, 2))
    return false;
  const int y = Number(s, 0, 4), mo = Number(s, 5, 2), d = Number(s, 8, 2);
  const int h = Number(s, 11, 2), mi = Number(s, 14, 2), se = Number(s, 17, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A 60th second is refused. The month must be in range before it indexes kDays below.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  out = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
        mi * 60 + se;
  return true;
}

std::string FormatStamp(int64_t t, bool date, bool seconds) {
  // Rounds down also before 1970: -1 gives day -1 and second 86399, which is 1969-12-31 23:59:59.
  // Plain division would give day 0 and a negative time.
  const int64_t days = (t >= 0 ? t : t - 86399) / 86400;
  const int64_t s = t - days * 86400;
  int y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[40];
  const int hh = static_cast<int>(s / 3600), mm = static_cast<int>(s / 60 % 60),
            ss = static_cast<int>(s % 60);
  if (date && seconds)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hh, mm, ss);
  else if (date)
    std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", m, d, hh, mm);
  else if (seconds)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hh, mm, ss);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", hh, mm);
  return buf;
}

bool ParseValue(const std::string& s, double& out) {
  // strtod would skip leading blanks, and an empty text would pass the end test below.
  if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
  char* end = nullptr;
  // strtod sets errno only on a range error, so it is cleared before the call.
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  // The whole field must be used up, so "12x" fails, and a value out of range such as 1e999 fails
  // too. "nan" and "inf" are accepted; the drawing treats them apart.
  return end == s.c_str() + s.size() && errno != ERANGE;
}

bool IsHex2(const std::string& s) {
  // The cast keeps bytes above 127 from reaching isxdigit as negative numbers.
  return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0])) != 0 &&
         std::isxdigit(static_cast<unsigned char>(s[1])) != 0;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The header record, which must be kHeader; false after its fault.
bool ReadHeader(const std::vector<CsvRecord>& records, std::vector<Fault>& faults) {
  if (records.empty() || records[0].line != 1) {
    if (faults.empty() || faults[0].line != 1)
      faults.insert(faults.begin(), {1, std::string("no header line (") + kHeader + " expected)"});
    return false;
  }
  // Compares the fields after unquoting, so a header with quoted names passes as well.
  std::string header;
  for (size_t k = 0; k < records[0].fields.size(); ++k)
    header += (k > 0 ? "," : "") + records[0].fields[k];
  if (header != kHeader) {
    std::string raw = records[0].raw;
    // The raw text of a CRLF line can still end in its carriage return, which would garble the
    // message.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    faults.push_back({1, "header '" + raw + "' is not " + kHeader});
    return false;
  }
  return true;
}

constexpr std::pair<const char*, Kind> kKinds[] = {{"record", Kind::kRecord},
                                                   {"lost", Kind::kLost},
                                                   {"call", Kind::kCall},
                                                   {"result", Kind::kResult}};

// The fields every kind has: kind, station, file and stamp; "" or the fault.
std::string ReadCommon(const CsvRecord& r, Line& l) {
  // Comes first because every index into the fields relies on all seven being there.
  if (r.fields.size() != kFields)
    return std::to_string(r.fields.size()) + " field" + (r.fields.size() == 1 ? "" : "s") + ", " +
           std::to_string(kFields) + " expected";
  bool utf8 = true;
  // Done before any message quotes a field, so the faults below repeat only valid text. The SVG
  // and the page take the fields as UTF-8 too.
  for (const std::string& f : r.fields) utf8 = utf8 && ValidUtf8(f);
  if (!utf8) return "not UTF-8 text";
  const std::string& kind = r.fields[0];
  const auto known = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const auto& k) { return kind == k.first; });
  if (known == std::end(kKinds)) return "kind '" + kind + "' is not record, lost, call or result";
  l.kind = known->second;
  if (!IsHex2(r.fields[1])) return "station '" + r.fields[1] + "' is not two hex digits";
  // Makes 0a and 0A the same station, since Model groups by this text.
  l.station = Upper(r.fields[1]);
  const std::string& file = r.fields[2];
  if (!file.empty()) {
    // The length test runs first and keeps Number within an int; 65535 passes, 65536 does not.
    if (file.size() > 5 || !IsDigits(file, 0, file.size()) || Number(file, 0, file.size()) > 65535)
      return "file '" + file + "' is not a history file number";
    l.file = Number(file, 0, file.size());
  }
  if (!ParseStamp(r.fields[4], l.stamp))
    return "stamp '" + r.fields[4] + "' is not a time YYYY-MM-DD HH:MM:SS";
  return "";
}

// One line, checked by its kind; "" or the fault.
std::string ReadLine(const CsvRecord& r, Line& l) {
  l.line = r.line;
  if (std::string fault = ReadCommon(r, l); !fault.empty()) return fault;
  l.gate = r.fields[3];
  l.text = r.fields[6];
  // A records-lost line needs nothing beyond the common fields; its file and text may be empty.
  if (l.kind == Kind::kRecord) {
    if (l.gate.empty()) return "a record without a gate";
    if (!ParseValue(r.fields[5], l.value)) return "value '" + r.fields[5] + "' is not a number";
  } else if (l.kind == Kind::kCall && l.text != "dial" && l.text != "answer") {
    return "call '" + l.text + "' is neither dial nor answer";
  } else if (l.kind == Kind::kResult && l.text.empty()) {
    return "a result without its text";
  }
  return "";
}

// The lines of the file, each checked by its kind; the faults, by line.
void ReadLines(const std::string& text, std::vector<Line>& lines, std::vector<Fault>& faults) {
  std::vector<CsvRecord> records;
  // A UTF-8 byte order mark would otherwise become part of the first header name.
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  SplitCsv(bom ? text.substr(3) : text, records, faults);
  // With a wrong header the columns mean nothing, so checking the other lines would only add
  // noise.
  if (!ReadHeader(records, faults)) return;
  // Starts after the header record. A bad line does not stop the loop, so one run reports all that
  // are wrong.
  for (size_t k = 1; k < records.size(); ++k) {
    Line l;
    if (const std::string fault = ReadLine(records[k], l); !fault.empty())
      faults.push_back({records[k].line, fault});
    else
      lines.push_back(std::move(l));
  }
}

// --- the model ----------------------------------------------------------------

struct Gate {
  // Model creates a gate only together with its first record, so records is never empty and
  // front() and back() may be used on it.
  std::string name;
  std::vector<const Line*> records;  // by stamp
  // In ascending order, which DrawRecords relies on.
  std::vector<size_t> gapsAfter;     // indices of records followed by a gap
  // Means something only while anyFinite is true.
  double low = 0, high = 0;          // of the finite values
  bool anyFinite = false;
};

struct Station {
  std::string id;
  std::vector<Gate> gates;  // by name
  // Calls, results and records-lost events together, by stamp.
  std::vector<const Line*> events;
};

// A gate's records are expected at a regular pace: an interval over three
// times the median one is a gap (at least three records are needed to
// know the pace).
void FindGaps(Gate& g) {
  std::vector<int64_t> steps;
  for (size_t k = 1; k < g.records.size(); ++k) {
    const int64_t d = g.records[k]->stamp - g.records[k - 1]->stamp;
    // Records with equal stamps say nothing about the pace, and many of them would pull the median
    // down to 0.
    if (d > 0) steps.push_back(d);
  }
  // Two steps alone never make a gap: the larger one is then taken as the median. Stamps 0, 60,
  // 120, 180 and 600 give steps 60, 60, 60 and 420; the median is 60, and 420 is over 180, so
  // index 3 is noted.
  if (steps.size() < 2) return;
  std::vector<int64_t> sorted = steps;
  // Only the middle element has to be in place, so a full sort is not needed. For an even count
  // this is the upper of the two middle ones.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                   sorted.end());
  const int64_t median = sorted[sorted.size() / 2];
  for (size_t k = 1; k < g.records.size(); ++k)
    if (g.records[k]->stamp - g.records[k - 1]->stamp > 3 * median) g.gapsAfter.push_back(k - 1);
}

// Holds pointers into lines, so that vector must neither change nor go away while the stations are
// in use. The maps give the order of the picture: stations by id, gates by name.
std::vector<Station> Model(const std::vector<Line>& lines) {
  std::map<std::string, std::map<std::string, Gate>> gates;
  std::map<std::string, std::vector<const Line*>> events;
  for (const Line& l : lines) {
    if (l.kind == Kind::kRecord) {
      Gate& g = gates[l.station][l.gate];
      g.name = l.gate;
      g.records.push_back(&l);
    } else {
      events[l.station].push_back(&l);
      // Enters the station even if it has no record, so that its events still get a row.
      gates[l.station];
    }
  }
  auto byStamp = [](const Line* a, const Line* b) { return a->stamp < b->stamp; };
  std::vector<Station> stations;
  for (auto& [id, named] : gates) {
    Station s;
    s.id = id;
    for (auto& [name, g] : named) {
      // Records with equal stamps keep the order of the file.
      std::stable_sort(g.records.begin(), g.records.end(), byStamp);
      for (const Line* r : g.records) {
        if (!std::isfinite(r->value)) continue;
        // The first finite value sets both ends, whatever their initial zeros; anyFinite is set
        // only after both tests.
        if (!g.anyFinite || r->value < g.low) g.low = r->value;
        if (!g.anyFinite || r->value > g.high) g.high = r->value;
        g.anyFinite = true;
      }
      FindGaps(g);
      s.gates.push_back(std::move(g));
    }
    // A station without events gets an empty list here.
    s.events = events[id];
    std::stable_sort(s.events.begin(), s.events.end(), byStamp);
    stations.push_back(std::move(s));
  }
  return stations;
}

// --- drawing ------------------------------------------------------------------

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n':
      case '\r':
      case '\t': out += ' '; break;
      default:
        // XML has no place for the other control characters.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

// For coordinates: a tenth of a pixel is enough and keeps the markup short.
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// For values people read: up to ten significant digits without trailing zeros, so 2.50 shows as
// 2.5.
std::string Value(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Units change where the number would get long, and the rest is cut off: 119 gives "119 s", 5400
// gives "90 min", 100000 gives "27 h 46 min" and 172800 gives "2 days".
std::string Duration(int64_t s) {
  char buf[48];
  if (s < 120)
    std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
  else if (s < 7200)
    std::snprintf(buf, sizeof buf, "%lld min", static_cast<long long>(s / 60));
  else if (s < 2 * 86400)
    std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld days", static_cast<long long>(s / 86400));
  return buf;
}

const char* ResultColour(const std::string& text) {
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  if (text.rfind("collected", 0) == 0) return kCollectedColour;
  if (text.rfind("failed", 0) == 0) return kFailedColour;
  return kOtherResultColour;
}

// A mark's short label: a result's first words, up to its first comma or colon.
std::string ShortLabel(const Line& e) {
  switch (e.kind) {
    case Kind::kLost: return "records lost";
    case Kind::kCall: return e.text;
    case Kind::kResult: {
      // Without a comma or colon the position is npos and the whole text is taken. The cut at 24
      // also bounds the label's width, which DrawMarks needs for its clamp.
      std::string t = e.text.substr(0, e.text.find_first_of(",:"));
      return t.size() > 24 ? t.substr(0, 24) + "..." : t;
    }
    case Kind::kRecord: break;
  }
  return "";
}

const char* EventColour(const Line& e) {
  if (e.kind == Kind::kLost) return kLostColour;
  if (e.kind == Kind::kCall) return kCallColour;
  return ResultColour(e.text);
}

const char* EventName(Kind k) {
  switch (k) {
    case Kind::kLost: return "records lost";
    case Kind::kCall: return "call";
    case Kind::kResult: return "result";
    case Kind::kRecord: break;
  }
  return "record";
}

struct Axis {
  int64_t from = 0, to = 1;
  double left = 0, right = 1;
  // Maps from to left and to to right in a straight line, so the two must differ. With 0 to 100
  // across 250 to 1170, stamp 50 lands at 710.
  double X(int64_t t) const {
    return left + static_cast<double>(t - from) * (right - left) / static_cast<double>(to - from);
  }
};

constexpr int kWidth = 1200;
// The room left of the plot holds the gate names and ranges.
constexpr double kPlotLeft = 250, kPlotRight = kWidth - 30;
constexpr int kLevels = 3;
constexpr int kAxisY = 104;
// The lane must hold kLevels label lines; DrawMarks sets them 13 pixels apart.
constexpr int kLaneHeight = 50, kRowHeight = 46, kListLine = 16;
constexpr size_t kMaxListed = 60;
constexpr size_t kMaxDots = 300;

// Where the picture's parts go.
struct Layout {
  // Start at the opposite extremes, so the first stamp seen replaces both. At least one line must
  // exist, which RunPlot makes sure of.
  int64_t first = INT64_MAX, last = INT64_MIN;  // the earliest and latest stamp
  Axis axis;
  size_t listed = 0;     // results and records-lost events
  size_t listLines = 0;  // the lines of their list, "... and N more" included
  int height = 0, listTop = 0;
  // Where the last station's rows end and the vertical grid lines stop.
  int bottom = 0;  // of the grid
};

Layout PlanPicture(const std::vector<Station>& stations) {
  Layout l;
  for (const Station& s : stations) {
    for (const Gate& g : s.gates) {
      l.first = std::min(l.first, g.records.front()->stamp);
      l.last = std::max(l.last, g.records.back()->stamp);
    }
    for (const Line* e : s.events) {
      l.first = std::min(l.first, e->stamp);
      l.last = std::max(l.last, e->stamp);
    }
  }
  // At least a minute, so that a single stamp still gives an axis with a width and X never divides
  // by zero.
  int64_t span = std::max<int64_t>(l.last - l.first, 60);
  const int64_t margin = std::max<int64_t>(span / 40, 1);
  // Splits any padding evenly between both sides. One lone stamp gives span 60 and margin 1, so
  // the axis runs from 31 seconds before it to 31 after.
  l.axis.from = l.first - (span - (l.last - l.first)) / 2 - margin;
  l.axis.to = l.axis.from + span + 2 * margin;
  l.axis.left = kPlotLeft;
  l.axis.right = kPlotRight;

  // Calls are left out here as in DrawList; the two must agree, or the picture's height would not
  // fit the list.
  for (const Station& s : stations)
    for (const Line* e : s.events) l.listed += e->kind != Kind::kCall ? 1 : 0;
  l.listLines = std::min(l.listed, kMaxListed) + (l.listed > kMaxListed ? 1 : 0);
  // Adds up the same heights that DrawStation uses, starting where DrawSvg places the first
  // station.
  l.height = kAxisY + 10;
  for (const Station& s : stations)
    l.height += kLaneHeight + kRowHeight * static_cast<int>(std::max<size_t>(s.gates.size(), 1));
  l.listTop = l.height + 30;
  // The extra line is the list's heading. One station with two gates and three listed events gives
  // rows down to 256, listTop 286 and height 286 + 64 + 10 = 360.
  l.height = l.listTop + kListLine * static_cast<int>(l.listLines + 1) + 10;
  // Takes the list and its spacing off again: 360 - (64 + 40) = 256, the end of the rows.
  l.bottom = l.height - (kListLine * static_cast<int>(l.listLines + 1) + 40);
  return l;
}

void DrawHeading(std::string& o, const Layout& l, const std::string& title) {
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
       "\" height=\"" + std::to_string(l.height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
       " " + std::to_string(l.height) +
       "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n";
  // Comes first, because SVG paints later elements over earlier ones.
  o += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  o += "<text x=\"16\" y=\"26\" font-size=\"16\" font-weight=\"bold\">" + Escape(title) +
       "</text>\n";
  o += "<text x=\"16\" y=\"46\" fill=\"#444444\">" + FormatStamp(l.first, true, true) + " to " +
       FormatStamp(l.last, true, true) + ", the stations' local time</text>\n";
}

void DrawLegend(std::string& o) {
  double x = 16;
  const int y = 70;
  // Draws at the current x and then moves x on by an estimated 6.6 pixels a character. The shape
  // passed in is built before the call, so it still uses the x of its own item.
  auto item = [&](const std::string& shape, const std::string& label) {
    o += shape + "<text x=\"" + Num(x + 26) + "\" y=\"" + std::to_string(y + 4) + "\">" + label +
         "</text>\n";
    x += 40 + 6.6 * static_cast<double>(label.size());
  };
  item("<line x1=\"" + Num(x) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" + Num(x + 20) +
           "\" y2=\"" + std::to_string(y) + "\" stroke=\"" + kRecordColour +
           "\" stroke-width=\"2\"/><circle cx=\"" + Num(x + 10) + "\" cy=\"" + std::to_string(y) +
           "\" r=\"3\" fill=\"" + kRecordColour + "\"/>",
       "records");
  item("<rect x=\"" + Num(x) + "\" y=\"" + std::to_string(y - 6) +
           "\" width=\"20\" height=\"12\" fill=\"" + kGapColour + "\"/>",
       "gap (over 3 times the usual interval)");
  // Looks like the marks that DrawMarks puts across the rows, two pixels wide.
  auto bar = [&](const char* colour) {
    return "<rect x=\"" + Num(x + 9) + "\" y=\"" + std::to_string(y - 8) +
           "\" width=\"2\" height=\"16\" fill=\"" + colour + "\" shape-rendering=\"crispEdges\"/>";
  };
  item(bar(kLostColour), "records lost");
  item(bar(kCallColour), "call (dial, answer)");
  item(bar(kCollectedColour), "collected");
  item(bar(kFailedColour), "failed");
  item(bar(kOtherResultColour), "other result");
}

// The time axis and its grid, across every row.
void DrawTimeAxis(std::string& o, const Layout& l) {
  static const int64_t kSteps[] = {1,     2,     5,      10,     15,      30,      60,    120,
                                   300,   600,   900,    1800,   3600,    7200,    10800, 21600,
                                   43200, 86400, 172800, 604800, 2592000, 31536000};
  const Axis& axis = l.axis;
  // Past the last step (stamps centuries apart), ten ticks whatever their step.
  int64_t step = (axis.to - axis.from) / 10 + 1;
  // Takes the smallest step that fits in ten times or fewer. A day with its margins is 90720
  // seconds: 7200 would fit 12 times, 10800 fits 8 times, so ticks come every three hours.
  for (int64_t s : kSteps)
    if ((axis.to - axis.from) / s <= 10) {
      step = s;
      break;
    }
  // Time of day alone would be ambiguous once the stamps touch more than one day.
  const bool manyDays = l.first / 86400 != l.last / 86400;
  // The first multiple of the step after the left edge, so ticks fall on round times and not at
  // odd offsets from the first stamp.
  int64_t tick = (axis.from / step + 1) * step;
  // Division rounds towards zero, so for a negative start the quotient is already the next
  // multiple to the right: -100 with step 60 gives -60.
  if (axis.from < 0) tick = (axis.from / step) * step;
  for (; tick < axis.to; tick += step) {
    const double x = std::round(axis.X(tick));
    o += "<line x1=\"" + Num(x) + "\" y1=\"" + std::to_string(kAxisY) + "\" x2=\"" + Num(x) +
         "\" y2=\"" + std::to_string(l.bottom) +
         "\" stroke=\"#e6e6e6\" shape-rendering=\"crispEdges\"/>\n";
    o += "<text x=\"" + Num(x) + "\" y=\"" + std::to_string(kAxisY - 6) +
         "\" text-anchor=\"middle\" fill=\"#444444\">" +
         FormatStamp(tick, manyDays || step >= 86400, step < 60) + "</text>\n";
  }
}

// A gate's row, from its top: the gate's name and range at its left.
void DrawGateHeading(std::string& o, const std::string& station, const Gate& g, int top) {
  // Opens the row's group, which DrawStation closes after the gaps and records are drawn. The
  // title is the tooltip of the whole row.
  o += "<g class=\"gate\"><title>" + Escape(station + " " + g.name) + ": " +
       std::to_string(g.records.size()) + " record" + (g.records.size() == 1 ? "" : "s") + ", " +
       FormatStamp(g.records.front()->stamp, true, true) + " to " +
       FormatStamp(g.records.back()->stamp, true, true) + "</title>\n";
  o += "<text x=\"24\" y=\"" + std::to_string(top + 19) + "\" font-size=\"13\">" +
       Escape(g.name.size() > 28 ? g.name.substr(0, 28) + "..." : g.name) + "</text>\n";
  std::string range =
      std::to_string(g.records.size()) + " record" + (g.records.size() == 1 ? "" : "s");
  if (g.anyFinite)
    range +=
        g.low == g.high ? ", all " + Value(g.low) : ", " + Value(g.low) + " to " + Value(g.high);
  o += "<text x=\"24\" y=\"" + std::to_string(top + 35) + "\" fill=\"#666666\" font-size=\"11\">" +
       Escape(range) + "</text>\n";
}

// Gaps under the records.
void DrawGaps(std::string& o, const Gate& g, int top, const Axis& axis) {
  for (size_t k : g.gapsAfter) {
    const int64_t a = g.records[k]->stamp, b = g.records[k + 1]->stamp;
    // Keeps clear of the dots at both sides, which have a radius of 3.
    const double xa = std::round(axis.X(a)) + 4, xb = std::round(axis.X(b)) - 4;
    // On a long axis a gap may be narrower than the space kept at both sides; a negative width is
    // not valid in SVG.
    if (xb <= xa) continue;
    o += "<rect x=\"" + Num(xa) + "\" y=\"" + std::to_string(top + 5) + "\" width=\"" +
         Num(xb - xa) + "\" height=\"" + std::to_string(kRowHeight - 10) + "\" fill=\"" +
         kGapColour + "\" shape-rendering=\"crispEdges\"><title>" +
         Escape("no records from " + FormatStamp(a, true, true) + " to " +
                FormatStamp(b, true, true) + " (" + Duration(b - a) + ")") +
         "</title></rect>\n";
    // Narrower boxes have no room for the label; their tooltip still tells the length.
    if (xb - xa > 80)
      o += "<text x=\"" + Num((xa + xb) / 2) + "\" y=\"" + std::to_string(top + 27) +
           "\" text-anchor=\"middle\" fill=\"#7a5c00\" font-size=\"11\">gap " + Duration(b - a) +
           "</text>\n";
  }
}

// The records: a line through the finite values, broken at each gap and at
// each value that is not a number; a dot on each (on the values that are
// not numbers only, past kMaxDots records).
void DrawRecords(std::string& o, const Gate& g, int top, const Axis& axis) {
  const double yHigh = top + 9, yLow = top + kRowHeight - 9;
  auto valueY = [&](double v) {
    // With one constant value there is no range to divide by, so the line runs along the middle of
    // the row.
    if (!g.anyFinite || g.high == g.low) return (yHigh + yLow) / 2;
    // Halved, so that values near the double's limits do not overflow.
    return yLow - (v / 2 - g.low / 2) * (yLow - yHigh) / (g.high / 2 - g.low / 2);
  };
  std::string points;
  // Index of the next gap not yet reached. It moves along with k, which works because gapsAfter
  // ascends.
  size_t gap = 0;
  // Ends the current stretch of line. An empty one writes nothing, so calling it twice in a row
  // does no harm.
  auto flush = [&]() {
    if (points.empty()) return;
    o += "<polyline fill=\"none\" stroke=\"" + std::string(kRecordColour) +
         "\" stroke-width=\"2\" stroke-linejoin=\"round\" points=\"" + points + "\"/>\n";
    points.clear();
  };
  for (size_t k = 0; k < g.records.size(); ++k) {
    const Line& r = *g.records[k];
    if (!std::isfinite(r.value)) {
      flush();
    } else {
      points += Num(axis.X(r.stamp)) + "," + Num(valueY(r.value)) + " ";
    }
    // Record k itself still belongs to the stretch before the gap, so the break comes after its
    // point was added.
    if (gap < g.gapsAfter.size() && g.gapsAfter[gap] == k) {
      flush();
      ++gap;
    }
  }
  flush();
  const bool dots = g.records.size() <= kMaxDots;
  for (const Line* r : g.records) {
    const bool finite = std::isfinite(r->value);
    // Past the limit the line alone shows the finite values, which keeps the picture small. Values
    // that are not finite lie on no line, so their hollow dots are always drawn.
    if (!dots && finite) continue;
    o += "<circle cx=\"" + Num(axis.X(r->stamp)) + "\" cy=\"" +
         Num(finite ? valueY(r->value) : (yHigh + yLow) / 2) + "\" r=\"3\" fill=\"" +
         (finite ? kRecordColour : "#ffffff") + "\" stroke=\"" + kRecordColour + "\"><title>" +
         Escape(FormatStamp(r->stamp, true, true) + " " + Value(r->value)) + "</title></circle>\n";
  }
}

// The marks, over the rows, with their labels in the lane on three levels
// so that neighbours do not overwrite each other. Marks closer than a line's
// width are set apart by a few pixels, so that each stays seen; their titles
// keep the exact time.
void DrawMarks(std::string& o, const Station& s, int laneTop, int stationBottom, const Axis& axis) {
  // Right end of the last label on each level, starting far to the left so that all levels are
  // free.
  double ends[kLevels] = {-1e9, -1e9, -1e9};
  double lastX = -1e9;
  for (const Line* e : s.events) {
    double x = std::round(axis.X(e->stamp)) - 1;
    // Relies on the events being sorted by stamp. Three at pixel 500 get their bars at 499, 502
    // and 505.
    if (x < lastX + 3) x = lastX + 3;
    lastX = x;
    const char* colour = EventColour(*e);
    const std::string label = ShortLabel(*e);
    const double width = 6.6 * static_cast<double>(label.size());
    // The label is centred on its mark but kept inside the picture at the right. Labels have at
    // most 27 characters, about 178 pixels, so the upper bound stays well above kPlotLeft, as
    // clamp requires.
    const double labelX = std::clamp(x + 1, kPlotLeft, kWidth - width / 2 - 4);
    int level = 0;
    // Runs downwards so that the topmost free level is the one that remains.
    for (int l = kLevels - 1; l >= 0; --l)
      if (labelX - width / 2 > ends[l] + 4) level = l;
    // True only if no level was free: the loop then left level at 0, which is taken as well. The
    // label goes where the last one ends furthest left, for the least overlap.
    if (labelX - width / 2 <= ends[level] + 4)
      level = static_cast<int>(std::min_element(ends, ends + kLevels) - ends);
    ends[level] = labelX + width / 2;
    // The bar starts 6 pixels above the first row and runs to the station's bottom.
    o += "<g class=\"mark\"><title>" +
         Escape(std::string(EventName(e->kind)) + " " + FormatStamp(e->stamp, true, true) +
                (e->text.empty() ? "" : ": " + e->text)) +
         "</title><rect x=\"" + Num(x) + "\" y=\"" + std::to_string(laneTop + kLaneHeight - 6) +
         "\" width=\"2\" height=\"" + std::to_string(stationBottom - laneTop - kLaneHeight + 6) +
         "\" fill=\"" + colour + "\" shape-rendering=\"crispEdges\"/>";
    o += "<text x=\"" + Num(labelX) + "\" y=\"" + std::to_string(laneTop + 13 + 13 * level) +
         "\" text-anchor=\"middle\" font-size=\"11\" fill=\"" + colour + "\">" + Escape(label) +
         "</text></g>\n";
  }
}

// A station from laneTop: a lane with the marks' labels, then a row per
// gate; each mark's line crosses every row of its station. Answers the
// station's bottom.
int DrawStation(std::string& o, const Station& s, int laneTop, const Axis& axis) {
  // A station that has only events still gets one row; PlanPicture counts it the same way.
  const int rows = static_cast<int>(std::max<size_t>(s.gates.size(), 1));
  const int stationBottom = laneTop + kLaneHeight + rows * kRowHeight;
  o += "<g class=\"station\"><line x1=\"8\" y1=\"" + std::to_string(laneTop) + "\" x2=\"" +
       std::to_string(kWidth - 8) + "\" y2=\"" + std::to_string(laneTop) +
       "\" stroke=\"#999999\" shape-rendering=\"crispEdges\"/>\n";
  o += "<text x=\"16\" y=\"" + std::to_string(laneTop + 22) +
       "\" font-size=\"14\" font-weight=\"bold\">Station " + Escape(s.id) + "</text>\n";
  for (int r = 0; r < rows; ++r) {
    const int top = laneTop + kLaneHeight + r * kRowHeight;
    o += "<rect x=\"" + Num(kPlotLeft) + "\" y=\"" + std::to_string(top + 2) + "\" width=\"" +
         Num(kPlotRight - kPlotLeft) + "\" height=\"" + std::to_string(kRowHeight - 4) +
         "\" fill=\"none\" stroke=\"#dddddd\" shape-rendering=\"crispEdges\"/>\n";
  }
  if (s.gates.empty())
    o += "<text x=\"24\" y=\"" + std::to_string(laneTop + kLaneHeight + 26) +
         "\" fill=\"#666666\">(no records)</text>\n";
  for (size_t gi = 0; gi < s.gates.size(); ++gi) {
    const int top = laneTop + kLaneHeight + static_cast<int>(gi) * kRowHeight;
    // Gaps come before records so that the line and dots lie on top of them.
    DrawGateHeading(o, s.id, s.gates[gi], top);
    DrawGaps(o, s.gates[gi], top, axis);
    DrawRecords(o, s.gates[gi], top, axis);
    o += "</g>\n";
  }
  // Drawn last, so that the bars cross over every row.
  DrawMarks(o, s, laneTop, stationBottom, axis);
  o += "</g>\n";
  return stationBottom;
}

// Results and records-lost events in full, below.
void DrawList(std::string& o, const std::vector<Station>& stations, const Layout& l) {
  int ly = l.listTop;
  o += "<text x=\"16\" y=\"" + std::to_string(ly) +
       "\" font-weight=\"bold\">Results and records-lost events</text>\n";
  size_t shown = 0;
  for (const Station& s : stations)
    for (const Line* e : s.events) {
      if (e->kind == Kind::kCall) continue;
      // Goes station by station, so the limit cuts off the last stations' events and not the
      // latest ones. Skipped events are still told in the count below.
      if (shown++ >= kMaxListed) continue;
      ly += kListLine;
      o += "<text x=\"24\" y=\"" + std::to_string(ly) + "\">" +
           Escape(s.id + "  " + FormatStamp(e->stamp, true, true) + "  " +
                  (e->kind == Kind::kLost
                       ? "records lost" +
                             (e->file >= 0 ? " (file " + std::to_string(e->file) + ")"
                                           : std::string()) +
                             (e->text.empty() ? "" : ": " + e->text)
                       : e->text)) +
           "</text>\n";
    }
  if (l.listed > kMaxListed) {
    ly += kListLine;
    o += "<text x=\"24\" y=\"" + std::to_string(ly) + "\" fill=\"#666666\">... and " +
         std::to_string(l.listed - kMaxListed) + " more</text>\n";
  }
  // Uses the line that the layout leaves below the heading for an empty list.
  if (l.listed == 0) {
    ly += kListLine;
    o += "<text x=\"24\" y=\"" + std::to_string(ly) + "\" fill=\"#666666\">none</text>\n";
  }
}

// The picture: an SVG document, its own root element.
std::string DrawSvg(const std::vector<Station>& stations, const std::string& title) {
  const Layout layout = PlanPicture(stations);
  std::string o;
  DrawHeading(o, layout, title);
  DrawLegend(o);
  // Before the stations, so that the grid lies beneath their rows and marks.
  DrawTimeAxis(o, layout);
  int y = kAxisY + 10;
  // Each station starts where the one before it ended.
  for (const Station& s : stations) y = DrawStation(o, s, y, layout.axis);
  DrawList(o, stations, layout);
  o += "</svg>\n";
  return o;
}

// Puts the SVG into the page as it is, followed by a table of the gates and one of the events.
// Unlike the picture's list, the second table also holds the calls and has no limit.
std::string DrawHtml(const std::vector<Station>& stations, const std::string& title,
                     const std::string& svg) {
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
      Escape(title) +
      "</title>\n<style>\nbody { font-family: \"DejaVu Sans\", Verdana, sans-serif; margin: 20px; "
      "}\ntable { border-collapse: collapse; margin-top: 12px; }\nth, td { border: 1px solid "
      "#cccccc; padding: 3px 8px; text-align: left; font-size: 13px; }\n</style>\n</head>\n"
      "<body>\n";
  o += svg;
  o += "<table>\n<tr><th>station</th><th>gate</th><th>records</th><th>first</th><th>last</th>"
       "<th>lowest</th><th>highest</th><th>gaps</th></tr>\n";
  for (const Station& s : stations)
    for (const Gate& g : s.gates)
      o += "<tr><td>" + Escape(s.id) + "</td><td>" + Escape(g.name) + "</td><td>" +
           std::to_string(g.records.size()) + "</td><td>" +
           FormatStamp(g.records.front()->stamp, true, true) + "</td><td>" +
           FormatStamp(g.records.back()->stamp, true, true) + "</td><td>" +
           (g.anyFinite ? Value(g.low) : "") + "</td><td>" + (g.anyFinite ? Value(g.high) : "") +
           "</td><td>" + std::to_string(g.gapsAfter.size()) + "</td></tr>\n";
  o += "</table>\n<table>\n<tr><th>station</th><th>time</th><th>event</th><th>text</th></tr>\n";
  for (const Station& s : stations)
    for (const Line* e : s.events)
      o += "<tr><td>" + Escape(s.id) + "</td><td>" + FormatStamp(e->stamp, true, true) +
           "</td><td>" + EventName(e->kind) + "</td><td>" + Escape(e->text) + "</td></tr>\n";
  o += "</table>\n</body>\n</html>\n";
  return o;
}

bool ReadFile(const std::string& path, std::string& out, std::string& why) {
  // Binary mode keeps carriage returns as they are; SplitCsv deals with both kinds of line end.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = OsError(errno);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread gives 0 both at the end and on an error, and only ferror tells them apart. The errno
  // text is taken before fclose, which may change it.
  const bool ok = std::ferror(f) == 0;
  if (!ok) why = OsError(errno);
  std::fclose(f);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& text, std::string& why) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    why = OsError(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!ok) why = OsError(errno);
  // Buffered data may reach the disk only now, so a full disk can show up here first. An earlier
  // failure keeps its own message.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    why = OsError(errno);
  }
  // Leaves no partly written picture behind.
  if (!ok) std::remove(path.c_str());
  return ok;
}

int PlotUsage(const std::string& fault) {
  std::fprintf(stderr, "vpihost: plot: %s\n", fault.c_str());
  std::fprintf(stderr, "usage: vpihost plot FILE.csv [--svg OUT.svg] [--html OUT.html]\n");
  return 2;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The faults by line, the first kMaxFaultsShown of them, then the refusal.
void Refuse(const std::string& csv, std::vector<Fault>& faults) {
  // Faults of the splitting come before those of the line checks in the vector, so they must be
  // merged by line. Two on the same line keep their order.
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.line < b.line; });
  int shown = 0;
  for (const Fault& f : faults) {
    if (shown++ == kMaxFaultsShown) break;
    if (f.line > 0)
      std::fprintf(stderr, "vpihost: %s:%d: %s\n", csv.c_str(), f.line, f.what.c_str());
    else
      std::fprintf(stderr, "vpihost: %s: %s\n", csv.c_str(), f.what.c_str());
  }
  // With 25 faults, 20 are printed and this line tells of 5 more.
  if (faults.size() > static_cast<size_t>(kMaxFaultsShown))
    std::fprintf(stderr, "vpihost: %s: %zu more bad lines\n", csv.c_str(),
                 faults.size() - static_cast<size_t>(kMaxFaultsShown));
  std::fprintf(stderr, "vpihost: %s refused: nothing drawn\n", csv.c_str());
}

// What was drawn, counted, and where it was written.
void PrintSummary(const std::string& csv, const std::vector<Station>& stations,
                  const std::string& written) {
  size_t records = 0, gates = 0, gaps = 0, lost = 0, calls = 0, results = 0;
  for (const Station& s : stations) {
    gates += s.gates.size();
    for (const Gate& g : s.gates) {
      records += g.records.size();
      gaps += g.gapsAfter.size();
    }
    for (const Line* e : s.events) {
      lost += e->kind == Kind::kLost ? 1 : 0;
      calls += e->kind == Kind::kCall ? 1 : 0;
      results += e->kind == Kind::kResult ? 1 : 0;
    }
  }
  std::printf("%s: %s of %s (%s), %s, %s, %s, %s: %s\n", csv.c_str(),
              Plural(records, "record", "records").c_str(), Plural(gates, "gate", "gates").c_str(),
              Plural(stations.size(), "station", "stations").c_str(),
              Plural(gaps, "gap", "gaps").c_str(),
              Plural(lost, "records-lost event", "records-lost events").c_str(),
              Plural(calls, "call", "calls").c_str(), Plural(results, "result", "results").c_str(),
              written.c_str());
}

}  // namespace

// Answers the exit code: 0 when drawn, 1 when the CSV was refused for its content, 2 for wrong
// usage or a file that cannot be read or written.
int RunPlot(const std::vector<std::string>& args) {
  std::string csv, svgOut, htmlOut;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--svg" || a == "--html") {
      // A following option is not taken for a file name, so "--svg --html x" is a usage fault.
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0)
        return PlotUsage(a + ": a file name is missing");
      (a == "--svg" ? svgOut : htmlOut) = args[++i];
    } else if (csv.empty()) {
      csv = a;
    } else {
      return PlotUsage("unexpected '" + a + "'");
    }
  }
  if (csv.empty()) return PlotUsage("a FILE.csv is missing");
  if (svgOut.empty() && htmlOut.empty())
    return PlotUsage("--svg OUT.svg or --html OUT.html is missing");

  std::string text, why;
  if (!ReadFile(csv, text, why)) {
    std::fprintf(stderr, "vpihost: cannot read '%s': %s\n", csv.c_str(), why.c_str());
    return 2;
  }
  std::vector<Line> lines;
  std::vector<Fault> faults;
  ReadLines(text, lines, faults);
  // A file with nothing but a good header has no bad line, yet PlanPicture needs at least one
  // stamp.
  if (faults.empty() && lines.empty())
    faults.push_back({0, "no records, events or results to draw"});
  // Comes before any output file is opened, so a refused CSV leaves earlier pictures untouched.
  if (!faults.empty()) return Refuse(csv, faults), 1;

  // The stations point into lines, which must stay unchanged from here on.
  const std::vector<Station> stations = Model(lines);
  const std::string title = "Collection " + csv;
  const std::string svg = DrawSvg(stations, title);
  std::string written;
  // The page is built only if asked for, and both outputs share the same SVG text.
  for (const auto& [out, body] :
       {std::pair<std::string, std::string>{svgOut, svg},
        {htmlOut, htmlOut.empty() ? "" : DrawHtml(stations, title, svg)}}) {
    if (out.empty()) continue;
    if (!WriteFile(out, body, why)) {
      std::fprintf(stderr, "vpihost: cannot write '%s': %s\n", out.c_str(), why.c_str());
      return 2;
    }
    written += (written.empty() ? "" : ", ") + out;
  }
  PrintSummary(csv, stations, written);
  return 0;
}

}  // namespace vpihost
