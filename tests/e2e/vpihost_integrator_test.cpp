// What an integrator reads from vpihost: one result line per station of a
// collection and a failing run naming the stations that did not collect;
// output that reaches a file as it happens, a log file and the events
// filter; faults named first in usage errors; one-shot reads and writes
// through the driver; the cause of a failed dial; and waits long enough
// for the line's speed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_fixture.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

class VpihostIntegratorTest : public ProcessTest {
 protected:
  VpihostIntegratorTest() : ProcessTest("vpihost-integrator") {}
};

// A collection cut part-way (the memo file refused after the journal was
// logged) and a silent station: each gets its result line, and the run
// fails naming both; the station that collected says so.
TEST_F(VpihostIntegratorTest, CollectGivesEachStationsResultAndFailsNamingTheOnesThatDidNot) {
  Write("V.INT", "IFG = 0\nP200X = 01\nP200X = 02\nP200X = 03\n");
  Write("g.db",
        "* J01 0130010 0 1 1 1 0\n* M01 0130040 0 1 1 1 0\n* I01 01I0000 0 1 1 1 0\n"
        "* I02 02I0000 0 1 1 1 0\n"
        "* J03 0330010 0 1 1 1 0\n* I03 03I0000 0 1 1 1 0\n");
  Write("st.txt",
        "01 P200X sim file=1:600:0x1000 fill=1:500:0x10 file=0x40:600:0x3000 fill=0x40:500 "
        "refuse=0x3000:2\n"
        "02 P200X sim silent=1\n"
        "03 P200X sim file=1:100:0x1000 fill=1:20:0x10\n");
  const std::string script =
      Write("c.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\ncollect all\n");
  const Result r = Run("run " + Quote(script));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(
      Has(r.output,
          "  01: connection broken while reading 'MemoFile $0040', 2 files, 1000 lines due, 500 "
          "records logged, 0 records-lost events, "))
      << r.output;
  EXPECT_TRUE(Has(r.output, "  02: wrong PLC address, 0 files")) << r.output;
  EXPECT_TRUE(Has(
      r.output, "  03: collected, 1 file, 20 lines due, 20 records logged, 0 records-lost events"))
      << r.output;
  EXPECT_TRUE(
      Has(r.output,
          "2 of 3 station(s) did not collect: 01 (connection broken), 02 (wrong PLC address)"))
      << r.output;
  EXPECT_TRUE(Has(r.output, "c.vpi: FAILED")) << r.output;

  // wait names the result of the collection it waited for, records lost included.
  const std::string waited =
      Write("w.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\n"
            "write I03 1\nwait 03\nstation 03 clear=1\nstation 03 fill=1:2:0x10\n"
            "write I03 1\nwait 03\n");
  const Result w = Run("run " + Quote(waited));
  EXPECT_EQ(w.status, 0) << w.output;
  EXPECT_TRUE(Has(
      w.output, "  03: collected, 1 file, 20 lines due, 20 records logged, 0 records-lost events"))
      << w.output;
  EXPECT_TRUE(Has(w.output,
                  "  03: collected, 1 file, 2 lines due, 2 records logged, 1 records-lost event, "))
      << w.output;
}

// collect all takes every station of the stations file, those on real lines
// too, and a dial that cannot open its line says why.
TEST_F(VpihostIntegratorTest, CollectAllDialsRealLinesAndNamesTheCause) {
  Write("V.INT", "IFG = 0\n");
  Write("g.db", "* I07 07I0000 0 1 1 1 0\n* I08 08I0000 0 1 1 1 0\n* E08 08E0000 0 1 1 1 0\n");
  const std::string device = (dir_ / "ttyUSB9").string();
  Write("st.txt", "07 P200 serial:" + device + ":9600\n08 P200 sim answer=busy\n");
  const std::string script =
      Write("c.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\n"
            "collect all\nwrite E08 1\n");
  const Result r = Run("run " + Quote(script));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "  07: dial failed (cannot open " + device +
                                ": No such file or directory), 0 files"))
      << r.output;
  EXPECT_TRUE(Has(r.output, "  08: dial failed (the modem answered BUSY to ATDT)")) << r.output;
  EXPECT_TRUE(Has(r.output, "did not collect: 07 (dial failed), 08 (dial failed)")) << r.output;
  EXPECT_TRUE(Has(r.output, "  08E0000: status 1\n  line: the modem answered BUSY to ATDT\n"))
      << r.output;

  // The same causes in the one-shot commands.
  Result read = Run("read 07 30010 --stations st.txt");
  EXPECT_EQ(read.status, 1) << read.output;
  EXPECT_TRUE(Has(read.output, "dial: cannot open " + device +
                                   ": No such file or directory\nread FAILED at step: dial\n"))
      << read.output;
}

// stdout held in a file shows each line as it is written; --log-file gets
// time-stamped lines with their level, --events only the event lines and
// alerts; nothing of the progress line reaches a file.
TEST_F(VpihostIntegratorTest, OutputReachesFilesAsItHappens) {
  Write("V.INT", "IFG = 0\nP200X = 01\n");
  Write("g.db", "* I01 01I0000 0 1 1 1 0\n* J01 0130010 0 1 1 1 0\n");
  Write("st.txt", "01 P200X sim file=1:100:0x1000 fill=1:5:0x10 cut=1\n");
  // A collection of several seconds behind a 9600 bit/s modem: the driver's
  // lines of its first file reach the file while it runs.
  Write("slow.txt", "01 P200X sim file=1:600:0x1000 fill=1:600:0x10 link=9600:5\n");
  const std::string slow =
      Write("slow.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations slow.txt\ncoldstart\nparse\n"
            "collect 01\n");
  const std::string out = (dir_ / "out.txt").string();
  std::atomic<bool> ended{false};
  std::thread run([&] {
    Run("--log-level 32 run " + Quote(slow) + " > " + Quote(out));
    ended = true;
  });
  // Seen while the run goes on, or the run ended first.
  bool seen = false;
  WaitUntil([&] { return (seen = Has(Read("out.txt"), "VPIKTX: station 01 reading  ")) || ended; });
  const bool early = !Has(Read("out.txt"), "01: collected");
  run.join();
  EXPECT_TRUE(Has(Read("out.txt"), "01: collected")) << Read("out.txt");
  EXPECT_TRUE(seen && early) << Read("out.txt");

  const std::string script =
      Write("c.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\n"
            "collect 01\n");
  Result r = Run("--log-file site.log run " + Quote(script) + " > plain.txt");
  EXPECT_EQ(r.status, 1) << r.output;  // the cut collection
  const std::string log = Read("site.log");
  EXPECT_TRUE(Has(log, "] [32] VPIKTX: OPENED FILE ") || Has(log, " [32] VPIKTX01 01: OUTCALL"))
      << log;
  EXPECT_TRUE(Has(log, " [64] VPIKTX> ReadIntFile() ")) << log;
  EXPECT_TRUE(
      Has(log, " alert 0x40000000 VPIKTX01 01: OUTCALL (time-stamp data) connection broken\n"))
      << log;
  // "2026-12-18 20:50:30.123 [64] ..."
  ASSERT_GT(log.size(), 24u);
  EXPECT_EQ(log[19], '.') << log;
  EXPECT_EQ(log[23], ' ') << log;
  EXPECT_FALSE(Has(Read("plain.txt"), "\r")) << Read("plain.txt");
  EXPECT_FALSE(Has(Read("plain.txt"), "ended] ")) << Read("plain.txt");

  r = Run("--events --log-file events.log run " + Quote(script));
  EXPECT_TRUE(Has(r.output, "alert: VPIKTX01 01: OUTCALL (time-stamp data) connection broken\n"))
      << r.output;
  EXPECT_TRUE(Has(r.output, "\nVPIKTX01 01: OUTCALL (time-stamp data) connection broken\n"))
      << r.output;
  EXPECT_FALSE(Has(r.output, "VPIKTX> ")) << r.output;
  const std::string events = Read("events.log");
  EXPECT_TRUE(Has(events, "VPIKTX01 01: OUTCALL (time-stamp data) connection broken")) << events;
  EXPECT_FALSE(Has(events, "VPIKTX> ")) << events;
  EXPECT_FALSE(Has(events, "VPIKTX: ")) << events;
}

// Every usage error names its fault first and answers 2; files that cannot
// be read carry the system's reason; both programs tell their version.
TEST_F(VpihostIntegratorTest, UsageErrorsNameTheFaultFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo", "vpihost: unknown command 'foo'\nusage: "},
      {"--log-level x demo", "vpihost: --log-level: 'x' is not a number (0 to 1000)\nusage: "},
      {"--bogus demo", "vpihost: unknown option '--bogus'\nusage: "},
      {"", "vpihost: no command given\nusage: "},
      {"run", "vpihost: run: a SCRIPT is missing\nusage: "},
      {"run nosuch.vpi", "vpihost: cannot read script 'nosuch.vpi': No such file or directory\n"},
      {"probe 0G --stations s.txt", "vpihost: probe: station '0G' is not two hexadecimal digits\n"},
      {"probe 01 --stations nosuch.txt",
       "cannot read stations file 'nosuch.txt': No such file or directory\n"},
      {"read 01 --stations s.txt", "vpihost: read: an ADDRESS is missing\n"},
      {"read 01 E0000 --stations s.txt",
       "vpihost: read: address 'E0000': the type must be 1, 2, 3, 4, C or F"},
      {"read 01 30010 121 --stations s.txt",
       "vpihost: read: count '121' is not a number 1 to 120\n"},
      {"write 01 30010 --stations s.txt", "vpihost: write: a VALUE is missing\n"},
      {"write 01 30010 65536 --stations s.txt",
       "vpihost: write: value '65536' is not a number 0 to 65535\n"},
      {"dat frob x", "vpihost: dat: unknown dat command 'frob'\n"},
      {"dat show nosuch.dat", "vpihost: cannot read 'nosuch.dat': No such file or directory\n"},
  };
  Write("s.txt", "01 P200 sim\n");
  for (const auto& [args, message] : cases) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, message)) << args << "\n" << r.output;
  }
  Result r = Run("check nosuch.db");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_TRUE(Has(r.output, "vpihost: cannot read 'nosuch.db': No such file or directory\n"))
      << r.output;

  r = Run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("vpihost 1.", 0), 0u) << r.output;
  r = RunProgram(kSim, "--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("p200sim 1.", 0), 0u) << r.output;
  r = RunProgram(kSim, "--tcp");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output.rfind("p200sim: --tcp: a value is missing\n", 0), 0u) << r.output;
  r = RunProgram(kSim, "--max-rings x");
  EXPECT_EQ(r.output.rfind("p200sim: --max-rings: 'x' is not a valid value\n", 0), 0u) << r.output;
  r = RunProgram(kSim, "--stations nosuch.txt --exit-after 1");
  EXPECT_TRUE(
      Has(r.output, "p200sim: cannot read stations file 'nosuch.txt': No such file or directory\n"))
      << r.output;
}

// read and write of one gate, with no database: the driver's parser, dial,
// identity exchange, the read or write, hang-up; a failing step is named.
TEST_F(VpihostIntegratorTest, OneShotReadAndWriteRunTheDriversOwnGates) {
  Write("s.txt",
        "02 P200X sim hold=0x200:258 hold=0x201:65535 float=0x300:3.25 coil=0x20:1 "
        "hold32=0x210:70000\n"
        "04 P200 sim silent=1\n");
  Result r = Run("read 02 30200 2 --stations s.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output,
                  "gate 0230200: station 02 type 3 address 0x0200, 2 element(s)\n"
                  "dial: connected, identity checked\n"
                  "  0x0200 = 258 (0x0102, signed 258)\n"
                  "  0x0201 = 65535 (0xFFFF, signed -1)\n"
                  "hung up\n"))
      << r.output;
  const std::pair<const char*, const char*> reads[] = {
      {"read 02 F0300", "  0x0300 = 3.25 (float)\n"},
      {"read 02 10020", "  0x0020 = 1\n"},
      {"read 02 30200 ", "  0x0200 = 258 (0x0102"},
      {"read 02 302008", "  0x0200 bit 8 = 1\n"},
      {"read 02 C0210", "  0x0210 = 70000 (0x00011170)\n"},
      {"write 02 30200 7", "written:\n  0x0200 = 7 (0x0007, signed 7)\nhung up\n"},
  };
  for (const auto& [args, shown] : reads) {
    r = Run(std::string(args) + " --stations s.txt");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, shown)) << args << "\n" << r.output;
  }
  // The station refuses the write: named, with the driver's line.
  r = Run("write 02 30100 9 --stations s.txt");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "write FAILED at step: write\n  driver: VPIKTX> DoWrite() "))
      << r.output;
  EXPECT_TRUE(Has(r.output, "hung up\n")) << r.output;
  // The parser's refusal: a float gate on a P200.
  Write("p.txt", "05 P200 sim\n");
  r = Run("read 05 F0300 --stations p.txt");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "read FAILED at step: address 05F0300\n")) << r.output;
  // A silent station: the identity exchange, and the advice for a generic slave.
  r = Run("read 04 30010 --stations s.txt");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(
      Has(r.output,
          "nothing answered as station 04; a generic JBUS/Modbus slave never answers it: list "
          "it with NOCHECK = 04 in the .INT file"))
      << r.output;
  EXPECT_TRUE(Has(r.output, "read FAILED at step: identity exchange\n")) << r.output;
  r = Run("probe 04 --stations s.txt");
  EXPECT_TRUE(Has(r.output, "list it with NOCHECK = 04")) << r.output;
}

// The probe's clock step: four registers that are no date (a generic
// slave's, 1001 to 1004) fail it; a clock years off passes with a warning.
TEST_F(VpihostIntegratorTest, ProbeJudgesTheClockItReads) {
  struct Case {
    const char* settings;
    int status;
    std::vector<std::string> lines;
    const char* absent;
  };
  const Case cases[] = {
      {"clockwords=1001:1002:1003:1004",
       1,
       {"clock: 2003-233-03 234:03:235 is not a date and time (day 3, month 233, year 3, "
        "234:3:235)",
        "probe FAILED at step: clock\n"},
       "file table:"},
      // 31 February
      {"clockwords=0x1F02:0x1817:0x3B3B:0",
       1,
       {"clock: 2024-02-31 23:59:59 is not a date and time", "probe FAILED at step: clock\n"},
       "file table:"},
      {"clock=2016-03-05T09:00:00",
       0,
       {"clock: 2016-03-05 09:00:00, ", "clock: WARNING more than a day off"},
       "probe FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Write("s.txt", std::string("07 P200X sim file=1:10:0x1000 ") + c.settings + "\n");
    Result r = Run("probe 07 --stations s.txt");
    for (const std::string& line : c.lines) EXPECT_TRUE(Has(r.output, line)) << r.output;
    EXPECT_FALSE(Has(r.output, c.absent)) << r.output;
    if (c.status == 0)
      EXPECT_EQ(r.status, 0) << r.output;
    else
      EXPECT_NE(r.status, 0) << r.output;
  }
}

// A 1200-line journal behind a 9600 bit/s modem takes longer than 10 s:
// wait's default follows the lines the driver sets out to read at the
// line's speed; a bound given that is too short says what to set.
TEST_F(VpihostIntegratorTest, WaitDefaultFollowsTheLineSpeedAndTheLinesDue) {
  Write("V.INT", "IFG = 0\nP200X = 01\n");
  Write("g.db", "* I01 01I0000 0 1 1 1 0\n* J01 0130010 0 1 1 1 0\n");
  Write("st.txt", "01 P200X sim file=1:1200:0x1000 fill=1:1200:0x10 link=9600:5\n");
  const std::string script =
      Write("c.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\n"
            "write I01 1\nwait 01\nexpect values 1200\n");
  Result r = Run("run " + Quote(script));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "  01: collected, 1 file, 1200 lines due, 1200 records logged"))
      << r.output;
  EXPECT_GT(r.seconds, 10.0) << r.output;

  const std::string shortWait =
      Write("s.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\n"
            "write I01 1\nwait 01 1000\n");
  r = Run("run " + Quote(shortWait));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "  01: timed out")) << r.output;
  EXPECT_TRUE(Has(r.output, "give the wait more time (wait 01 MS, collect ... ms=MS)")) << r.output;
}

}  // namespace
}  // namespace vpiktx::test
