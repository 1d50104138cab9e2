// Dial-out collections over modelled modem links in real time: a clean line
// costs no retry at any speed and latency the driver serves, and the host's
// time-gate requests beside a running collection never reach its line.
#include <atomic>
#include <thread>

#include "mdmlnk/timed_line.h"
#include "os/os.h"
#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;

class SlowLineTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (HasFatalFailure()) return;
    os::SetSleepHook(nullptr);  // the identity pauses and gaps take their real time
  }

  // A station with n journal records behind a link of that speed and latency.
  std::shared_ptr<peraxsim::Station> LinkedStation(peraxsim::Model model, uint8_t number, int n,
                                                   uint32_t bps, uint32_t latencyMs) {
    auto st = NewStation(model, number);
    EXPECT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
    for (int k = 0; k < n; ++k) st->AppendLine(kJournalFile, JournalLine(k));
    mdmlnk::LinkModel link;
    link.bitsPerSecond = bps;
    link.latencyMs = latencyMs;
    mdmlnk::SetStation(number, [st, link](uint16_t, uint32_t* status) {
      *status = mdmlnk::kOk;
      return mdmlnk::MakeTimedLine(peraxsim::MakeLine(st), link, nullptr);
    });
    return st;
  }

  int32_t WriteGate(uint8_t station, char type) {
    uint16_t buffer[2] = {0, 0};
    GateIoRecord rec = ConnectionGate(station, type, buffer);
    return Call(VPI_SINGLE_WRITE, &rec);
  }

  static std::vector<std::string> RetryLines() {
    std::vector<std::string> out;
    for (const std::string& line : LogTexts(64)) {
      if (line.find("retry") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(SlowLineTest, CleanLinesCostNoRetry) {
  struct Case {
    peraxsim::Model model;
    uint8_t station;
    uint32_t bps;
    uint32_t latencyMs;
  };
  const Case cases[] = {
      {peraxsim::Model::P200X, 0x01, 1200, 0},   {peraxsim::Model::P200X, 0x02, 1200, 300},
      {peraxsim::Model::P200X, 0x03, 9600, 60},  {peraxsim::Model::P200X, 0x04, 19200, 300},
      {peraxsim::Model::P200X, 0x05, 115200, 0}, {peraxsim::Model::P200X, 0x06, 115200, 300},
  };
  Start("P200X = 01\nP200X = 02\nP200X = 03\nP200X = 04\nP200X = 05\nP200X = 06\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bps << " bit/s, " << c.latencyMs << " ms");
    char text[8];
    std::snprintf(text, sizeof text, "%02X30010", c.station);
    const uint32_t gate = AddGate(text);
    LinkedStation(c.model, c.station, 5, c.bps, c.latencyMs);
    orvhost::ClearLog();
    ASSERT_EQ(WriteGate(c.station, 'I'), 0);
    ASSERT_TRUE(WaitIdle(c.station, 60000));
    EXPECT_EQ(RetryLines(), std::vector<std::string>{});
    EXPECT_TRUE(orvhost::Alerts().empty());
    EXPECT_EQ(Logged(gate), Expected(0, 5));
  }
}

// The host reads and writes the station's time gates as fast as it can
// while a reader collects: reads answer from the driver's table, writes are
// refused, and the collection's line sees none of it.
TEST_F(SlowLineTest, TimeGateRequestsBesideACollectionNeverReachItsLine) {
  Start("P200X = 0a\n");
  const uint32_t gate = AddGate("0A30010");
  LinkedStation(peraxsim::Model::P200X, kSt, 60, 19200, 10);
  orvhost::ClearLog();
  ASSERT_EQ(WriteGate(kSt, 'I'), 0);

  std::atomic<int> writesPassed{0};
  std::atomic<int> requests{0};
  std::thread host([&] {
    const char* texts[] = {"0AHO", "0AH0001"};
    const int32_t addresses[] = {'O', 1};
    while (std::atomic_ref<uint8_t>(instance_->busy[kSt]).load() != 0) {
      for (int i = 0; i < 2; ++i) {
        uint16_t buffer[2] = {0, 0x0102};
        GateIoRecord rec = ConnectionGate(kSt, 'H', buffer);
        rec.text = texts[i];
        rec.gate.address = addresses[i];
        Call(VPI_SINGLE_READ, &rec);
        if (Call(VPI_SINGLE_WRITE, &rec) != 1) writesPassed.fetch_add(1);
        requests.fetch_add(2);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const bool idle = WaitIdle(kSt, 60000);
  host.join();
  ASSERT_TRUE(idle);
  EXPECT_GT(requests.load(), 10);
  EXPECT_EQ(writesPassed.load(), 0);
  EXPECT_EQ(RetryLines(), std::vector<std::string>{});
  EXPECT_TRUE(orvhost::Alerts().empty());
  EXPECT_EQ(Logged(gate), Expected(0, 60));
}

}  // namespace
}  // namespace vpiktx::test
