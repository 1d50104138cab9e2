// vpihost read, write and probe as a Modbus engineer uses them at a
// station: what is refused before a dial, the station's exception replies
// named, the probe's advice for the model it probes, polling over one call,
// the output formats and the frame trace.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_fixture.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

class VpihostOneShotTest : public ProcessTest {
 protected:
  VpihostOneShotTest() : ProcessTest("vpihost-oneshot") {}

  void SetUp() override {
    ProcessTest::SetUp();
    Write("s.txt",
          "02 P200X sim hold=0x200:258 hold=0x201:65535 hold=0x202:0x4049 hold=0x203:0x0FDB "
          "float=0x300:3.25 coil=0x20:1 hold32=0x210:70000\n");
  }

  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// The driver writes bits and words one at a time and words as blocks of
// four only: anything else is refused before the station is dialled.
TEST_F(VpihostOneShotTest, WritesTheDriverCannotMakeAreRefusedBeforeDialling) {
  struct Case {
    const char* args;
    const char* why;
  };
  const Case cases[] = {
      {"write 02 30200 1 2 3", "a block of words is written as 4 values"},
      {"write 02 30200 1 2 3 4 5", "a block of words is written as 4 values"},
      {"write 02 10020 1 0", "bits are written one at a time"},
      {"write 02 40020 5", "type 4 cannot be written"},
      {"write 02 C0210 5", "type C cannot be written"},
      {"write 02 F0300 5", "type F cannot be written"},
      {"write 02 30200F 1", "a bit of a word cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(std::string(c.args) + " --stations s.txt");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(Has(r.output, c.why)) << r.output;
    EXPECT_TRUE(Has(r.output,
                    "the driver writes one bit (type 1), one word (type 3) or a block "
                    "of 4 words (type 3)"))
        << r.output;
    EXPECT_FALSE(Has(r.output, "dial")) << r.output;
  }
  const Result r = Run("write 02 30200 1 2 3 4 --stations s.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "written:\n  0x0200 = 1 (0x0001, signed 1)\n")) << r.output;
}

// The station's exception replies, by their Modbus names.
TEST_F(VpihostOneShotTest, ExceptionRepliesAreNamed) {
  const std::pair<int, const char*> codes[] = {
      {1, "exception 01h: illegal function"},
      {2, "exception 02h: illegal data address"},
      {3, "exception 03h: illegal data value"},
      {4, "exception 04h: slave device failure"},
      {5, "exception 05h: acknowledge"},
      {6, "exception 06h: slave device busy"},
      {8, "exception 08h: memory parity error"},
      {10, "exception 0Ah: gateway path unavailable"},
      {11, "exception 0Bh: gateway target failed to respond"},
      {0x21, "exception 21h\n"},
  };
  for (const auto& [code, name] : codes) {
    SCOPED_TRACE(code);
    Write("r.txt", "05 P200X sim refuse=0x100:" + std::to_string(code) + "\n");
    const Result r = Run("read 05 30100 --stations r.txt");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Has(r.output, std::string("the station answered with ") + name)) << r.output;
  }
  Write("r.txt", "05 P200X sim refuse=0x100:2\n");
  const Result w = Run("write 05 30100 7 --stations r.txt");
  EXPECT_EQ(w.status, 1) << w.output;
  EXPECT_TRUE(Has(w.output, "the station answered with exception 02h: illegal data address"))
      << w.output;
}

// A script's read and write name it too, each its own exception only.
TEST_F(VpihostOneShotTest, ExceptionRepliesAreNamedInAScript) {
  Write("s.INT", "P200X = 05\n");
  Write("g.db",
        "*  S05_R  0530100 0 1 1 1 0\n"
        "*  S05_OK 0530200 0 1 1 1 0\n"
        "*  S05_E  05E0000 0 1 1 1 0\n"
        "*  S05_D  05D0000 0 1 1 1 0\n");
  Write("r.txt", "05 P200X sim refuse=0x100:3\n");
  Write("x.vpi",
        "int s.INT VPIKTX.INT\ngates g.db\nstations r.txt\ncoldstart\nparse\n"
        "write S05_E 1\nread S05_R\nread S05_OK\nwrite S05_R 7\nwrite S05_D 1\n");
  const Result r = Run("run x.vpi");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output,
                  "[7] read S05_R\n  0530100: status 1\n"
                  "  the station answered with exception 03h: illegal data value\n"
                  "[8] read S05_OK\n  0530200 = "))
      << r.output;
  EXPECT_TRUE(Has(r.output,
                  "[9] write S05_R 7\n  0530100: status 1\n"
                  "  the station answered with exception 03h: illegal data value\n"
                  "[10] write S05_D 1\n  05D0000: status 0\n"))
      << r.output;
}

// A clock far off: only a P200X can be set by the driver.
TEST_F(VpihostOneShotTest, ProbeAdviceFitsTheModel) {
  struct Case {
    const char* model;
    const char* advice;
    const char* absent;
  };
  const Case cases[] = {
      {"P200X", "CLOCKSYNC = YES or an S gate write", "at the station"},
      {"P200V2", "set it at the station", "S gate"},
      {"P200", "set it at the station", "S gate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Write("p.txt",
          std::string("07 ") + c.model + " sim clock=2016-03-05T09:00:00 file=1:10:0x1000\n");
    const Result r = Run("probe 07 --stations p.txt");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "clock: WARNING more than a day off")) << r.output;
    EXPECT_TRUE(Has(r.output, c.advice)) << r.output;
    EXPECT_FALSE(Has(r.output, c.absent)) << r.output;
  }
}

// A generic slave (NOCHECK) has no Perax clock or file table: the probe
// stops after its data checks and passes; one that does not answer fails.
TEST_F(VpihostOneShotTest, ProbeOfANoCheckSlaveStopsAfterTheDataChecks) {
  Write("n.INT", "NOCHECK = 0A\n");
  const struct {
    const char* station;
    int status;
    const char* says;
  } cases[] = {
      {"sim clockwords=1001:1002:1003:1004", 0,
       "identity exchange: off (NOCHECK)\n"
       "data: holding registers 0x0001 to 0x0004 read: 1001 1002 1003 1004\n"
       "clock, file table: not read (NOCHECK, and register 1 holds no Perax clock: a "
       "generic slave)\n"
       "hung up\n"},
      // A slave without those registers still answers: it is on the line.
      {"sim refuse=0x1:2", 0,
       "data: the slave answered the read of holding registers 0x0001 to 0x0004 "
       "with exception 02h: illegal data address; it answers on the line\n"},
      {"sim silent=1", 1, "probe FAILED at step: data\n"},
  };
  for (const auto& c : cases) {
    Write("n.txt", std::string("0A P200 ") + c.station + "\n");
    Result r = Run("probe 0A --stations n.txt --int n.INT");
    EXPECT_EQ(r.status, c.status) << c.station << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, c.says)) << c.station << "\n" << r.output;
  }
}

// Each read in one line, only the values on stdout, for a pipe.
TEST_F(VpihostOneShotTest, FormatsGiveOneLineAReadOnStdout) {
  struct Case {
    const char* args;
    const char* line;  // a regular expression for the whole of stdout
  };
  const char* const kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  const Case cases[] = {
      {"30200 2 --format int", "258 65535\n"},
      {"30200 2 --format hex", "0x0102 0xFFFF\n"},
      {"30202 2 --format float", "3\\.141593\n"},
      {"F0300 --format float", "3\\.25\n"},
      {"F0300 --format hex", "0x40500000\n"},
      {"C0210 --format hex", "0x00011170\n"},
      {"302008 --format int", "1\n"},
      {"30200 2 --format csv", "time,0x0200,0x0201\nTIME,258,65535\n"},
      {"30200 2 --format json",
       R"(\{"time": "TIME", "gate": "0230200", "values": \[258, 65535\]\}\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = RunShell("cd " + Quote(dir_.string()) + " && ( " + Quote(kHost) + " read 02 " +
                              c.args + " --stations s.txt 2> /dev/null )");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string pattern =
        std::regex_replace(std::string(c.line), std::regex("TIME"), std::string(kTime));
    EXPECT_TRUE(std::regex_match(r.output, std::regex(pattern))) << r.output;
  }
  // The steps go to stderr.
  const Result r = Run("read 02 30200 --format int --stations s.txt");
  EXPECT_TRUE(Has(r.output, "dial: connected")) << r.output;
  EXPECT_TRUE(Has(r.output, "hung up\n")) << r.output;
  EXPECT_EQ(Run("read 02 30200 --format float --stations s.txt").status, 2);
  EXPECT_EQ(Run("read 02 30200 --format oct --stations s.txt").status, 2);
}

// Polling: one dial, a line a poll with its time, a period apart.
TEST_F(VpihostOneShotTest, PollingReadsOverOneCall) {
  const Result r = Run("read 02 30200 2 --every 100 --count 4 --stations s.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Count(r.output, "dial: connected"), 1) << r.output;
  EXPECT_EQ(Count(r.output, "hung up\n"), 1) << r.output;
  const std::regex poll(R"((\d{4}-\d\d-\d\d \d\d:\d\d:(\d\d)\.(\d{3})) 258 65535)");
  std::vector<double> at;  // seconds of the minute
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, poll)) at.push_back(std::stoi(m[2]) + std::stoi(m[3]) / 1000.0);
  }
  ASSERT_EQ(at.size(), 4u) << r.output;
  for (size_t i = 1; i < at.size(); ++i) {
    double step = at[i] - at[i - 1];
    if (step < 0) step += 60;
    EXPECT_GE(step, 0.095) << r.output;
  }
  EXPECT_EQ(Run("read 02 30200 --count 4 --stations s.txt").status, 2);
}

// A poll without a count runs until interrupted, then hangs up.
TEST_F(VpihostOneShotTest, AnInterruptedPollHangsUp) {
  std::atomic<bool> ended{false};
  Result r;
  std::thread run([&] {
    r = Run("read 02 30200 --every 20 --stations s.txt > out.txt", "echo $$ > pid && exec ");
    ended = true;
  });
  WaitUntil([&] { return Count(Read("out.txt"), " 258\n") >= 2 || ended; });
  const std::string pid = Read("pid");
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGINT);
  run.join();
  EXPECT_EQ(r.status, 130) << Read("out.txt");
  EXPECT_TRUE(Has(Read("out.txt"), "stopped after ")) << Read("out.txt");
  EXPECT_TRUE(Has(Read("out.txt"), "hung up\n")) << Read("out.txt");
}

// --trace: every frame of the call with its time and exchange, on the
// output and in the log file; nothing of it without --trace.
TEST_F(VpihostOneShotTest, TraceShowsEveryFrameWithItsTimeAndExchange) {
  Result r = Run("--trace --log-file t.log read 02 30200 --stations s.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  const char* const kTime = R"(\d\d:\d\d:\d\d\.\d{3} VPIKTX: TRACE plc 02 )";
  const std::vector<std::string> lines = {
      "dial MDMLNK_Connect\\(\\) connected, ref \\d+",
      "identity sent 93 93 93 93 93 93 93 93 93 93",
      "identity received 93 02 93 02 93 02 93 02 93 02",
      "drain received 93 02( 93 02)*",
      "read sent 02 03 02 00 00 01 85 81",
      "read received 02 03 02 01 02 7C 15",
  };
  std::string pattern;
  for (const std::string& l : lines) pattern += std::string("(.|\n)*") + kTime + l + "\n";
  EXPECT_TRUE(std::regex_search(r.output, std::regex(pattern + "(.|\n)*hung up\n"))) << r.output;
  EXPECT_EQ(Count(r.output, "identity sent"), 3) << r.output;
  EXPECT_TRUE(Has(Read("t.log"), " [16] VPIKTX: TRACE plc 02 read sent 02 03 02 00 00 01 85 81\n"))
      << Read("t.log");

  r = Run("--log-level 0 read 02 30200 --stations s.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Has(r.output, "TRACE")) << r.output;

  // A script's .INT file is the driver's with the key for the cold start
  // only: the file kept is as the script wrote it.
  Write("V.INT", "IFG = 0\nP200X = 02");
  const std::string script =
      Write("t.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations s.txt\ncoldstart partial\nparse\n"
            "write 02E0000 1\nread 02C0210\nwrite 02D0000 1\n");
  Write("g.db", "* E 02E0000 0 1 1 1 0\n* C 02C0210 4 1 1 1 0\n* D 02D0000 0 1 1 1 0\n");
  r = Run("--trace --dir work run " + Quote(script));
  EXPECT_TRUE(Has(r.output, "VPIKTX: TRACE plc 02 read sent 02 03 02 10 00 02 ")) << r.output;
  EXPECT_EQ(Read("work/VPIKTX.INT"), "IFG = 0\nP200X = 02") << r.output;
}

}  // namespace
}  // namespace vpiktx::test
