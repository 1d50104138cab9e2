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

}  // namespace
