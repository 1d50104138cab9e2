// Record time stamps of collections in a zone with daylight saving, on the
// change days of 2026: the hour repeated in autumn, taken in one collection
// and across two, and the hour skipped in spring. Before every collection
// the host converts a summer date of its own, as a host does between two
// collections; the stamps must not depend on it.
#include <cstdlib>
#include <ctime>

#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int kYearField = (2026 - 1990) % 16;

// 2026-10-25 00:00:00 UTC, 02:00 CEST: from 01:00 UTC the clock shows 02:00
// again (CET). 2026-03-29 00:00:00 UTC, 01:00 CET: at 01:00 UTC the clock
// jumps from 02:00 to 03:00 (CEST).
constexpr uint32_t kAutumn = 1792886400;
constexpr uint32_t kSpring = 1774742400;

struct Record {
  int month, day, hour, minute, second;  // as the station's clock shows it
  uint32_t stamp;                        // expected, UTC seconds
  const char* shown;                     // expected time in the LogRecord line, or null
  bool gated = true;                     // false: a JBUS address without a host gate
};

class DaylightSavingTest : public HistoryTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The run-time takes no change rules from TZ (it applies the United
    // States' dates); os_win32_test checks the conversion in a zone of its own.
    GTEST_SKIP() << "zone rules from TZ are POSIX only";
#endif
    HistoryTest::SetUp();
    setenv("TZ", kZone, 1);
    tzset();
    SetLocalNow(MakeTm(2026, 12, 18, 9, 0, 0));  // the year field 4 is 2026
    Start("P200X = 0a\n");
    gate_ = AddGate("0A30010");
    st_ = NewStation(peraxsim::Model::P200X, kSt);
    ASSERT_TRUE(st_->AddFile(kJournalFile, 100, kJournalAddress));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    HistoryTest::TearDown();
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Appends the records (value: their index in the scenario), has the host
  // convert a summer date, collects, and checks every stamp and line.
  void Collect(const std::vector<Record>& records) {
    const int first = next_;
    for (const Record& r : records) {
      st_->AppendLine(kJournalFile,
                      {DateOf(kYearField, r.month, r.day), TimeOf(r.hour, r.minute, r.second),
                       static_cast<uint16_t>(r.gated ? kValueAddress : 0x0777), 0,
                       static_cast<uint16_t>(next_++)});
    }
    std::tm summer{};
    summer.tm_year = 2026 - 1900;
    summer.tm_mon = 6;
    summer.tm_mday = 1;
    summer.tm_hour = 12;
    summer.tm_isdst = -1;
    ASSERT_EQ(std::mktime(&summer), 1782900000);  // 10:00 UTC
    orvhost::ClearValueLog();
    orvhost::ClearLog();
    ASSERT_EQ(HistoryTest::Collect(kSt), 0);
    std::vector<std::pair<double, uint32_t>> expected;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].gated) expected.emplace_back(first + static_cast<int>(i), records[i].stamp);
    }
    EXPECT_EQ(Logged(gate_), expected);
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].shown == nullptr) continue;
      char line[128];
      std::snprintf(line, sizeof line,
                    "VPIKTX: LogRecord() Jbus Addr: 16 Tag '0A30010' Stroing %d Timestamp: %s",
                    first + static_cast<int>(i), records[i].shown);
      EXPECT_TRUE(LoggedLine(32, line)) << line;
    }
  }

  uint32_t gate_ = 0;
  std::shared_ptr<peraxsim::Station> st_;
  int next_ = 0;
};

TEST_F(DaylightSavingTest, OneCollectionAcrossTheAutumnChange) {
  Collect({
      {10, 24, 23, 58, 0, kAutumn - 7320, nullptr},            // 21:58 UTC
      {10, 25, 1, 50, 0, kAutumn - 600, nullptr},              // CEST
      {10, 25, 2, 10, 0, kAutumn + 600, "26/10/25 02:10:00"},  // first pass, CEST
      {10, 25, 2, 50, 0, kAutumn + 3000, nullptr},
      {10, 25, 2, 50, 0, kAutumn + 3000, nullptr},             // same reading twice
      {10, 25, 2, 5, 0, kAutumn + 3900, "26/10/25 02:05:00"},  // second pass, CET
      {10, 25, 2, 40, 0, kAutumn + 6000, nullptr},
      {10, 25, 3, 10, 0, kAutumn + 7800, nullptr},
  });
}

// The clock goes back between two lines that have no gate: they still tell
// the next logged line which pass it belongs to.
TEST_F(DaylightSavingTest, LinesWithoutAGateStillCarryTheClock) {
  Collect({
      {10, 25, 2, 10, 0, kAutumn + 600, nullptr},
      {10, 25, 2, 55, 0, 0, nullptr, false},
      {10, 25, 2, 5, 0, 0, nullptr, false},
      {10, 25, 2, 20, 0, kAutumn + 4800, "26/10/25 02:20:00"},  // second pass
  });
}

// The first collection ends in the first pass of the repeated hour: the next
// one starts in the second pass, earlier on the clock than the record kept
// in the zone, and continues inside it.
TEST_F(DaylightSavingTest, SecondCollectionStartsInsideTheRepeatedHour) {
  Collect({
      {10, 25, 1, 50, 0, kAutumn - 600, nullptr},
      {10, 25, 2, 20, 0, kAutumn + 1200, nullptr},  // first pass
      {10, 25, 2, 50, 0, kAutumn + 3000, nullptr},
  });
  Collect({
      {10, 25, 2, 10, 0, kAutumn + 4200, "26/10/25 02:10:00"},  // second pass
      {10, 25, 2, 30, 0, kAutumn + 5400, nullptr},
      {10, 25, 3, 0, 0, kAutumn + 7200, nullptr},
  });
}

// The first collection ends before the hour; the next one holds the first
// pass only, and the one after starts in the second pass.
TEST_F(DaylightSavingTest, EachPassInItsOwnCollection) {
  Collect({{10, 25, 1, 58, 0, kAutumn - 120, nullptr}});
  Collect({
      {10, 25, 2, 0, 0, kAutumn, nullptr},
      {10, 25, 2, 58, 0, kAutumn + 3480, nullptr},
  });
  Collect({
      {10, 25, 2, 2, 0, kAutumn + 3720, nullptr},
      {10, 25, 3, 0, 0, kAutumn + 7200, nullptr},
  });
}

// 02:30 does not exist on 29 March: it is read with the offset before the
// change, and the line shows the stamp's own local time.
TEST_F(DaylightSavingTest, SpringGapIsReadWithTheOffsetBeforeTheChange) {
  Collect({
      {3, 29, 1, 58, 0, kSpring + 3480, "26/03/29 01:58:00"},  // CET
      {3, 29, 2, 30, 0, kSpring + 5400, "26/03/29 03:30:00"},  // in the gap
      {3, 29, 3, 4, 0, kSpring + 3840, "26/03/29 03:04:00"},   // CEST
      {3, 29, 12, 0, 0, kSpring + 36000, nullptr},
  });
}

}  // namespace
}  // namespace vpiktx::test
