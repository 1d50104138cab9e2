// CPU cost of one JBUS round trip through the driver and the in-process
// station simulator: a 120-register block read with no inter-frame gap; the
// same over a line that answers a ready-made reply (the driver and libmdmlnk
// without the simulator); and the pure parts (request building, CRC,
// decoding) apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/frame.h"
#include "host/host.h"
#include "instance/figures.h"
#include "jbus/jbus.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"
#include "station/station.h"

namespace {

using namespace vpiktx;

// Stands in for the driver's sleep while a Rig is open, so that pauses don't enter the measured
// time.
void NoSleep(uint32_t) {}

// Everything a block read needs: a zeroed instance, a simulated station 0x21 and a ready request.
// The request, the record and the instance pointer refer to other members, so a Rig must not be
// copied, and block must stay declared before instance, which is initialised from it.
struct Rig {
  std::vector<unsigned char> block = std::vector<unsigned char>(sizeof(VpiInstance), 0);
  VpiInstance* instance = reinterpret_cast<VpiInstance*>(block.data());
  std::shared_ptr<peraxsim::Station> station =
      std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, 0x21);
  uint16_t values[120] = {};
  GateIoRecord record{};
  VpiRequest request{};

  bool Open() {
    // The host, the modem library and the sleep hook are shared by the whole process, so what an
    // earlier benchmark left behind is cleared first.
    orvhost::Reset();
    mdmlnk::Reset();
    os::SetSleepHook(&NoSleep);
    instance->commTimeout = 500;
    instance->interFrameGap = 0;
    instance->alertMode = 2;
    instance->sampleFlag = 4;
    // As after a cold start, so that the reads count their station figures.
    instance->figures = NewFigures();
    if (instance->figures == nullptr) return false;
    // The table is indexed by station number. All entries start as unconnected, and only entry
    // 0x21 is filled in once the dial succeeds.
    std::memset(instance->connection, VPI_NO_CONNECTION, sizeof instance->connection);
    // Each register holds its own offset: 0x2000 holds 0 and 0x2077 holds 119. TimeReads relies on
    // this pattern for its check.
    for (uint16_t i = 0; i < 120; ++i) station->SetHolding(static_cast<uint16_t>(0x2000 + i), i);
    peraxsim::Attach(station);
    uint16_t ref = 0;
    if (MDMLNK_Connect(0x21, 500, &ref) != 0) return false;
    instance->connection[0x21] = static_cast<uint8_t>(ref);

    // Station, memory type, start address, bit number and width; -1 means a whole word rather than
    // a bit. The count of 120 set below matches the size of values exactly.
    record.gate = {0x21, '3', 0x2000, -1, 16};
    record.count = 120;
    record.data = values;
    request.instance = instance;
    request.command = VPI_BLOCK_READ;
    request.vpiNumber = 1;
    request.disconnectOnBreak = 1;
    request.argument = &record;
    return true;
  }
  // Also runs when Open gave up half-way, so the sleep hook doesn't stay installed for the next
  // benchmark.
  ~Rig() {
    FreeFigures(instance->figures);
    mdmlnk::Reset();
    os::SetSleepHook(nullptr);
  }
};

// The timed loop of both round trips, and the check of what was decoded.
void TimeReads(benchmark::State& state, Rig& rig) {
  int64_t n = 0;
  for (auto _ : state) {
    if (BlockRead(&rig.request) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    // Makes the compiler treat the decoded words as used, so it can't drop the work that stores
    // them.
    benchmark::DoNotOptimize(rig.values);
    // The modem library keeps a record of every call for tests; keep it short.
    if ((++n & 1023) == 0) mdmlnk::ClearCalls();
  }
  // values starts zeroed, so 119 in the last word shows that a reply was decoded to its end. Both
  // the simulator and the ready-made reply supply this value.
  if (rig.values[119] != 119) state.SkipWithError("wrong data decoded");
  state.SetItemsProcessed(state.iterations());
}

void BM_BlockRead120(benchmark::State& state) {
  Rig rig;
  if (!rig.Open()) {
    state.SkipWithError("no connection to the simulated station");
    return;
  }
  TimeReads(state, rig);
}
BENCHMARK(BM_BlockRead120);

// Answers every frame with the same reply, built once.
class CannedLine final : public mdmlnk::Line {
 public:
  explicit CannedLine(std::vector<uint8_t> reply) : reply_(std::move(reply)) {}
  uint32_t Send(const uint8_t*, uint32_t) override {
    // The request bytes are ignored; sending only rewinds the reply, so the next reads get it from
    // its first byte.
    at_ = 0;
    return mdmlnk::kOk;
  }
  uint32_t Receive(uint8_t* out, uint32_t wanted, uint32_t* received, uint32_t) override {
    // Hands out at most what is left, so the reply can be fetched in parts: after a read of 3
    // bytes, 242 of the 245 remain. Once it is used up, n is 0 and the error comes back at once,
    // without waiting for the time-out.
    const size_t n = std::min<size_t>(wanted, reply_.size() - at_);
    std::memcpy(out, reply_.data() + at_, n);
    at_ += n;
    *received = static_cast<uint32_t>(n);
    return n == 0 ? mdmlnk::kCommError : mdmlnk::kOk;
  }
  void Flush() override {}
  uint32_t HangUp() override { return mdmlnk::kOk; }

 private:
  std::vector<uint8_t> reply_;
  size_t at_ = 0;
};

void BM_BlockRead120CannedReply(benchmark::State& state) {
  Rig rig;
  // Station, function 3 and the byte count: 120 registers of two bytes make 240.
  std::vector<uint8_t> reply = {0x21, 0x03, 240};
  for (uint16_t i = 0; i < 120; ++i) {
    // Registers travel high byte first, so 119 becomes 00 77. The CRC below goes the other way,
    // low byte first.
    reply.push_back(static_cast<uint8_t>(i >> 8));
    reply.push_back(static_cast<uint8_t>(i));
  }
  const uint16_t crc = ComputeCrc16(reply.data(), static_cast<int32_t>(reply.size()));
  reply.push_back(static_cast<uint8_t>(crc));
  reply.push_back(static_cast<uint8_t>(crc >> 8));
  if (!rig.Open()) {
    state.SkipWithError("set-up failed");
    return;
  }
  // This has to follow Open, which resets the modem library and connects to the simulator. The
  // second dial gets the canned line, and its reference replaces the simulator's in the connection
  // table. The lambda holds its own copy of the reply, so each line it makes is independent.
  mdmlnk::SetStation(0x21, [reply](uint16_t, uint32_t* status) {
    *status = mdmlnk::kOk;
    return std::make_unique<CannedLine>(reply);
  });
  uint16_t ref = 0;
  if (MDMLNK_Connect(0x21, 500, &ref) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  rig.instance->connection[0x21] = static_cast<uint8_t>(ref);
  TimeReads(state, rig);
}
BENCHMARK(BM_BlockRead120CannedReply);

// Needs no Rig, since nothing is sent: the same request is built anew in each pass and its CRC
// taken over the length that BuildReadRequest reports.
void BM_BuildAndCrc(benchmark::State& state) {
  GateIoRecord record{};
  record.gate = {0x21, '3', 0x2000, -1, 16};
  record.count = 120;
  uint8_t frame[8];
  for (auto _ : state) {
    int length = 0;
    BuildReadRequest(&record, frame, &length);
    benchmark::DoNotOptimize(ComputeCrc16(frame, length));
  }
}
BENCHMARK(BM_BuildAndCrc);

void BM_CheckAndDecode120(benchmark::State& state) {
  uint8_t reply[kReplyBufferSize] = {0x21, 0x03, 240};
  // The data bytes count up from 0 to 239 behind the three header bytes. The CRC therefore covers
  // 243 bytes and sits at positions 243 and 244.
  for (int i = 0; i < 240; ++i) reply[3 + i] = static_cast<uint8_t>(i);
  const uint16_t crc = ComputeCrc16(reply, 243);
  reply[243] = static_cast<uint8_t>(crc);
  reply[244] = static_cast<uint8_t>(crc >> 8);
  uint16_t values[120];
  GateIoRecord record{};
  record.gate = {0x21, '3', 0x2000, -1, 16};
  record.count = 120;
  record.data = values;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc16(reply, 243));
    // Writes through record.data into values, which is why values is marked as used afterwards.
    DecodeReadReply(&record, reply);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_CheckAndDecode120);

}  // namespace

BENCHMARK_MAIN();
