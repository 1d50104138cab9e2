// Record time stamps: field decoding, validity, calendar normalisation and
// the 16-year year rule, with a fixed local clock in UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "driver_fixture.h"
#include "history/history.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"

namespace vpiktx {
namespace {

// The one clock of these tests: the hook installed in SetUp returns this value, so a test moves
// the driver's "now" by assigning gNow before it decodes a record.
std::tm gNow;
std::tm Now() { return gNow; }

// Day from bit 8 up, month in bits 4 to 7, year field in bits 0 to 3: Date(0, 3, 14) is 0x0E30.
// Nothing is masked, so month 13 still fits its four bits, while 16 would spill into the day.
uint16_t Date(int yearField, int month, int day) {
  return static_cast<uint16_t>((day << 8) | (month << 4) | yearField);
}
// Hour from bit 11, minute from bit 5, seconds halved in the low five bits: Time(23, 59, 58) is
// 0xBF7D. An odd second is rounded down to the even one before it.
uint16_t Time(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

class TimeStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected seconds in the tables hold only for a UTC local zone, and tzset makes the C
    // library take up the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    gNow = test::MakeTm(2006, 3, 5, 9, 5, 30);
    os::SetNowHook(&Now);
    orvhost::Reset();
  }
  // The hook is process-wide, so it is taken out before another fixture could see the fixed clock.
  void TearDown() override { os::SetNowHook(nullptr); }
};

// A seconds value of 0 selects the invalid branch, which ignores the broken-down fields and needs
// a non-null line to build its string from.
struct StampCase {
  const char* what;
  uint16_t date;
  uint16_t time;
  uint32_t seconds;                            // 0 = invalid
  int year, month, day, hour, minute, second;  // broken-down result when valid
  const char* line;                            // level-32 line when invalid
};

TEST_F(TimeStampTest, DecodesValidatesAndNormalises) {
  // Hour, minute, seconds field and month above their range are refused with a log line, whereas
  // day 0, month 0 and 31 April are carried into the neighbouring month.
  const StampCase cases[] = {
      {"14 March 2006", Date(0, 3, 14), Time(10, 20, 30), 1142331630, 2006, 3, 14, 10, 20, 30,
       nullptr},
      {"0xBF7D is 23:59:58", Date(0, 3, 5), 0xBF7D, 1141603198, 2006, 3, 5, 23, 59, 58, nullptr},
      {"hour 24", Date(0, 3, 5), 0xC000, 0, 0, 0, 0, 0, 0, 0,
       "VPIKTX> Horo2SecSince1970() illgeal time 05/03/00 24:00:02u received (1)"},
      {"seconds field 30", Date(0, 3, 5), static_cast<uint16_t>((10 << 11) | 30), 0, 0, 0, 0, 0, 0,
       0, "VPIKTX> Horo2SecSince1970() illgeal time 05/03/00 10:00:02u received (1)"},
      {"minute 60", Date(0, 3, 5), static_cast<uint16_t>((1 << 11) | (60 << 5)), 0, 0, 0, 0, 0, 0,
       0, "VPIKTX> Horo2SecSince1970() illgeal time 05/03/00 1:60:02u received (1)"},
      {"month 12", Date(0, 12, 31), Time(0, 0, 0), 1167523200, 2006, 12, 31, 0, 0, 0, nullptr},
      {"month 13", Date(0, 13, 1), Time(0, 0, 0), 0, 0, 0, 0, 0, 0, 0,
       "VPIKTX> Horo2SecSince1970() illgeal time 01/13/00 0:00:02u received (1)"},
      {"month 0 is December before", Date(0, 0, 1), Time(0, 0, 0), 1133395200, 2005, 12, 1, 0, 0, 0,
       nullptr},
      {"day 0 is the last of the month before", Date(0, 3, 0), Time(12, 0, 0), 1141128000, 2006, 2,
       28, 12, 0, 0, nullptr},
      {"31 April is 1 May", Date(0, 4, 31), Time(0, 0, 0), 1146441600, 2006, 5, 1, 0, 0, 0,
       nullptr},
      {"year field 1 is 2007", Date(1, 1, 1), Time(0, 0, 0), 1167609600, 2007, 1, 1, 0, 0, 0,
       nullptr},
      {"year field 2 is 1992", Date(2, 6, 15), Time(8, 30, 0), 708597000, 1992, 6, 15, 8, 30, 0,
       nullptr},
      {"year field 15 is 2005", Date(15, 7, 4), Time(1, 2, 4), 1120438924, 2005, 7, 4, 1, 2, 4,
       nullptr},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The checks compare the whole log, so lines of the case before must be gone.
    orvhost::ClearLog();
    const uint16_t record[5] = {c.date, c.time, 0, 0, 0};
    std::tm when{};
    EXPECT_EQ(Horo2SecSince1970(record, &when), c.seconds);
    if (c.seconds != 0) {
      EXPECT_EQ(when.tm_year + 1900, c.year);
      EXPECT_EQ(when.tm_mon + 1, c.month);
      EXPECT_EQ(when.tm_mday, c.day);
      EXPECT_EQ(when.tm_hour, c.hour);
      EXPECT_EQ(when.tm_min, c.minute);
      EXPECT_EQ(when.tm_sec, c.second);
      EXPECT_TRUE(test::LogTexts().empty());
    } else {
      EXPECT_EQ(test::LogTexts(), std::vector<std::string>{c.line});
      EXPECT_TRUE(test::Logged(32, c.line));
    }
  }
}

TEST_F(TimeStampTest, YearRuleFollowsTheCurrentBlock) {
  struct YearCase {
    int now, field, year;
  };
  // All rows fit blocks of 16 years starting at 1990, 2006 and 2022: the field is added to the
  // start of the current block, and 16 is taken off if that lies more than a year ahead. In 2006
  // field 2 gives 2008, hence 1992; in 2021 field 0 gives 2006, not 2022.
  const YearCase cases[] = {
      {2006, 0, 2006},  {2006, 1, 2007}, {2006, 2, 1992}, {2006, 15, 2005},
      {2021, 15, 2021}, {2021, 0, 2006}, {2022, 0, 2022}, {2022, 1, 2023},
      {2022, 2, 2008},  {1990, 1, 1991}, {1990, 2, 1976},
  };
  for (const YearCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << c.now << " field " << c.field);
    gNow = test::MakeTm(c.now, 6, 1, 12, 0, 0);
    EXPECT_EQ(CompleteYear(c.field), c.year);
  }
}

// 2026-10-25 02:30 exists twice in CET/CEST: 00:30 UTC in summer time, then
// 01:30 UTC. The record before it decides, whatever the process converted
// last.
TEST_F(TimeStampTest, RepeatedTimeFollowsTheRecordBeforeIt) {
#ifdef _WIN32
  GTEST_SKIP() << "zone rules from TZ are POSIX only";
#endif
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // Year field 4 must complete to 2026, which needs a current year in the block from 2022.
  gNow = test::MakeTm(2026, 12, 1, 12, 0, 0);
  constexpr uint32_t kSummer = 1792888200;
  constexpr uint32_t kWinter = kSummer + 3600;
  struct Case {
    const char* what;
    uint32_t previous;
    uint32_t stamp;
    int isdst;
  };
  // The stamp is the earliest of the two that is not before the previous record; an equal one
  // keeps the summer reading, one second more moves it to winter.
  const Case cases[] = {
      {"no record before", 0, kSummer, 1},
      {"record before earlier", kSummer - 1, kSummer, 1},
      {"record before at the same reading", kSummer, kSummer, 1},
      {"record before a second later", kSummer + 1, kWinter, 0},
      {"record before in the second pass", kWinter - 2, kWinter, 0},
  };
  const uint16_t record[2] = {Date(4, 10, 25), Time(2, 30, 0)};
  for (const int hostIsdst : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Converting a July or a January date first leaves the C library with summer or winter time
      // as its last result, which must not sway the decoding.
      std::tm host = test::MakeTm(2026, hostIsdst ? 7 : 1, 1, 12, 0, 0);
      ASSERT_NE(std::mktime(&host), -1);
      std::tm when{};
      EXPECT_EQ(Horo2SecSince1970(record, &when, c.previous), c.stamp);
      EXPECT_EQ(RecordStamp(record, c.previous), c.stamp);
      EXPECT_EQ(when.tm_hour, 2);
      EXPECT_EQ(when.tm_min, 30);
      EXPECT_EQ(when.tm_isdst, c.isdst);
    }
  }
  // TZ outlives the test, so UTC is put back for whatever runs next in the process.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace vpiktx
