// Collection of a full 3600-line journal over the in-process station
// simulator with no inter-frame gap: the driver's time per line (with the
// host and modem fakes and the simulator it calls in-process) and the whole
// collection's wall time. Sleeps are skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "history/history.h"
#include "host/host.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"
#include "station/station.h"
#include "vpiktx/vpi.h"

namespace {

constexpr uint8_t kStation = 0x0A;
constexpr int kLines = 3600;
constexpr uint32_t kVpi = 3;

void NoSleep(uint32_t) {}

// Everything the timed loop needs, built once per benchmark run. It changes process-wide state
// (current directory, TZ, the sleep hook, the host and modem fakes), so two of these must not be
// alive at once.
struct Setup {
  std::filesystem::path dir;
  std::filesystem::path oldDir;
  std::vector<unsigned char> block;
  VpiInstance* instance = nullptr;
  std::shared_ptr<peraxsim::Station> station;

  Setup() {
    oldDir = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vpiktx-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::current_path(dir);
    setenv("TZ", "UTC", 1);
    tzset();
    vpiktx::os::SetSleepHook(&NoSleep);
    orvhost::Reset();
    orvhost::SetPrintLevel(-1);
    mdmlnk::Reset();
    // The name is relative, so the change of directory above has to come first, and its 03 must
    // agree with kVpi.
    std::FILE* f = std::fopen("VPIKTX03.INT", "w");
    std::fputs("P200X = 0a\nIFG = 0\n", f);
    std::fclose(f);

    VpiInfoRecord info{};
    VpiRequest req{};
    req.command = VPI_GET_VPI_INFO;
    req.argument = &info;
    VpiMain(&req);
    // The driver states how large its instance is and the caller supplies the zeroed memory.
    // instance points into block, so block must not be resized afterwards.
    block.assign(info.instanceSize, 0);
    instance = reinterpret_cast<VpiInstance*>(block.data());

    orvhost::Gate g;
    g.name = "journal value";
    // The gate's index counts from 0: number 3 is index 2.
    g.vpiIndex = kVpi - 1;
    g.addressText = "0A30010";
    orvhost::AddGate(g);

    station = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, kStation);
    station->AddFile(1, kLines, 0x1000);
    for (int k = 0; k < kLines; ++k) {
      const int s = 2 * k;
      // Day in the high byte, month from bit 4, year field 0: 14 March.
      const uint16_t date = static_cast<uint16_t>((14 << 8) | (3 << 4));
      // Hour from bit 11, minute from bit 5, then seconds halved, which loses nothing because s is
      // even. The last line, k = 3599, has s = 7198 and gets 11:59:58, stored as 11, 59 and 29.
      const uint16_t time =
          static_cast<uint16_t>(((10 + s / 3600) << 11) | (((s / 60) % 60) << 5) | ((s % 60) / 2));
      station->AppendLine(1, {date, time, 0x0010, 0, static_cast<uint16_t>(k)});
    }
    peraxsim::Attach(station);
  }

  ~Setup() {
    // Ends the instance and closes its .DAT file while the directory still exists.
    Stop();
    vpiktx::os::SetSleepHook(nullptr);
    mdmlnk::Reset();
    std::filesystem::current_path(oldDir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  VpiRequest Request(uint32_t command, void* argument) {
    VpiRequest req{};
    req.instance = instance;
    req.command = command;
    req.vpiNumber = kVpi;
    req.argument = argument;
    return req;
  }

  // A fresh instance with no stored zone: the next collection reads all.
  void Fresh() {
    // The old instance must let go of the .DAT file before it is removed; on the first call
    // nothing is started and this returns at once.
    Stop();
    std::remove("VPIKTX03.DAT");
    ColdStartRecord rec{};
    rec.fullStart = 1;
    VpiRequest req = Request(VPI_COLD_START, &rec);
    if (VpiMain(&req) != 0) std::abort();
    started = true;
    orvhost::ClearLog();
    orvhost::ClearValueLog();
    mdmlnk::ClearCalls();
  }

  void Stop() {
    if (!started) return;
    VpiRequest req = Request(VPI_END_VPI, nullptr);
    VpiMain(&req);
    if (instance->datFile != nullptr) {
      std::fclose(instance->datFile);
      instance->datFile = nullptr;
    }
    started = false;
  }

  // Opens the connection itself and calls ReadHoroData directly on this thread, so the measured
  // time includes connecting and disconnecting but not VpiMain's dispatch.
  int Collect() {
    uint16_t ref = 0;
    if (MDMLNK_Connect(kStation, instance->commTimeout, &ref) != 0) std::abort();
    instance->connection[kStation] = static_cast<uint8_t>(ref);
    unsigned char value[4] = {};
    GateIoRecord gate{};
    gate.gate.station = kStation;
    gate.gate.memoryType = 'I';
    gate.gate.bitNumber = -1;
    gate.gate.width = 16;
    gate.count = 1;
    gate.data = value;
    VpiRequest req = Request(VPI_SINGLE_WRITE, &gate);
    req.disconnectOnBreak = 0;
    const int rc = vpiktx::ReadHoroData(&req);
    MDMLNK_Disconnect(ref);
    // Marks the station as unconnected again, since the reference stored above is no longer valid.
    instance->connection[kStation] = VPI_NO_CONNECTION;
    return rc;
  }

  bool started = false;
};

void BM_CollectJournal3600(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    // Removing the file and the cold start stay outside the measured time.
    state.PauseTiming();
    setup.Fresh();
    state.ResumeTiming();
    if (setup.Collect() != 0) {
      state.SkipWithError("collection failed");
      break;
    }
    state.PauseTiming();
    if (orvhost::ValueLog().size() != static_cast<size_t>(kLines)) {
      state.SkipWithError("not every line was logged");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // Lines times iterations over the measured time, inverted, gives seconds per line: a 36 ms
  // collection is 100000 lines a second, shown as 10 us.
  state.counters["per_line"] = benchmark::Counter(
      kLines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectJournal3600)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
