// ColdStart: start values, the configuration file (names, every key and its
// malformed forms, the exact lines logged), the full-start resources and the
// host client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_fixture.h"
#include "instance/figures.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"

namespace vpiktx::test {
namespace {

// The date and time are literal text, so this expected line does not change with the day the tests
// are built. It heads the exact log lists below, at level 64.
constexpr char kVersionLine[] =
    "VPIKTX> ColdStart() version compiled on Jan 11 2006 at time 17:22:14";
// First of two level 32 lines for a value that is refused under IFG, ALERTS, CLOCKSYNC,
// ONLINE_SAMPLE, DISCONNECT_READ_JOURNAL or INCALL_CHECK; the second line names the key.
// COMM_TIMEOUT and MODEM_WAIT report a bad number in a single line of their own.
constexpr char kIllegal[] = "VPIKTX> Illegal format of Int File:";

using Lines = std::vector<std::pair<int, std::string>>;

// Lets a test compare the complete log of a cold start, in order and with levels, so an extra line
// fails it just as a missing one does.
class ColdStartTest : public DriverTest {
 protected:
  // The base SetUp must run first because it makes a driver call that logs. Clearing afterwards
  // means All() starts with the version line of the cold start under test.
  void SetUp() override {
    DriverTest::SetUp();
    orvhost::ClearLog();  // the fixture's GetVpiInfo
  }

  // Every line logged, with its level.
  Lines All() {
    Lines out;
    for (const auto& line : orvhost::Log()) out.emplace_back(line.level, line.text);
    return out;
  }
  // Start values in the driver's own units. The timeout is in hundredths of a second: COMM_TIMEOUT
  // = 2 is stored as 200, so 500 stands for 5 seconds. Alert mode 2 is what the log calls
  // ANNUNCIATOR, and sample flag 4 is "always", where 8 is "monitor".
  void ExpectDefaults() {
    EXPECT_EQ(instance_->commTimeout, 500u);
    EXPECT_EQ(instance_->interFrameGap, 10);
    EXPECT_EQ(instance_->clockSync, 0);
    EXPECT_EQ(instance_->alertMode, 2u);
    EXPECT_EQ(instance_->sampleFlag, 4);
    EXPECT_EQ(instance_->disconnectReadJournal, 0);
    EXPECT_EQ(instance_->inCallCheck, 1);
    // ASSERT leaves the loop at the first wrong station, so a block full of garbage gives one
    // message instead of one per station. It returns from this helper only; the calling test goes
    // on.
    for (int s = 0; s < VPI_STATIONS; ++s) {
      ASSERT_EQ(instance_->stationModel[s], 0) << s;
      ASSERT_EQ(instance_->connection[s], VPI_NO_CONNECTION) << s;
      ASSERT_EQ(instance_->busy[s], 0) << s;
    }
  }
};

TEST_F(ColdStartTest, DefaultsWithoutConfigurationFile) {
  EXPECT_EQ(ColdStart(0), 0);
  ExpectDefaults();
  EXPECT_EQ(All(), (Lines{{64, kVersionLine},
                          {32, "VPIKTX> ColdStart() no initfile found, defaults used"}}));
  // ASSERT, because the lines below index element 0 and must not run on an empty list.
  ASSERT_EQ(orvhost::Clients().size(), 1u);
  EXPECT_EQ(orvhost::Clients()[0].name, "LUDREX_No_03");
  EXPECT_EQ(orvhost::Clients()[0].id, instance_->clientId);
}

// Each of the first three rows drops the name that won in the row before. The last row has only
// files numbered 04, which instance 3 must pass over, ending with the default gap of 10.
TEST_F(ColdStartTest, FileNamesInOrderOfPrecedence) {
  struct Case {
    std::vector<std::string> present;
    const char* read;
    uint16_t gap;
  };
  const std::vector<Case> cases = {
      {{"VPIKTX03.INT", "VPIKTX3.INT", "VPIKTX.INT"}, "VPIKTX03.INT", 3},
      {{"VPIKTX3.INT", "VPIKTX.INT"}, "VPIKTX3.INT", 30},
      {{"VPIKTX.INT"}, "VPIKTX.INT", 300},
      {{"VPIKTX04.INT", "VPIKTX4.INT"}, nullptr, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present[0]);
    // gtest has already run SetUp once, so this TearDown closes that fixture or the one of the
    // previous row, and the SetUp below opens a fresh one. The last SetUp is matched by gtest's
    // own TearDown. Without this, files of an earlier row could still be found.
    TearDown();
    coldStarted_ = false;
    SetUp();
    for (const std::string& name : c.present) {
      // Each name gets its own gap, so the value in the instance tells which file was read. With
      // all three present a gap of 3 means VPIKTX03.INT won; the 04 files carry 300, so a gap of
      // 10 shows that neither was used.
      const char* gap = name == "VPIKTX03.INT" ? "3" : name == "VPIKTX3.INT" ? "30" : "300";
      WriteFile(name, std::string("IFG = ") + gap + "\n");
    }
    EXPECT_EQ(ColdStart(0), 0);
    EXPECT_EQ(instance_->interFrameGap, c.gap);
    if (c.read != nullptr) {
      EXPECT_EQ(
          All(),
          (Lines{{64, kVersionLine},
                 {64, std::string("VPIKTX> ColdStart() reading initfile '") + c.read + "'"}}));
    } else {
      EXPECT_TRUE(Logged(32, "VPIKTX> ColdStart() no initfile found, defaults used"));
    }
  }
}

// One row per behaviour: the file's text, a check of the instance, and the exact lines expected
// after the reading line. Many rows first set a value other than the default, so that "kept the
// old value" and "fell back to the default" give different results.
TEST_F(ColdStartTest, EveryKeyAndItsMalformedForms) {
  using Check = std::function<void(const VpiInstance&)>;
  struct Case {
    const char* name;
    std::string text;
    Check check;
    Lines lines;  // after the reading line
  };
  // 301 characters with the line feed. The first 255, the slashes and 253 x, are taken as a
  // comment; the other 45 x and the line feed are then judged as a line of their own, which is why
  // the row expects 45 x in the log.
  const std::string longComment = "//" + std::string(298, 'x') + "\n";
  const std::vector<Case> cases = {
      {"later station line wins",
       "P200X = 1a\nP200V2=05\nP200 = 1A\n",
       [](const VpiInstance& i) {
         // The first line made station 1Ah model 1 (P200X); the last line names the same station
         // as P200, which is model 0, and replaces it.
         EXPECT_EQ(i.stationModel[0x1A], 0);
         EXPECT_EQ(i.stationModel[0x05], 2);
       },
       {{64, "VPIKTX> ReadIntFile() address 1Ah = P200X"},
        {64, "VPIKTX> ReadIntFile() address 05h = P200 V2.xx"},
        {64, "VPIKTX> ReadIntFile() address 1Ah = P200"}}},
      {"one or two hex digits, blanks and tabs around =",
       "P200X\t=  FF\nP200X=7\nP200V2 = 0c \t\n",
       [](const VpiInstance& i) {
         // FFh is the last station of the table. The single digit 7 gives station 07h, and the
         // trailing blank and tab after 0c do no harm.
         EXPECT_EQ(i.stationModel[0xFF], 1);
         EXPECT_EQ(i.stationModel[0x07], 1);
         EXPECT_EQ(i.stationModel[0x0C], 2);
       },
       {{64, "VPIKTX> ReadIntFile() address FFh = P200X"},
        {64, "VPIKTX> ReadIntFile() address 07h = P200X"},
        {64, "VPIKTX> ReadIntFile() address 0Ch = P200 V2.xx"}}},
      // Formatted input would read these as stations 00, 10h, 1Fh and 01.
      {"anything after the digits changes no table",
       "P200X = 0x1A\nP200X = 100\nP200V2 = 1FF\nP200X = 1 2\nP200X = 01;\nP200X = 0x",
       [](const VpiInstance& i) {
         // The whole table is checked, because a half-read number would land on a station other
         // than the one written.
         for (uint8_t m : i.stationModel) ASSERT_EQ(m, 0);
       },
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 0x1A\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 100\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200V2 = 1FF\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 1 2\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 01;\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 0x'"}}},
      {"signed station changes no table",
       "P200X = -1\nP200V2 = +5\nP200 = -0\n",
       [](const VpiInstance& i) {
         // P200 = -0 would store 0 where 0 already stands, so for that line only the log shows
         // that it was refused.
         for (uint8_t m : i.stationModel) ASSERT_EQ(m, 0);
       },
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = -1\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200V2 = +5\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200 = -0\n'"}}},
      {"missing or wrong station value",
       "P200X = \nP200 = zz\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.stationModel[0], 0); },
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = \n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200 = zz\n'"}}},
      {"IFG with text after it",
       "IFG   =   20 ms\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.interFrameGap, 20); },
       {}},
      {"IFG up to 16 bits",
       "IFG=65535\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.interFrameGap, 65535); },
       {}},
      {"IFG past 16 bits keeps the gap",
       "IFG = 30\nIFG=70000\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.interFrameGap, 30); },
       {{32, kIllegal}, {32, "VPIKTX> Check for IFG = in your int file."}}},
      {"negative IFG keeps the default",
       "IFG = -1\nIFG=-0\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.interFrameGap, 10); },
       {{32, kIllegal},
        {32, "VPIKTX> Check for IFG = in your int file."},
        {32, kIllegal},
        {32, "VPIKTX> Check for IFG = in your int file."}}},
      {"key after a blank, comment, empty line",
       " IFG = 20\n//IFG = 30\n\nIFG = \n",
       [](const VpiInstance& i) { EXPECT_EQ(i.interFrameGap, 10); },
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE ' IFG = 20\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'IFG = \n'"}}},
      {"keys are case sensitive",
       "ifg = 20\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.interFrameGap, 10); },
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'ifg = 20\n'"}}},
      {"line longer than 255 characters",
       longComment,
       [](const VpiInstance&) {},
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE '" + std::string(45, 'x') + "\n'"}}},
      {"ALERTS", "ALERTS = 0\n", [](const VpiInstance& i) { EXPECT_EQ(i.alertMode, 0u); }, {}},
      {"ALERTS above 4",
       "ALERTS = 0\nALERTS = 5\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.alertMode, 2u); },
       {{32, kIllegal}, {32, "VPIKTX> Check for ALERTS = in your int file. Assuming ANNUNCIATOR"}}},
      {"CLOCKSYNC yes",
       "CLOCKSYNC = yes\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.clockSync, 1); },
       {{32, "VPIKTX: CLOCK_SYNC enable for VPI 3"}}},
      {"CLOCKSYNC no after yes",
       "CLOCKSYNC = YES\nCLOCKSYNC = No way\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.clockSync, 0); },
       {{32, "VPIKTX: CLOCK_SYNC enable for VPI 3"}}},
      {"CLOCKSYNC Y and line feed",
       "CLOCKSYNC = YES\nCLOCKSYNC = Y\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.clockSync, 0); },
       {{32, "VPIKTX: CLOCK_SYNC enable for VPI 3"},
        {32, kIllegal},
        {32, "VPIKTX> Check for CLOCKSYNC = in your int file. Assuming no synchronisation"}}},
      {"CLOCKSYNC one character at the end of the file",
       "CLOCKSYNC = Y",
       [](const VpiInstance& i) { EXPECT_EQ(i.clockSync, 0); },
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'CLOCKSYNC = Y'"}}},
      {"COMM_TIMEOUT bounds",
       "COMM_TIMEOUT = 0\nCOMM_TIMEOUT = 26\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.commTimeout, 500u); },
       {{32, "VPIKTX> COMM_TIMEOUT in seconds, 0 illegal value"},
        {32, "VPIKTX> COMM_TIMEOUT in seconds, 26 illegal value"}}},
      // Read as 32-bit numbers, the way a 32-bit run-time reads them: a
      // value past 32 bits is the largest one, never its low 32 bits.
      {"numbers past 32 bits are out of range",
       "IFG = 30\nIFG = 4294967316\nALERTS = 3\nALERTS = 4294967297\nCOMM_TIMEOUT = 2\n"
       "COMM_TIMEOUT = 4294967297\nCOMM_TIMEOUT = 99999999999999999999999\n",
       [](const VpiInstance& i) {
         // 4294967316 is 2^32 + 20. Cut to its low 32 bits it would be a valid gap of 20, so the
         // 30 set before it shows that the number was refused.
         EXPECT_EQ(i.interFrameGap, 30);
         // An illegal ALERTS does not keep the earlier value, here 3, but goes back to 2. The low
         // 32 bits of 4294967297 would have given 1.
         EXPECT_EQ(i.alertMode, 2u);
         // An illegal timeout, unlike an illegal ALERTS, leaves the earlier value: 2 seconds,
         // stored as 200. Cut to 32 bits, 4294967297 would have given 1 second, or 100.
         EXPECT_EQ(i.commTimeout, 200u);
       },
       {{32, kIllegal},
        {32, "VPIKTX> Check for IFG = in your int file."},
        {32, kIllegal},
        {32, "VPIKTX> Check for ALERTS = in your int file. Assuming ANNUNCIATOR"},
        {32, "VPIKTX> COMM_TIMEOUT in seconds, 4294967295 illegal value"},
        {32, "VPIKTX> COMM_TIMEOUT in seconds, 4294967295 illegal value"}}},
      // A 32-bit run-time negates modulo 2^32: these would read as 1 and 3.
      {"a minus sign is no value, however large",
       "COMM_TIMEOUT = 2\nCOMM_TIMEOUT = -4294967295\nALERTS = 4\nALERTS = -4294967293\n"
       "COMM_TIMEOUT = -1\nALERTS = -0\n",
       [](const VpiInstance& i) {
         // Both negative timeouts are logged as 4294967295, the same number as for a value that is
         // too large, and the 2 seconds set first stay.
         EXPECT_EQ(i.commTimeout, 200u);
         // ALERTS = -0 is refused too, although 0 itself is a legal mode; taken as a number it
         // would leave 0 here.
         EXPECT_EQ(i.alertMode, 2u);
       },
       {{32, "VPIKTX> COMM_TIMEOUT in seconds, 4294967295 illegal value"},
        {32, kIllegal},
        {32, "VPIKTX> Check for ALERTS = in your int file. Assuming ANNUNCIATOR"},
        {32, "VPIKTX> COMM_TIMEOUT in seconds, 4294967295 illegal value"},
        {32, kIllegal},
        {32, "VPIKTX> Check for ALERTS = in your int file. Assuming ANNUNCIATOR"}}},
      // Formatted input stops at the NUL and would take "P200X = 0" alone.
      {"a NUL byte makes the line illegal",
       [] {
         // The literals are split after the NUL because an octal escape takes up to three digits:
         // written in one piece, \01 would be the single character 1 and not a NUL followed by the
         // digit.
         const char text[] =
             "P200X = 0\0"
             "1\nCOMM_TIMEOUT = 2\0"
             "0\nIFG = 5\0\n// a note\0 x\n";
         // The length is given because a string built from the pointer alone would end at the
         // first NUL. The minus 1 drops only the terminator of the literal.
         return std::string(text, sizeof text - 1);
       }(),
       [](const VpiInstance& i) {
         // Had the line been cut at the NUL, station 00 would be model 1, the timeout 200 and the
         // gap 5. The comment line that holds a NUL is still skipped without a log line.
         EXPECT_EQ(i.stationModel[0x00], 0);
         EXPECT_EQ(i.commTimeout, 500u);
         EXPECT_EQ(i.interFrameGap, 10);
       },
       {{32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'P200X = 0\\01\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'COMM_TIMEOUT = 2\\00\n'"},
        {32, "VPIKTX> ReadInitFile() ILLEGAL LINE 'IFG = 5\\0\n'"}}},
      {"COMM_TIMEOUT 25",
       "COMM_TIMEOUT = 25\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.commTimeout, 2500u); },
       {}},
      {"COMM_TIMEOUT 1 then illegal keeps it",
       "COMM_TIMEOUT=1\nCOMM_TIMEOUT = 99\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.commTimeout, 100u); },
       {{32, "VPIKTX> COMM_TIMEOUT in seconds, 99 illegal value"}}},
      {"ONLINE_SAMPLE monitor then never",
       "ONLINE_SAMPLE = monitor\nONLINE_SAMPLE = never\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.sampleFlag, 4); },
       {{32, kIllegal},
        {32, "VPIKTX> Check for ONLINE_SAMPLE = in your int file. Assuming SAMPLE ALWAYS"}}},
      {"ONLINE_SAMPLE by its first letters",
       "ONLINE_SAMPLE = MONITORING\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.sampleFlag, 8); },
       {}},
      {"ONLINE_SAMPLE always",
       "ONLINE_SAMPLE = Monitor\nONLINE_SAMPLE = alwaysX\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.sampleFlag, 4); },
       {}},
      {"ONLINE_SAMPLE short word",
       "ONLINE_SAMPLE = MONITOR\nONLINE_SAMPLE = MONITO\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.sampleFlag, 4); },
       {{32, kIllegal},
        {32, "VPIKTX> Check for ONLINE_SAMPLE = in your int file. Assuming SAMPLE ALWAYS"}}},
      {"DISCONNECT_READ_JOURNAL yes",
       "DISCONNECT_READ_JOURNAL = Yes\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.disconnectReadJournal, 1); },
       {}},
      {"DISCONNECT_READ_JOURNAL other",
       "DISCONNECT_READ_JOURNAL = yes\nDISCONNECT_READ_JOURNAL = ja\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.disconnectReadJournal, 0); },
       {{32, kIllegal}, {32, "VPIKTX> Check for DISCONNECT_READ_JOURNAL = in your int file."}}},
      {"INCALL_CHECK no",
       "INCALL_CHECK = no\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.inCallCheck, 0); },
       {}},
      {"INCALL_CHECK other",
       "INCALL_CHECK = NO\nINCALL_CHECK = XY\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.inCallCheck, 1); },
       {{32, kIllegal},
        {32,
         "VPIKTX> Check for INCALL_CHECK = in your int file. Assuming check of incoming calls"}}},
      {"MODEM_WAIT by default",
       "IFG = 10\n",
       [](const VpiInstance& i) { EXPECT_EQ(ModemWaitSeconds(&i), 300u); },
       {}},
      {"MODEM_WAIT at its bounds",
       "MODEM_WAIT = 0\nMODEM_WAIT=3600\n",
       [](const VpiInstance& i) { EXPECT_EQ(ModemWaitSeconds(&i), 3600u); },
       {}},
      {"MODEM_WAIT out of range keeps the wait",
       "MODEM_WAIT = 20 s\nMODEM_WAIT = 3601\nMODEM_WAIT = -1\n",
       [](const VpiInstance& i) { EXPECT_EQ(ModemWaitSeconds(&i), 20u); },
       {{32, "VPIKTX> MODEM_WAIT in seconds, 3601 illegal value"},
        {32, "VPIKTX> MODEM_WAIT in seconds, 4294967295 illegal value"}}},
      {"INCALL_CHECK yes",
       "INCALL_CHECK = NO\nINCALL_CHECK=YES\n",
       [](const VpiInstance& i) { EXPECT_EQ(i.inCallCheck, 1); },
       {}},
  };
  // A file written on Windows reads exactly as one with line feeds.
  for (const std::string lineEnd : {"\n", "\r\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (lineEnd.size() == 2 ? " (CR LF)" : ""));
      TearDown();
      coldStarted_ = false;
      SetUp();
      std::string text;
      // Goes character by character so that NUL bytes in a row's text are carried over, and only
      // line feeds are replaced.
      for (char ch : c.text) text += ch == '\n' ? lineEnd : std::string(1, ch);
      WriteFile("VPIKTX03.INT", text);
      ASSERT_EQ(ColdStart(0), 0);
      c.check(*instance_);
      // The same list serves both line ends, so the carriage return must show neither in a logged
      // line nor in the count of 255. It must not make CLOCKSYNC = Y look one character longer
      // either.
      Lines expected = {{64, kVersionLine},
                        {64, "VPIKTX> ColdStart() reading initfile 'VPIKTX03.INT'"}};
      expected.insert(expected.end(), c.lines.begin(), c.lines.end());
      EXPECT_EQ(All(), expected);
    }
  }
}

TEST_F(ColdStartTest, FullStartCreatesTheHistoryResources) {
  WriteFile("VPIKTX03.INT", "COMM_TIMEOUT = 2\n");
  ASSERT_EQ(ColdStart(1), 0);
  EXPECT_EQ(instance_->commTimeout, 200u);
  uint32_t e = 0;
  // Creating the mutex again under the same name is expected to give back the handle the instance
  // holds, which checks the name and the handle together.
  EXPECT_EQ(instance_->mutex, os::CreateNamedMutex("VPIKTX03MUTEX", &e));
  ASSERT_NE(instance_->zones, nullptr);
  // Room for 128 zones is set aside at once, while the count stays 0 because the new history file
  // holds none.
  EXPECT_EQ(instance_->zoneCapacity, 128);
  EXPECT_EQ(instance_->zoneCount, 0);
  EXPECT_NE(instance_->datFile, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "VPIKTX03.DAT"));
  EXPECT_EQ(orvhost::Clients().size(), 1u);
}

TEST_F(ColdStartTest, WithoutFullStartNoHistoryResourcesButAClient) {
  ASSERT_EQ(ColdStart(0), 0);
  EXPECT_EQ(instance_->mutex, nullptr);
  EXPECT_EQ(instance_->zones, nullptr);
  EXPECT_EQ(instance_->datFile, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "VPIKTX03.DAT"));
  EXPECT_EQ(orvhost::Clients().size(), 1u);
}

TEST_F(ColdStartTest, RefusedClientFailsTheColdStart) {
  // The low 16 bits are 3, a refusal; the bit above them is there to show that it does not hide
  // the error.
  orvhost::InjectStatus(orvhost::Fn::MkClient, 0x10000 | 3);
  EXPECT_EQ(ColdStart(1), 1);
  EXPECT_TRUE(Logged(32, "VPIKTX: ColdStart() Error: Failed to make client"));

  // Only the low 16 bits of the status count.
  Call(VPI_END_VPI, nullptr);
  // Without this the error line of the first start would still be in the log and fail the last
  // check.
  orvhost::ClearLog();
  orvhost::InjectStatus(orvhost::Fn::MkClient, 0x10000);
  EXPECT_EQ(ColdStart(0), 0);
  EXPECT_FALSE(Logged(32, "VPIKTX: ColdStart() Error: Failed to make client"));
}

// Runs call on a thread of its own; true when it returned within ms. A call
// that hangs cannot be taken back: the run stops there.
bool ReturnsWithin(int ms, const std::function<void()>& call) {
  // Shared with the thread, so the promise lives until both sides are done with it. The wait can
  // end while the thread is still inside set_value, and a promise local to this function could
  // then be destroyed under it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([done, call] {
    call();
    done->set_value();
  }).detach();
  if (returned.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready) return true;
  std::fprintf(stderr, "call still running after %d ms: stopping the run\n", ms);
  std::fflush(stderr);
  // Returning would destroy locals of the caller that the running call still uses by reference.
  // _Exit leaves at once without running destructors; it need not flush streams, hence the flush
  // above.
  std::_Exit(1);
}

// A host that frees a started block without EndVpi and gets the same
// address back, filled with garbage: the block is a new one. It starts with
// the start values at once, and neither start nor shut-down hangs up a
// reference the block never held (another instance's connection 0 here) or
// releases what the garbage points at.
TEST_F(ColdStartTest, OverwrittenStartedBlockStartsAsANewOne) {
  // A line with an empty script is enough here: the call only has to be open, as it is never
  // talked on.
  mdmlnk::SetStation(0x40, [](uint16_t, uint32_t*) {
    return mdmlnk::MakeScriptedLine(mdmlnk::Script{}, std::make_shared<mdmlnk::ScriptResult>());
  });
  uint16_t other = VPI_NO_CONNECTION;
  ASSERT_EQ(MDMLNK_Connect(0x40, 500, &other), 0u);
  // The reference must be 0, because a block filled with 0x00 reads as connection 0 for each
  // station. A driver that believed such a block would hang up exactly this call.
  ASSERT_EQ(other, 0);
  // 0xA5 gives pointers that lead nowhere and must not be followed; 0x00 gives null pointers but
  // connection bytes that look like a valid reference.
  for (const int fill : {0xA5, 0x00}) {
    SCOPED_TRACE(fill);
    WriteFile("VPIKTX03.INT", "P200X = 10\nCOMM_TIMEOUT = 2\n");
    ASSERT_EQ(ColdStart(1), 0);
    // Gives the old start a connection as well, so that hanging up what it once held would also
    // show up as a Disconnect call.
    std::atomic_ref<uint8_t>(instance_->connection[0x10]).store(7);
    // Without the file the second start must end at the defaults; a timeout of 200 or station 10h
    // as P200X would be left over from the first start.
    std::filesystem::remove(dir_ / "VPIKTX03.INT");
    // Lost with the host's block: the driver cannot know them any more.
    std::FILE* const lostFile = instance_->datFile;
    // Saved before the block is overwritten, since afterwards no other pointer to them is at hand
    // for the clean-up at the end of the loop.
    uint8_t* const lostZones = instance_->zones;
    void* const lostFigures = instance_->figures;
    std::memset(block_.data(), fill, block_.size());
    orvhost::ClearLog();
    mdmlnk::ClearCalls();

    // Starts at a value that is not success, so a 0 below can only come from ColdStart.
    int32_t rc = -1;
    ASSERT_TRUE(ReturnsWithin(5000, [&] { rc = ColdStart(1); }));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Logged(32, "VPIKTX> ColdStart() block not started here, its old start forgotten"))
        << ::testing::PrintToString(LogTexts());
    EXPECT_FALSE(Logged(32, "VPIKTX> ColdStart() instance still running, ended first"));
    ExpectDefaults();
    EXPECT_EQ(instance_->zoneCapacity, 128);
    EXPECT_NE(instance_->datFile, nullptr);

    ASSERT_TRUE(ReturnsWithin(5000, [&] { Call(VPI_END_VPI, nullptr); }));
    EXPECT_TRUE(mdmlnk::IsOpen(other)) << "another instance's connection hung up";
    // Looks for the call itself and not just its effect: a Disconnect on a reference that is not
    // open would leave the other connection up and pass the check above.
    for (const auto& call : mdmlnk::Calls()) EXPECT_NE(call.fn, "Disconnect");
    EXPECT_EQ(instance_->datFile, nullptr);
    // The test releases what the first start had made, because the driver has forgotten it. fclose
    // must not be given null, hence the check; free accepts it.
    if (lostFile != nullptr) std::fclose(lostFile);
    std::free(lostZones);
    FreeFigures(lostFigures);
    // The instance was already ended by the EndVpi above, so the fixture's flag is taken back
    // before the next round or the final TearDown.
    coldStarted_ = false;
  }
}

// A start the host refused (its client) holds no place in the driver's
// table of instances, nor the file and zone list it had made: the host may
// drop such a block without EndVpi, as often as it likes.
TEST_F(ColdStartTest, FailedColdStartKeepsNoPlace) {
  const int tries = 300;  // more than the table holds
  // All the blocks exist at the same time, so each has an address of its own. One block used again
  // and again would need a single place in the table at most and prove nothing.
  std::vector<std::vector<unsigned char>> blocks(tries,
                                                 std::vector<unsigned char>(block_.size(), 0xCD));
  // Refuses exactly as many clients as there are tries, so the start after the loop is the first
  // one accepted.
  orvhost::InjectStatus(orvhost::Fn::MkClient, 3, tries);
  for (auto& block : blocks) {
    instance_ = reinterpret_cast<VpiInstance*>(block.data());
    ASSERT_EQ(ColdStart(1), 1);
    // The block was filled with 0xCD, so a null here was stored by the driver and is not just an
    // untouched field.
    EXPECT_EQ(instance_->datFile, nullptr);
    EXPECT_EQ(instance_->zones, nullptr);
  }
  // instance_ still points at the last refused block, so this ends a start that never succeeded;
  // it must return 0 without removing a client.
  EXPECT_EQ(Call(VPI_END_VPI, nullptr), 0) << "EndVpi of a failed start";
  instance_ = reinterpret_cast<VpiInstance*>(block_.data());
  orvhost::ClearLog();
  // Had the refused starts kept their places, the table would be full by now and this start would
  // fail.
  EXPECT_EQ(ColdStart(1), 0) << ::testing::PrintToString(LogTexts());
  EXPECT_EQ(orvhost::CallCount(orvhost::Fn::RmClient), 0) << "a refused client is not removed";
}

TEST_F(ColdStartTest, ColdStartGivesEveryFieldItsStartValue) {
  // The gap, alert mode and clock flag all differ from the start values (0 for 10, 4 for 2, 1 for
  // 0), and station 10h gets a model, so a field carried over from this start would be seen.
  WriteFile("VPIKTX03.INT", "P200X = 10\nIFG = 0\nALERTS = 4\nCLOCKSYNC = YES\n");
  ASSERT_EQ(ColdStart(1), 0);
  std::atomic_ref<uint8_t>(instance_->connection[9]).store(4);
  // Here the first start is ended properly before its block is overwritten, unlike in the test of
  // the overwritten started block.
  Call(VPI_END_VPI, nullptr);
  std::filesystem::remove(dir_ / "VPIKTX03.INT");
  // A field that the second start fails to set would keep 0xCD bytes, and ExpectDefaults would
  // catch it if it is one of those it checks.
  std::memset(block_.data(), 0xCD, block_.size());
  ASSERT_EQ(ColdStart(1), 0);
  ExpectDefaults();
}

}  // namespace
}  // namespace vpiktx::test
