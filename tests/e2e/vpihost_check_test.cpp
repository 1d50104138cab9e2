// vpihost check as an integrator runs it before commissioning: the .INT file,
// the gate database and the stations file judged by the driver's own cold
// start and parsers, every fault with its file and line; and the gate table
// of a script's `show gates`, which a refusal sends the integrator to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

namespace fs = std::filesystem;

class VpihostCheckTest : public ProcessTest {
 protected:
  VpihostCheckTest() : ProcessTest("vpihost-check") {}

  // Five gates of which the driver refuses four, for four different reasons.
  void WriteBadSet() {
    Write("site.INT",
          "P200X = 02\n"
          "P200X = 1FF\n"
          "COMM_TIMEOUT = 30\n"
          "// stations of the north line\n"
          "ALERTS = 9\n"
          "P200 = 04\n");
    Write("gates.db",
          "*  S02_TEMP  0230010 0 1 1 1 0\n"
          "*  S01_FLOW  01F0200 3 1 1 1 0\n"
          "*  S02_COUNT 02C0201 4 1 1 1 0\n"
          "*  S02_PUMP  0210012 0 1 1 1 0\n"
          "*  S02_LOW   02a0010 0 1 1 1 0\n");
    Write("stations.txt",
          "01 P200  sim\n"
          "02 P200X serial:/dev/nosuch-vpiktx-tty:9600\n");
  }
};

TEST_F(VpihostCheckTest, ReportsEveryFaultTheDriverFindsWithItsLine) {
  WriteBadSet();
  const Result r = Run("check --int site.INT --gates gates.db --stations stations.txt");
  EXPECT_EQ(r.status, 1) << r.output;
  const std::vector<std::string> expected = {
      "site.INT:2: VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 1FF'",
      "site.INT:3: VPIKTX> COMM_TIMEOUT in seconds, 30 illegal value",
      "site.INT:5: VPIKTX> Illegal format of Int File:",
      "site.INT:5: VPIKTX> Check for ALERTS = in your int file. Assuming ANNUNCIATOR",
      "site.INT:2: P200X = ss: station, 1 or 2 hex digits; without the line: every station is a "
      "P200",
      "site.INT:3: COMM_TIMEOUT = n: seconds, 1 to 25; without the line: 5",
      "site.INT:5: ALERTS = n: 0 to 4; without the line: 2",
      "gates.db: 5 gates, 1 accepted by the driver, 4 refused",
      "gates.db:2: S01_FLOW '01F0200': VPIKTX> Parse() float gates only supported on P200X",
      "gates.db:3: S02_COUNT '02C0201': VPIKTX> Parse() addr of counter/chrono should be even, "
      "'02C0201'",
      "gates.db:4: S02_PUMP '0210012': VPIKTX> SingleParse() gate type should be DIGITAL, "
      "'0210012'",
      "gates.db:5: S02_LOW '02a0010': VPIKTX> Parse() illegal char #3 in 02a0010",
      "stations.txt:2: station 02: cannot open serial device '/dev/nosuch-vpiktx-tty': No such "
      "file or directory",
      "stations.txt:1: station 01 is not named in site.INT: the driver takes it for a P200",
      "site.INT:6: station 04 (P200) is not in stations.txt",
  };
  for (const std::string& line : expected)
    EXPECT_NE(r.output.find(line + "\n"), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(r.output.find("valid"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("check FAILED"), std::string::npos) << r.output;
}

TEST_F(VpihostCheckTest, AnUnknownKeyIsToldWithTheKeysThereAre) {
  Write("site.INT", "TIMEOUT = 5\nCLOCKSYNC = MAYBE\n");
  const Result r = Run("check --int site.INT");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("site.INT:1: 'TIMEOUT' is no key of the .INT file; the keys: P200X, "
                          "P200, P200V2, NOCHECK, IFG, ALERTS, CLOCKSYNC, COMM_TIMEOUT, "
                          "MODEM_WAIT, ONLINE_SAMPLE, DISCONNECT_READ_JOURNAL, INCALL_CHECK, "
                          "TRACE_FRAMES\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("site.INT:2: CLOCKSYNC = YES or NO; without the line: NO\n"),
            std::string::npos)
      << r.output;
}

// Gates the parser accepts but that cannot work on site: a station no
// stations file lists, a clock gate on a station that is not a P200X. The
// total is the sum of what each file's summary counts, however many lines
// the driver logs for one refused line.
TEST_F(VpihostCheckTest, GatesThatCannotWorkAreFaultsAndTheCountsAgree) {
  Write("site.INT", "P200X = 02\nP200V2 = 03\nALERTS = 9\nP200X = 1FF\n");
  Write("gates.db",
        "*  S02_TEMP   0230010 0 1 1 1 0\n"
        "*  S03_CLOCK  03S0000 0 1 1 1 0\n"
        "*  S02_CLOCK  02S0000 0 1 1 1 0\n"
        "*  S0E_LEVEL  0E30010 0 1 1 1 0\n"
        "*  S02_BAD    02C0201 4 1 1 1 0\n");
  Write("stations.txt", "02 P200X sim\n03 P200V2 sim\n");
  const Result r = Run("check --int site.INT --gates gates.db --stations stations.txt");
  EXPECT_EQ(r.status, 1) << r.output;
  const std::vector<std::string> expected = {
      "site.INT: 4 lines, 2 refused by the driver\n",
      "site.INT:3: VPIKTX> Illegal format of Int File:\n"
      "site.INT:3: VPIKTX> Check for ALERTS = in your int file. Assuming ANNUNCIATOR\n"
      "site.INT:3: ALERTS = n: 0 to 4; without the line: 2\n"
      "site.INT:4: VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 1FF'\n"
      "site.INT:4: P200X = ss: station, 1 or 2 hex digits; without the line: every station is "
      "a P200\n",
      "gates.db: 5 gates, 4 accepted by the driver, 1 refused\n",
      "gates.db: 2 accepted gates cannot work\n"
      "gates.db:2: S03_CLOCK '03S0000': the driver sets the clock of a P200X only, and takes "
      "station 03 for a P200V2: every read and write of this gate fails (SyncClocks() only "
      "supported on P200-X)\n"
      "gates.db:4: S0E_LEVEL '0E30010': station 0E is not in stations.txt\n",
      "stations.txt: 2 stations\n",
      "check FAILED: 5 problems\n",
  };
  for (const std::string& part : expected) EXPECT_TRUE(Has(r.output, part)) << part << r.output;
  EXPECT_FALSE(Has(r.output, "S02_CLOCK")) << r.output;
  EXPECT_FALSE(Has(r.output, "\\n")) << r.output;
}

TEST_F(VpihostCheckTest, AModelThatDiffersFromTheStationsFileIsAFault) {
  Write("site.INT", "P200 = 02\n");
  Write("gates.db", "*  S02_TEMP  0230010 0 1 1 1 0\n");
  Write("stations.txt", "02 P200X sim\n");
  const Result r = Run("check --int site.INT --gates gates.db --stations stations.txt");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("stations.txt:1: station 02 is a P200X here, a P200 in site.INT:1: the "
                          "driver takes it for a P200\n"),
            std::string::npos)
      << r.output;
}

TEST_F(VpihostCheckTest, PassesOnlyWhatTheDriverAcceptsWhole) {
  Write("site.INT", "// north line\nP200X = 02\nIFG = 0\nNOCHECK = 02\n\nP200 = 01\n");
  Write("gates.db",
        "*  S02_TEMP  0230010 0 1 1 1 0\n"
        "*  S02_FLOW  02F0200 3 1 1 1 0\n"
        "*  S01_DAY   01HJ    0 1 1 1 0\n"
        "*  OTHER     0130010 0 1 2 1 0\n");
  Write("stations.txt", "01 P200 sim\n02 P200X tcp:127.0.0.1:1\n");
  const Result r = Run("check --int site.INT --gates gates.db --stations stations.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("gates.db: 3 gates, 3 accepted by the driver, 0 refused"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("check passed"), std::string::npos) << r.output;
}

// The short form runs the driver too: with the .INT file the driver would
// read in the current directory, or its defaults when there is none.
TEST_F(VpihostCheckTest, TheShortFormIsNoLongerValidForWhatTheDriverRefuses) {
  WriteBadSet();
  Result r = Run("check gates.db");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.find("valid"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(
                "no .INT file here (VPIKTX01.INT, VPIKTX1.INT, VPIKTX.INT): the driver's defaults"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("gates.db: 5 gates, 1 accepted by the driver, 4 refused"),
            std::string::npos)
      << r.output;

  fs::rename(dir_ / "site.INT", dir_ / "VPIKTX.INT");
  r = Run("check gates.db");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("VPIKTX.INT:2: VPIKTX> ReadInitFile() ILLEGAL LINE"), std::string::npos)
      << r.output;
}

TEST_F(VpihostCheckTest, FilesTheHostRefusesAreNamedWithTheirLines) {
  Write("site.INT", "P200 = 01\n");
  Write("gates.db", "*  G0 0130010 x 1 1 1 0\n");
  Write("stations.txt", "01 P300 sim\n");
  const Result r = Run("check --int site.INT --gates gates.db --stations stations.txt");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("gates.db:1: bad host gate type 'x' (0-6)\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("stations.txt:1: bad model 'P300' (P200, P200X or P200V2)\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(Run("check --int nosuch.INT --gates gates.db").status, 2);
}

// Counter and float gates keep half the register address: the table shows
// the register that the station is asked for beside it.
TEST_F(VpihostCheckTest, ShowGatesGivesTheStationRegisterBesideTheParsedAddress) {
  Write("VPIKTX01.INT", "P200X = 02\n");
  Write("gates.db",
        "*  S02_COUNT 02C0200 4 1 1 1 0\n"
        "*  S02_FLOW  02F0300 3 1 1 1 0\n"
        "*  S02_TEMP  0230010 0 1 1 1 0\n"
        "*  S02_DAY   02HJ    0 1 1 1 0\n");
  Write("s.vpi", "int VPIKTX01.INT\ngates gates.db\ncoldstart partial\nparse\nshow gates\n");
  const Result r = Run("run s.vpi");
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* row :
       {"S02_COUNT       4     1     accepted: station 02 type C address 0x0100 bit -1 width 32, "
        "station register 0x0200\n",
        "S02_FLOW        3     1     accepted: station 02 type F address 0x0180 bit -1 width 32, "
        "station register 0x0300\n",
        "S02_TEMP        0     1     accepted: station 02 type 3 address 0x0010 bit -1 width 16, "
        "station register 0x0010\n",
        "S02_DAY         0     1     accepted: station 02 type H address 0x004A bit -1 width "
        "16\n"}) {
    EXPECT_NE(r.output.find(row), std::string::npos) << row << r.output;
  }
}

}  // namespace
}  // namespace vpiktx::test
