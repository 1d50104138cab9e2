// vpihost, the host program with the built driver library, drives p200sim
// through a serial line and p200sim's simulated Hayes modem: dial with the
// identity check, on-line reads and a write, hang-up, a collection by
// dial-out, and an alarm call answered from RING to the acknowledgement.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kHost = std::string(VPIKTX_BUILD_DIR) + "/vpihost";

class VpihostSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vpihost-serial-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sim_ = std::make_unique<interop::Child>(
        std::vector<std::string>{VPIKTX_P200SIM, "--pty", "--modem", "--guard", "200",
                                 "--ring-interval", "500", "--ring-station", "03"});
    ASSERT_TRUE(sim_->Started());
    pty_ = sim_->FirstLine();
    ASSERT_EQ(pty_.rfind("/dev/", 0), 0u) << "p200sim printed '" << pty_ << "'";
  }
  void TearDown() override {
    sim_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Script files live apart from the host's working directory.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "script");
    std::ofstream(dir_ / "script" / name, std::ios::binary) << text;
  }

  fs::path dir_;
  std::unique_ptr<interop::Child> sim_;
  std::string pty_;
};

TEST_F(VpihostSerialTest, DialReadCollectAndAnswerAnAlarmCall) {
  const std::string line = "serial:" + pty_ + ":9600 init=ATZ guard=200 dial=10";
  Write("stations.txt", "01 P200   " + line +
                            " number=1\n"
                            "02 P200X  " +
                            line +
                            " number=2\n"
                            "03 P200V2 " +
                            line + " number=3\n");
  Write("VPIKTX.INT",
        "P200 = 01\nP200X = 02\nP200V2 = 03\nCOMM_TIMEOUT = 2\nALERTS = 2\nCLOCKSYNC = NO\n"
        "ONLINE_SAMPLE = ALWAYS\nDISCONNECT_READ_JOURNAL = NO\n");
  Write("gates.db",
        "*  S01_J10   0130010    0  1   1 1 0\n"
        "*  S01_J11   0130011    0  1   1 1 0\n"
        "*  S01_TS    01I0000    0  1   1 1 0\n"
        "*  S02_REGS  0230010    0  10  1 1 0\n"
        "*  S02_W200  0230200    0  1   1 1 0\n"
        "*  S02_ON    02E0000    0  1   1 1 0\n"
        "*  S02_OFF   02D0000    0  1   1 1 0\n"
        "*  S02_TS    02I0000    0  1   1 1 0\n"
        "*  S03_J10   0330010    0  1   1 1 0\n"
        "*  S03_J11   0330011    0  1   1 1 0\n"
        "*  S03_ACK   031040A    6  1   1 1 0\n"
        "*  S03_ON    03E0000    0  1   1 1 0\n"
        "*  S03_OFF   03D0000    0  1   1 1 0\n"
        "*  S03_TS    03I0000    0  1   1 1 0\n"
        "*  S03_ALARM $A01-003   0  1   1 1 0\n");
  Write("session.vpi",
        "int VPIKTX.INT VPIKTX.INT\n"
        "gates gates.db\n"
        "stations stations.txt\n"
        "coldstart\n"
        "parse\n"
        "clear all\n"
        "# on-line: dial, identity check, reads and a write, hang-up\n"
        "write S02_ON 1\n"
        "expect status 0\n"
        "expect value S02_REGS 100 101 102 103 104 105 106 107 108 109\n"
        "write S02_W200 4242\n"
        "expect status 0\n"
        "expect value S02_W200 4242\n"
        "write S02_OFF 1\n"
        "expect status 0\n"
        "expect value S02_ON 255\n"
        "# collection by dial-out of the P200 (30 identification bytes)\n"
        "write S01_TS 1\n"
        "expect status 0\n"
        "wait 01 20000\n"
        "expect logged S01_J10 23\n"
        "expect logged S01_J11 24\n"
        "# alarm call of the P200 V2.xx\n"
        "clear values\n"
        "alarm 03 20000\n"
        "expect status 0\n"
        "# the reader hangs up through the modem (guard, +++, guard, ATH)\n"
        "# before it frees the station: the modem is on hook after the wait\n"
        "wait 03 20000\n"
        "expect logged S03_J10 25\n"
        "expect logged S03_J11 26\n"
        "write S03_ON 1\n"
        "expect status 0\n"
        "expect value S03_ACK 1\n"
        "write S03_OFF 1\n"
        "expect status 0\n");
  fs::create_directories(dir_ / "work");
  interop::Child host({kHost, "--dir", (dir_ / "work").string(), "run",
                       (dir_ / "script" / "session.vpi").string()});
  ASSERT_TRUE(host.Started());
  // The station keeps calling while the script runs; the simulated modem
  // rings only when it is on hook, and the script's alarm command answers.
  std::atomic<bool> done{false};
  std::thread caller([&] {
    while (!done) {
      ::kill(sim_->pid(), SIGUSR1);
      for (int i = 0; i < 20 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const int status = host.Wait(120000);
  done = true;
  caller.join();
  EXPECT_EQ(status, 0) << host.output();
  EXPECT_EQ(host.output().find("expect failed"), std::string::npos) << host.output();
}

// Stations behind one modem: p200sim serves four on one pty, every one of
// vpihost's stations is on that modem.
class SharedModemTest : public VpihostSerialTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vpihost-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Starts p200sim with the stations (a stations file's sim lines).
  void StartSim(const std::string& stations) {
    const std::string file = (dir_ / "sim.txt").string();
    std::ofstream(file) << stations;
    sim_ = std::make_unique<interop::Child>(std::vector<std::string>{
        VPIKTX_P200SIM, "--pty", "--modem", "--guard", "100", "--stations", file});
    ASSERT_TRUE(sim_->Started());
    pty_ = sim_->FirstLine();
    ASSERT_EQ(pty_.rfind("/dev/", 0), 0u) << "p200sim printed '" << pty_ << "'";
    const std::string line = "serial:" + pty_ + ":9600 guard=100 dial=1";
    std::string text;
    for (const char* st : {"0A", "0B", "0C", "0D"})
      text += std::string(st) + " P200X " + line +
              " number=" + std::to_string(std::stoi(st, nullptr, 16)) + "\n";
    Write("stations.txt", text);
    Write("VPIKTX.INT",
          "P200X = 0a\nP200X = 0b\nP200X = 0c\nP200X = 0d\nIFG = 0\nCOMM_TIMEOUT = 1\n");
    Write("gates.db",
          "* I0A 0AI0000 0 1 1 1 0\n* I0B 0BI0000 0 1 1 1 0\n"
          "* I0C 0CI0000 0 1 1 1 0\n* I0D 0DI0000 0 1 1 1 0\n"
          "* V0A 0A30010 0 1 1 1 0\n* V0B 0B30010 0 1 1 1 0\n"
          "* V0C 0C30010 0 1 1 1 0\n* V0D 0D30010 0 1 1 1 0\n");
  }
  // Runs vpihost --events on a script of the collect command; its status.
  int Collect(const std::string& command, std::string* output) {
    Write("c.vpi",
          "int VPIKTX.INT VPIKTX.INT\ngates gates.db\nstations stations.txt\ncoldstart\nparse\n" +
              command + "\n");
    // A fresh directory each time: no positions stored by the run before.
    const fs::path work = dir_ / ("work" + std::to_string(++runs_));
    fs::create_directories(work);
    return interop::Run("'" + kHost + "' --events --dir '" + work.string() + "' run '" +
                            (dir_ / "script" / "c.vpi").string() + "'",
                        output, 120);
  }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  int runs_ = 0;
};

// Four stations, one modem: with one host thread or four, every station is
// collected, no alert is raised, and three dials are counted as waits.
TEST_F(SharedModemTest, FourStationsCollectInTurnWhateverTheThreadCount) {
  StartSim(
      "0A P200X sim file=1:100:0x1000 fill=1:20:0x10\n"
      "0B P200X sim file=1:100:0x1000 fill=1:20:0x10\n"
      "0C P200X sim file=1:100:0x1000 fill=1:20:0x10\n"
      "0D P200X sim file=1:100:0x1000 fill=1:20:0x10\n");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads=") + threads);
    std::string out;
    EXPECT_EQ(Collect(std::string("collect 0A 0B 0C 0D threads=") + threads, &out), 0) << out;
    for (const char* st : {"0A", "0B", "0C", "0D"})
      EXPECT_TRUE(
          Has(out, std::string("  ") + st + ": collected, 1 file, 20 lines due, 20 records logged"))
          << st << "\n"
          << out;
    EXPECT_FALSE(Has(out, "alert:")) << out;
    EXPECT_TRUE(Has(out, "4 collected, 0 failed")) << out;
    // The figures' row of the waits, one column a station.
    const size_t row = out.find("  001B dials that waited for a free modem");
    ASSERT_NE(row, std::string::npos) << out;
    std::istringstream cells(out.substr(row + 42, out.find('\n', row) - row - 42));
    int waits = 0;
    for (int n; cells >> n;) waits += n;
    EXPECT_EQ(waits, 3) << out;
  }
}

// A station that cuts its reply behind the modem: the call is dropped
// (NO CARRIER), p200sim lives on, and the next station on that modem is
// collected.
TEST_F(SharedModemTest, ACutCallIsDroppedAndTheModemServesTheNextStation) {
  StartSim(
      "0A P200X sim file=1:100:0x1000 fill=1:20:0x10 cut=1\n"
      "0B P200X sim file=1:100:0x1000 fill=1:20:0x10\n");
  std::string out;
  EXPECT_NE(Collect("collect 0A", &out), 0) << out;
  EXPECT_TRUE(Has(out, "  0A: connection broken")) << out;
  EXPECT_EQ(sim_->Wait(100), -1) << "p200sim ended at the cut:\n" << sim_->output();
  EXPECT_EQ(Collect("collect 0B", &out), 0) << out;
  EXPECT_TRUE(Has(out, "  0B: collected, 1 file, 20 lines due, 20 records logged")) << out;
}

// A station waiting for the modem behind a slow call: its wait is no part
// of its collection, whose default bound starts when it has the modem.
TEST_F(SharedModemTest, AWaitForTheModemDoesNotUseUpTheCollectionsBound) {
  // 0A is taken as dialled (NOCHECK) and then answers nothing: its call
  // holds the modem through its receive time-outs, longer than 0B's bound.
  StartSim(
      "0A P200X sim file=1:100:0x1000 fill=1:20:0x10 silent=1\n"
      "0B P200X sim file=1:100:0x1000 fill=1:20:0x10\n");
  Write("VPIKTX.INT", "P200X = 0a\nP200X = 0b\nNOCHECK = 0a\nIFG = 0\nCOMM_TIMEOUT = 3\n");
  std::string out;
  Collect("collect 0A 0B", &out);
  // 0A's own call outlives its bound (six attempts of 3.5 s), and the loop
  // that watches every station tells it so while 0B still waits.
  EXPECT_TRUE(Has(out, "  0A: timed out")) << out;
  EXPECT_TRUE(Has(out, "  0B: collected, 1 file, 20 lines due, 20 records logged")) << out;
}

}  // namespace
