// The host program run as a child process against the built driver: the
// demonstration, the example scripts, failing expectations, and refused
// gate databases and stations files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

namespace fs = std::filesystem;

// This path is set inside double quotes in the scripts and passed through Quote() on command
// lines, so a source directory with spaces in its name still reads as one argument.
const std::string kExamples = std::string(VPIKTX_SOURCE_DIR) + "/examples";

class VpihostTest : public ProcessTest {
 protected:
  VpihostTest() : ProcessTest("vpihost-e2e") {}

  // A script that first sets up the example stations and gates.
  std::string ExampleScript(const std::string& name, const std::string& body) {
    return Write(name, "int \"" + kExamples + "/VPIKTX.INT\"\n" + "gates \"" + kExamples +
                           "/gates.db\"\n" + "stations \"" + kExamples + "/stations.txt\"\n" +
                           "coldstart\nparse\n" + body);
  }
};

// Steps and shown texts are searched one by one in the whole output, so their presence is checked
// but not their order. Some fragments stop in mid-sentence, as step 5 does after "dial-out", which
// leaves the rest of that line free to change.
TEST_F(VpihostTest, DemoPassesEveryStepInTime) {
  Result r = Run("demo");
  EXPECT_EQ(r.status, 0) << r.output;
  // The bound is wall-clock time for the whole child process, so a slow machine or a slower step
  // in the demonstration shows up here even when every verdict is right.
  EXPECT_LT(r.seconds, 15.0);
  for (const char* step : {
           "passed step 1 (driver name and banner)",
           "passed step 2 (cold start with the .INT file)",
           "passed step 3 (gates parsed)",
           "passed step 4 (on-line session on the P200X (station 02))",
           "passed step 5 (time-stamp collection by dial-out",
           "passed step 6 (alarm call-in from the P200 V2.xx",
           "passed step 7 (last-query time gates and the .DAT file)",
           "passed step 8 (station figures (L gates) of the calls so far)",
           "passed step 9 (restart on the same .DAT file, new records only)",
           "demo passed",
       })
    EXPECT_NE(r.output.find(step), std::string::npos) << step << "\n" << r.output;
  // The search is case-sensitive and covers the entire output. A new message with FAIL in capitals
  // would break this test, while the expected "REFUSED (status 1)" does not match.
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
  // What each step shows, beyond its verdict.
  for (const char* shown : {
           "driver name: KTX - PERAX DRIVER",
           "  0004 last call: result                      1 collected  1 collected  1 collected",
           "║ VPIKTX:  PERAX  P200, P200X using MULTI MODEM Driver.",
           "╚═══",
           "| IFG = 0",
           "VPIKTX> ReadIntFile() address 02h = P200X",
           "REFUSED (status 1)",
           "VPIKTX> Parse() float gates only supported on P200X",
           "VPIKT> Parse() ill. VPI number in  '$A02-003'",
           "identity exchange: 30 bytes 0x93 sent",
           "counter (24 bits of 0xAB123456): 02C0200 = 1193046",
           "float: 02F0300 = 3.25",
           "word write 0230010 := 250: status 0",
           "clock synchronised",
           "0130010  21         ",
           "the station saw the alarm acknowledgement",
           "01H0001 read: pushed",
           "station 01 after the restart: only the new ones: 2 records logged",
           "    station 01 file 0x0001 next line 6",
       })
    EXPECT_NE(r.output.find(shown), std::string::npos) << shown;
  // The banner's backspace is not passed to the terminal.
  EXPECT_EQ(r.output.find('\x08'), std::string::npos);
  // The default working directory is temporary and removed.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(VpihostTest, DemoLogLevelShowsDriverLinesAtAndAboveIt) {
  const std::string notice = "VPIKTX: OPENED FILE   0 : 0x0001";                   // level 32
  const std::string detail = "VPIKTX> EndVpi() disconnecting all MM connections";  // level 64
  // Inside the struct the two flags reuse the names of the strings above. In the loop, plain
  // notice is the text to look for and c.notice says whether it should be there.
  struct Case {
    const char* options;
    bool notice;
    bool detail;
  };
  // A line is shown when its level is at least the one given: 64 lets the level 64 line through
  // and hides the level 32 one, 32 shows both, and without the option neither appears. The options
  // end in a space because "demo" is appended directly.
  for (const Case& c : {Case{"", false, false}, Case{"--log-level 64 ", false, true},
                        Case{"--log-level 32 ", true, true}}) {
    Result r = Run(std::string(c.options) + "demo");
    EXPECT_EQ(r.status, 0) << r.output;
    // Comparing found with expected covers both directions: a line that is missing and a line that
    // should have stayed hidden each fail.
    EXPECT_EQ(r.output.find(notice) != std::string::npos, c.notice) << c.options;
    EXPECT_EQ(r.output.find(detail) != std::string::npos, c.detail) << c.options;
  }
}

TEST_F(VpihostTest, ExampleScriptsPass) {
  for (const char* script :
       {"online.vpi", "collection.vpi", "faults.vpi", "events.vpi", "figures.vpi"}) {
    Result r = Run("run " + Quote(kExamples + "/" + script));
    EXPECT_EQ(r.status, 0) << script << "\n" << r.output;
    // The exit status alone would not show that the script got to its end, so the closing "passed"
    // line with the script's own name is required as well.
    EXPECT_NE(r.output.find(std::string(script) + ": passed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("expect failed"), std::string::npos) << r.output;
  }
}

TEST_F(VpihostTest, KeptDirectoryHoldsTheDatFile) {
  // The relative directory is created below dir_, the test's temporary directory, and stays after
  // the run so that its files can be inspected.
  Result r = Run("--dir kept run " + Quote(kExamples + "/collection.vpi"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::error_code ec;
  // The error_code overload turns a missing file into a test failure at the next line; the
  // overload without it would throw.
  auto size = fs::file_size(dir_ / "kept" / "VPIKTX01.DAT", ec);
  ASSERT_FALSE(ec);
  // The last-query table, then one 15-byte zone per collected file.
  EXPECT_GT(size, 1536u);
  // The size is unsigned, so a file shorter than 1536 bytes would wrap around here; the check
  // before it reports that case. Together they ask for at least one whole zone, 1536 + 15 = 1551
  // bytes being the smallest size that passes.
  EXPECT_EQ((size - 1536) % 15, 0u);
  EXPECT_TRUE(fs::exists(dir_ / "kept" / "VPIKTX.INT"));
}

TEST_F(VpihostTest, GateIdsWithHolesAndAnotherVpiNumber) {
  // Ids 0, 5, 6, 9, 10 and 11: the host table keeps the holes, so the ids
  // the driver is given name the gates the host reads. VPI 3 names its own
  // files and auto-answer gates; the gate of VPI 1 is left alone.
  Write("g3.db",
        "0 S02_ONLINE  02E0000    0 1 3 1 0\n"
        "5 S02_TEMP    0230010    0 1 3 1 0 0.1 0\n"
        "* S02_TSDATA  02I0000    0 1 3 1 0\n"
        "9 S02_INCALL  \"$A03-002\" 0 1 3 1 0\n"
        "* S02_HANGUP  02D0000    0 1 3 1 0\n"
        "* OTHER_VPI   0230010    0 1 1 1 0\n");
  // The script goes through one session and then one call-in. The alarm is refused with status 1
  // while station 02 is on line, and accepted after the hang-up has put the flag back to 16.
  // "clear values" comes before the second alarm so that "expect values 1" counts just what the
  // call-in delivered.
  std::string script = Write("vpi3.vpi",
                             "vpi 3\n"
                             "int \"" +
                                 kExamples +
                                 "/VPIKTX.INT\"\n"
                                 "gates g3.db\n"
                                 "stations \"" +
                                 kExamples +
                                 "/stations.txt\"\n"
                                 "coldstart\nparse\n"
                                 "expect flag S02_TEMP 16\n"
                                 "write S02_ONLINE 1\nexpect status 0\n"
                                 "expect flag S02_TEMP 4\n"
                                 "expect flag OTHER_VPI 0\n"
                                 "expect value S02_TEMP 215\n"
                                 "alarm 02\nexpect status 1\n"
                                 "expect log VPIKTX> INCALL but plc 02h already connected!!\n"
                                 "write S02_HANGUP 1\nexpect flag S02_TEMP 16\n"
                                 "clear values\n"
                                 "alarm 02\nexpect status 0\nwait 02\nexpect ack 02\n"
                                 "expect logged S02_TEMP 23 2026-03-05 10:05:30\n"
                                 "expect values 1\n"
                                 "show gates\n");
  Result r = Run("--dir work run " + Quote(script));
  EXPECT_EQ(r.status, 0) << r.output;
  // The row begins with the id the host gave the gate. A "*" takes the next free id, so the entry
  // after 5 becomes 6 and, after the explicit 9, the last two become 10 and 11.
  EXPECT_NE(r.output.find("    5 0230010   S02_TEMP        0     1     accepted: station 02"),
            std::string::npos)
      << r.output;
  EXPECT_NE(
      r.output.find("    9 $A03-002  S02_INCALL      0     1     accepted: station 02 type A"),
      std::string::npos)
      << r.output;
  // A gate of another VPI still takes up its id and is listed, but it is not handed to the driver
  // of VPI 3; this agrees with its flag staying 0 in the script.
  EXPECT_NE(r.output.find("   11 0230010   OTHER_VPI       (VPI 1: not offered to this instance)"),
            std::string::npos)
      << r.output;
  // Both names carry the VPI number as two digits, so 3 gives VPIKTX03. Instances with different
  // numbers can share a directory without overwriting each other's files.
  EXPECT_TRUE(fs::exists(dir_ / "work" / "VPIKTX03.INT"));
  EXPECT_TRUE(fs::exists(dir_ / "work" / "VPIKTX03.DAT"));
}

// Several stations behind modelled modems, their journals filled, collected
// at once by host threads with the host keeping nothing: every record
// counted, the collections seen to overlap, the figures printed. A station
// with no I gate is refused before anything is dialled.
TEST_F(VpihostTest, CollectRunsStationsAtOnceOverTimedLines) {
  std::string stations, gates;
  for (int s = 1; s <= 6; ++s) {
    // Two hexadecimal digits and the terminating zero fill the three bytes exactly, which is
    // enough for station numbers up to FF.
    char st[3];
    std::snprintf(st, sizeof st, "%02X", s);
    // Each station holds 300 records in file 1 and 50 in file 0x40, both below the declared 400
    // and 100 lines. Six stations with 350 records make the 2100 values the script expects;
    // changing a fill count means changing that total in two places.
    stations +=
        std::string(st) +
        " P200 sim clock=2026-03-05T09:00:00 link=19200:20 file=1:400:0x1000 fill=1:300:0x10"
        " file=0x40:100:0x2000 fill=0x40:50\n";
    gates += std::string("* V") + st + " " + st + "30010 0 1 1 1 0\n* M" + st + " " + st +
             "30040 0 1 1 1 0\n* I" + st + " " + st + "I0000 0 1 1 1 0\n";
  }
  Write("st.txt", stations);
  Write("g.db", gates + "* NOI 0730010 0 1 1 1 0\n");
  Write("V.INT", "IFG = 0\n");
  // The second part shows that a later collection takes just what is new. The counts are cleared,
  // station 01 receives 4 more records, and the expected total is 4, not 354. "keep on" comes
  // first because "expect logged V01 4" asks about one gate's logged values.
  const std::string script = Write("c.vpi",
                                   "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\n"
                                   "coldstart\nparse\nkeep off\n"
                                   "collect all threads=6 ms=60000\n"
                                   "expect status 0\nexpect values 2100\n"
                                   "show values\n"
                                   "keep on\nclear all\n"
                                   "station 01 fill=1:4:0x10\n"
                                   "collect 01\nexpect values 4\nexpect logged V01 4\n");
  // Without TZ, as many hosts run: the C library then rebuilds its time-zone
  // state in every mktime of the six readers.
  Result r = Run("run " + Quote(script), "env -u TZ ");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("collect: 6 stations from 6 host threads"), std::string::npos)
      << r.output;
  // All three figures are matched together, so a station that was refused or failed cannot hide
  // behind a correct total of values.
  EXPECT_NE(r.output.find("6 collected, 0 failed, 0 refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("values logged 2100"), std::string::npos) << r.output;
  // 300 + 50 records over a 19200 bit/s line take seconds: all six overlap.
  EXPECT_NE(r.output.find("at most 6 collecting at once"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("resident "), std::string::npos) << r.output;

  const std::pair<const char*, const char*> errors[] = {
      {"collect 01 07", "no parsed I gate for station 07"},
      {"collect 01 threads=0", "usage: collect"},
      {"station 01 link=9600:10", "link= is a setting of the stations file"},
      {"keep maybe", "usage: keep on|off"},
  };
  for (const auto& [command, message] : errors) {
    const std::string bad = Write("bad.vpi",
                                  "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\n"
                                  "coldstart\nparse\n" +
                                      std::string(command) + "\nprint not reached\n");
    r = Run("run " + Quote(bad));
    EXPECT_EQ(r.status, 2) << command << "\n" << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << command << "\n" << r.output;
    // The pattern is the text of the print command followed on the next line by the same text
    // indented by two spaces, which is how it would look if the command had been carried out.
    EXPECT_EQ(r.output.find("not reached\n  not reached"), std::string::npos) << r.output;
  }
}

// The host commands report what happened: a value the gate cannot hold is
// refused, a log line with a line end in it can be matched, a collection
// that ends at once still counts as collecting, and show gates tells what
// the parser made of each gate.
TEST_F(VpihostTest, HostCommandsReportWhatHappened) {
  // The first line is illegal on purpose and the second is a valid one of the same kind, so the
  // log must contain a complaint about 1FF and none about 02.
  Write("bad.INT", "P200X = 1FF\nP200X = 02\nIFG = 0\n");
  // The doubled backslash reaches the script as a backslash and an n, which the host must turn
  // into a real line end for the match to succeed. The single-station "collect" is there for the
  // "at most 1" figure checked below.
  const std::string script =
      Write("host.vpi",
            "int bad.INT VPIKTX.INT\n"
            "gates \"" +
                kExamples +
                "/gates.db\"\n"
                "stations \"" +
                kExamples +
                "/stations.txt\"\n"
                "coldstart\nparse\n"
                "expect log \"VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 1FF\\n'\"\n"
                "expect nolog VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 02\\n'\n"
                "collect 01\n"
                "collect 01 02 03 threads=3\n"
                "show gates\n");
  Result r = Run("run " + Quote(script));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("at most 1 collecting at once"), std::string::npos) << r.output;
  // A peak of 0 would mean that a collection which ended at once was missed by the count, so it is
  // excluded for both "collect" commands of the script.
  EXPECT_EQ(r.output.find("at most 0 collecting at once"), std::string::npos) << r.output;
  for (const char* row : {
           "S02_TEMP        0     1     accepted: station 02 type 3 address 0x0010 bit -1 width 16",
           "S02_ALARM7      6     1     accepted: station 02 type 3 address 0x0011 bit 7 width 16",
           "S01_BADFLOAT    3     1     REFUSED (status 1)",
           "            VPIKTX> Parse() float gates only supported on P200X",
       })
    EXPECT_NE(r.output.find(row), std::string::npos) << row << "\n" << r.output;

  struct Case {
    const char* command;
    const char* message;
  };
  // The limits follow the gate: 0 to 65535 for a word, 0 to 1 for S02_PUMP. In the last case the
  // first two values are valid and the third is one past the limit, so each value of a list has to
  // be checked, not just the first.
  const Case refused[] = {
      {"write S02_TEMP 70000", "error: value 70000 out of range for S02_TEMP (0 to 65535)"},
      {"write S02_TEMP -1", "error: value -1 out of range for S02_TEMP (0 to 65535)"},
      {"write S02_PUMP 2", "error: value 2 out of range for S02_PUMP (0 to 1)"},
      {"write S02_SETPOINTS 1 2 65536",
       "error: value 65536 out of range for S02_SETPOINTS (0 to 65535)"},
  };
  for (const Case& c : refused) {
    // The session is opened first, so that the write is refused for its value and not for the lack
    // of a connection. The gate is given by its address text, which the host accepts in place of a
    // name.
    const std::string bad = ExampleScript(
        "range.vpi", "write 02E0000 1\n" + std::string(c.command) + "\nprint not reached\n");
    Result w = Run("run " + Quote(bad));
    EXPECT_EQ(w.status, 2) << c.command << "\n" << w.output;
    EXPECT_NE(w.output.find(c.message), std::string::npos) << c.command << "\n" << w.output;
    // Printed text is indented by two spaces. Searching for it with both spaces avoids a match on
    // the command "print not reached", which has a single space there.
    EXPECT_EQ(w.output.find("  not reached"), std::string::npos) << w.output;
  }
}

// A directory that an earlier demo used: the second run starts clean.
TEST_F(VpihostTest, DemoTwiceInTheSameDirectory) {
  Result first = Run("--dir kept demo");
  // The first run has to succeed and leave its .DAT file behind; without it the message about the
  // removed file could not appear, so the test stops here on failure.
  ASSERT_EQ(first.status, 0) << first.output;
  Result second = Run("--dir kept demo");
  EXPECT_EQ(second.status, 0) << second.output;
  // The leftover file has to go because it records how far each station's files were read. With it
  // in place the second run would see old records as already collected.
  EXPECT_NE(second.output.find("VPIKTX01.DAT of an earlier run removed"), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("demo passed"), std::string::npos) << second.output;
}

TEST_F(VpihostTest, FailingExpectationFailsTheRun) {
  struct Case {
    const char* name;
    const char* body;
    const char* message;
  };
  // Each body holds exactly one expectation that does not hold, since the summary checked below
  // says "1 expectation". The wrong numbers are near misses where possible: 4712 against a reading
  // of 4711, or 216 against 215.
  const Case cases[] = {
      {"value", "write 02E0000 1\nexpect value S02_FLOW 4712\n",
       "S02_FLOW reads 4711, expected 4712"},
      {"status", "read S02_TEMP\nexpect status 0\n", "status 1, expected 0"},
      {"log", "expect log VPIKTX> no such line\n", "no log line 'VPIKTX> no such line'"},
      {"nolog", "expect nolog VPIKTX> Parse() float gates only supported on P200X\n", "was logged"},
      // online.vpi's check that no line was cut: it fails when one was.
      {"nolog event",
       "station 02 cut=1\nwrite 02E0000 1\nread S02_TEMP\nread S02_TEMP\n"
       "expect nolog VPIKTX01 02:modem connection with plc broken\n",
       "log line 'VPIKTX01 02:modem connection with plc broken' was logged"},
      {"logged", "write S01_TSDATA 1\nwait 01\nexpect logged S01_LEVEL 21 2026-03-05 09:05:31\n",
       "no value 21 at 2026-03-05 09:05:31 logged into S01_LEVEL"},
      {"holding", "expect holding 02 0x10 216\n", "holding 0x10 is 215, expected 216"},
      {"ack", "expect ack 03\n", "did not see the alarm acknowledgement"},
  };
  for (const Case& c : cases) {
    // The case name becomes part of the file name, and "nolog event" contains a space, so the path
    // needs Quote() on the command line.
    std::string script = ExampleScript(std::string("fail_") + c.name + ".vpi", c.body);
    Result r = Run("run " + Quote(script));
    // Status 1 means that the script ran and an expectation did not hold. Errors in the script
    // itself give status 2, as the tests of script errors check, so callers can tell the two
    // apart.
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find("expect failed: "), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find("FAILED, 1 expectation did not hold"), std::string::npos) << r.output;
  }
}

// After endvpi the driver serves nothing for the block: a write then is a
// no-op, not a collection to wait for, and the block is released at exit.
TEST_F(VpihostTest, WriteAfterEndvpiNeitherDelaysTheExitNorKeepsTheBlock) {
  // The first body leaves the end of the run to decide about waiting; the second asks for the wait
  // explicitly. Neither may block, because no collection was started by the write.
  for (const char* body :
       {"endvpi\nwrite S01_TSDATA 1\n", "endvpi\nwrite S01_TSDATA 1\nwait 01\n"}) {
    std::string script = ExampleScript("after_end.vpi", body);
    Result r = Run("run " + Quote(script));
    EXPECT_EQ(r.status, 0) << body << r.output;
    // Waiting for a collection that never starts would last until some time limit ran out. Five
    // seconds is far more than such a short script needs, so exceeding it points to a wait.
    EXPECT_LT(r.seconds, 5.0) << body << r.output;
    // The word appears in the output when the program is built with that sanitizer and a block was
    // not released. In other builds this check passes trivially, and the test then covers the
    // timing and the status.
    EXPECT_EQ(r.output.find("LeakSanitizer"), std::string::npos) << body << r.output;
  }
}

TEST_F(VpihostTest, ScriptErrorsStopTheRunWithTheirLine) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The cases range from an unknown command to a bad argument of a known one. S01_BADFLOAT is in
  // the gate database but was refused by the parser, so its message must differ from that of an
  // address that no gate has.
  const Case cases[] = {
      {"frobnicate\n", ":6: error: unknown command 'frobnicate'"},
      {"read 09E0000\n", ":6: error: no gate '09E0000' for VPI 1"},
      {"read S01_BADFLOAT\n", ":6: error: gate 'S01_BADFLOAT' was not accepted by the parser"},
      {"write S02_TEMP x\n", ":6: error: bad number 'x'"},
      {"station 07 hold=1:2\n", ":6: error: no simulated station 07"},
      {"station 02 hold=1\n", ":6: error: bad hold '1' (ADDRESS:VALUE)"},
      {"expect sunshine\n", ":6: error: unknown expectation 'sunshine'"},
  };
  // The counter gives each case its own script, error0.vpi, error1.vpi and so on, so one case does
  // not overwrite the script of another.
  int k = 0;
  for (const Case& c : cases) {
    std::string script = ExampleScript("error" + std::to_string(k++) + ".vpi",
                                       c.body + std::string("print not reached\n"));
    Result r = Run("run " + Quote(script));
    EXPECT_EQ(r.status, 2) << c.body << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.body << r.output;
    // The two positions can agree just when both searches find nothing. If "print not reached"
    // were in the output, the shorter text would be found at most 6 characters further on, not at
    // the same place. So neither the command nor its text may appear.
    EXPECT_EQ(r.output.find("not reached"), r.output.find("print not reached")) << r.output;
  }
}

TEST_F(VpihostTest, BadGateDatabaseIsRefusedWithItsLineNumber) {
  const std::string good = "# header\n*  G0 0130010 0 1 1 1 0\n";
  struct Case {
    const char* line;
    const char* reason;
  };
  // Numeric fields are tried just outside both ends where there are two: 0 and 1921 for the count,
  // 0 and 100 for the VPI number. A scale without its offset makes 9 fields, which is neither 8
  // nor 10, and "nan" is refused although C number parsing would take it.
  const Case cases[] = {
      {"*  G1 0130011 x 1 1 1 0", "bad host gate type 'x' (0-6)"},
      {"*  G1 0130011 7 1 1 1 0", "bad host gate type '7' (0-6)"},
      {"*  G1 013001122 0 1 1 1 0", "address text '013001122' longer than 8 characters"},
      {"*  G0 0130011 0 1 1 1 0", "duplicate gate name 'G0' (first on line 2)"},
      {"*  G1 0130010 0 1 1 1 0", "address text '0130010' already used for VPI 1 (line 2)"},
      {"0  G1 0130011 0 1 1 1 0", "gate id 0 already used or out of order (next free id is 1)"},
      {"*  G1 0130011 0 0 1 1 0", "bad count '0' (1-1920)"},
      {"*  G1 0130011 0 1921 1 1 0", "bad count '1921' (1-1920)"},
      {"*  G1 0130011 0 1 0 1 0", "bad VPI number '0' (1-99)"},
      {"*  G1 0130011 0 1 100 1 0", "bad VPI number '100' (1-99)"},
      {"*  G1 0130011 0 1 1 256 0", "bad source kind '256'"},
      {"*  G1 0130011 0 1 1 1 -5", "bad sample rate '-5'"},
      {"*  G1 0130011 0 1 1 1 0 0.1", "expected 8 or 10 fields"},
      {"*  G1 0130011 0 1 1 1 0 0.1 zero", "bad offset 'zero'"},
      {"*  G1 0130011 0 1 1 1 0 nan 0", "bad scale 'nan'"},
      {"*  \"G 1\" 0130011 0 1 1 1 0", "bad gate name 'G 1'"},
      {"*  G1 \"0130011 0 1 1 1 0", "unclosed quote"},
  };
  for (const Case& c : cases) {
    std::string path = Write("bad.db", good + c.line + "\n*  G9 0130019 0 1 1 1 0\n");
    Result r = Run("check " + Quote(path));
    EXPECT_EQ(r.status, 1) << c.line << "\n" << r.output;
    EXPECT_NE(r.output.find(path + ":3: " + c.reason), std::string::npos) << c.line << "\n"
                                                                          << r.output;
    EXPECT_NE(r.output.find("refused by the host, nothing loaded"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(":4:"), std::string::npos) << "only the bad line is named\n"
                                                       << r.output;
  }
  // Every bad line of a file is named, and a script loads nothing from it.
  std::string path =
      Write("two.db",
            good + "*  G1 0130011 9 1 1 1 0\n*  G2 0130012 0 1 1 1 0\n*  G3 0130013 0 1 0 1 0\n");
  std::string script = Write("load.vpi", "gates two.db\ncoldstart\nparse\nshow gates\n");
  Result r = Run("run " + Quote(script));
  // The same faults give status 1 under "check", where they are the result asked for, but status 2
  // in a script, where the "gates" command cannot be carried out.
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(path + ":3: bad host gate type '9'"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(path + ":5: bad VPI number '0'"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("error: gate database 'two.db' refused, nothing loaded"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("gates loaded"), std::string::npos) << r.output;

  // Files written on Windows: the carriage returns are not part of the fields.
  std::string crlf =
      Write("crlf.db",
            "# ids 0 and 4\r\n0 A 0130010 0 1 1 1 0\r\n\r\n4 B \"013A 12\" 0 1 1 1 0 2.5 -1\r\n");
  // The file also has a line holding nothing but a carriage return, which must count as blank, and
  // a quoted address with a space in it. An \r left on the last field would spoil the number
  // there.
  Result windows = Run("check " + Quote(crlf));
  EXPECT_EQ(windows.status, 0) << windows.output;
  EXPECT_NE(windows.output.find("2 gates, 2 accepted by the driver, 0 refused"), std::string::npos)
      << windows.output;

  // The examples as the driver takes them: one gate refused on purpose.
  Result examples =
      Run("check --int " + Quote(kExamples + "/VPIKTX.INT") + " --gates " +
          Quote(kExamples + "/gates.db") + " --stations " + Quote(kExamples + "/stations.txt"));
  // The refusal of S01_BADFLOAT counts as a problem, so "check" returns 1 for the examples even
  // though the script tests run on the same database.
  EXPECT_EQ(examples.status, 1) << examples.output;
  EXPECT_NE(examples.output.find("31 gates, 30 accepted by the driver, 1 refused"),
            std::string::npos)
      << examples.output;
  EXPECT_NE(examples.output.find(
                "S01_BADFLOAT '01F0300': VPIKTX> Parse() float gates only supported on P200X"),
            std::string::npos)
      << examples.output;
  // The line end is part of the text, so a plural such as "1 problems" would not match.
  EXPECT_NE(examples.output.find("check FAILED: 1 problem\n"), std::string::npos)
      << examples.output;
  // Real lines are read by the host's parser whatever devices this machine has.
  Result lines = Run("check --stations " + Quote(kExamples + "/stations-lines.txt"));
  // The status is left unchecked, since it could depend on whether the listed serial devices exist
  // here. The station count shows that the file itself was read.
  EXPECT_NE(lines.output.find("stations-lines.txt: 3 stations\n"), std::string::npos)
      << lines.output;
}

TEST_F(VpihostTest, BadStationsFileIsRefusedWithItsLineNumber) {
  // The gate file is valid, so that a status of 1 comes from the stations file.
  const std::string gates = Write("g.db", "* G0 0130010 0 1 1 1 0\n");
  struct Case {
    const char* line;
    const char* reason;
  };
  // Options are read from left to right: a journal record needs its file declared earlier on the
  // line. Station numbers are hexadecimal, which is why 2G fails, hold32 needs an even address,
  // which 0x201 is not, and the undeclared file 0x40 is reported in decimal as 64.
  const Case cases[] = {
      {"02 P200X ftp:10.0.0.2:502", "line kind 'ftp:10.0.0.2:502' is not supported"},
      {"02 P200X serial:/dev/ttyS0", "expected serial:DEVICE:BAUD[:PARITY]"},
      {"02 P200X tcp:10.0.0.2:502 number=1", "modem options need a serial line"},
      {"02 P200X serial:/dev/ttyS0:9600 modem", "a modem line needs number=DIGITS to dial"},
      {"2G P200X sim", "bad station number '2G'"},
      {"02 P300 sim", "bad model 'P300' (P200, P200X or P200V2)"},
      {"02 P200 sim float=0x300:1.5", "float registers exist only on a P200X"},
      {"02 P200X sim journal=0x10:0:1", "journal record before file=1:LINES:ADDRESS"},
      {"02 P200X sim file=1:3601:0x1000", "bad file '1:3601:0x1000'"},
      {"02 P200X sim clock=2026-13-01T00:00:00", "bad clock"},
      {"01 P200X sim", "station 01 already listed as P200 on line 1"},
      {"02 P200X sim hold32=0x201:5", "bad hold32 '0x201:5' (even ADDRESS:VALUE)"},
      {"02 P200X sim link=100:10", "bad link '100:10' (BITS_PER_SECOND:LATENCY_MS"},
      {"02 P200X sim link=9600", "bad link '9600'"},
      {"02 P200X sim file=1:10:0x1000 fill=1:5",
       "bad fill '1:5' (FILE:RECORDS, or 1:RECORDS:JBUSADDRESS"},
      {"02 P200X sim fill=0x40:5", "fill of file 64 that is not declared"},
  };
  for (const Case& c : cases) {
    std::string path = Write("st.txt", std::string("01 P200 sim\n") + c.line + "\n");
    Result r = Run("check " + Quote(gates) + " " + Quote(path));
    EXPECT_EQ(r.status, 1) << c.line << "\n" << r.output;
    EXPECT_NE(r.output.find(path + ":2: " + c.reason), std::string::npos) << c.line << "\n"
                                                                          << r.output;
  }
}

TEST_F(VpihostTest, UnloadableDriverIsReported) {
  Result r = Run("--driver /nonexistent/libvpiktx.so demo");
  // A driver that cannot be loaded ends the run with status 2 before any step of the
  // demonstration, unlike the status 1 of expectations that fail.
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("cannot load driver '/nonexistent/libvpiktx.so'"), std::string::npos)
      << r.output;
  Result usage = Run("dance");
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.output.find("usage: vpihost"), std::string::npos);
}

// The script commands the help lists, each with its arguments, are those
// the guide's tables of script commands describe: a command added, renamed
// or given other arguments on one side only is caught.
TEST_F(VpihostTest, GuideDescribesTheScriptCommandsOfTheHelp) {
  Result r = Run("--help");
  ASSERT_EQ(r.status, 0) << r.output;
  const size_t list = r.output.find("script commands");
  ASSERT_NE(list, std::string::npos) << r.output;
  std::set<std::string> help;
  std::istringstream lines(r.output.substr(list));
  std::string line;
  std::getline(lines, line);
  // A usage line has an indent of exactly two spaces; deeper lines are continuations and are
  // skipped. The usage runs up to the next two spaces, so "  keep on|off  text" would give "keep
  // on|off". With no second gap, find() returns npos and substr() takes the rest of the line.
  while (std::getline(lines, line))
    if (line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ')
      help.insert(line.substr(2, line.find("  ", 2) - 2));
  // An empty set would make the first comparison below pass without checking anything, so a
  // changed layout of the help is caught here.
  ASSERT_FALSE(help.empty()) << r.output;

  // In the first cell of each row of the Scripts section: `usage`, `usage`.
  std::set<std::string> guide;
  // If the guide cannot be opened, the loop reads nothing, the set stays empty and every usage in
  // the help is reported as missing from the guide.
  std::ifstream doc(std::string(VPIKTX_SOURCE_DIR) + "/docs/vpihost.md");
  bool inScripts = false;
  while (std::getline(doc, line)) {
    // Each second-level heading switches the section on or off. A "###" heading does not match the
    // prefix, so subsections stay within Scripts.
    if (line.rfind("## ", 0) == 0) inScripts = line == "## Scripts";
    if (!inScripts || line.rfind("| `", 0) != 0) continue;
    // The cell ends at the first bar with a space before it. An escaped bar has a backslash before
    // it and therefore does not end the cell.
    std::string cell = line.substr(2, line.find(" |", 2) - 2);
    for (size_t at; (at = cell.find("\\|")) != std::string::npos;) cell.erase(at, 1);  // \| is |
    // Backticks are taken in pairs, and the search resumes after the closing one, so a cell with
    // two usages adds both. An odd backtick fails the test instead of yielding a wrong usage.
    for (size_t open = cell.find('`'); open != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      ASSERT_NE(close, std::string::npos) << line;
      guide.insert(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
  }
  for (const std::string& u : help) EXPECT_TRUE(guide.count(u)) << "not in the guide: " << u;
  for (const std::string& u : guide) EXPECT_TRUE(help.count(u)) << "not in the help: " << u;
}

}  // namespace
}  // namespace vpiktx::test
