// The collection watch: per station, what its collection did, read from the
// driver's own lines as they are logged.
#include "watch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host_os.h"

#include "output.h"

namespace vpihost {
namespace {

// The station whose connection gate this thread is writing, or -1: lines
// logged meanwhile on this thread belong to that write.
thread_local int tWriting = -1;

// The size test comes first: for a text shorter than the tail, text.size() - n would wrap round.
bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A running collection is measured up to now, so its figure grows with each call; an ended one
// stays fixed.
double Seconds(const CollectionRecord& r) {
  const auto until = r.ended ? r.end : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(until - r.start).count();
}

// Two hex digits at text[i]; -1 when not.
int Hex2(const std::string& text, size_t i) {
  // The length is tested before text[i + 1] is touched. The casts are needed because isxdigit is
  // undefined for negative char values.
  if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
      !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
    return -1;
  return static_cast<int>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
}

}  // namespace

// The order of the tests decides, as several can hold at once. A failed dial also leaves a nonzero
// writeStatus, so the event texts are tested before "refused"; a stop or time-out likewise
// outranks the "connection broken" line that may go with it. What is left is "collected" once
// ended, else "collecting".
std::string ResultOf(const CollectionRecord& r) {
  if (!r.begun) return "not started";
  const std::string& e = r.event;
  if (EndsWith(e, "connection failed")) return "dial failed";
  if (EndsWith(e, "wrong PLC address")) return "wrong PLC address";
  if (EndsWith(e, "start thread error") || EndsWith(e, "(read time-stamp data) error"))
    return "start thread error";
  if (r.stopped) return "stopped";
  if (r.writeStatus != 0) return "refused";
  if (r.timedOut) return "timed out";
  if (EndsWith(e, "connection broken")) return "connection broken";
  return r.ended ? "collected" : "collecting";
}

// Compares the wording, so a change to "collected" in ResultOf has to be made here too.
bool Collected(const CollectionRecord& r) { return ResultOf(r) == "collected"; }

std::string ResultLine(const CollectionRecord& r) {
  char head[8];
  std::snprintf(head, sizeof head, "%02X", r.station);
  return std::string(head) + ": " + ResultText(r);
}

// The bracketed detail depends on the result: the cause for a failed dial, the last line logged
// during the write for a refusal. Both are left out when empty.
std::string ResultText(const CollectionRecord& r) {
  const std::string result = ResultOf(r);
  std::string text = result;
  if (result == "dial failed" && !r.cause.empty()) text += " (" + r.cause + ")";
  if (result == "refused" && !r.writeLines.empty()) text += " (" + r.writeLines.back() + ")";
  if ((result == "connection broken" || result == "stopped") && !r.file.empty())
    text += " while reading " + r.file;
  char tail[200];
  std::snprintf(tail, sizeof tail,
                ", %d file%s, %llu lines due, %llu records logged, %d records-lost event%s, %.1f s",
                r.files, r.files == 1 ? "" : "s", static_cast<unsigned long long>(r.linesDue),
                static_cast<unsigned long long>(r.records), r.recordsLost,
                r.recordsLost == 1 ? "" : "s", Seconds(r));
  return text + tail;
}

// Text without a comma, quote or line break goes out as it is. Otherwise it is wrapped in quotes
// and inner quotes are doubled: a,"b" becomes "a,""b""".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void Watch::SetCsv(FILE* csv, std::map<uint32_t, std::string> gateNames) {
  annotated::MutexLock guard(lock_);
  // A null csv turns the rows off, as CsvRow then returns at once. Otherwise the heading is
  // written on each call, so set a file once.
  csv_ = csv;
  gateNames_ = std::move(gateNames);
  if (csv_ != nullptr) {
    std::fputs("kind,station,file,gate,stamp,value,text\n", csv_);
    std::fflush(csv_);
  }
}

// Under the lock. stamp 0: the host's time now.
void Watch::CsvRow(const char* kind, int station, int file, const std::string& gate, uint32_t stamp,
                   const std::string& value, const std::string& text) {
  if (csv_ == nullptr) return;
  std::time_t t = stamp != 0 ? static_cast<std::time_t>(stamp) : std::time(nullptr);
  std::tm tm{};
  // Stays empty when the time cannot be converted; the row is still written.
  char when[32] = "";
  if (os::LocalTime(t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  char head[16];
  std::snprintf(head, sizeof head, "%02X", static_cast<unsigned>(station) & 0xFFu);
  const std::string fileText = file >= 0 ? std::to_string(file) : "";
  // gate and text pass through CsvField, but kind and value are written raw and must hold no comma
  // or quote.
  std::fprintf(csv_, "%s,%s,%s,%s,%s,%s,%s\n", kind, head, fileText.c_str(), CsvField(gate).c_str(),
               when, value.c_str(), CsvField(text).c_str());
  // Flushed row by row, so the file can be followed while collections run.
  std::fflush(csv_);
}

void Watch::NoteResult(const CollectionRecord& r) {
  annotated::MutexLock guard(lock_);
  CsvRow("result", r.station, -1, "", 0, "", ResultText(r));
}

void Watch::SetGateStations(std::map<uint32_t, uint8_t> stations) {
  annotated::MutexLock guard(lock_);
  // ObserveValue drops values of gates that are not in this map, so it has to be set before
  // records can be counted.
  gateStations_ = std::move(stations);
}

void Watch::SetSpeed(uint8_t station, LineSpeed speed) {
  annotated::MutexLock guard(lock_);
  speeds_[station] = speed;
}

LineSpeed Watch::Speed(uint8_t station) const {
  annotated::MutexLock guard(lock_);
  auto it = speeds_.find(station);
  return it == speeds_.end() ? LineSpeed{} : it->second;
}

// Call with the lock held, and do not keep the reference beyond it. A station seen for the first
// time gets a record here, but one without begun, which ResultOf reports as "not started".
CollectionRecord& Watch::Slot(uint8_t station) {
  CollectionRecord& r = records_[station];
  r.station = station;
  return r;
}

// Call on the thread that is about to write the gate, and pair it with EndWrite on that same
// thread, since tWriting is thread-local. The lock is released before the write itself, because
// Observe takes it for the lines the write logs.
void Watch::BeginWrite(uint8_t station, char gate) {
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  // Wipes what the station's previous collection left; due_ and lineWords_ are kept outside the
  // record and are cleared below.
  r = CollectionRecord{};
  r.station = station;
  r.gate = gate;
  r.begun = true;
  r.start = std::chrono::steady_clock::now();
  due_[station].clear();
  lineWords_[station] = 0;
  tWriting = station;
  if (gate == 'I' || gate == 'E' || gate == 'A')
    CsvRow("call", station, -1, "", 0, "", gate == 'A' ? "answer" : "dial");
}

void Watch::EndWrite(uint8_t station, int32_t status, const std::string& cause) {
  tWriting = -1;
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  r.writeStatus = status;
  r.written = std::chrono::steady_clock::now();
  // A zero status leaves the record open: the collection runs on until Ended or Stopped closes it.
  if (status != 0) {
    r.cause = cause;
    r.ended = true;
    r.end = std::chrono::steady_clock::now();
  }
}

void Watch::Ended(uint8_t station, bool timedOut) {
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  // The first end counts: a later call changes neither the end time nor timedOut.
  if (r.ended) return;
  r.ended = true;
  r.timedOut = timedOut;
  r.end = std::chrono::steady_clock::now();
}

void Watch::Stopped(uint8_t station) {
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  // Set even when the record has already ended, so that ResultOf can say "stopped"; only the end
  // time is left alone.
  r.stopped = true;
  if (r.ended) return;
  r.ended = true;
  r.end = std::chrono::steady_clock::now();
}

void Watch::SetLinesRead(uint8_t station, uint64_t lines) {
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  // Capped at the lines due: 130 reported of 100 counts as 100, which keeps progress from passing
  // its total.
  r.fileLinesRead = std::min(lines, r.fileLinesDue);
}

CollectionRecord Watch::Get(uint8_t station) const {
  annotated::MutexLock guard(lock_);
  auto it = records_.find(station);
  // Returns a copy, which stays usable after the lock is gone. An unknown station gets a blank
  // record and is not added to the map.
  if (it != records_.end()) return it->second;
  CollectionRecord r;
  r.station = station;
  return r;
}

// Call with the lock held. 100 lines of 6 words at 9600 bit/s without latency: 600 words, 6
// chunks, 1278 bytes, so 1331 ms for the bytes plus 6 * 20 ms, 1451 ms in all.
int64_t Watch::TransferMs(uint8_t station, uint64_t lines, unsigned lineWords) const {
  auto it = speeds_.find(station);
  const LineSpeed speed = it == speeds_.end() ? LineSpeed{} : it->second;
  // Unknown speed (a TCP gateway): reckon with 9600 bit/s behind it.
  const uint64_t bps = speed.bitsPerSecond != 0 ? speed.bitsPerSecond : speed.known ? 0 : 9600;
  // A speed that is known but zero costs no time, and the division below is avoided.
  if (bps == 0) return 0;
  // The width is 0 until a header line has given it; a line then counts as one word.
  const uint64_t words = lines * std::max(lineWords, 1u);
  const uint64_t chunks = (words + 119) / 120 + 1;
  const uint64_t bytes = words * 2 + chunks * 13;
  return static_cast<int64_t>(bytes * 10 * 1000 / bps + chunks * (2 * speed.latencyMs + 20));
}

int64_t Watch::BudgetMs(uint8_t station) const {
  annotated::MutexLock guard(lock_);
  // The budget grows as files are announced, so ask again during a collection rather than once at
  // its start. With no dial time and one file of 1451 ms it is 10000 + 2 * 1451 + 1000 = 13902 ms.
  int64_t ms = 10000;
  auto sp = speeds_.find(station);
  if (sp != speeds_.end()) ms += sp->second.dialMs;
  // The file table and each header and line read: a few requests a file.
  auto it = due_.find(station);
  if (it != due_.end()) {
    for (const auto& [lines, words] : it->second)
      ms += 2 * TransferMs(station, lines, words) + 1000;
  }
  return ms;
}

// What is left of the file being read: from the pace so far once lines
// have come, else the line's time for it less the time spent.
int64_t Watch::LeftMs(const CollectionRecord& r) const {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - r.fileStart)
                         .count();
  // The min keeps this unsigned subtraction from wrapping.
  const uint64_t left = r.fileLinesDue - std::min(r.fileLinesRead, r.fileLinesDue);
  // 30 of 120 lines read in 6 s leave 90 lines: 6000 * 90 / 30 = 18000 ms. The test also keeps the
  // divisor from being zero.
  if (r.fileLinesRead > 0)
    return static_cast<int64_t>(static_cast<double>(spent) * static_cast<double>(left) /
                                static_cast<double>(r.fileLinesRead));
  auto words = lineWords_.find(r.station);
  const int64_t whole =
      TransferMs(r.station, r.fileLinesDue, words == lineWords_.end() ? 0 : words->second);
  // A file that takes longer than reckoned shows 0 s left, not a negative time.
  return std::max<int64_t>(0, whole - spent);
}

std::string Watch::ProgressText(const std::vector<uint8_t>& stations, int columns) const {
  annotated::MutexLock guard(lock_);
  int ended = 0;
  // Per running station its long, middle and short form.
  std::vector<std::string> forms[3];
  for (uint8_t s : stations) {
    auto it = records_.find(s);
    // Stations not yet begun are left out of the text and of the ended count, though the total in
    // the head includes them.
    if (it == records_.end() || !it->second.begun) continue;
    const CollectionRecord& r = it->second;
    if (r.ended) {
      ++ended;
      continue;
    }
    char part[3][200];
    // Without a file name the station is still dialling. A name with no lines due is the gap
    // between a file's header and its reading line, where no time left can be given.
    if (r.file.empty() || r.fileLinesDue == 0) {
      const char* what = r.file.empty() ? "dialling" : "reading its files";
      std::snprintf(part[0], sizeof part[0], "%02X: %s", s, what);
      std::snprintf(part[1], sizeof part[1], "%02X: %s", s, what);
      std::snprintf(part[2], sizeof part[2], "%02X: %s", s, r.file.empty() ? "dial" : "files");
    } else {
      const double left = static_cast<double>(LeftMs(r)) / 1000.0;
      const auto due = static_cast<unsigned long long>(r.fileLinesDue);
      const auto read = static_cast<unsigned long long>(r.fileLinesRead);
      std::snprintf(part[0], sizeof part[0],
                    "%02X: %s %llu lines due, %llu lines read, %llu records logged, %.0f s left", s,
                    r.file.c_str(), due, read, static_cast<unsigned long long>(r.records), left);
      std::snprintf(part[1], sizeof part[1], "%02X: %s %llu/%llu lines, %.0f s left", s,
                    r.file.c_str(), read, due, left);
      std::snprintf(part[2], sizeof part[2], "%02X: %llu/%llu, %.0f s", s, read, due, left);
    }
    for (int k = 0; k < 3; ++k) forms[k].push_back(part[k]);
  }
  if (forms[0].empty()) return "";  // nothing running yet, or any more
  char head[2][64];
  std::snprintf(head[0], sizeof head[0], "[%d of %zu ended] ", ended, stations.size());
  std::snprintf(head[1], sizeof head[1], "[%d/%zu] ", ended, stations.size());
  auto join = [&](int h, int k) {
    std::string text = head[h];
    for (size_t i = 0; i < forms[k].size(); ++i) text += (i == 0 ? "" : "; ") + forms[k][i];
    return text;
  };
  std::string text;
  // Tried from widest to narrowest: long head with long and middle forms, then short head with
  // middle and short. The first that fits is returned; columns of 0 or less means no limit, so the
  // long text.
  for (const auto& [h, k] : {std::pair{0, 0}, {0, 1}, {1, 1}, {1, 2}}) {
    text = join(h, k);
    if (columns <= 0 || text.size() <= static_cast<size_t>(columns)) return text;
  }
  // Reached only with a positive columns, so the cast holds; even the shortest text was too wide
  // and is cut.
  return text.substr(0, static_cast<size_t>(columns));
}

void Watch::ObserveValue(const orvhost::Observed& o) {
  auto it = gateStations_.find(o.gateId);
  if (it == gateStations_.end()) return;
  CollectionRecord& r = Slot(it->second);
  ++r.records;
  // Values without a timestamp are counted but get no row; CsvRow would stamp them with the
  // present time.
  if (o.timestamp != 0) {
    auto name = gateNames_.find(o.gateId);
    char value[64];
    std::snprintf(value, sizeof value, "%.10g", o.value);
    CsvRow("record", it->second, r.fileNumber,
           name == gateNames_.end() ? std::to_string(o.gateId) : name->second, o.timestamp, value,
           "");
  }
}

// "VPIKTX: station %02x reading  %u -> %u and %u -> %u": the lines of the
// file the reader sets out to read. False for any other line.
bool Watch::NoteReading(const std::string& text) {
  static constexpr char kReading[] = "VPIKTX: station ";
  if (text.rfind(kReading, 0) != 0) return false;
  // The prefix is 16 characters and sizeof counts its terminator too, so sizeof - 1 is the first
  // hex digit and sizeof + 1, used below, is the place just after the second.
  const int s = Hex2(text, sizeof kReading - 1);
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (s >= 0 && std::sscanf(text.c_str() + sizeof kReading + 1, " reading %u -> %u and %u -> %u",
                            &a, &b, &c, &d) == 4) {
    CollectionRecord& r = Slot(static_cast<uint8_t>(s));
    // "10 -> 50 and 0 -> 20" makes 40 + 20 = 60 lines. A range whose end is not above its start
    // counts 0 instead of wrapping.
    const uint64_t lines = (b > a ? b - a : 0) + (d > c ? d - c : 0);
    ++r.files;
    r.linesDue += lines;
    r.fileLinesDue = lines;
    r.fileLinesRead = 0;
    r.fileLineWords = lineWords_[static_cast<uint8_t>(s)];
    r.fileStart = std::chrono::steady_clock::now();
    // Kept for BudgetMs, one entry a file. The width is the one from the last LineLenWords header,
    // or 0 if none came yet.
    due_[static_cast<uint8_t>(s)].push_back({lines, lineWords_[static_cast<uint8_t>(s)]});
  }
  // Also true when the numbers did not parse: the line is of this kind and must not go on to
  // NoteHeader.
  return true;
}

// "VPIKTX: %02x %s %12s:  %04xh": a header word of the file being read.
void Watch::NoteHeader(const std::string& text) {
  static constexpr char kHeader[] = "VPIKTX: ";
  // The expected shape is "VPIKTX: 1F 'NAME' LineLenWords:  0006h": digits at 8 and 9, a blank at
  // 10, the quote at 11. The length is tested before those places are read.
  if (text.rfind(kHeader, 0) != 0 || text.size() <= 12 || text[10] != ' ' || text[11] != '\'')
    return;
  const int s = Hex2(text, sizeof kHeader - 1);
  const size_t close = text.find('\'', 12);
  if (s < 0 || close == std::string::npos) return;
  CollectionRecord& r = Slot(static_cast<uint8_t>(s));
  // Takes the name with both its quotes: a closing quote at 16 gives 6 characters from 11 on.
  r.file = text.substr(11, close - 10);
  // Searched from the closing quote, so the colon of the prefix or one in the name is not taken.
  // strtoul then skips blanks and stops at the "h": 0006h gives 6.
  const size_t colon = text.find(':', close);
  if (colon != std::string::npos && text.find("LineLenWords", close) != std::string::npos)
    lineWords_[static_cast<uint8_t>(s)] =
        static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
  if (colon != std::string::npos && text.find("SelectedAddr", close) != std::string::npos) {
    r.fileNumber = static_cast<int>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    r.fileLinesDue = 0;  // until its reading line
  }
}

void Watch::Observe(const orvhost::Observed& o) {
  // Held for the whole call; ObserveValue, NoteReading, NoteHeader, Slot and CsvRow rely on it and
  // do not lock themselves.
  annotated::MutexLock guard(lock_);
  if (o.kind == orvhost::Observed::Kind::Value) return ObserveValue(o);
  if (o.kind != orvhost::Observed::Kind::Line) return;
  std::string text = o.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // tWriting belongs to the logging thread, so lines other threads log meanwhile are not put down
  // to this write. ResultText shows the last of these lines for a refusal.
  if (tWriting >= 0) Slot(static_cast<uint8_t>(tWriting)).writeLines.push_back(text);
  const int station = EventStation(text);
  if (station >= 0) {
    CollectionRecord& r = Slot(static_cast<uint8_t>(station));
    size_t at = 12;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string event = text.substr(at);
    // Lost records are counted but do not replace the event, since ResultOf judges the outcome by
    // the last one.
    if (EndsWith(event, "probably records lost")) {
      ++r.recordsLost;
      CsvRow("lost", station, r.fileNumber, "", 0, "", text);
    } else
      r.event = event;
    return;
  }
  if (!NoteReading(text)) NoteHeader(text);
}

}  // namespace vpihost
