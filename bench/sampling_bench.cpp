// Sampling control over a host gate table of 100 000 gates (200 stations,
// two instances): one EnableSampling walks the whole table and flags the
// data gates of one station. The host's own cost per gate definition is
// included, as the driver pays it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "connect/connect.h"
#include "orvhost/orvhost_control.h"

namespace {

constexpr uint32_t kVpi = 3;
constexpr uint8_t kStation = 0x0A;

void BM_EnableSampling(benchmark::State& state) {
  orvhost::Reset();
  orvhost::SetPrintLevel(-1);
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<orvhost::Gate> gates(n);
  size_t mine = 0;
  char text[16];
  const char types[] = "1234CFHE";
  for (size_t i = 0; i < n; ++i) {
    const unsigned station = static_cast<unsigned>(i % 200);
    const char type = types[i % 8];
    if (type == 'H') {
      std::snprintf(text, sizeof text, "%02XHA", station);
    } else {
      std::snprintf(text, sizeof text, "%02X%c%04X", station, type,
                    static_cast<unsigned>((i / 200) & 0xFFFF));
    }
    gates[i].name = "gate " + std::to_string(i);
    gates[i].addressText = text;
    gates[i].vpiIndex = i % 10 == 9 ? 0 : static_cast<int32_t>(kVpi) - 1;  // some of another VPI
    if (station == kStation && gates[i].vpiIndex == static_cast<int32_t>(kVpi) - 1 && type != 'H' &&
        type != 'E') {
      ++mine;
    }
  }
  orvhost::SetGates(gates);

  VpiInstance instance{};
  GateIoRecord record{};
  record.gate.station = kStation;
  record.gate.memoryType = 'E';
  VpiRequest request{};
  request.instance = &instance;
  request.vpiNumber = kVpi;
  request.argument = &record;
  for (auto _ : state) {
    vpiktx::EnableSampling(&request, 4);
    vpiktx::EnableSampling(&request, 16);
  }
  // Both calls flag the station's data gates and nothing else.
  const size_t flagged = orvhost::FlagCalls().size();
  if (flagged != 2 * mine * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("not exactly the station's data gates were flagged");
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
  state.counters["flagged_per_call"] = static_cast<double>(mine);
  orvhost::Reset();
}
// One iteration = two walks (on and off) of the whole table.
BENCHMARK(BM_EnableSampling)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
