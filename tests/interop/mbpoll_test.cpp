// mbpoll, a Modbus master of its own, reads and writes p200sim's built-in
// stations over a pseudo-terminal and, through a socat bridge, over TCP: the
// simulator speaks standard Modbus RTU (framing by silence, CRC, station
// filtering, functions 1 to 6 and 16, exception replies).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "child_process.h"

namespace {

// "[N]: \tV" lines of mbpoll's output.
std::map<long, std::string> Values(const std::string& output) {
  // Keyed by reference, so the order of the lines does not matter and a repeated reference keeps
  // its last value. Output with no such line gives an empty map, which the tests take as "no value
  // was read".
  std::map<long, std::string> values;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The size test comes first so that an empty line is never indexed; four characters is the
    // shortest "[N]:".
    if (line.size() < 4 || line[0] != '[') continue;
    const size_t close = line.find("]:");
    if (close == std::string::npos) continue;
    // For "[16]: \t100" the bracket is at 3, so the value starts as " \t100" and is trimmed to
    // "100", and the key is the two characters "16". A value of blanks only becomes empty, since
    // erase then gets npos as its length.
    std::string value = line.substr(close + 2);
    value.erase(0, value.find_first_not_of(" \t"));
    values[std::stol(line.substr(1, close - 1))] = value;
  }
  return values;
}

// Each test gets a simulator process of its own, so registers and coils written by one test are
// not seen by the next.
class MbpollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VPIKTX_MBPOLL).empty()) GTEST_SKIP() << "mbpoll is not installed";
    sim_ = std::make_unique<interop::Child>(std::vector<std::string>{VPIKTX_P200SIM, "--pty"});
    ASSERT_TRUE(sim_->Started());
    pty_ = sim_->FirstLine();
    ASSERT_EQ(pty_.rfind("/dev/", 0), 0u) << "p200sim printed '" << pty_ << "'";
  }
  // mbpoll on the simulator's pty: station, 0-based reference, type, then
  // values to write (none: one read).
  std::string Mbpoll(int station, int reference, const std::string& type, int count,
                     const std::string& values = "") {
    // The type is pasted in unquoted, so it can bring further options along: "4:int -B" gives the
    // format and, as a separate argument, the word order.
    std::string command = std::string(VPIKTX_MBPOLL) + " -m rtu -b 9600 -P none -0 -a " +
                          std::to_string(station) + " -r " + std::to_string(reference) + " -t " +
                          type;
    // The count matters only for a read; for a write, the number of values decides how much is
    // sent. Without -1 mbpoll would go on polling and the run would not end by itself.
    if (values.empty()) command += " -c " + std::to_string(count) + " -1";
    command += " " + pty_ + " " + values;
    std::string output;
    // The exit status is not looked at: some tests expect mbpoll to fail, and they judge by its
    // text.
    interop::Run(command, &output);
    return output;
  }
  std::unique_ptr<interop::Child> sim_;
  std::string pty_;
};

TEST_F(MbpollTest, IllegalAddressesAreReported) {
  struct Case {
    const char* what;
    int reference;
    const char* values;
    const char* message;
  };
  // The read asks for two registers from 65535, so the second would be 65536, beyond the 16-bit
  // address range. The write ignores the count of 2 passed below.
  const Case cases[] = {
      {"read past the registers", 65535, "",
       "Read output (holding) register failed: Illegal data address"},
      {"write into the file header", 0x0102, "5",
       "Write output (holding) register failed: Illegal data address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = Mbpoll(2, c.reference, "4", 2, c.values);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_TRUE(Values(output).empty()) << output;
  }
}

// p200sim --tcp carries RTU frames on a plain byte stream; a serial master
// reaches it through a pty that socat joins to the port.
TEST(MbpollOverTcp, ThroughASocatBridge) {
  if (std::string(VPIKTX_MBPOLL).empty()) GTEST_SKIP() << "mbpoll is not installed";
  if (std::string(VPIKTX_SOCAT).empty()) GTEST_SKIP() << "socat is not installed";
  interop::Child sim({VPIKTX_P200SIM, "--tcp", "0"});
  const std::string port = sim.FirstLine();
  ASSERT_FALSE(port.empty());
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char pattern[] = "/tmp/mbpoll-bridge-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string link = std::string(pattern) + "/tty";
  {
    // Declared in the inner block so that socat has ended before the directory holding its link is
    // removed.
    interop::Child bridge({VPIKTX_SOCAT, "pty,raw,echo=0,link=" + link, "tcp:127.0.0.1:" + port},
                          false);
    // Waits at most 3000 x 10 ms, about 30 seconds. If the link never appears, the loop just ends
    // and the first comparison below fails.
    for (int i = 0; i < 3000 && !std::filesystem::exists(link); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string base = std::string(VPIKTX_MBPOLL) + " -m rtu -b 9600 -P none -0 -a 2 -t 4 ";
    std::string output;
    interop::Run(base + "-r 16 -c 3 -1 " + link, &output);
    EXPECT_EQ(Values(output), (std::map<long, std::string>{{16, "100"}, {17, "101"}, {18, "102"}}))
        << output;
    interop::Run(base + "-r 700 " + link + " 77", &output);
    EXPECT_NE(output.find("Written"), std::string::npos) << output;
    interop::Run(base + "-r 700 -c 1 -1 " + link, &output);
    EXPECT_EQ(Values(output), (std::map<long, std::string>{{700, "77"}})) << output;
    interop::Run(base + "-r 65535 -c 2 -1 " + link, &output);
    EXPECT_NE(output.find("Illegal data address"), std::string::npos) << output;
  }
  // With an error code remove_all reports a failure instead of throwing, so a leftover directory
  // does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}

TEST_F(MbpollTest, ReadsEveryKindOfMemory) {
  struct Case {
    const char* what;
    int station;
    int reference;
    const char* type;
    int count;
    std::map<long, std::string> expected;
  };
  // The number in a case's name is the Modbus function, while the type is mbpoll's own numbering:
  // coils are function 1 but type "0". A 32-bit value fills two registers yet is listed once,
  // under the first: 70000 is 0x00011170, so 0x0001 is at 0x50 and 0x1170 at 0x51.
  const Case cases[] = {
      {"holding registers (3)",
       2,
       0x10,
       "4",
       10,
       {{16, "100"},
        {17, "101"},
        {18, "102"},
        {19, "103"},
        {20, "104"},
        {21, "105"},
        {22, "106"},
        {23, "107"},
        {24, "108"},
        {25, "109"}}},
      {"input register (4)", 1, 0x40, "3", 1, {{64, "1000"}}},
      {"coils (1)", 1, 0x20, "0", 4, {{32, "1"}, {33, "0"}, {34, "1"}, {35, "0"}}},
      {"input bits (2)", 3, 0x30, "1", 2, {{48, "1"}, {49, "0"}}},
      {"32-bit counter, high word first", 1, 0x50, "4:int -B", 1, {{80, "70000"}}},
      {"float, high word first", 2, 0x60, "4:float -B", 1, {{96, "3.25"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = Mbpoll(c.station, c.reference, c.type, c.count);
    // Whole maps are compared, so a missing or an extra reference fails as well as a wrong value.
    EXPECT_EQ(Values(output), c.expected) << output;
  }
}

TEST_F(MbpollTest, WritesAreReadBack) {
  struct Case {
    const char* what;
    int station;
    int reference;
    const char* type;
    const char* values;
    std::map<long, std::string> expected;
  };
  const Case cases[] = {
      {"one register (6)", 3, 500, "4", "4242", {{500, "4242"}}},
      {"several registers (16)", 2, 600, "4", "11 22 33", {{600, "11"}, {601, "22"}, {602, "33"}}},
      {"one coil (5)", 3, 0x50, "0", "1", {{80, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string written = Mbpoll(c.station, c.reference, c.type, 0, c.values);
    EXPECT_NE(written.find("Written"), std::string::npos) << written;
    // The read-back is a separate mbpoll run, so the values must come from the simulator. Its
    // count follows from the expected map: three entries from 600 read 600 to 602.
    const std::string output =
        Mbpoll(c.station, c.reference, c.type, static_cast<int>(c.expected.size()));
    EXPECT_EQ(Values(output), c.expected) << output;
  }
}

TEST_F(MbpollTest, AStationThatIsNotThereStaysSilent) {
  const std::string output = Mbpoll(9, 0x10, "4", 1);
  EXPECT_TRUE(Values(output).empty()) << output;
  // An empty result alone would not prove silence, since an exception reply gives no values
  // either; the time-out message tells the two apart.
  EXPECT_NE(output.find("timed out"), std::string::npos) << output;
  // The line still works for the others afterwards.
  EXPECT_EQ(Values(Mbpoll(2, 0x10, "4", 1)), (std::map<long, std::string>{{16, "100"}}));
}

}  // namespace
