// vpihost as an integrator uses it around the driver: block writes as the
// host lays them out, the commissioning probe of a station, and the .DAT
// file tools, each run as a child process against the built driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process_fixture.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

namespace fs = std::filesystem;

class VpihostToolsTest : public ProcessTest {
 protected:
  VpihostToolsTest() : ProcessTest("vpihost-tools") {}

  // A collection of station 01's journal (two records) into work/VPIKTX01.DAT;
  // `values` is what the collection is expected to log.
  Result Collect(int values) {
    // The inputs are the same on each call and the working directory is kept, so the .DAT file
    // from one call is what the next one starts from. That is why a second call in a row is
    // expected to log 0 values.
    Write("VPIKTX01.INT", "IFG = 0\nP200X = 01\n");
    Write("gates.db", "*  S01_J10 0130010 0 1 1 1 0\n*  S01_TS 01I0000 0 1 1 1 0\n");
    Write("stations.txt",
          "01 P200X sim clock=2026-03-05T10:05:30 file=1:100:0x1000 journal=0x10:0:7 "
          "journal=0x10:0:8\n");
    // The write starts the collection and "wait 01" lets it end; counting the values without the
    // wait could come too early.
    const std::string script =
        Write("collect.vpi",
              "int VPIKTX01.INT\ngates gates.db\nstations stations.txt\ncoldstart\nparse\n"
              "write S01_TS 1\nwait 01\nexpect values " +
                  std::to_string(values) + "\n");
    return Run("--dir work run " + Quote(script));
  }
};

// The driver sends a block's eight buffer bytes as they lie, so the host
// lays the words out high byte first.
TEST_F(VpihostToolsTest, BlockWriteReachesTheStationAsWritten) {
  // The working directory of this run is dir_ itself, so the .INT file written here is already in
  // place and the script needs no "int" command.
  Write("VPIKTX01.INT", "IFG = 0\nP200X = 11\n");
  Write("gates.db",
        "*  S11_ONLINE 11E0000 0 1 1 1 0\n"
        "*  S11_WBLK   1130020 0 4 1 1 0\n");
  Write("stations.txt", "11 P200X sim\n");
  // The values show up a wrong byte order: 43981 is 0xABCD and would arrive as 0xCDAB, 52651, if
  // its bytes were swapped, and 1 would arrive as 256. The four words go to 0x20 through 0x23, and
  // the last line reads them back through the gate.
  const std::string script =
      Write("s.vpi",
            "gates gates.db\nstations stations.txt\ncoldstart partial\nparse\n"
            "write S11_ONLINE 1\n"
            "write S11_WBLK 1 2 43981 65535\n"
            "expect status 0\n"
            "expect holding 11 0x20 1\n"
            "expect holding 11 0x21 2\n"
            "expect holding 11 0x22 43981\n"
            "expect holding 11 0x23 65535\n"
            "expect value S11_WBLK 1 2 43981 65535\n");
  const Result r = Run("--dir " + Quote(dir_.string()) + " run " + Quote(script));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("expect failed"), std::string::npos) << r.output;
}

TEST_F(VpihostToolsTest, DatShowsTheZonesOfARealCollection) {
  // The file shown is written by the driver during a real collection, so the tool is tested
  // against the driver's own layout and not against one built by the test.
  ASSERT_EQ(Collect(2).status, 0);
  const Result shown = Run("dat show work/VPIKTX01.DAT");
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("  01       2026-03-05 10:05:32"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("zones: 1\n"), std::string::npos) << shown.output;
  // The second record: date and time words, JBUS address 0x10, value 8.
  EXPECT_NE(shown.output.find("  01       0x0001          2  34 05 B0 50 10 00 00 00 08 00"),
            std::string::npos)
      << shown.output;
  const Result json = Run("dat show work/VPIKTX01.DAT --json");
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_NE(json.output.find("{\"station\": \"01\", \"time\": \"2026-03-05 10:05:32\"}"),
            std::string::npos)
      << json.output;
  // The next line is 2 because both journal records were collected. The line copy is the same ten
  // bytes as in the plain listing, with the value 8 stored low byte first as 08 00.
  EXPECT_NE(json.output.find("{\"station\": \"01\", \"file\": 1, \"nextLine\": 2, "
                             "\"lineCopy\": \"34 05 B0 50 10 00 00 00 08 00\"}"),
            std::string::npos)
      << json.output;
  const Result checked = Run("dat check work/VPIKTX01.DAT");
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("1 zones, nothing to warn about"), std::string::npos)
      << checked.output;
}

TEST_F(VpihostToolsTest, DatCheckTellsWhatTheColdStartWouldSayAndChangesNothing) {
  std::string query(1536, '\0');
  auto zone = [](char station, char file) {
    // A zone is 5 + 10 = 15 bytes: station, file number and next line, the last two with the low
    // byte first, then the copy of the line. Braces build the first string from its characters,
    // zeros included; parentheses make ten copies of one byte.
    return std::string{station, file, 0, 2, 0} + std::string(10, '\1');
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // The sizes decide the outcome: 100 bytes are less than the 1536 of the table, so the start
  // would fail. In the torn file, 7 bytes remain after one whole zone and that zone is still used.
  // In the last file, station 02 stands before 01.
  const Case cases[] = {
      {"short",
       std::string(100, '\0'),
       {"VPIKTX> OpenLastHoro() 'VPIKTX01.DAT' file size too small", "and fail (status 1)"}},
      {"torn record",
       query + zone(1, 1) + std::string(7, '\0'),
       {"VPITKX> OpenLastHoro() WARNING 'VPIKTX01.DAT'illegal file size",
        "and go on with 1 zones"}},
      {"out of order",
       query + zone(2, 1) + zone(1, 1),
       {"VPIKTX> OpenLastHoro() WARNING 'VPIKTX01.DAT' zones out of order, sorted",
        "and go on with 2 zones"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("damaged.DAT", c.bytes);
    const Result r = Run("dat check damaged.DAT");
    EXPECT_EQ(r.status, 1) << r.output;
    for (const std::string& line : c.lines)
      EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
    // The tool reports that the zones would be sorted or the tail dropped, but must leave the
    // bytes on disk as they were.
    EXPECT_EQ(Read(path), c.bytes);
  }
}

TEST_F(VpihostToolsTest, DatForgetMakesTheNextCollectionStartFromTheOldestRecord) {
  ASSERT_EQ(Collect(2).status, 0);
  // This run has the same journal and the .DAT file of the first, so nothing is logged. It proves
  // that the file holds back the old records, without which the final Collect(2) would show
  // nothing.
  const Result again = Collect(0);
  ASSERT_EQ(again.status, 0) << "nothing new: " << again.output;
  const std::string before = Read(dir_ / "work" / "VPIKTX01.DAT");

  Result r = Run("dat forget work/VPIKTX01.DAT 02");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("no zone of station 02"), std::string::npos) << r.output;
  // A request that matches no zone must end before the backup is made, so no .bak file may exist
  // yet.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "VPIKTX01.DAT.bak"));
  r = Run("dat forget work/VPIKTX01.DAT 01 0x40");
  EXPECT_EQ(r.status, 1) << r.output;

  r = Run("dat forget work/VPIKTX01.DAT 01 1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("forgot station 01 file 0x0001 (next line was 2)"), std::string::npos)
      << r.output;
  // The backup has to equal the file as it was just before the command, so that copying it back
  // undoes the change.
  EXPECT_EQ(Read(dir_ / "work" / "VPIKTX01.DAT.bak"), before);
  // The last-query table stays; only the zone went.
  EXPECT_EQ(Read(dir_ / "work" / "VPIKTX01.DAT"), before.substr(0, 1536));
  // With the zone gone both records count as new again, although the station's journal is
  // unchanged.
  const Result collected = Collect(2);
  EXPECT_EQ(collected.status, 0) << collected.output;
}

TEST_F(VpihostToolsTest, DatForgetRefusesAFileARunningInstanceHolds) {
  ASSERT_EQ(Collect(2).status, 0);
  // The running instance copies a marker into its directory once cold-started.
  Write("marker", "");
  // It runs until the test creates "release" in its directory.
  const std::string script =
      Write("hold.vpi", "coldstart\nint marker started\nawait release 120000\n");
  // This process has to run beside the test, which Run() does not allow since it returns the
  // finished result. The "cd" makes the relative "work" directory the same one that Collect()
  // used.
  FILE* running = popen(("cd " + Quote(dir_.string()) + " && " + Quote(kHost) + " --dir work run " +
                         Quote(script) + " >/dev/null 2>&1")
                            .c_str(),
                        "r");
  ASSERT_NE(running, nullptr);
  const bool started = WaitUntil([&] { return fs::exists(dir_ / "work" / "started"); });
  const std::string before = Read(dir_ / "work" / "VPIKTX01.DAT");
  const Result r = Run("dat forget work/VPIKTX01.DAT 01");
  // The temporary stream creates the file and closes it at the end of the statement. This is what
  // ends the script, and pclose() then waits for the process to exit.
  std::ofstream(dir_ / "work" / "release") << "";
  pclose(running);
  // The start is asserted after the process has been released and reaped. An assertion placed
  // earlier would leave the test at once, with the instance still running.
  ASSERT_TRUE(started);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("a running instance; stop it first"), std::string::npos) << r.output;
  EXPECT_EQ(Read(dir_ / "work" / "VPIKTX01.DAT"), before);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "VPIKTX01.DAT.bak"));
  // Once it has ended the same command goes through.
  EXPECT_EQ(Run("dat forget work/VPIKTX01.DAT 01").status, 0);
}

}  // namespace
}  // namespace vpiktx::test
