// vpihost probe against p200sim over TCP and a pseudo-terminal: the report
// of a station that answers, the identity exchange switched off by NOCHECK,
// and the step named when a station cannot be dialled or is not the one
// called.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kHost = std::string(VPIKTX_BUILD_DIR) + "/vpihost";

class VpihostProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vpihost-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    sim_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // p200sim with its arguments; returns its first line (port or pty).
  std::string StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), VPIKTX_P200SIM);
    sim_ = std::make_unique<interop::Child>(args);
    return sim_->Started() ? sim_->FirstLine() : "";
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  int Probe(const std::string& station, const std::string& extra, std::string* output) {
    return interop::Run("'" + kHost + "' probe " + station + " --stations '" +
                            (dir_ / "stations.txt").string() + "' " + extra,
                        output, 30);
  }

  fs::path dir_;
  std::unique_ptr<interop::Child> sim_;
};

TEST_F(VpihostProbeTest, ReportOfAStationOverTcp) {
  const std::string port = StartSim({"--tcp", "0", "--identity", "02"});
  ASSERT_FALSE(port.empty());
  Write("stations.txt", "02 P200X tcp:127.0.0.1:" + port + "\n");
  std::string out;
  EXPECT_EQ(Probe("02", "", &out), 0) << out;
  for (const char* line : {
           "station 02, model P200X\n",
           "dial: connected\n",
           "identity exchange: the station answered as station 02\n",
           "clock: 2026-03-05 09:00:06, ",
           "file table: 1 history file(s)\n",
           "file 0x0001 (journal): 3 of 200 lines used, 5 words a line, next line 3, lines at "
           "0x1000, "
           "newest record 2026-03-05 09:00:04\n",
           "hung up\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // The same station listed with NOCHECK: no identity exchange, same report.
  const std::string config = Write("nocheck.int", "NOCHECK = 02\n");
  EXPECT_EQ(Probe("02", "--int '" + config + "'", &out), 0) << out;
  EXPECT_NE(out.find("identity exchange: off (NOCHECK)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("newest record 2026-03-05 09:00:04\n"), std::string::npos) << out;
}

TEST_F(VpihostProbeTest, ReportOfAStationOnAPty) {
  const std::string pty = StartSim({"--pty", "--identity", "03"});
  ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
  Write("stations.txt", "03 P200V2 serial:" + pty + ":9600\n01 P200 serial:" + pty + ":9600\n");
  std::string out;
  EXPECT_EQ(Probe("03", "", &out), 0) << out;
  EXPECT_NE(out.find("identity exchange: the station answered as station 03\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("file 0x0001 (journal): 2 of 100 lines used"), std::string::npos) << out;
  EXPECT_NE(out.find("hung up\n"), std::string::npos) << out;
  // Station 01 of the same line: the identity reply comes from 03, which the
  // line addressed last.
  EXPECT_EQ(Probe("01", "", &out), 1) << out;
  EXPECT_NE(out.find("probe FAILED at step: identity exchange\n"), std::string::npos) << out;
  EXPECT_NE(out.find("OUTCALL (on-line) wrong PLC address"), std::string::npos) << out;
}

TEST_F(VpihostProbeTest, AStationThatCannotBeDialledNamesTheDial) {
  // A port that was free a moment ago: nothing listens on it now.
  const std::string port = StartSim({"--tcp", "0"});
  ASSERT_FALSE(port.empty());
  sim_.reset();
  Write("stations.txt", "05 P200 tcp:127.0.0.1:" + port + "\n");
  std::string out;
  EXPECT_EQ(Probe("05", "", &out), 1) << out;
  EXPECT_NE(out.find("probe FAILED at step: dial\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hung up"), std::string::npos) << out;
  EXPECT_EQ(Probe("06", "", &out), 2) << out;
  EXPECT_NE(out.find("station 06 is not in"), std::string::npos) << out;
}

}  // namespace

namespace {

// A Hayes modem that answers NO CARRIER (a number nobody has): the dial
// names the modem's answer, not the driver's "connection timeout".
TEST_F(VpihostProbeTest, AModemsNoCarrierIsNamedAsSuch) {
  const std::string pty = StartSim({"--pty", "--modem", "--guard", "200"});
  ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
  Write("stations.txt", "02 P200X serial:" + pty + ":9600 init=ATZ number=99 guard=200 dial=5\n");
  std::string out;
  EXPECT_EQ(Probe("02", "", &out), 1) << out;
  EXPECT_NE(out.find("dial: the modem answered NO CARRIER to ATDT99\nprobe FAILED at step: dial\n"),
            std::string::npos)
      << out;
}

}  // namespace
