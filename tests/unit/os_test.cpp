// What only the POSIX layer shows: an owner that ends while another thread
// waits, and local time conversion across daylight-saving changes under a
// TZ set in the process. The contract both layers keep is os_contract_test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "os/os.h"
#include "thread_count.h"
#include "wait_for.h"

namespace os = vpiktx::os;

namespace {

// The owner takes the mutex and parks on the condition variable; the ender lets it go only once
// the test's own thread is seen waiting for the mutex. So the owner ends during that wait, not
// before it, and the wait must then return Abandoned.
TEST(NamedMutex, OwnerEndingDuringAWaitLeavesItAbandoned) {
  uint32_t e = 0;
  void* m = os::CreateNamedMutex("OSTEST_ABANDONED_WAIT", &e);
  ASSERT_NE(m, nullptr);
  std::mutex lock;
  std::condition_variable cv;
  bool owned = false, go = false;
  std::thread owner([&] {
    uint32_t err = 0;
    EXPECT_EQ(os::WaitNamedMutex(m, 1000, &err), os::WaitResult::Obtained);
    std::unique_lock l(lock);
    owned = true;
    cv.notify_all();
    // The thread returns from here without releasing the mutex; its end is what abandons it.
    cv.wait(l, [&] { return go; });
  });
  {
    std::unique_lock l(lock);
    // Without this the test's thread could reach the mutex first and obtain it unowned.
    cv.wait(l, [&] { return owned; });
  }
  // Read here because inside the ender's lambda it would give the ender's own id.
  const long waiter = vpiktx::test::ThisThreadId();
  std::thread ender([&] {
    // Once this thread's wait has begun: blocked, or in the pause of a
    // polling wait (the ThreadSanitizer build's).
    EXPECT_TRUE(vpiktx::test::WaitUntil([&] {
      const std::string where = vpiktx::test::WaitChannel(waiter);
      return where.find("futex") != std::string::npos ||
             where.find("nanosleep") != std::string::npos;
    }));
    {
      std::lock_guard l(lock);
      go = true;
      cv.notify_all();
    }
    // Joined by the ender, since the test's thread is still blocked in its wait when the owner
    // ends.
    owner.join();
  });
  EXPECT_EQ(os::WaitNamedMutex(m, 5000, &e), os::WaitResult::Abandoned);
  // An abandoned wait still passes ownership on, so this release must succeed.
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
  ender.join();
}

// TZ belongs to the whole process, so each test's zone is put back afterwards for the tests that
// follow.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (hadTz_) oldTz_ = tz;
    setenv("TZ", "Europe/Paris", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

// Takes a calendar year and a month from 1, and passes values out of range through: month 0
// becomes tm_mon -1, and 30 February keeps tm_mday 30.
std::tm Tm(int y, int mo, int d, int h, int mi, int s, int isdst) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = isdst;
  return t;
}

TEST_F(LocalTime, ReadingsOfALocalTimeFollowTheZoneWhateverTheFieldSays) {
  struct Case {
    const char* what;
    std::tm local;
    // These differ only when the clock shows the time twice: 02:30 on 29 October 2006 is 00:30 UTC
    // at +02:00 and 01:30 UTC at +01:00, 3600 seconds apart.
    int64_t earlier, later;
  } cases[] = {
      {"winter, +01:00", Tm(2006, 3, 5, 9, 5, 30, 0), 1141545930, 1141545930},
      {"winter, isdst 1 ignored", Tm(2006, 3, 5, 9, 5, 30, 1), 1141545930, 1141545930},
      {"summer, +02:00", Tm(2006, 7, 14, 12, 0, 0, 0), 1152871200, 1152871200},
      {"summer, isdst unknown", Tm(2006, 7, 14, 12, 0, 0, -1), 1152871200, 1152871200},
      {"last second before the spring change", Tm(2006, 3, 26, 1, 59, 59, -1), 1143334799,
       1143334799},
      {"first second after it", Tm(2006, 3, 26, 3, 0, 0, -1), 1143334800, 1143334800},
      {"02:30 skipped in spring: 01:30 UTC", Tm(2006, 3, 26, 2, 30, 0, 1), 1143336600, 1143336600},
      {"02:00 twice in autumn", Tm(2006, 10, 29, 2, 0, 0, -1), 1162080000, 1162083600},
      {"02:30 twice in autumn", Tm(2006, 10, 29, 2, 30, 0, 0), 1162081800, 1162085400},
      {"03:00 after the autumn change, isdst 1", Tm(2006, 10, 29, 3, 0, 0, 1), 1162087200,
       1162087200},
      {"2006-02-30 is 2006-03-02", Tm(2006, 2, 30, 12, 0, 0, -1), 1141297200, 1141297200},
      {"month 0 day 0 is 1970-11-30", Tm(1971, 0, 0, 12, 0, 0, -1), 28810800, 28810800},
      {"61 minutes", Tm(2006, 1, 15, 9, 61, 0, -1), 1137315660, 1137315660},
      {"the second before 1970 UTC", Tm(1970, 1, 1, 0, 59, 59, -1), -1, -1},
  };
  // The host's own conversions in between, summer then winter, change nothing.
  const std::tm hostDates[] = {Tm(2006, 7, 1, 12, 0, 0, -1), Tm(2006, 1, 1, 12, 0, 0, -1)};
  for (const std::tm& host : hostDates) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // mktime normalises its argument in place, so each case gets a fresh copy.
      std::tm copy = host;
      ASSERT_NE(std::mktime(&copy), -1);
      int64_t earlier = 0;
      int64_t later = 0;
      // Success is the return value, not the epoch: for the case one second before 1970 UTC, -1 is
      // a valid result.
      ASSERT_TRUE(os::LocalToEpochs(c.local, &earlier, &later));
      EXPECT_EQ(earlier, c.earlier);
      EXPECT_EQ(later, c.later);
    }
  }
}

// The two epochs are both passes of 02:30 on the autumn change, so only tm_isdst tells them apart.
TEST_F(LocalTime, EpochToLocalAndUnconvertibleTimes) {
  std::tm local{};
  ASSERT_TRUE(os::EpochToLocal(1162085400, &local));  // 01:30 UTC, after the autumn change
  EXPECT_EQ(local.tm_hour, 2);
  EXPECT_EQ(local.tm_min, 30);
  EXPECT_EQ(local.tm_isdst, 0);
  ASSERT_TRUE(os::EpochToLocal(1162081800, &local));  // an hour before
  EXPECT_EQ(local.tm_hour, 2);
  EXPECT_EQ(local.tm_isdst, 1);

  std::tm t = Tm(2006, 1, 1, 0, 0, 0, -1);
  t.tm_year = 2147483647;  // the months carry the year past int
  // 2147483647 months add some 178 million years to a tm_year already at the largest int, so no
  // normalised year fits and the conversion must fail.
  t.tm_mon = 2147483647;
  int64_t earlier = 0;
  int64_t later = 0;
  EXPECT_FALSE(os::LocalToEpochs(t, &earlier, &later));
}

}  // namespace
