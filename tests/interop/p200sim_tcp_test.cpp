// p200sim and vpihost read one stations file: p200sim serves the example
// stations on a TCP port each, vpihost reaches them through a stations file
// of tcp: lines, and a shell-like writer on p200sim's control pipe provokes
// the events a script must be able to check: a cleared journal, a refused
// address, a line cut in the middle of a reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kHost = std::string(VPIKTX_BUILD_DIR) + "/vpihost";
const std::string kExamples = std::string(VPIKTX_SOURCE_DIR) + "/examples";

class P200simTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/p200sim-tcp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    control_ = (dir_ / "control").string();
    // Through the shell for its stderr, where p200sim answers the control lines.
    sim_ = std::make_unique<interop::Child>(std::vector<std::string>{
        "/bin/sh", "-c",
        std::string("exec '") + VPIKTX_P200SIM + "' --tcp 0 --port-per-station --stations '" +
            kExamples + "/stations.txt' --control '" + control_ + "' --exit-after 120 2>'" +
            (dir_ / "err.txt").string() + "'"});
    ASSERT_TRUE(sim_->Started());
    // What p200sim prints is a stations file for vpihost.
    std::string file;
    for (int k = 0; k < 3; ++k) {
      const std::string line = sim_->FirstLine();
      ASSERT_NE(line.find(" tcp:127.0.0.1:"), std::string::npos)
          << "p200sim printed '" << line << "'";
      ports_[line.substr(0, 2)] = line.substr(line.rfind(':') + 1);
      file += line + "\n";
    }
    EXPECT_EQ(file.substr(0, 9), "01 P200 t") << file;
    std::ofstream(dir_ / "tcp.txt") << file;
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override {
    sim_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A script on the example gates and the stations behind p200sim.
  int Script(const std::string& body, std::string* output) {
    const fs::path path = dir_ / "s.vpi";
    std::ofstream(path) << "int \"" << kExamples << "/VPIKTX.INT\" VPIKTX.INT\n"
                        << "gates \"" << kExamples
                        << "/gates.db\"\nstations tcp.txt\ncoldstart\nparse\n"
                        << body;
    return interop::Run(kHost + " --dir " + (dir_ / "work").string() + " run " + path.string(),
                        output, 60);
  }
  // What a shell does: echo "02 refuse=0x10:2" > control.
  void Control(const std::string& line) {
    const int fd = ::open(control_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string text = line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // Applied once p200sim has answered it on its stderr.
    const std::string answer = "p200sim: control '" + line + "': ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::ifstream in(dir_ / "err.txt");
      const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t at = err.find(answer);
      if (at != std::string::npos && err.find('\n', at) != std::string::npos) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "no answer to '" << line << "'\n" << err;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  fs::path dir_;
  std::string control_;
  std::unique_ptr<interop::Child> sim_;
  std::map<std::string, std::string> ports_;
};

TEST_F(P200simTcpTest, OnePortPerStationAndControlsFromThePipe) {
  ASSERT_EQ(ports_.size(), 3u);
  std::string out;
  // Each station on its own port answers the identity exchange as itself.
  EXPECT_EQ(Script("write S02_ONLINE 1\nexpect status 0\nexpect value S02_TEMP 215\n"
                   "write S02_HANGUP 1\n"
                   "write S01_TSDATA 1\nwait 01\nexpect logged S01_LEVEL 21\n"
                   "write S03_ONLINE 1\nexpect status 0\nwrite S03_HANGUP 1\n",
                   &out),
            0)
      << out;

  Control("01 clear=1 journal=0x10:0:0x1600");
  Control("02 refuse=0x10:2");
  EXPECT_EQ(Script("clear all\nwrite S01_TSDATA 1\nwait 01\n"
                   "expect log \"VPIKTX01 01:'Journal de Bord' cleared probably records lost\"\n"
                   "expect logged S01_LEVEL 22\n"
                   "write S02_ONLINE 1\nread S02_TEMP\nexpect status 1\n"
                   "expect log VPIKTX> DoRead() received 0x80 error code, 02h\n"
                   "write S02_HANGUP 1\n",
                   &out),
            0)
      << out;

  // p200sim closes the connection after half a reply. The driver drops a
  // connection when a send reports it broken: the first send after the
  // close still goes into the socket, the next one fails.
  Control("02 refuse=off cut=1");
  EXPECT_EQ(
      Script("write S02_ONLINE 1\nread S02_TEMP\nexpect status 1\n"
             "expect log VPIKTX> Receive() last data part msg, conn. broken\n"
             "read S02_TEMP\nread S02_TEMP\n"
             "expect log VPIKTX01 02:modem connection with plc broken\nexpect value 02E0000 255\n",
             &out),
      0)
      << out;
  // A setting that belongs to the stations file, and bad lines, are told.
  Control("02 answer=busy");
  Control("09 hold=1:1");
  Control("02 refuse=0x10");
  sim_.reset();
  std::ifstream in(dir_ / "err.txt");
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* told : {
           "p200sim: control '01 clear=1 journal=0x10:0:0x1600': done",
           "p200sim: control '02 answer=busy': answer= is read from the stations file at the start",
           "p200sim: control '09 hold=1:1': no station 09",
           "p200sim: control '02 refuse=0x10': bad refuse '0x10' (ADDRESS:EXCEPTION_CODE, code "
           "1-255, or off)",
       })
    EXPECT_NE(err.find(told), std::string::npos) << told << "\n" << err;
}

TEST(P200simArguments, HelpAndRefusals) {
  std::string out;
  EXPECT_EQ(interop::Run(std::string(VPIKTX_P200SIM) + " --help", &out), 0) << out;
  EXPECT_NE(out.find("usage: p200sim"), std::string::npos) << out;
  EXPECT_NE(out.find("--control PATH"), std::string::npos) << out;
  EXPECT_EQ(interop::Run(std::string(VPIKTX_P200SIM) + " --port-per-station", &out), 2) << out;
  EXPECT_NE(out.find("--port-per-station needs --tcp"), std::string::npos) << out;

  // vpihost's stations file with a real line is refused by p200sim, which
  // serves simulated stations; the simulated ones both read alike.
  char pattern[] = "/tmp/p200sim-args-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "bad.txt") << "01 P200 sim float=0x60:1.5\n02 P200X tcp:127.0.0.1:5020\n";
  EXPECT_EQ(
      interop::Run(std::string(VPIKTX_P200SIM) + " --stations " + (dir / "bad.txt").string(), &out),
      2);
  EXPECT_NE(out.find("bad.txt:1: float registers exist only on a P200X"), std::string::npos) << out;
  EXPECT_EQ(
      interop::Run(kHost + " check " + kExamples + "/gates.db " + (dir / "bad.txt").string(), &out),
      1);
  EXPECT_NE(out.find("bad.txt:1: float registers exist only on a P200X"), std::string::npos) << out;
  std::ofstream(dir / "real.txt") << "02 P200X tcp:127.0.0.1:5020\n";
  EXPECT_EQ(interop::Run(std::string(VPIKTX_P200SIM) + " --stations " + (dir / "real.txt").string(),
                         &out),
            2);
  EXPECT_NE(
      out.find("real.txt:1: station on a real line (tcp:127.0.0.1:5020): p200sim serves simulated "
               "stations only"),
      std::string::npos)
      << out;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
