// Cost of the address parser: one text, and a whole gate database of
// 100 000 texts (Parse alone, and SingleParse with its host calls).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address/address.h"
#include "orvhost/orvhost_control.h"

namespace {

using namespace vpiktx;

// A gate database as a host would load it: mostly data gates, some bit
// gates, counters, floats, time and connection gates.
std::vector<std::string> GateTexts(size_t n) {
  // The result depends on n alone, so each run parses the same database. Stations run from 0 to
  // 199 (00 to C7 in hex) and addresses are even, starting over at 0000 once i reaches 32768.
  std::vector<std::string> texts;
  texts.reserve(n);
  char buf[16];
  for (size_t i = 0; i < n; ++i) {
    unsigned station = static_cast<unsigned>(i % 200);
    unsigned address = static_cast<unsigned>((i * 2) & 0xFFFF);
    switch (i % 10) {
      case 0: std::snprintf(buf, sizeof buf, "%02X1%04X", station, address); break;
      case 1: std::snprintf(buf, sizeof buf, "%02X2%04X", station, address); break;
      case 2:
        // The one text with a digit after the address, and the longest at eight characters, so buf
        // has room to spare. For i = 12 it gives "0C30018C": station 0C, address 0018, bit C.
        std::snprintf(buf, sizeof buf, "%02X3%04X%X", station, address,
                      static_cast<unsigned>(i % 16));
        break;
      case 3: std::snprintf(buf, sizeof buf, "%02X4%04X", station, address); break;
      case 4: std::snprintf(buf, sizeof buf, "%02XC%04X", station, address); break;
      case 5: std::snprintf(buf, sizeof buf, "%02XF%04X", station, address); break;
      case 6: std::snprintf(buf, sizeof buf, "%02XHA", station); break;
      case 7: std::snprintf(buf, sizeof buf, "%02XE0000", station); break;
      // Here the station is written as three decimal digits, not two hex ones: i = 18 gives
      // "$A03-018".
      case 8: std::snprintf(buf, sizeof buf, "$A03-%03u", station); break;
      default: std::snprintf(buf, sizeof buf, "%02X3%04X", station, address); break;
    }
    texts.emplace_back(buf);
  }
  return texts;
}

// Picks the host type from the parsed gate. The bit test must come first, because a gate with
// memory type '3' can be a whole word or a single bit; gates that match no test count as 16-bit.
int32_t HostTypeFor(const GateAddress& gate) {
  if (gate.width == 1 || gate.bitNumber >= 0) return VPI_GATE_DIGITAL;
  if (gate.memoryType == 'C') return VPI_GATE_32BIT_4;
  if (gate.memoryType == 'F') return VPI_GATE_FLOAT;
  return VPI_GATE_16BIT_0;
}

// The request points at the instance inside the same object, so a copied Setup would still refer
// to the original's instance. Each benchmark therefore builds its own and uses it in place.
struct Setup {
  VpiInstance instance{};
  VpiRequest request{};
  Setup() {
    std::memset(&instance, 0, sizeof instance);
    std::memset(instance.stationModel, 1, sizeof instance.stationModel);  // floats allowed
    request.instance = &instance;
    request.command = VPI_SINGLE_ADDRESS_PARSER;
    request.vpiNumber = 3;
    orvhost::SetPrintLevel(-1);
  }
};

void BM_ParseOne(benchmark::State& state) {
  Setup s;
  const char* texts[] = {"0130010F", "0A10012", "05C0100", "07HA", "$A03-012", "05F0100"};
  GateParseRecord record{};
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the six texts, so the reported time is an average over the different address
    // forms, not the cost of any one of them.
    record.addressText = texts[i++ % std::size(texts)];
    benchmark::DoNotOptimize(Parse(&s.instance, &record, &s.request));
    benchmark::DoNotOptimize(record.gate);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOne);

// Parse over a database of 100 000 gates; one iteration = the whole database.
void BM_ParseDatabase(benchmark::State& state) {
  Setup s;
  const auto texts = GateTexts(static_cast<size_t>(state.range(0)));
  GateParseRecord record{};
  for (auto _ : state) {
    // Parse returns 0 for a text it accepts, so the sum stays 0 only while no text is refused.
    int refused = 0;
    for (const auto& text : texts) {
      record.addressText = text.c_str();
      refused += Parse(&s.instance, &record, &s.request);
    }
    if (refused != 0) state.SkipWithError("a database text was refused");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseDatabase)->Arg(100000)->Unit(benchmark::kMillisecond);

// SingleParse over the same database with its host calls into orvhost
// (definition, sample rate, flag); host time is included here.
void BM_SingleParseDatabase(benchmark::State& state) {
  Setup s;
  const auto texts = GateTexts(static_cast<size_t>(state.range(0)));
  orvhost::Reset();
  // The records keep bare pointers into the strings of texts, so texts must stay unchanged and
  // outlive them.
  std::vector<GateParseRecord> records(texts.size());
  std::vector<orvhost::Gate> gates(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    gates[i].name = "gate " + std::to_string(i);
    gates[i].vpiIndex = 2;
    gates[i].addressText = texts[i];
    records[i].addressText = texts[i].c_str();
    records[i].gateId = static_cast<int32_t>(i);
    // This untimed first parse exists only to learn each gate's type. A refused text leaves
    // hostGateType at zero.
    if (Parse(&s.instance, &records[i], &s.request) == 0) {
      records[i].hostGateType = HostTypeFor(records[i].gate);
    }
  }
  // The gates go to the host before timing starts, in the order of the records, so gateId i names
  // the gate at position i.
  orvhost::SetGates(gates);
  for (auto _ : state) {
    int refused = 0;
    for (auto& record : records) {
      // One request serves the whole database; only its argument changes from gate to gate.
      s.request.argument = &record;
      refused += SingleParse(&s.request);
    }
    if (refused != 0) state.SkipWithError("a database gate was rejected");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  orvhost::Reset();
}
BENCHMARK(BM_SingleParseDatabase)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
