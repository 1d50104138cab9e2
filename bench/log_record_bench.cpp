// LogRecord: one journal line becomes a time-stamped host value. Every line
// is two seconds later than the one before, as in a collection, so each one
// also raises the station's last-query time and writes it through to the
// .DAT file. Word gate: found at the third lookup; counter: at the fifth.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/bench_host.h"
#include "history/history.h"
#include "orvhost/orvhost_control.h"

namespace {

constexpr uint8_t kStation = 0x0A;

uint16_t DateOf(int yearField, int month, int day) {
  return static_cast<uint16_t>((day << 8) | (month << 4) | yearField);
}
uint16_t TimeOf(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

void BM_LogRecord(benchmark::State& state) {
  const bool counter = state.range(0) != 0;
  orvhost::Reset();
  orvhost::SetPrintLevel(-1);
  bench::Host host(3);
  host.WriteConfig("P200X = 0a\n");
  for (int i = 0; i < 50; ++i) {  // a few other gates of the station before it
    char text[16];
    std::snprintf(text, sizeof text, "0A3%04X", 0x0100 + i);
    host.AddGate(text);
  }
  host.AddGate(counter ? "0AC0010" : "0A30010", counter ? 4 : 0);
  host.Start();
  orvhost::ClearLog();

  GateIoRecord gate{};
  gate.gate.station = kStation;
  gate.gate.memoryType = 'I';
  VpiRequest request = host.Request(VPI_SINGLE_WRITE, &gate);
  int64_t k = 0;
  size_t logged = 0;
  for (auto _ : state) {
    const int64_t s = 2 * k;
    const uint16_t line[5] = {DateOf(0, 3, static_cast<int>(14 + s / 86400)),
                              TimeOf(static_cast<int>((s / 3600) % 24),
                                     static_cast<int>((s / 60) % 60), static_cast<int>(s % 60)),
                              0x0010, 0, static_cast<uint16_t>(k)};
    if (vpiktx::LogRecord(&request, line, 1) != 0) {
      state.SkipWithError("LogRecord failed");
      break;
    }
    if ((++k & 4095) == 0) {
      logged += orvhost::ValueLog().size();
      orvhost::ClearLog();
      orvhost::ClearValueLog();
    }
  }
  logged += orvhost::ValueLog().size();
  if (logged != static_cast<size_t>(k)) state.SkipWithError("not every line was logged");
  state.SetItemsProcessed(state.iterations());
  host.Stop();
  orvhost::Reset();
}
// Bounded so that the time stamps stay within a few days, each one later.
BENCHMARK(BM_LogRecord)->Arg(0)->Arg(1)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
