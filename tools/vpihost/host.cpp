// Host side of a session: the driver reached only through VpiMain and the
// records of vpi.h, with the instance block and every record owned here.
#include "host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "frame_trace.h"
#include "host_os.h"
#include "mdmlnk/mdmlnk_control.h"
#include "mdmlnk/lines.h"
#include "mdmlnk/timed_line.h"
#include "orvhost/orvhost_control.h"
#include "output.h"
#include "stats.h"

namespace vpihost {
namespace {

// The progress line a wait keeps drawn is gone when the wait returns, so
// that whatever is printed next starts on a clean line.
struct ProgressErased {
  ~ProgressErased() { Progress(""); }
};

std::string TwoHex(uint8_t station) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", station);
  return text;
}

// Value buffers: at least 256 bytes, and room for every element of a block.
std::vector<uint32_t> ValueBuffer(int32_t count) {
  size_t bytes = 256;
  if (count > 0) bytes = std::max<size_t>(bytes, static_cast<size_t>(count) * 4 + 16);
  return std::vector<uint32_t>((bytes + 3) / 4, 0);
}

uint16_t ValueWord(const std::vector<uint32_t>& buf) {
  uint16_t w = 0;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(buf.data()) + 2, 2);
  return w;
}

// A 32-bit element as the host shows it: a float gate's bits, or the number.
double Element32(uint32_t v, bool isFloat) {
  if (!isFloat) return v;
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// The record of one read or write of gate over buf.
GateIoRecord RecordOf(const HostGate& gate, std::vector<uint32_t>& buf) {
  GateIoRecord record{};
  record.text = gate.entry.address.c_str();
  record.gate = gate.address;
  record.hostGateType = gate.entry.hostGateType;
  record.count = gate.entry.count;
  record.gateId = static_cast<int32_t>(gate.entry.id);
  record.data = buf.data();
  return record;
}

}  // namespace

Host::Host() { SetWatch(&watch_); }

Host::~Host() {
  struct Unwatch {
    ~Unwatch() { SetWatch(nullptr); }
  } unwatch;
  if (instance_ != nullptr && coldStarted_ && !ended_.load()) {
    // Collections get their time to end as they would; EndVpi then hangs
    // up what is left and returns only once no reader uses the block.
    std::set<uint8_t> collecting;
    {
      annotated::MutexLock guard(collectingLock_);
      collecting = collecting_;
    }
    for (uint8_t station : collecting) {
      std::string ignored;
      WaitIdle(station, 10000, ignored);
    }
    EndVpi();
  }
  std::free(instance_);
  // The driver stays loaded: a library with threads that might still run is
  // never unloaded under them.
}

bool Host::LoadDriver(const std::string& path, std::string& error) {
  // Beside the program in a build tree; installed, in the library directory
  // that the program's RUNPATH names (or the system's).
  std::string p = path;
  if (p.empty()) {
    p = (std::filesystem::path(os::ProgramDir()) / os::kDriverFile).string();
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) p = os::kDriverFile;
  }
  std::string why;
  void* h = os::OpenLibrary(p, &why);
  if (h == nullptr) {
    error = "cannot load driver '" + p + "': " + why;
    return false;
  }
  void* sym = os::FindSymbol(h, "VpiMain");
  if (sym == nullptr) {
    error = "driver '" + p + "' has no entry point VpiMain";
    os::CloseLibrary(h);
    return false;
  }
  handle_ = h;
  main_ = reinterpret_cast<VpiMainFn>(sym);
  driverPath_ = p;
  return true;
}

int32_t Host::Call(uint32_t command, void* argument) {
  VpiRequest request{};
  request.instance = reinterpret_cast<VpiInstance*>(instance_);
  request.command = command;
  request.vpiNumber = vpi_;
  request.disconnectOnBreak = 0;
  request.argument = argument;
  return main_(&request);
}

int32_t Host::GetVpiInfo(VpiInfoRecord& info) {
  info = VpiInfoRecord{};
  return Call(VPI_GET_VPI_INFO, &info);
}

bool Host::AllocateInstance(uint32_t size, std::string& error) {
  if (size < sizeof(VpiInstance)) {
    error = "driver reports an instance block of " + std::to_string(size) +
            " bytes, smaller than the " + std::to_string(sizeof(VpiInstance)) +
            " bytes of its records: refusing to run it";
    return false;
  }
  if (instance_ != nullptr) return true;
  instance_ = static_cast<unsigned char*>(std::calloc(1, size));
  if (instance_ == nullptr) {
    error = "cannot allocate the instance block";
    return false;
  }
  return true;
}

int32_t Host::ColdStart(int32_t fullStart) {
  ColdStartRecord record{};
  record.fullStart = fullStart;
  ended_ = false;
  const TraceKey trace(vpi_);
  int32_t rc = Call(VPI_COLD_START, &record);
  coldStarted_ = true;
  return rc;
}

int32_t Host::EndVpi() {
  const int32_t rc = Call(VPI_END_VPI, nullptr);
  if (rc == 0) {
    ended_ = true;
    annotated::MutexLock guard(collectingLock_);
    collecting_.clear();
  }
  return rc;
}
int32_t Host::WarmStart() { return Call(VPI_WARM_START, nullptr); }

void Host::SetGates(const std::vector<GateEntry>& gates) {
  orvhost::SetGates(ToHostTable(gates));
  gates_.clear();
  for (const GateEntry& g : gates) {
    HostGate h;
    h.entry = g;
    gates_.push_back(std::move(h));
  }
}

void Host::ParseGates() {
  for (HostGate& g : gates_) {
    g.offered = false;
    g.parseStatus = -1;
    g.refusal.clear();
    g.address = GateAddress{};
    if (g.entry.sourceKind != 1 || g.entry.vpi != vpi_) continue;
    GateParseRecord record{};
    record.addressText = g.entry.address.c_str();
    record.gateId = static_cast<int32_t>(g.entry.id);
    record.hostGateType = g.entry.hostGateType;
    record.count = g.entry.count;
    size_t before = orvhost::Log().size();
    g.offered = true;
    g.parseStatus =
        Call(g.entry.count == 1 ? VPI_SINGLE_ADDRESS_PARSER : VPI_BLOCK_ADDRESS_PARSER, &record);
    g.address = record.gate;
    if (g.parseStatus != 0) {
      std::vector<orvhost::LogLine> log = orvhost::Log();
      for (size_t i = before; i < log.size(); ++i) g.refusal.push_back(log[i].text);
    }
  }
  std::map<uint32_t, uint8_t> stations;
  for (const HostGate& g : gates_)
    if (g.parseStatus == 0 && g.address.memoryType != 'H')
      stations[g.entry.id] = static_cast<uint8_t>(g.address.station);
  watch_.SetGateStations(std::move(stations));
}

HostGate* Host::Find(std::string_view key) {
  for (HostGate& g : gates_)
    if (g.entry.vpi == vpi_ && g.entry.address == key) return &g;
  for (HostGate& g : gates_)
    if (g.entry.vpi == vpi_ && g.entry.name == key) return &g;
  return nullptr;
}

HostGate* Host::FindName(std::string_view name) {
  for (HostGate& g : gates_)
    if (g.entry.name == name) return &g;
  return nullptr;
}

Reading Host::Read(HostGate& gate) {
  Reading r;
  std::vector<uint32_t> buf = ValueBuffer(gate.entry.count);
  GateIoRecord record = RecordOf(gate, buf);
  r.status = Call(gate.entry.count == 1 ? VPI_SINGLE_READ : VPI_BLOCK_READ, &record);
  const GateAddress& a = gate.address;
  r.isFloat = a.memoryType == 'F';
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buf.data());
  if (gate.entry.count == 1) {
    if (a.width == 32) {
      r.values.push_back(Element32(buf[0], r.isFloat));
    } else {
      r.values.push_back(ValueWord(buf));
    }
    return r;
  }
  for (int32_t k = 0; k < gate.entry.count; ++k) {
    if (a.width == 1) {
      r.values.push_back((bytes[k / 8] >> (k % 8)) & 1);
    } else if (a.width == 16) {
      uint16_t w;
      std::memcpy(&w, bytes + 2 * k, 2);
      r.values.push_back(w);
    } else {
      r.values.push_back(Element32(buf[static_cast<size_t>(k)], r.isFloat));
    }
  }
  return r;
}

int32_t Host::Write(HostGate& gate, const std::vector<uint32_t>& values) {
  std::vector<uint32_t> buf = ValueBuffer(gate.entry.count);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buf.data());
  GateIoRecord record = RecordOf(gate, buf);
  if (gate.entry.count == 1) {
    uint16_t w = static_cast<uint16_t>(values.empty() ? 0 : values[0]);
    std::memcpy(bytes + 2, &w, 2);
    const char type = static_cast<char>(gate.address.memoryType);
    const auto station = static_cast<uint8_t>(gate.address.station);
    if (type == 'I' || type == 'A' || type == 'D') NoteCollecting(station, true);
    if (type != 'I' && type != 'A' && type != 'D' && type != 'E')
      return Call(VPI_SINGLE_WRITE, &record);
    watch_.BeginWrite(station, type);
    const int32_t rc = Call(VPI_SINGLE_WRITE, &record);
    const std::string cause = rc != 0 ? mdmlnk::ConnectCause(station) : std::string();
    watch_.EndWrite(station, rc, cause);
    if (!cause.empty()) NoteCause(station, cause);
    return rc;
  }
  for (size_t k = 0; k < values.size() && k < static_cast<size_t>(gate.entry.count); ++k) {
    if (gate.address.width == 1) {
      if (values[k] != 0) bytes[k / 8] = static_cast<unsigned char>(bytes[k / 8] | (1u << (k % 8)));
    } else if (gate.address.width == 16) {
      // The driver sends a block's bytes as they lie: wire order, high byte first.
      bytes[2 * k] = static_cast<unsigned char>(values[k] >> 8);
      bytes[2 * k + 1] = static_cast<unsigned char>(values[k]);
    } else {
      buf[k] = values[k];
    }
  }
  return Call(VPI_BLOCK_WRITE, &record);
}

void Host::NoteCause(uint8_t station, const std::string& cause) {
  // The driver names the modem library's status ("no free modem" for a
  // port that does not open): beside it, the line's own words.
  static constexpr char kStatusLine[] = "VPIKTX> error MDMLNK_Connect() ";
  for (const std::string& line : watch_.Get(station).writeLines) {
    if (line.rfind(kStatusLine, 0) != 0) continue;
    NoteOnDriverLine(64, TwoHex(station) + ": the cause is: " + cause + " (the driver's \"" +
                             line.substr(sizeof kStatusLine - 1) +
                             "\" above is the status the modem library gave for it)");
    return;
  }
}

void Host::NoteCollecting(uint8_t station, bool on) {
  annotated::MutexLock guard(collectingLock_);
  if (on && ended_.load()) return;  // the driver answers 0 and starts nothing
  if (on) {
    collecting_.insert(station);
  } else {
    collecting_.erase(station);
  }
}

HostGate* Host::ConnectionGate(uint8_t station, char type) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X%c0000", station, type);
  HostGate* gate = Find(text);
  if (gate == nullptr) {
    for (HostGate& g : gates_)
      if (g.parseStatus == 0 && g.address.memoryType == type && g.address.station == station)
        gate = &g;
  }
  return gate == nullptr || gate->parseStatus != 0 ? nullptr : gate;
}

bool Host::WaitIdle(uint8_t station, int timeoutMs, std::string& error) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", station);
  HostGate* gate = ConnectionGate(station, 'I');
  if (gate == nullptr) {
    error = "no parsed I gate for station " + std::string(text, 2);
    return false;
  }
  if (ended_.load()) return true;  // EndVpi left no reader running
  auto* instance = reinterpret_cast<VpiInstance*>(instance_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    Reading r = Read(*gate);
    // The reader clears the connection, hangs up, then clears its busy
    // mark: the station is free for the next request once both are clear.
    const int busy = std::atomic_ref<uint8_t>(instance->busy[station]).load();
    if (r.status == 0 && !r.values.empty() && r.values[0] == VPI_NO_CONNECTION && busy == 0) {
      NoteCollecting(station, false);
      watch_.Ended(station, false);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "station " + std::string(text, 2) + " still connected after " +
              std::to_string(timeoutMs) + " ms (I gate reads " +
              (r.values.empty() ? std::string("nothing") : ShowNumber(r.values[0])) + ", status " +
              std::to_string(r.status) + ", busy " + std::to_string(busy) + ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Host::WaitCollection(uint8_t station, int timeoutMs, std::string& error) {
  const ProgressErased erased;
  if (timeoutMs > 0) {
    if (WaitIdle(station, timeoutMs, error)) return true;
    watch_.Ended(station, true);
    error += "; give the wait more time (wait " + TwoHex(station) + " MS, collect ... ms=MS)";
    return false;
  }
  // Step by step: the budget grows as the driver tells how many lines each
  // file holds.
  const CollectionRecord first = watch_.Get(station);
  // From the call on: a wait for the modem in the write is none of it.
  const auto start = first.written != std::chrono::steady_clock::time_point{} ? first.written
                     : first.begun                                            ? first.start
                                   : std::chrono::steady_clock::now();
  for (;;) {
    const int64_t budget = watch_.BudgetMs(station);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    const int64_t left = budget - elapsed;
    if (left <= 0) {
      watch_.Ended(station, true);
      const LineSpeed speed = watch_.Speed(station);
      const CollectionRecord r = watch_.Get(station);
      error = "station " + TwoHex(station) + " still collecting after " + std::to_string(elapsed) +
              " ms, the default for " + std::to_string(r.files) + " file(s) of " +
              std::to_string(r.linesDue) + " lines" +
              (speed.bitsPerSecond != 0
                   ? " at " + std::to_string(speed.bitsPerSecond) + " bit/s"
                   : std::string(speed.known ? ""
                                             : " at an unknown line speed (taken as 9600 bit/s)")) +
              "; set the time: wait " + TwoHex(station) + " MS, or collect ... ms=MS";
      return false;
    }
    std::string why;
    if (WaitIdle(station, static_cast<int>(std::min<int64_t>(left, 250)), why)) return true;
    if (why.rfind("no parsed", 0) == 0) {
      error = why;
      return false;
    }
    DrawProgress({station});
  }
}

std::vector<uint8_t> Host::Stations() const {
  std::set<uint8_t> all;
  for (const auto& [n, s] : stations_) all.insert(n);
  for (const auto& [n, l] : lines_) all.insert(n);
  return {all.begin(), all.end()};
}

void Host::DrawProgress(const std::vector<uint8_t>& stations) {
  const int columns = ProgressColumns();
  if (columns == 0) return;  // no terminal: nothing to draw
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < std::chrono::milliseconds(200)) return;
  lastDraw_ = now;
  for (uint8_t st : stations) {
    const CollectionRecord r = watch_.Get(st);
    if (!r.begun || r.ended || r.fileLinesDue == 0) continue;
    uint32_t bytes = 0, requests = 0;
    if (!ReadFigure(*this, st, vpiktx::kBytesReceived, bytes) ||
        !ReadFigure(*this, st, vpiktx::kRequests, requests))
      continue;
    ProgressBase& base = progressBases_[st];
    if (base.files != r.files) base = ProgressBase{r.files, bytes, requests};
    // A reply carries its words and five bytes of its own (station,
    // function, count, CRC).
    const uint64_t got = bytes - base.bytes;
    const uint64_t frames = 5ull * (requests - base.requests);
    const uint64_t lineBytes = 2ull * std::max(r.fileLineWords, 1u);
    watch_.SetLinesRead(st, got > frames ? (got - frames) / lineBytes : 0);
  }
  Progress(watch_.ProgressText(stations, columns));
}

namespace {

// The process's peaks while a collection runs, sampled every 20 ms.
class PeakSampler {
 public:
  PeakSampler(const CollectReport& before, std::function<int()> busyNow)
      : rss_(before.residentBeforeKb),
        heap_(before.heapBeforeKb),
        threads_(before.threadsBefore),
        busyNow_(std::move(busyNow)),
        thread_([this] { Run(); }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    sampling_.store(false);
    thread_.join();
  }
  long residentKb() const { return rss_.load(); }
  long heapKb() const { return heap_.load(); }
  int threads() const { return threads_.load(); }
  int busy() const { return busy_.load(); }

 private:
  void Run() {
    while (sampling_.load()) {
      rss_.store(std::max(rss_.load(), os::ResidentKb()));
      heap_.store(std::max(heap_.load(), os::HeapKb()));
      threads_.store(std::max(threads_.load(), os::ThreadCount()));
      busy_.store(std::max(busy_.load(), busyNow_()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::atomic<bool> sampling_{true};
  std::atomic<long> rss_, heap_;
  std::atomic<int> threads_, busy_{0};
  std::function<int()> busyNow_;
  std::thread thread_;  // last: it starts once the rest is set
};

// Counts each station by its result.
void TallyResults(const std::vector<uint8_t>& stations, Watch& watch, CollectReport& report) {
  for (uint8_t st : stations) {
    const std::string result = ResultOf(watch.Get(st));
    if (result == "collected")
      ++report.collected;
    else if (result == "refused")
      ++report.refused;
    else if (result == "stopped" || result == "not started")
      ++report.stopped;
    else
      ++report.failed;
  }
}

}  // namespace

// One Collect: its stations, their I gates, what became of each write and
// which collections are seen to have ended.
struct Host::CollectRun {
  CollectRun(const std::vector<uint8_t>& s, Watch& w,
             const std::function<void(const CollectionRecord&)>& e)
      : stations(s), watch(w), onEnd(e), state(s.size()), done(s.size(), false), left(s.size()) {}

  void Finish(size_t i) {
    done[i] = true;
    --left;
    if (onEnd) onEnd(watch.Get(stations[i]));
  }

  const std::vector<uint8_t>& stations;
  Watch& watch;
  const std::function<void(const CollectionRecord&)>& onEnd;
  std::vector<HostGate*> gates;
  std::chrono::steady_clock::time_point t0, deadline;
  // Set by the writing thread.
  enum : int { kPending, kStarted, kRefused };
  std::vector<std::atomic<int>> state;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> next{0};
  std::atomic<int> started{0}, retries{0};
  std::vector<std::thread> pool;
  std::vector<bool> done;  // on the collecting thread only
  size_t left;
};

int Host::BusyNow() const {
  auto* instance = reinterpret_cast<VpiInstance*>(instance_);
  int n = 0;
  for (uint8_t& b : instance->busy) n += std::atomic_ref<uint8_t>(b).load() != 0;
  return n;
}

bool Host::CollectionGates(const std::vector<uint8_t>& stations, std::vector<HostGate*>& gates,
                           std::string& error) {
  for (uint8_t s : stations) {
    HostGate* g = ConnectionGate(s, 'I');
    if (g == nullptr) {
      char text[4];
      std::snprintf(text, sizeof text, "%02X", s);
      error = std::string("no parsed I gate for station ") + text;
      return false;
    }
    gates.push_back(g);
  }
  return true;
}

// A writer: takes the next station and writes its I gate until a write
// starts its collection or none will.
void Host::WriteCollections(CollectRun& run) {
  for (size_t i = run.next.fetch_add(1); i < run.gates.size() && !run.stopping.load();
       i = run.next.fetch_add(1)) {
    NoteCollecting(run.stations[i], true);
    for (;;) {
      if (Write(*run.gates[i], {1}) == 0) {
        run.started.fetch_add(1);
        run.state[i].store(CollectRun::kStarted);
        break;
      }
      if (run.stopping.load() || BusyNow() == 0 ||
          std::chrono::steady_clock::now() >= run.deadline) {
        run.state[i].store(CollectRun::kRefused);
        break;
      }
      run.retries.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void Host::StartWrites(CollectRun& run, int threads) {
  const int n = std::clamp(threads, 1, 256);
  try {
    for (int k = 0; k < n; ++k) run.pool.emplace_back([this, &run] { WriteCollections(run); });
  } catch (...) {
    // Fewer host threads than asked: those that started do the work.
  }
  if (run.pool.empty()) WriteCollections(run);
}

// One look at station i: finished when its write was refused, when its
// collection has ended (the I gate reads "no connection" and its busy mark
// is clear) or when it is late; a late one clears ended and, as the first,
// says why in error.
void Host::LookAt(CollectRun& run, size_t i, int timeoutMs, bool& ended, std::string& error) {
  const uint8_t st = run.stations[i];
  const int s = run.state[i].load();
  if (s == CollectRun::kPending) return;
  if (s == CollectRun::kRefused) return run.Finish(i);
  const auto now = std::chrono::steady_clock::now();
  Reading r = Read(*run.gates[i]);
  const int busy =
      std::atomic_ref<uint8_t>(reinterpret_cast<VpiInstance*>(instance_)->busy[st]).load();
  if (r.status == 0 && !r.values.empty() && r.values[0] == VPI_NO_CONNECTION && busy == 0) {
    NoteCollecting(st, false);
    watch_.Ended(st, false);
    return run.Finish(i);
  }
  const CollectionRecord rec = watch_.Get(st);
  // A station's bound starts with its call: a wait for the modem in its
  // write is none of it.
  const auto begun = rec.written != std::chrono::steady_clock::time_point{} ? rec.written
                     : rec.begun                                            ? rec.start
                                                                            : run.t0;
  const bool late = timeoutMs > 0 ? now >= run.t0 + std::chrono::milliseconds(timeoutMs)
                                  : now >= begun + std::chrono::milliseconds(watch_.BudgetMs(st));
  if (!late) return;
  watch_.Ended(st, true);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - run.t0).count();
  std::string why =
      "station " + TwoHex(st) + " still collecting after " + std::to_string(waited) + " ms (" +
      (timeoutMs > 0 ? std::string("ms=") + std::to_string(timeoutMs)
                     : "the default for " + std::to_string(rec.files) + " file(s) of " +
                           std::to_string(rec.linesDue) + " lines at this line's speed") +
      "); set a longer time with ms=MS";
  if (ended) error = why;
  ended = false;
  run.Finish(i);
}

// Each result as soon as its station's collection ends, while the other
// stations are still being dialled: the end is the hang-up, after which the
// reader has counted its figures and cleared its busy mark. False when a
// collection did not end in time; a stop sets run.stopping.
bool Host::AwaitEnds(CollectRun& run, int timeoutMs, std::string& error) {
  bool ended = true;
  while (run.left > 0) {
    if (os::Stops() > 0) {
      run.stopping.store(true);
      Report("vpihost: stopping: hanging up every connection (Ctrl-C again quits at once)");
      break;
    }
    for (size_t i = 0; i < run.stations.size(); ++i)
      if (!run.done[i]) LookAt(run, i, timeoutMs, ended, error);
    if (run.left == 0) break;
    DrawProgress(run.stations);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended;
}

// After a stop: every connection hung up, the writes on their way and the
// readers ended (the driver returns once nothing of the instance runs);
// the stations not yet seen to end are stopped.
void Host::StopCollections(CollectRun& run, int open0, CollectReport& report) {
  Progress("");
  EndVpi();
  for (std::thread& t : run.pool) t.join();
  report.leftOpen = mdmlnk::OpenConnections() - open0;
  for (size_t i = 0; i < run.stations.size(); ++i) {
    if (run.done[i]) continue;
    const CollectionRecord rec = watch_.Get(run.stations[i]);
    // A write that failed on its own before the stop keeps its result.
    if (run.state[i].load() != CollectRun::kRefused || rec.writeStatus == 0 ||
        ResultOf(rec) == "refused")
      watch_.Stopped(run.stations[i]);
    run.Finish(i);
  }
}

Host::Collected Host::Collect(const std::vector<uint8_t>& stations, int threads, int timeoutMs,
                              CollectReport& report, std::string& error,
                              const std::function<void(const CollectionRecord&)>& onEnd) {
  const ProgressErased erased;
  report = CollectReport{};
  report.stations = static_cast<int>(stations.size());
  CollectRun run(stations, watch_, onEnd);
  if (!CollectionGates(stations, run.gates, error)) return Collected::NoGate;
  const uint64_t values0 = orvhost::ValuesLogged(), lines0 = orvhost::LinesLogged();
  report.residentBeforeKb = os::ResidentKb();
  report.threadsBefore = os::ThreadCount();
  report.heapBeforeKb = os::HeapKb();
  // A collection holds its connection from the dial to the hang-up; the
  // modem library counts them at once, where sampling the busy marks misses
  // collections shorter than its period.
  const int open0 = mdmlnk::OpenConnections();
  mdmlnk::ResetPeakConnections();
  run.t0 = std::chrono::steady_clock::now();
  // Without a bound given, the writes get the default budget of one station.
  run.deadline = run.t0 + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 10000);
  // Ctrl-C and SIGTERM only ask for the end from here on; a second one
  // quits at once.
  struct Stops {
    Stops() { os::CatchStops(true); }
    ~Stops() { os::CatchStops(false); }
  } stops;
  PeakSampler sampler(report, [this] { return BusyNow(); });

  StartWrites(run, threads);
  const bool ended = AwaitEnds(run, timeoutMs, error);
  const bool stopped = run.stopping.load();
  if (stopped) {
    StopCollections(run, open0, report);
  } else {
    for (std::thread& t : run.pool) t.join();
  }
  sampler.Stop();

  report.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - run.t0)
                  .count();
  report.started = run.started.load();
  report.retries = run.retries.load();
  TallyResults(stations, watch_, report);
  report.residentPeakKb = std::max(sampler.residentKb(), os::PeakResidentKb());
  report.threadsPeak = sampler.threads();
  report.heapPeakKb = sampler.heapKb();
  report.busyPeak =
      std::min(report.stations, std::max(sampler.busy(), mdmlnk::PeakConnections() - open0));
  report.values = orvhost::ValuesLogged() - values0;
  report.lines = orvhost::LinesLogged() - lines0;
  if (stopped) return Collected::Stopped;
  return ended ? Collected::Done : Collected::TimedOut;
}

bool Host::AddStations(const std::vector<StationEntry>& entries, std::string& error) {
  for (const StationEntry& s : entries) {
    if (stations_.count(s.number) != 0 || lines_.count(s.number) != 0) {
      error = "station " + std::to_string(s.number) + " is already running";
      return false;
    }
  }
  for (const StationEntry& s : entries) {
    if (!s.lineSpec.empty()) {
      mdmlnk::LineSpec spec;
      std::string why;
      if (!mdmlnk::ParseLineSpec(s.lineSpec, &spec, &why)) {
        error = "station " + std::to_string(s.number) + ": " + why;
        return false;
      }
      mdmlnk::SetStation(s.number, mdmlnk::MakeFactory(spec));
      lines_.emplace(s.number, s.lineSpec);
      LineSpeed speed;
      if (spec.kind == mdmlnk::LineSpec::Kind::Serial) {
        speed.known = true;
        speed.bitsPerSecond = spec.baud;
        if (spec.modem)
          speed.dialMs = spec.modemOptions.dialTimeoutMs + spec.modemOptions.commandTimeoutMs;
      }
      watch_.SetSpeed(s.number, speed);
      continue;
    }
    std::shared_ptr<peraxsim::Station> station = peraxsim::BuildStation(s);
    const StationSetting* link = nullptr;
    for (const StationSetting& st : s.settings)
      if (st.kind == StationSetting::Kind::Link) link = &st;
    LineSpeed speed;
    speed.known = true;  // in the process: no line time but the driver's own
    if (link != nullptr) {
      speed.bitsPerSecond = link->a;
      speed.latencyMs = link->b;
    }
    watch_.SetSpeed(s.number, speed);
    if (link == nullptr) {
      peraxsim::Attach(station);
    } else {
      // Behind a modelled modem: the line's speed and latency in real time.
      mdmlnk::LinkModel model;
      model.bitsPerSecond = link->a;
      model.latencyMs = link->b;
      mdmlnk::SetStation(s.number, [station, model](uint16_t, uint32_t* status) {
        *status = mdmlnk::kOk;
        return mdmlnk::MakeTimedLine(peraxsim::MakeLine(station), model, nullptr);
      });
    }
    if (s.answer != peraxsim::DialAnswer::Connect) SetDialAnswer(s.number, s.answer);
    stations_.emplace(s.number, station);
  }
  return true;
}

bool Host::AddStation(std::shared_ptr<peraxsim::Station> station) {
  if (!station || stations_.count(station->number()) != 0) return false;
  peraxsim::Attach(station);
  stations_.emplace(station->number(), station);
  return true;
}

std::shared_ptr<peraxsim::Station> Host::StationOf(uint8_t number) {
  auto it = stations_.find(number);
  return it == stations_.end() ? nullptr : it->second;
}

HostGate* Host::AutoAnswerGate(uint8_t station, std::string& error) {
  char text[16];
  std::snprintf(text, sizeof text, "$A%02u-%03u", vpi_ % 100, station);
  HostGate* gate = Find(text);
  if (gate == nullptr || gate->parseStatus != 0) {
    error = std::string("no parsed auto-answer gate '") + text + "'";
    return nullptr;
  }
  return gate;
}

namespace {

// Answers the station's call on its modem line: the call's reference, or
// -1 with error. The watcher has the port only until the call is answered:
// the same modem dials out afterwards.
int AnswerOnLine(const std::string& lineSpec, uint8_t station, uint32_t waitMs,
                 std::string& error) {
  mdmlnk::LineSpec spec;
  std::string why;
  if (!mdmlnk::ParseLineSpec(lineSpec, &spec, &why) || !spec.modem) {
    error = "station " + std::to_string(station) + " is not on a modem line";
    return -1;
  }
  struct Answer {
    annotated::Mutex lock;
    std::condition_variable answered;
    int ref GUARDED_BY(lock) = -1;
  } answer;
  auto watcher = mdmlnk::StartAnswering(
      spec,
      [&](int ref) {
        annotated::MutexLock guard(answer.lock);
        answer.ref = ref;
        answer.answered.notify_all();
      },
      &why);
  if (!watcher) {
    error = why;
    return -1;
  }
  {
    annotated::MutexLock guard(answer.lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (answer.ref < 0 && guard.WaitUntil(answer.answered, deadline)) {
    }
  }
  watcher.reset();
  int incoming = -1;
  {
    annotated::MutexLock guard(answer.lock);
    incoming = answer.ref;
  }
  if (incoming < 0)
    error = "no call from station " + std::to_string(station) + " within " +
            std::to_string(waitMs) + " ms";
  return incoming;
}

}  // namespace

int32_t Host::AlarmCall(uint8_t station, int& reference, std::string& error, uint32_t waitMs) {
  reference = -1;
  if (auto line = lines_.find(station); line != lines_.end()) {
    HostGate* gate = AutoAnswerGate(station, error);
    if (gate == nullptr) return -1;
    const int incoming = AnswerOnLine(line->second, station, waitMs, error);
    if (incoming < 0) return -1;
    reference = incoming;
    return Write(*gate, {static_cast<uint32_t>(reference)});
  }
  auto s = StationOf(station);
  if (!s) {
    error = "no simulated station " + std::to_string(station);
    return -1;
  }
  HostGate* gate = AutoAnswerGate(station, error);
  if (gate == nullptr) return -1;
  reference = peraxsim::PlaceAlarmCall(s);
  if (reference < 0) {
    error = "the modem library has no free connection for the call";
    return -1;
  }
  return Write(*gate, {static_cast<uint32_t>(reference)});
}

uint16_t RecordDateWord(int year, int month, int day) {
  int field = ((year - 1990) % 16 + 16) % 16;
  return static_cast<uint16_t>(field | ((month & 0x0F) << 4) | ((day & 0x1F) << 8));
}

uint16_t RecordTimeWord(int hour, int minute, int second) {
  return static_cast<uint16_t>(((second / 2) & 0x1F) | ((minute & 0x3F) << 5) |
                               ((hour & 0x1F) << 11));
}

bool AppendStamped(peraxsim::Station& station, uint16_t fileNumber, uint16_t jbusAddress,
                   uint16_t wa, uint16_t wb) {
  peraxsim::Clock c = station.clock();
  uint16_t date = RecordDateWord(c.year, c.month, c.day);
  uint16_t time = RecordTimeWord(c.hour, c.minute, c.second);
  std::vector<uint16_t> words = fileNumber == 1
                                    ? std::vector<uint16_t>{date, time, jbusAddress, wa, wb}
                                    : std::vector<uint16_t>{date, time, wa, wb};
  station.AppendLine(fileNumber, words);
  if (station.LinesUsed(fileNumber) == 0) return false;
  station.AdvanceClock(2);
  return true;
}

void SetDialAnswer(uint8_t station, peraxsim::DialAnswer answer) {
  // As a modem line reports those answers (docs/lines.md): BUSY 1, NO
  // CARRIER 12, NO DIALTONE 11, no answer 4.
  uint32_t status = mdmlnk::kOk;
  const char* cause = "";
  switch (answer) {
    case peraxsim::DialAnswer::Connect: status = mdmlnk::kOk; break;
    case peraxsim::DialAnswer::Busy: status = 1, cause = "the modem answered BUSY to ATDT"; break;
    case peraxsim::DialAnswer::NoCarrier:
      status = mdmlnk::kConnectionTimeout, cause = "the modem answered NO CARRIER to ATDT";
      break;
    case peraxsim::DialAnswer::NoDialtone:
      status = 11, cause = "the modem answered NO DIALTONE to ATDT";
      break;
    case peraxsim::DialAnswer::Silent:
      status = mdmlnk::kNotResponding, cause = "the modem did not answer ATDT";
      break;
  }
  mdmlnk::InjectConnectStatus(station, status, -1, cause);
}

std::string Cp437ToUtf8(std::string_view bytes) {
  // 0xB0-0xDF: shades, box drawing and blocks.
  static constexpr const char* kBox[48] = {
      "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
      "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
      "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀"};
  std::string out;
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n' || (c >= 0x20 && c < 0x7F))
      out.push_back(static_cast<char>(c));
    else if (c >= 0xB0 && c <= 0xDF)
      out += kBox[c - 0xB0];
    else if (c >= 0x80)
      out.push_back('?');
  }
  return out;
}

std::string LocalText(uint32_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!os::LocalTime(t, &tm)) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

uint32_t LocalSeconds(const peraxsim::Clock& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t < 0 ? 0 : static_cast<uint32_t>(t);
}

std::string ShowNumber(double v) {
  char text[64];
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", v);
  else
    std::snprintf(text, sizeof text, "%.7g", v);
  return text;
}

std::string GateTableHeader() {
  char text[128];
  std::snprintf(text, sizeof text, "%5s %-9s %-15s %-5s %-5s %s", "id", "address", "name", "type",
                "count", "parse");
  return text;
}

std::string GateRow(const HostGate& g) {
  char text[256];
  const char* address = g.entry.address.c_str();
  const char* name = g.entry.name.c_str();
  if (!g.offered) {
    std::snprintf(text, sizeof text, "%5u %-9s %-15s (VPI %u: not offered to this instance)",
                  g.entry.id, address, name, g.entry.vpi);
  } else if (g.parseStatus == 0) {
    std::snprintf(
        text, sizeof text,
        "%5u %-9s %-15s %-5d %-5d accepted: station %02X type %c address 0x%04X bit %d width %d",
        g.entry.id, address, name, g.entry.hostGateType, g.entry.count,
        static_cast<unsigned>(g.address.station), static_cast<char>(g.address.memoryType),
        static_cast<unsigned>(g.address.address), static_cast<int>(g.address.bitNumber),
        static_cast<int>(g.address.width));
    // Counters and floats keep the index of the 32-bit item: the station is
    // asked for twice that register.
    const char type = static_cast<char>(g.address.memoryType);
    if (std::strchr("1234CF", type) != nullptr && type != 0) {
      const unsigned wide = type == 'C' || type == 'F' ? 2u : 1u;
      const size_t n = std::strlen(text);
      std::snprintf(text + n, sizeof text - n, ", station register 0x%04X",
                    (static_cast<unsigned>(g.address.address) * wide) & 0xFFFFu);
    }
  } else {
    std::snprintf(text, sizeof text, "%5u %-9s %-15s %-5d %-5d REFUSED (status %d)", g.entry.id,
                  address, name, g.entry.hostGateType, g.entry.count, g.parseStatus);
  }
  return text;
}

}  // namespace vpihost
