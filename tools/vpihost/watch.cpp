// The collection watch: per station, what its collection did, read from the
// driver's own lines as they are logged.
#include "watch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace vpihost {
namespace {

// The station whose connection gate this thread is writing, or -1: lines
// logged meanwhile on this thread belong to that write.
thread_local int tWriting = -1;

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

double Seconds(const CollectionRecord& r) {
  const auto until = r.ended ? r.end : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(until - r.start).count();
}

// Two hex digits at text[i]; -1 when not.
int Hex2(const std::string& text, size_t i) {
  if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
      !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
    return -1;
  return static_cast<int>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
}

}  // namespace

std::string ResultOf(const CollectionRecord& r) {
  if (!r.begun) return "not started";
  const std::string& e = r.event;
  if (EndsWith(e, "connection failed")) return "dial failed";
  if (EndsWith(e, "wrong PLC address")) return "wrong PLC address";
  if (EndsWith(e, "start thread error") || EndsWith(e, "(read time-stamp data) error"))
    return "start thread error";
  if (r.writeStatus != 0) return "refused";
  if (r.timedOut) return "timed out";
  if (EndsWith(e, "connection broken")) return "connection broken";
  return r.ended ? "collected" : "collecting";
}

bool Collected(const CollectionRecord& r) { return ResultOf(r) == "collected"; }

std::string ResultLine(const CollectionRecord& r) {
  char head[8];
  std::snprintf(head, sizeof head, "%02X", r.station);
  std::string text = std::string(head) + ": " + ResultOf(r);
  const std::string result = ResultOf(r);
  if (result == "dial failed" && !r.cause.empty()) text += " (" + r.cause + ")";
  if (result == "refused" && !r.writeLines.empty()) text += " (" + r.writeLines.back() + ")";
  if (result == "connection broken" && !r.file.empty()) text += " while reading " + r.file;
  char tail[200];
  std::snprintf(tail, sizeof tail,
                ", %d file%s, %llu lines due, %llu records logged, %d records-lost event%s, %.1f s",
                r.files, r.files == 1 ? "" : "s", static_cast<unsigned long long>(r.linesDue),
                static_cast<unsigned long long>(r.records), r.recordsLost,
                r.recordsLost == 1 ? "" : "s", Seconds(r));
  return text + tail;
}

void Watch::SetGateStations(std::map<uint32_t, uint8_t> stations) {
  annotated::MutexLock guard(lock_);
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

CollectionRecord& Watch::Slot(uint8_t station) {
  CollectionRecord& r = records_[station];
  r.station = station;
  return r;
}

void Watch::BeginWrite(uint8_t station, char gate) {
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  r = CollectionRecord{};
  r.station = station;
  r.gate = gate;
  r.begun = true;
  r.start = std::chrono::steady_clock::now();
  due_[station].clear();
  lineWords_[station] = 0;
  tWriting = station;
}

void Watch::EndWrite(uint8_t station, int32_t status, const std::string& cause) {
  tWriting = -1;
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  r.writeStatus = status;
  if (status != 0) {
    r.cause = cause;
    r.ended = true;
    r.end = std::chrono::steady_clock::now();
  }
}

void Watch::Ended(uint8_t station, bool timedOut) {
  annotated::MutexLock guard(lock_);
  CollectionRecord& r = Slot(station);
  if (r.ended) return;
  r.ended = true;
  r.timedOut = timedOut;
  r.end = std::chrono::steady_clock::now();
}

CollectionRecord Watch::Get(uint8_t station) const {
  annotated::MutexLock guard(lock_);
  auto it = records_.find(station);
  if (it != records_.end()) return it->second;
  CollectionRecord r;
  r.station = station;
  return r;
}

int64_t Watch::TransferMs(uint8_t station, uint64_t lines, unsigned lineWords) const {
  auto it = speeds_.find(station);
  const LineSpeed speed = it == speeds_.end() ? LineSpeed{} : it->second;
  // Unknown speed (a TCP gateway): reckon with 9600 bit/s behind it.
  const uint64_t bps = speed.bitsPerSecond != 0 ? speed.bitsPerSecond : speed.known ? 0 : 9600;
  if (bps == 0) return 0;
  const uint64_t words = lines * std::max(lineWords, 1u);
  const uint64_t chunks = (words + 119) / 120 + 1;
  const uint64_t bytes = words * 2 + chunks * 13;
  return static_cast<int64_t>(bytes * 10 * 1000 / bps + chunks * (2 * speed.latencyMs + 20));
}

int64_t Watch::BudgetMs(uint8_t station) const {
  annotated::MutexLock guard(lock_);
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

std::string Watch::ProgressText(const std::vector<uint8_t>& stations) const {
  annotated::MutexLock guard(lock_);
  std::string text;
  int ended = 0;
  std::string running;
  for (uint8_t s : stations) {
    auto it = records_.find(s);
    if (it == records_.end() || !it->second.begun) continue;
    const CollectionRecord& r = it->second;
    if (r.ended) {
      ++ended;
      continue;
    }
    char part[160];
    if (r.file.empty()) {
      std::snprintf(part, sizeof part, "%02X: dialling", s);
    } else {
      const auto due = due_.find(s);
      const auto& last = due == due_.end() || due->second.empty()
                             ? std::pair<uint64_t, unsigned>{0, 0}
                             : due->second.back();
      std::snprintf(part, sizeof part, "%02X: %s %llu lines due, %llu records so far, about %.0f s",
                    s, r.file.c_str(), static_cast<unsigned long long>(last.first),
                    static_cast<unsigned long long>(r.records),
                    TransferMs(s, last.first, last.second) / 1000.0);
    }
    if (!running.empty()) running += "; ";
    running += part;
  }
  char head[64];
  std::snprintf(head, sizeof head, "[%d of %zu ended] ", ended, stations.size());
  return std::string(head) + running;
}

void Watch::Observe(const orvhost::Observed& o) {
  annotated::MutexLock guard(lock_);
  if (o.kind == orvhost::Observed::Kind::Value) {
    auto it = gateStations_.find(o.gateId);
    if (it != gateStations_.end()) ++Slot(it->second).records;
    return;
  }
  if (o.kind != orvhost::Observed::Kind::Line) return;
  std::string text = o.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (tWriting >= 0) Slot(static_cast<uint8_t>(tWriting)).writeLines.push_back(text);
  const int station = EventStation(text);
  if (station >= 0) {
    CollectionRecord& r = Slot(static_cast<uint8_t>(station));
    size_t at = 12;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string event = text.substr(at);
    if (EndsWith(event, "probably records lost"))
      ++r.recordsLost;
    else
      r.event = event;
    return;
  }
  // "VPIKTX: station %02x reading  %u -> %u and %u -> %u"
  static constexpr char kReading[] = "VPIKTX: station ";
  if (text.rfind(kReading, 0) == 0) {
    const int s = Hex2(text, sizeof kReading - 1);
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (s >= 0 && std::sscanf(text.c_str() + sizeof kReading + 1, " reading %u -> %u and %u -> %u",
                              &a, &b, &c, &d) == 4) {
      CollectionRecord& r = Slot(static_cast<uint8_t>(s));
      const uint64_t lines = (b > a ? b - a : 0) + (d > c ? d - c : 0);
      ++r.files;
      r.linesDue += lines;
      due_[static_cast<uint8_t>(s)].push_back({lines, lineWords_[static_cast<uint8_t>(s)]});
    }
    return;
  }
  // "VPIKTX: %02x %s %12s:  %04xh": a header word of the file being read
  static constexpr char kHeader[] = "VPIKTX: ";
  if (text.rfind(kHeader, 0) == 0 && text.size() > 12 && text[10] == ' ' && text[11] == '\'') {
    const int s = Hex2(text, sizeof kHeader - 1);
    const size_t close = text.find('\'', 12);
    if (s < 0 || close == std::string::npos) return;
    CollectionRecord& r = Slot(static_cast<uint8_t>(s));
    r.file = text.substr(11, close - 10);
    const size_t colon = text.find(':', close);
    if (colon != std::string::npos && text.find("LineLenWords", close) != std::string::npos)
      lineWords_[static_cast<uint8_t>(s)] =
          static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
  }
}

}  // namespace vpihost
