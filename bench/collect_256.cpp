// Memory and threads of one instance with 256 stations collecting at once:
// every station is a simulated P200 with a full journal behind a modelled
// modem (timed line), dialled through its I gate by one of several host
// threads. A monitor samples resident memory, the thread count and the
// number of running collections; the peak resident memory is the kernel's
// VmHWM. Run it with and without memo files (three times the lines per
// collection): what a collection holds must not grow with its length.
//
// The stand-in host library keeps every log line and value for tests, which
// a real host does not (it writes them to its log and its database): this
// program is such a host, its err and OrvPutGateVal format and count and
// keep nothing. The modem library's record of calls is cleared as it goes.
//
// Usage: collect_256 [--lines N] [--memos N] [--bps N] [--latency MS] [--host-threads N]
//                    [--sweep-ms N]
// Exit status 0 when every station's every line was logged, 1 when not, 2 on set-up errors.
#include <dirent.h>
#include <malloc.h>

#include <cstdarg>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "host/host.h"
#include "mdmlnk/mdmlnk_control.h"
#include "mdmlnk/timed_line.h"
#include "orvhost/orvhost_control.h"
#include "station/station.h"

namespace {

std::atomic<long> gLines{0};
std::atomic<long> gErrorLines{0};
std::atomic<long> gValues{0};
std::mutex gFirstErrorLock;
char gFirstError[200];  // the first error line, for the report

}  // namespace

// The host's log and value logging, in place of the stand-in library's.
void err(int, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  gLines.fetch_add(1, std::memory_order_relaxed);
  if (std::strncmp(line, "VPIKTX> ", 8) == 0 && gErrorLines.fetch_add(1) == 0) {
    std::lock_guard guard(gFirstErrorLock);
    std::memcpy(gFirstError, line, sizeof gFirstError - 1);
  }
}

uint32_t OrvPutGateVal(uint8_t, uint32_t, int32_t, double, uint32_t, int32_t) {
  gValues.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

namespace {

constexpr uint32_t kVpi = 3;
constexpr int kStations = 256;

struct Options {
  int lines = 3600;
  uint32_t bps = 38400;
  uint32_t latencyMs = 20;
  int hostThreads = 32;
  int sweepMs = 20;  // janitor period
  int memos = 0;     // memo files of `lines` lines besides the journal
};

// kB of a "Name:   N kB" line of /proc/self/status; -1 when absent.
long StatusKb(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == name) {
      long kb = -1;
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return -1;
}

// Bytes in use on the heap (all arenas and mmapped blocks).
long HeapKb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

int Threads() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

Options ParseArgs(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (a == "--lines")
      opt.lines = static_cast<int>(v);
    else if (a == "--bps")
      opt.bps = static_cast<uint32_t>(v);
    else if (a == "--latency")
      opt.latencyMs = static_cast<uint32_t>(v);
    else if (a == "--host-threads")
      opt.hostThreads = static_cast<int>(v);
    else if (a == "--sweep-ms")
      opt.sweepMs = static_cast<int>(v);
    else if (a == "--memos")
      opt.memos = static_cast<int>(v);
  }
  if (opt.lines < 1 || opt.lines > 3600 || opt.bps == 0 || opt.hostThreads < 1 || opt.memos < 0 ||
      opt.memos > 8) {
    bench::Host::Die("arguments");
  }
  return opt;
}

// The stations, each with its journal (and memo files) full and wrapped, a
// gate per file and its timed line.
std::vector<std::shared_ptr<peraxsim::Station>> AddStations(bench::Host& host, const Options& opt) {
  std::vector<std::shared_ptr<peraxsim::Station>> stations;
  mdmlnk::LinkModel model;
  model.bitsPerSecond = opt.bps;
  model.latencyMs = opt.latencyMs;
  for (int s = 0; s < kStations; ++s) {
    auto st = std::make_shared<peraxsim::Station>(peraxsim::Model::P200, static_cast<uint8_t>(s));
    if (!st->AddFile(peraxsim::kJournalFile, static_cast<uint16_t>(opt.lines), 0x1000)) {
      bench::Host::Die("journal");
    }
    st->AppendMany(peraxsim::kJournalFile, opt.lines + opt.lines / 3, 0x0010);
    char text[16];
    std::snprintf(text, sizeof text, "%02X30010", static_cast<unsigned>(s));
    host.AddGate(text);
    for (int m = 0; m < opt.memos; ++m) {
      const auto number = static_cast<uint16_t>(0x40 + m);
      if (!st->AddFile(number, static_cast<uint16_t>(opt.lines),
                       static_cast<uint16_t>(0x2000 + 0x1000 * m))) {
        bench::Host::Die("memo file");
      }
      st->AppendMany(number, opt.lines + opt.lines / 2);
      std::snprintf(text, sizeof text, "%02X3%04X", static_cast<unsigned>(s), number);
      host.AddGate(text);
    }
    mdmlnk::SetStation(static_cast<uint16_t>(s), [st, model](uint16_t, uint32_t* status) {
      *status = mdmlnk::kOk;
      return mdmlnk::MakeTimedLine(peraxsim::MakeLine(st), model, nullptr);
    });
    stations.push_back(std::move(st));
  }
  return stations;
}

// Peaks sampled while the collections run; what was there before them.
struct Peaks {
  std::atomic<bool> done{false};
  std::atomic<long> rss{0};
  std::atomic<int> threads{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};  // threads beyond main, monitor and host threads
  std::atomic<int> hostAlive{0};
  std::atomic<long> heap{0};
  long baseHeap = 0;
  long baseRss = 0;
  int baseThreads = 0;
};

void Monitor(bench::Host& host, const Options& opt, Peaks& p) {
  while (!p.done.load()) {
    p.rss = std::max(p.rss.load(), StatusKb("VmRSS:"));
    p.heap = std::max(p.heap.load(), HeapKb());
    const int alive = p.hostAlive.load();
    const int threads = Threads();
    p.threads = std::max(p.threads.load(), threads);
    p.other = std::max(p.other.load(), threads - p.baseThreads - 1 - alive);
    int busy = 0;
    for (int s = 0; s < kStations; ++s) busy += host.Busy(static_cast<uint8_t>(s)) ? 1 : 0;
    p.busy = std::max(p.busy.load(), busy);
    mdmlnk::ClearCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.sweepMs));
  }
}

struct Dials {
  std::atomic<int> refused{0};
  std::atomic<int> failed{0};
};

// One host thread's share of the stations; a refused dial (all 255
// connection references in use) is tried again 100 ms later, for as long
// as the collections it waits for go on logging: it gives up only after
// 60 s in which no value was logged at all.
void DialShare(bench::Host& host, const Options& opt, int h, Dials& dials) {
  for (int s = h; s < kStations; s += opt.hostThreads) {
    long seen = gValues.load();
    auto progressed = std::chrono::steady_clock::now();
    for (;;) {
      if (host.WriteConnectionGate(static_cast<uint8_t>(s), 'I') == 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (const long values = gValues.load(); values != seen) {
        seen = values;
        progressed = now;
      } else if (now - progressed > std::chrono::seconds(60)) {
        dials.failed.fetch_add(1);
        break;
      }
      dials.refused.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Prints the figures; true when every line of every station was logged.
bool Report(const Options& opt, const Peaks& p, const Dials& dials, double seconds) {
  // VmHWM lags behind per-thread RSS counting; the sampled peak may be higher.
  const long hwm = std::max(StatusKb("VmHWM:"), p.rss.load());
  const long logged = gValues.load();
  const long expected = static_cast<long>(kStations) * opt.lines * (1 + opt.memos);
  const int busy = p.busy.load();
  std::printf(
      "collect_256: %d stations, journal and %d memo files of %d lines each, %u bit/s, "
      "%u ms, %d host threads\n",
      kStations, opt.memos, opt.lines, opt.bps, opt.latencyMs, opt.hostThreads);
  std::printf(
      "collect_256: %.1f s, values logged %ld of %ld, most collections at once %d, "
      "I writes tried again %d, failed writes %d\n",
      seconds, logged, expected, busy, dials.refused.load(), dials.failed.load());
  std::printf("collect_256: resident before %ld kB, peak %ld kB (VmHWM or sampled VmRSS)\n",
              p.baseRss, hwm);
  std::printf("collect_256: log lines %ld, of which error lines %ld%s%s\n", gLines.load(),
              gErrorLines.load(), gErrorLines.load() != 0 ? ", the first: " : "", gFirstError);
  std::printf("collect_256: threads before %d, peak %d (of which reader threads at most %d)\n",
              p.baseThreads, p.threads.load(), p.other.load());
  std::printf("collect_256: heap in use before %ld kB, peak sampled %ld kB\n", p.baseHeap,
              p.heap.load());
  if (busy > 0) {
    std::printf("collect_256: per running collection: resident %.1f kB, heap %.1f kB\n",
                static_cast<double>(hwm - p.baseRss) / busy,
                static_cast<double>(p.heap.load() - p.baseHeap) / busy);
  }
  return logged == expected;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  bench::Host host(kVpi);
  orvhost::Reset();
  orvhost::SetPrintLevel(-1);
  mdmlnk::Reset();
  host.WriteConfig("COMM_TIMEOUT = 5\n");
  const auto stations = AddStations(host, opt);
  host.Start();

  Peaks peaks;
  peaks.baseHeap = HeapKb();
  peaks.baseRss = StatusKb("VmRSS:");
  peaks.baseThreads = Threads();
  std::thread monitor([&] { Monitor(host, opt, peaks); });
  Dials dials;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> hostThreads;
  peaks.hostAlive = opt.hostThreads;
  for (int h = 0; h < opt.hostThreads; ++h) {
    hostThreads.emplace_back([&, h] {
      DialShare(host, opt, h, dials);
      peaks.hostAlive.fetch_sub(1);
    });
  }
  for (auto& t : hostThreads) t.join();
  std::vector<uint8_t> all(kStations);
  for (int s = 0; s < kStations; ++s) all[static_cast<size_t>(s)] = static_cast<uint8_t>(s);
  const bool ended = host.WaitIdle(all, 900000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  peaks.done = true;
  monitor.join();

  const bool complete = Report(opt, peaks, dials, seconds);
  host.Stop();
  mdmlnk::Reset();
  return ended && complete && dials.failed.load() == 0 ? 0 : 1;
}
