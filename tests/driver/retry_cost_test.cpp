// What a recovered fault costs, in a time of the test's own: the driver's
// sleeps and clock and the line's waits all move one virtual clock, so a
// whole receive time-out costs nothing to run yet shows in the figures. A
// lost reply costs its time-out, the retry pause and the reply again; the
// wait for a late copy of it after the good reply, like the one before the
// re-read of a chunk that repeats the one before it, is bounded by what the
// line has shown, not by the time-out.
#include <algorithm>
#include <atomic>
#include <deque>
#include <set>

#include "os/os.h"
#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;
constexpr uint32_t kGapMs = 10;  // the inter-frame gap of a start without configuration

std::atomic<uint64_t> gNowMs{0};
void Advance(uint32_t ms) { gNowMs.fetch_add(ms); }
uint64_t VirtualNow() { return gNowMs.load(); }
void AdvanceTo(uint64_t t) {
  uint64_t now = gNowMs.load();
  while (now < t && !gNowMs.compare_exchange_weak(now, t)) {
  }
}

struct LinePlan {
  uint32_t turnaroundMs;  // from the end of a request to the first byte of its answer
  uint32_t byteMs;        // each further byte
  std::set<int> lost;     // frames (counted from 1) whose answer never comes
};

// The station simulator behind a link in virtual time. Send returns at
// once; Receive waits (moves the clock) until the wanted bytes are there,
// else for its whole time-out; Flush drops only the bytes that have come.
class VirtualLine final : public mdmlnk::Line {
 public:
  VirtualLine(std::unique_ptr<mdmlnk::Line> inner, LinePlan plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    const uint32_t status = inner_->Send(bytes, length);
    if (status != mdmlnk::kOk) return status;
    const bool lost = plan_.lost.count(++frames_) != 0;
    uint64_t at = VirtualNow() + plan_.turnaroundMs;
    if (!pending_.empty()) at = std::max(at, pending_.back().at + plan_.byteMs);
    uint8_t answer[512];
    uint32_t got = 0;
    do {
      got = 0;
      inner_->Receive(answer, sizeof answer, &got, 0);
      for (uint32_t i = 0; i < got && !lost; ++i, at += plan_.byteMs)
        pending_.push_back({answer[i], at});
    } while (got != 0);
    return mdmlnk::kOk;
  }

  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                   uint32_t timeoutMs) override {
    *received = 0;
    if (wanted == 0) return mdmlnk::kOk;
    const uint64_t deadline = VirtualNow() + timeoutMs;
    if (pending_.size() >= wanted && pending_[wanted - 1].at <= deadline) {
      AdvanceTo(pending_[wanted - 1].at);
    } else {
      AdvanceTo(deadline);
    }
    uint32_t n = 0;
    while (n < wanted && !pending_.empty() && pending_.front().at <= VirtualNow()) {
      destination[n++] = pending_.front().byte;
      pending_.pop_front();
    }
    *received = n;
    return n == 0 ? uint32_t{mdmlnk::kCommError} : uint32_t{mdmlnk::kOk};
  }

  void Flush() override {
    while (!pending_.empty() && pending_.front().at <= VirtualNow()) pending_.pop_front();
  }
  uint32_t HangUp() override { return inner_->HangUp(); }

 private:
  struct Byte {
    uint8_t byte;
    uint64_t at;
  };
  std::unique_ptr<mdmlnk::Line> inner_;
  LinePlan plan_;
  int frames_ = 0;
  std::deque<Byte> pending_;
};

class RetryCostTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (HasFatalFailure()) return;
    gNowMs = 1000000;
    os::SetSleepHook(&Advance);
    os::SetMonotonicHook(&VirtualNow);
  }
  void TearDown() override {
    HistoryTest::TearDown();
    os::SetMonotonicHook(nullptr);
  }

  // Lists the station behind a virtual line of that plan.
  void Link(std::shared_ptr<peraxsim::Station> st, const LinePlan& plan) {
    mdmlnk::SetStation(st->number(), [st, plan](uint16_t, uint32_t* status) {
      *status = mdmlnk::kOk;
      return std::make_unique<VirtualLine>(peraxsim::MakeLine(st), plan);
    });
  }

  // Virtual milliseconds of one host read of register 0x0020 (value 0x1234).
  uint64_t TimedRead() {
    uint16_t buffer[2] = {0, 0};
    GateIoRecord rec = WordGate(kSt, '3', 0x0020, buffer);
    const uint64_t t0 = VirtualNow();
    EXPECT_EQ(Call(VPI_SINGLE_READ, &rec), 0);
    EXPECT_EQ(buffer[1], 0x1234);
    return VirtualNow() - t0;
  }

  // Virtual milliseconds of one collection on this thread.
  uint64_t TimedCollect(uint8_t station) {
    const uint64_t t0 = VirtualNow();
    EXPECT_EQ(Collect(station), 0);
    return VirtualNow() - t0;
  }
};

struct ReadCase {
  const char* line;
  uint32_t turnaroundMs;
  uint32_t byteMs;
  int timeoutS;
};

TEST_F(RetryCostTest, LostReplyCostsItsTimeOutThePauseAndTheReplyAgain) {
  const ReadCase cases[] = {
      {"loopback", 2, 0, 1},     {"loopback", 2, 0, 3},     {"loopback", 2, 0, 5},
      {"9600 bit/s", 120, 1, 1}, {"9600 bit/s", 120, 1, 3}, {"9600 bit/s", 120, 1, 5},
  };
  Start("P200X = 0a\n");
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << ", COMM_TIMEOUT " << c.timeoutS);
    mdmlnk::Reset();
    orvhost::ClearLog();
    instance_->commTimeout = static_cast<uint32_t>(c.timeoutS) * 100;
    auto st = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, kSt);
    st->SetHolding(0x0020, 0x1234);
    Link(st, {c.turnaroundMs, c.byteMs, {3}});  // the third frame: the third read's first
    uint16_t ref = 0;
    ASSERT_EQ(MDMLNK_Connect(kSt, instance_->commTimeout, &ref), 0u);
    instance_->connection[kSt] = static_cast<uint8_t>(ref);

    TimedRead();
    const uint64_t clean = TimedRead();
    const uint64_t faulted = TimedRead();
    EXPECT_EQ(LogTexts(64),
              (std::vector<std::string>{"VPIKTX> Receive() 1st part msg, comm. error",
                                        "VPIKTX> DoRead() error reading reply, retry 1"}));
    // The lost attempt's gap and time-out, the pause, the read again.
    const uint64_t least = kGapMs + static_cast<uint64_t>(c.timeoutS) * 1000 + 500 + clean;
    ASSERT_GE(faulted, least);
    EXPECT_LE(faulted - least, clean + clean / 2 + 20)
        << "clean read " << clean << " ms, faulted " << faulted << " ms";
    MDMLNK_Disconnect(ref);
    instance_->connection[kSt] = VPI_NO_CONNECTION;
  }
}

// 48 journal lines whose second 24 repeat the first 24 word for word: a
// chunk that reads as the one before it is read again after a wait for a
// late copy of that reply bounded by the line, not by the time-out.
TEST_F(RetryCostTest, RepeatedChunkCostsItsReReadNotATimeOut) {
  const LinePlan plan{120, 1, {}};
  const uint64_t chunkMs = kGapMs + plan.turnaroundMs + 244 * plan.byteMs;  // 245 reply bytes
  Start("P200X = 0a\nP200X = 0b\n");                                        // COMM_TIMEOUT 5
  uint64_t times[2] = {};
  for (int repeated = 0; repeated < 2; ++repeated) {
    SCOPED_TRACE(repeated ? "second chunk repeats the first" : "distinct lines");
    const uint8_t number = static_cast<uint8_t>(kSt + repeated);
    AddGate(repeated ? "0B30010" : "0A30010");
    auto st = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, number);
    ASSERT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
    for (int k = 0; k < 48; ++k) {
      st->AppendLine(kJournalFile, JournalLine(repeated && k >= 24 ? k - 24 : k));
    }
    Link(st, plan);
    orvhost::ClearLog();
    times[repeated] = TimedCollect(number);
    EXPECT_EQ(Zone(number, kJournalFile).lastLine, 48);
    EXPECT_EQ(LogTexts(64), std::vector<std::string>{});
  }
  // At most the chunk read again and a late copy's bound; a reader whose
  // chunks overlap may see no repeat at all and pay nothing.
  EXPECT_LE(static_cast<int64_t>(times[1]) - static_cast<int64_t>(times[0]),
            static_cast<int64_t>(chunkMs + chunkMs + chunkMs / 2 + 20))
      << "distinct " << times[0] << " ms, repeated " << times[1] << " ms, chunk " << chunkMs;
}

}  // namespace
}  // namespace vpiktx::test
