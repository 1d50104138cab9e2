// Throughput of the frame CRC: a request (6 bytes), the largest reply the
// driver reads (257 bytes checked), and a long buffer for the steady rate.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "jbus/jbus.h"

namespace {

void BM_ComputeCrc16(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  uint32_t x = 0x2545F491u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  const auto length = static_cast<int32_t>(bytes.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(vpiktx::ComputeCrc16(bytes.data(), length));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ComputeCrc16)->Arg(6)->Arg(243)->Arg(257)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
