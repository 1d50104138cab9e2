// Stations behind one modem: a dial that finds the modem busy waits its
// turn (MODEM_WAIT), first come first served, and is counted as a wait, not
// as a failed call; only a wait that runs out fails and alerts.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "format/station_figures.h"
#include "history_fixture.h"
#include "instance/figures.h"
#include "instance/modem_turns.h"
#include "os/os.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

// A modem shared by stations: one connection at a time, the others refused
// with "no free modem" as the modem library refuses them. Records the order
// of first refusals and of connections.
class SharedModem {
 public:
  // The first connection is held back until `refusals` other dials have
  // been refused, so that they all find the modem busy.
  explicit SharedModem(int refusals = 0) : holdUntil_(refusals) {}

  void Serve(const std::shared_ptr<peraxsim::Station>& station) {
    mdmlnk::SetStation(
        station->number(),
        [this, station](uint16_t number, uint32_t* status) -> std::unique_ptr<mdmlnk::Line> {
          return Open(station, static_cast<uint8_t>(number), status);
        });
  }
  // The modem stays in use for good (another program holds it).
  void TakeForGood() {
    std::lock_guard guard(lock_);
    inUse_ = true;
  }
  std::vector<uint8_t> FirstRefused() {
    std::lock_guard guard(lock_);
    return firstRefused_;
  }
  std::vector<uint8_t> Connected() {
    std::lock_guard guard(lock_);
    return connected_;
  }

 private:
  class Line final : public mdmlnk::Line {
   public:
    Line(std::unique_ptr<mdmlnk::Line> inner, SharedModem* modem)
        : inner_(std::move(inner)), modem_(modem) {}
    uint32_t Send(const uint8_t* bytes, uint32_t length) override {
      return inner_->Send(bytes, length);
    }
    uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                     uint32_t timeoutMs) override {
      return inner_->Receive(destination, wanted, received, timeoutMs);
    }
    void Flush() override { inner_->Flush(); }
    uint32_t HangUp() override {
      const uint32_t rc = inner_->HangUp();
      modem_->Release();
      return rc;
    }

   private:
    std::unique_ptr<mdmlnk::Line> inner_;
    SharedModem* modem_;
  };

  std::unique_ptr<mdmlnk::Line> Open(const std::shared_ptr<peraxsim::Station>& station,
                                     uint8_t number, uint32_t* status) {
    std::unique_lock guard(lock_);
    if (inUse_) {
      const bool first =
          std::find(firstRefused_.begin(), firstRefused_.end(), number) == firstRefused_.end();
      if (first) {
        // One first refusal after the other, each once the dials refused
        // before it are in the driver's queue: the queue's order is then
        // the order of these refusals. The count is taken in turn too, or
        // two dials refused together would both wait for the same ones.
        guard.unlock();
        const std::lock_guard order(orderLock_);
        guard.lock();
        const size_t before = firstRefused_.size();
        guard.unlock();
        EXPECT_TRUE(WaitUntil([before] { return ModemWaiters() >= static_cast<int>(before); }));
        guard.lock();
        firstRefused_.push_back(number);
      }
      ++refused_;
      changed_.notify_all();
      *status = mdmlnk::kNoFreeModem;
      return nullptr;
    }
    inUse_ = true;
    connected_.push_back(number);
    if (connected_.size() == 1) {
      changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                        [this] { return refused_ >= holdUntil_; });
    }
    *status = mdmlnk::kOk;
    return std::make_unique<Line>(peraxsim::MakeLine(station), this);
  }
  void Release() {
    std::lock_guard guard(lock_);
    inUse_ = false;
  }

  std::mutex lock_;
  std::mutex orderLock_;
  std::condition_variable changed_;
  bool inUse_ = false;
  int holdUntil_;
  int refused_ = 0;
  std::vector<uint8_t> firstRefused_;
  std::vector<uint8_t> connected_;
};

class ModemWaitTest : public HistoryTest {
 protected:
  std::shared_ptr<peraxsim::Station> JournalStation(uint8_t number, int lines) {
    auto st = NewStation(peraxsim::Model::P200X, number);
    EXPECT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
    for (int k = 0; k < lines; ++k) st->AppendLine(kJournalFile, JournalLine(k));
    char text[16];
    std::snprintf(text, sizeof text, "%02X30010", number);
    gates_[number] = AddGate(text);
    modem_.Serve(st);
    return st;
  }
  int32_t WriteI(uint8_t station) {
    uint16_t buffer[2] = {};
    GateIoRecord rec = ConnectionGate(station, 'I', buffer);
    return Call(VPI_SINGLE_WRITE, &rec);
  }
  uint32_t FigureOf(uint8_t station, Figure f) { return ReadFigure(instance_, station, f); }
  int Connects() {
    int n = 0;
    for (const auto& c : mdmlnk::Calls()) n += c.fn == "Connect";
    return n;
  }

  SharedModem modem_{3};
  uint32_t gates_[256] = {};
};

// Four host threads, four stations behind one modem: the three that find
// it busy wait, in the order they came, and every station is collected.
TEST_F(ModemWaitTest, FourStationsBehindOneModemAreAllCollectedInTurn) {
  os::SetSleepHook(nullptr);  // the collections hand the modem on in real time
  Start("P200X = 0a\nP200X = 0b\nP200X = 0c\nP200X = 0d\n");
  const std::vector<uint8_t> stations = {0x0A, 0x0B, 0x0C, 0x0D};
  for (uint8_t st : stations) JournalStation(st, 5);

  std::vector<int32_t> results(stations.size(), -1);
  std::vector<std::thread> host;
  for (size_t i = 0; i < stations.size(); ++i)
    host.emplace_back([&, i] { results[i] = WriteI(stations[i]); });
  for (auto& t : host) t.join();
  for (uint8_t st : stations) ASSERT_TRUE(WaitIdle(st));

  EXPECT_EQ(results, std::vector<int32_t>(stations.size(), 0));
  EXPECT_TRUE(orvhost::Alerts().empty());
  uint32_t waits = 0;
  for (uint8_t st : stations) {
    SCOPED_TRACE(testing::Message() << "station " << int{st});
    EXPECT_EQ(Logged(gates_[st]), Expected(0, 5));
    EXPECT_EQ(FigureOf(st, kCallsOut), 1u);
    EXPECT_EQ(FigureOf(st, kCallsOutFailed), 0u);
    EXPECT_EQ(FigureOf(st, kLastResult), uint32_t{kCallCollected});
    EXPECT_LE(FigureOf(st, kModemWaits), 1u);
    waits += FigureOf(st, kModemWaits);
  }
  EXPECT_EQ(waits, 3u);
  // First come, first served: after the first, the modem went to the
  // waiters in the order they found it busy.
  const std::vector<uint8_t> connected = modem_.Connected();
  const std::vector<uint8_t> refused = modem_.FirstRefused();
  ASSERT_EQ(connected.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(connected.begin() + 1, connected.end()), refused);
  EXPECT_EQ(ModemWaiters(), 0);
}

// A modem held for good: the wait runs its length (recorded, not spent),
// dialling again at each poll, then fails with one alert. Without a wait
// the dial fails at once, as any other refused dial.
TEST_F(ModemWaitTest, AWaitThatRunsOutFailsOnceWithItsAlert) {
  struct Case {
    const char* config;
    int connects;  // the first dial and one at each poll
    uint32_t waits;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"MODEM_WAIT = 10\n",
       1 + 10000 / static_cast<int>(kModemPollMs),
       1,
       {"VPIKTX> plc 0Ah waits for a free modem", "VPIKTX> plc 0Ah found no free modem within 10 s",
        "VPIKTX> error MDMLNK_Connect() no free modem"}},
      {"MODEM_WAIT = 0\n", 1, 0, {"VPIKTX> error MDMLNK_Connect() no free modem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TearDown();
    coldStarted_ = false;
    SetUp();
    modem_.TakeForGood();
    Start(c.config);
    JournalStation(0x0A, 5);
    ClearSleeps();
    EXPECT_EQ(WriteI(0x0A), 1);
    EXPECT_EQ(Connects(), c.connects);
    const auto alerts = orvhost::Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, "VPIKTX03 0a: OUTCALL (time-stamp data) connection failed");
    EXPECT_EQ(FigureOf(0x0A, kCallsOut), 1u);
    EXPECT_EQ(FigureOf(0x0A, kCallsOutFailed), 1u);
    EXPECT_EQ(FigureOf(0x0A, kLastResult), uint32_t{kCallRefused});
    EXPECT_EQ(FigureOf(0x0A, kModemWaits), c.waits);
    std::vector<std::string> lines;
    for (const std::string& line : LogTexts(64))
      if (line.find("modem") != std::string::npos) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    uint32_t slept = 0;
    for (uint32_t ms : Sleeps()) slept += ms;
    EXPECT_EQ(slept, c.waits != 0 ? 10000u : 0u);
    EXPECT_EQ(ModemWaiters(), 0);
  }
}

// EndVpi stops a dial waiting for a modem: the write ends without an alert
// and EndVpi returns.
TEST_F(ModemWaitTest, EndVpiStopsAWaitingDial) {
  os::SetSleepHook(nullptr);
  modem_.TakeForGood();
  Start("MODEM_WAIT = 3600\n");
  JournalStation(0x0A, 5);
  int32_t result = -1;
  std::thread host([&] { result = WriteI(0x0A); });
  ASSERT_TRUE(WaitUntil([] { return ModemWaiters() == 1; }));
  Call(VPI_END_VPI, nullptr);
  host.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(orvhost::Alerts().empty());
  EXPECT_EQ(ModemWaiters(), 0);
}

}  // namespace
}  // namespace vpiktx::test
