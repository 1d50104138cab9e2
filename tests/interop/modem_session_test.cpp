// The driver through VpiMain driving p200sim on a pseudo-terminal behind its
// simulated Hayes modem, the stations listed from a station directory file:
// dial with the identity exchange of each model, on-line reads and writes,
// hang-up by escape and ATH, a dial the modem refuses, and an alarm call
// answered from RING (watcher, ATA, CONNECT, the auto-answer gate) to the
// acknowledgement seen on the station.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "driver_fixture.h"
#include "link_fixture.h"
#include "mdmlnk/lines.h"
#include "orvhost/orvhost_control.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

class ModemSessionTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    sim_ = std::make_unique<interop::Child>(
        std::vector<std::string>{VPIKTX_P200SIM, "--pty", "--modem", "--guard", "100",
                                 "--ring-interval", "300", "--ring-station", "03"});
    ASSERT_TRUE(sim_->Started());
    pty_ = sim_->FirstLine();
    ASSERT_EQ(pty_.rfind("/dev/", 0), 0u) << "p200sim printed '" << pty_ << "'";
    modem_ = "serial:" + pty_ + ":9600 init=ATZ guard=100 dial=5";
    WriteFile("stations.txt",
              "# the three built-in stations of p200sim, and a number nobody has\n"
              "01 " +
                  modem_ +
                  " number=1\n"
                  "02 " +
                  modem_ +
                  " number=2\n"
                  "03 " +
                  modem_ +
                  " number=3\n"
                  "04 " +
                  modem_ + " number=99\n");
    std::string error;
    ASSERT_TRUE(mdmlnk::LoadStationDirectory("stations.txt", &error)) << error;
    ASSERT_EQ(ColdStart(1), 0);
    instance_->stationModel[1] = 0;
    instance_->stationModel[2] = 1;
    instance_->stationModel[3] = 2;
    // The journal records of station 03 (JBUS addresses 0x10, 0x11).
    for (const char* text : {"0330010", "0330011"}) {
      orvhost::Gate g;
      g.name = text;
      g.vpiIndex = static_cast<int32_t>(vpiNumber_ - 1);
      g.addressText = text;
      orvhost::AddGate(g);
    }
    orvhost::ClearLog();
  }
  void TearDown() override {
    answerer_.reset();
    DriverTest::TearDown();
    sim_.reset();
  }

  int32_t Io(uint32_t command, uint8_t station, char type, int address, int width, int count,
             uint16_t value = 0) {
    std::memset(buffer_, 0xAA, sizeof buffer_);
    if (command == VPI_SINGLE_WRITE) PutValueWord(buffer_, value);
    rec_ = IoRecord(station, type, address, -1, width, count, buffer_);
    return Call(command, &rec_);
  }
  uint16_t Word(size_t at) const {
    uint16_t v;
    std::memcpy(&v, buffer_ + at, 2);
    return v;
  }
  uint8_t ConnectionOf(uint8_t station) {
    return std::atomic_ref<uint8_t>(instance_->connection[station]).load();
  }

  std::unique_ptr<interop::Child> sim_;
  std::unique_ptr<mdmlnk::Answerer> answerer_;
  std::string pty_, modem_;
  unsigned char buffer_[520] = {};
  GateIoRecord rec_{};
};

TEST_F(ModemSessionTest, OnlineSessionsWithEachIdentityExchange) {
  struct Case {
    uint8_t station;
    char type;
    int address;
    int width;
    int count;
    std::vector<uint16_t> words;  // expected at the start of the buffer, or in the value word
  };
  const Case cases[] = {
      {0x01, '3', 0x10, 16, 1, {215}},  // P200: 30 x 0x93
      {0x02, '3', 0x10, 16, 10, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},  // P200X
      {0x03, '4', 0x40, 16, 1, {3000}},  // P200 V2.xx: 6 x 0x93
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.station));
    ASSERT_EQ(Io(VPI_SINGLE_WRITE, c.station, 'E', 0, 16, 1), 0)
        << ::testing::PrintToString(LogTexts());
    ASSERT_NE(ConnectionOf(c.station), VPI_NO_CONNECTION);
    ASSERT_EQ(Io(c.count == 1 ? VPI_SINGLE_READ : VPI_BLOCK_READ, c.station, c.type, c.address,
                 c.width, c.count),
              0);
    for (size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(Word(c.count == 1 ? 2 : 2 * i), c.words[i]) << "word " << i;
    }
    // A write, read back on the same connection.
    ASSERT_EQ(Io(VPI_SINGLE_WRITE, c.station, '3', 0x0200, 16, 1, 0x7700 + c.station), 0);
    ASSERT_EQ(Io(VPI_SINGLE_READ, c.station, '3', 0x0200, 16, 1), 0);
    EXPECT_EQ(Word(2), 0x7700 + c.station);
    // Hang-up: escape and ATH; the next station's dial proves the modem is on hook.
    EXPECT_EQ(Io(VPI_SINGLE_WRITE, c.station, 'D', 0, 16, 1), 0);
    EXPECT_EQ(ConnectionOf(c.station), VPI_NO_CONNECTION);
  }
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  EXPECT_TRUE(LogTexts().empty()) << ::testing::PrintToString(LogTexts());
}

TEST_F(ModemSessionTest, ANumberNobodyHasFailsTheDialWithTheModemsStatus) {
  EXPECT_EQ(Io(VPI_SINGLE_WRITE, 0x04, 'E', 0, 16, 1), 1);
  EXPECT_EQ(ConnectionOf(0x04), VPI_NO_CONNECTION);
  EXPECT_TRUE(Logged(64, "VPIKTX> error MDMLNK_Connect() connection timeout"))
      << ::testing::PrintToString(LogTexts());
}

TEST_F(ModemSessionTest, AlarmCallFromRingToAcknowledgement) {
  mdmlnk::LineSpec spec;
  std::string error;
  ASSERT_TRUE(mdmlnk::ParseLineSpec(modem_, &spec, &error)) << error;
  std::atomic<int> incoming{-1};
  answerer_ = mdmlnk::StartAnswering(
      spec, [&](int ref) { incoming = ref; }, &error);
  ASSERT_TRUE(answerer_) << error;
  ASSERT_TRUE(vpiktx::test::WaitUntil([&] { return answerer_->Watching(); }))
      << "the watcher never had the line";
  ASSERT_EQ(::kill(sim_->pid(), SIGUSR1), 0);
  const auto start = std::chrono::steady_clock::now();
  while (incoming.load() < 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(incoming.load(), 0) << "no call answered";

  // The host writes the call's reference to the station's auto-answer gate.
  ASSERT_EQ(Io(VPI_SINGLE_WRITE, 0x03, 'A', 0, 16, 1, static_cast<uint16_t>(incoming.load())), 0)
      << ::testing::PrintToString(LogTexts());
  const auto collecting = std::chrono::steady_clock::now();
  while (std::atomic_ref<uint8_t>(instance_->busy[3]).load() != 0 &&
         std::chrono::steady_clock::now() - collecting < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(std::atomic_ref<uint8_t>(instance_->busy[3]).load(), 0) << "collection did not end";
  EXPECT_EQ(ConnectionOf(3), VPI_NO_CONNECTION);
  EXPECT_EQ(answerer_->Calls(), 1);
  // The two journal records reached their gates.
  std::vector<uint32_t> gates;
  for (const auto& v : orvhost::ValueLog()) gates.push_back(v.gateId);
  EXPECT_EQ(gates, (std::vector<uint32_t>{0, 1})) << ::testing::PrintToString(LogTexts());

  // Dial the station again: its alarm acknowledgement bit is set.
  answerer_.reset();  // one modem: the watcher gives the line back
  ASSERT_EQ(Io(VPI_SINGLE_WRITE, 0x03, 'E', 0, 16, 1), 0) << ::testing::PrintToString(LogTexts());
  ASSERT_EQ(Io(VPI_SINGLE_READ, 0x03, '1', 1034, 1, 1), 0);
  EXPECT_EQ(Word(2), 1);
  EXPECT_EQ(Io(VPI_SINGLE_WRITE, 0x03, 'D', 0, 16, 1), 0);
}

// The same driver on p200sim's TCP port, as through a serial-over-IP gateway:
// a direct multi-drop line, no modem.
class TcpSessionTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    sim_ = std::make_unique<interop::Child>(
        std::vector<std::string>{VPIKTX_P200SIM, "--tcp", "0", "--identity", "02"});
    ASSERT_TRUE(sim_->Started());
    const std::string port = sim_->FirstLine();
    ASSERT_FALSE(port.empty());
    std::string error;
    ASSERT_TRUE(mdmlnk::ParseStationDirectory("02 tcp:127.0.0.1:" + port + "\n", "dir", &error))
        << error;
    ASSERT_EQ(ColdStart(0), 0);
    instance_->stationModel[2] = 1;
    orvhost::ClearLog();
  }
  void TearDown() override {
    DriverTest::TearDown();
    sim_.reset();
  }
  std::unique_ptr<interop::Child> sim_;
};

TEST_F(TcpSessionTest, DialCheckReadAndHangUpOverTcp) {
  unsigned char buffer[64] = {};
  GateIoRecord rec = IoRecord(0x02, 'E', 0, -1, 16, 1, buffer);
  ASSERT_EQ(Call(VPI_SINGLE_WRITE, &rec), 0) << ::testing::PrintToString(LogTexts());
  rec = IoRecord(0x02, 'F', 0x30, -1, 32, 1, buffer);  // the float at registers 0x60, 0x61
  ASSERT_EQ(Call(VPI_SINGLE_READ, &rec), 0);
  uint32_t bits;
  std::memcpy(&bits, buffer, 4);
  float value;
  std::memcpy(&value, &bits, 4);
  EXPECT_EQ(value, 3.25f);
  rec = IoRecord(0x02, 'D', 0, -1, 16, 1, buffer);
  EXPECT_EQ(Call(VPI_SINGLE_WRITE, &rec), 0);
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  EXPECT_TRUE(LogTexts().empty()) << ::testing::PrintToString(LogTexts());
}

}  // namespace
}  // namespace vpiktx::test
