// The last-horo store at its largest: opening a file of 30720 zones (256
// stations x 120 files), the binary search over them, and the cost of a
// replacement, an append and an insertion at the front. On
// Linux the counters give the system reads and writes per operation and the
// bytes written, taken from /proc/self/io.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/last_horo_store.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"

namespace {

using namespace vpiktx;

constexpr uint32_t kZones = 30720;

struct IoCounters {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytesWritten = 0;
};

IoCounters ReadIo() {
  IoCounters io;
#if defined(__linux__)
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "syscr:") io.reads = value;
    if (key == "syscw:") io.writes = value;
    if (key == "wchar:") io.bytesWritten = value;
  }
#endif
  return io;
}

// A temporary directory as the current directory, an instance as ColdStart
// leaves it just before OpenLastHoro, and a .DAT file of n sorted zones.
class Store {
 public:
  // Zone i is station i / 120, file number first + i % 120.
  explicit Store(uint32_t zones, uint16_t first = 1) {
    orvhost::Reset();
    orvhost::SetPrintLevel(-1);
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("vpiktx-bench-" + std::to_string(zones));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    std::vector<uint8_t> file(kLastQuerySize, 0);
    for (uint32_t i = 0; i < zones; ++i) {
      const uint8_t station = static_cast<uint8_t>(i / 120);
      const uint16_t number = static_cast<uint16_t>(i % 120 + first);
      const uint8_t z[kZoneSize] = {station, static_cast<uint8_t>(number),
                                    static_cast<uint8_t>(number >> 8), 10, 0};
      file.insert(file.end(), z, z + kZoneSize);
    }
    FILE* f = std::fopen("VPIKTX07.DAT", "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    uint32_t e = 0;
    mutex_ = os::CreateNamedMutex("VPIKTX07MUTEX", &e);
  }
  ~Store() {
    Close();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // Returns OpenLastHoro's status.
  int Open() {
    Close();
    std::memset(&instance_, 0, sizeof instance_);
    instance_.commTimeout = 500;
    instance_.mutex = mutex_;
    instance_.zones = static_cast<uint8_t*>(std::malloc(kInitialZoneCapacity * kZoneSize));
    instance_.zoneCapacity = kInitialZoneCapacity;
    request_ = VpiRequest{};
    request_.instance = &instance_;
    request_.vpiNumber = 7;
    return OpenLastHoro(&request_);
  }
  void Close() {
    if (instance_.datFile != nullptr) std::fclose(instance_.datFile);
    std::free(instance_.zones);
    instance_.datFile = nullptr;
    instance_.zones = nullptr;
  }
  VpiInstance* instance() { return &instance_; }

 private:
  std::filesystem::path old_, dir_;
  void* mutex_ = nullptr;
  VpiInstance instance_{};
  VpiRequest request_{};
};

void SetIoCounters(benchmark::State& state, const IoCounters& before, const IoCounters& after) {
  const double n = static_cast<double>(state.iterations());
  state.counters["reads/op"] = static_cast<double>(after.reads - before.reads) / n;
  state.counters["writes/op"] = static_cast<double>(after.writes - before.writes) / n;
  state.counters["bytesWritten/op"] =
      static_cast<double>(after.bytesWritten - before.bytesWritten) / n;
}

void BM_OpenLastHoro30720Zones(benchmark::State& state) {
  Store store(kZones);
  const IoCounters before = ReadIo();
  for (auto _ : state) {
    if (store.Open() != 0 || store.instance()->zoneCount != kZones) {
      state.SkipWithError("OpenLastHoro failed");
      break;
    }
    benchmark::DoNotOptimize(store.instance()->zones);
  }
  const IoCounters after = ReadIo();
  // Reads per open: the last-query table, then the whole zone area.
  SetIoCounters(state, before, after);
  state.counters["zones"] = store.instance()->zoneCount;
  state.counters["capacity"] = store.instance()->zoneCapacity;
}
BENCHMARK(BM_OpenLastHoro30720Zones)->Unit(benchmark::kMicrosecond);

void BM_PutLastHoroReplace(benchmark::State& state) {
  Store store(kZones);
  store.Open();
  const uint8_t line[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint16_t last = 1;
  const IoCounters before = ReadIo();
  for (auto _ : state) {
    // A zone in the middle of the list, found by the binary search.
    if (PutLastHoro(store.instance(), 128, 60, last++, line) != 0) {
      state.SkipWithError("PutLastHoro failed");
      break;
    }
    if ((last & 0x3FF) == 0) orvhost::ClearLog();
  }
  SetIoCounters(state, before, ReadIo());
}
BENCHMARK(BM_PutLastHoroReplace);

void BM_PutLastHoroAppend(benchmark::State& state) {
  Store store(kZones);
  store.Open();
  const uint8_t line[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint16_t number = 121;  // above every file number of station 255
  const IoCounters before = ReadIo();
  for (auto _ : state) {
    if (PutLastHoro(store.instance(), 255, number++, 1, line) != 0) {
      state.SkipWithError("PutLastHoro failed");
      break;
    }
    if ((number & 0x3FF) == 0) orvhost::ClearLog();
  }
  SetIoCounters(state, before, ReadIo());
  state.counters["zones"] = store.instance()->zoneCount;
}
// Bounded: every append adds a zone; 2000 keep the list near 30720.
BENCHMARK(BM_PutLastHoroAppend)->Iterations(2000);

// Every new zone sorts before all others: the whole list moves up one record
// in memory and the whole zone area is written again (the file grows by one
// record). The list grows by one per iteration from 30720.
void BM_PutLastHoroInsertFront(benchmark::State& state) {
  Store store(kZones, 1000);  // file numbers 1000..1119: room below on station 0
  store.Open();
  const uint8_t line[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint16_t number = 999;
  const IoCounters before = ReadIo();
  for (auto _ : state) {
    if (PutLastHoro(store.instance(), 0, number--, 1, line) != 0) {
      state.SkipWithError("PutLastHoro failed");
      break;
    }
    if ((number & 0x3F) == 0) orvhost::ClearLog();
  }
  SetIoCounters(state, before, ReadIo());
  // The new zone went to the front each time.
  const uint8_t* z = store.instance()->zones;
  if (z[0] != 0 || (z[1] | (z[2] << 8)) != number + 1)
    state.SkipWithError("not inserted at the front");
  state.counters["zones"] = store.instance()->zoneCount;
}
BENCHMARK(BM_PutLastHoroInsertFront)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The search alone: keys present (every zone in turn, scattered) and absent.
void BM_BinSearch30720Zones(benchmark::State& state) {
  Store store(kZones);
  store.Open();
  const bool present = state.range(0) != 0;
  const uint8_t* zones = store.instance()->zones;
  const int count = store.instance()->zoneCount;
  uint32_t i = 0;
  int64_t misses = 0;
  for (auto _ : state) {
    i = (i + 7919) % kZones;  // a prime stride visits every zone
    const uint16_t number = static_cast<uint16_t>(present ? i % 120 + 1 : 200 + i % 120);
    const uint8_t key[3] = {static_cast<uint8_t>(i / 120), static_cast<uint8_t>(number),
                            static_cast<uint8_t>(number >> 8)};
    const int p = BinSearch(key, zones, count, kZoneSize, CompareZoneKeys);
    benchmark::DoNotOptimize(p);
    if (p >= count || CompareZoneKeys(key, zones + static_cast<size_t>(p) * kZoneSize) != 0)
      ++misses;
  }
  if (present ? misses != 0 : misses != state.iterations()) state.SkipWithError("wrong position");
}
BENCHMARK(BM_BinSearch30720Zones)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
