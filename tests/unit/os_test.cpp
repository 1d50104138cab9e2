// POSIX operating-system layer: named mutex states, thread start, hooks and
// local time conversion across daylight-saving changes.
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

namespace os = vpiktx::os;

namespace {

TEST(NamedMutex, SameNameGivesSameHandleAndStartsUnowned) {
  uint32_t e = 0;
  void* a = os::CreateNamedMutex("OSTEST_SAME", &e);
  void* b = os::CreateNamedMutex("OSTEST_SAME", &e);
  void* c = os::CreateNamedMutex("OSTEST_OTHER", &e);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Unowned: releasing without waiting first fails.
  EXPECT_FALSE(os::ReleaseNamedMutex(a, &e));
  EXPECT_EQ(e, uint32_t{EPERM});
  EXPECT_EQ(os::WaitNamedMutex(a, 10, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(a, &e));
}

TEST(NamedMutex, TimesOutWhileAnotherThreadOwnsIt) {
  uint32_t e = 0;
  void* m = os::CreateNamedMutex("OSTEST_TIMEOUT", &e);
  ASSERT_NE(m, nullptr);
  std::mutex lock;
  std::condition_variable cv;
  bool owned = false, done = false;
  std::thread owner([&] {
    uint32_t err = 0;
    ASSERT_EQ(os::WaitNamedMutex(m, 1000, &err), os::WaitResult::Obtained);
    std::unique_lock l(lock);
    owned = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
    EXPECT_TRUE(os::ReleaseNamedMutex(m, &err));
  });
  {
    std::unique_lock l(lock);
    cv.wait(l, [&] { return owned; });
  }
  uint64_t start = os::MonotonicMs();
  EXPECT_EQ(os::WaitNamedMutex(m, 50, &e), os::WaitResult::TimedOut);
  EXPECT_GE(os::MonotonicMs() - start, 40u);
  // Not the owner: release fails.
  EXPECT_FALSE(os::ReleaseNamedMutex(m, &e));
  {
    std::lock_guard l(lock);
    done = true;
    cv.notify_all();
  }
  owner.join();
  EXPECT_EQ(os::WaitNamedMutex(m, 1000, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
}

TEST(NamedMutex, OwnerThreadEndingLeavesItAbandoned) {
  uint32_t e = 0;
  void* m = os::CreateNamedMutex("OSTEST_ABANDONED", &e);
  ASSERT_NE(m, nullptr);
  std::thread([m] {
    uint32_t err = 0;
    EXPECT_EQ(os::WaitNamedMutex(m, 1000, &err), os::WaitResult::Obtained);
  }).join();
  EXPECT_EQ(os::WaitNamedMutex(m, 1000, &e), os::WaitResult::Abandoned);
  // The new owner holds a usable mutex.
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
  EXPECT_EQ(os::WaitNamedMutex(m, 1000, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
}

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
    cv.wait(l, [&] { return go; });
  });
  {
    std::unique_lock l(lock);
    cv.wait(l, [&] { return owned; });
  }
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard l(lock);
      go = true;
      cv.notify_all();
    }
    owner.join();
  });
  EXPECT_EQ(os::WaitNamedMutex(m, 5000, &e), os::WaitResult::Abandoned);
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
  ender.join();
}

TEST(NamedMutex, BadArgumentsFail) {
  uint32_t e = 0;
  EXPECT_EQ(os::CreateNamedMutex(nullptr, &e), nullptr);
  EXPECT_EQ(e, uint32_t{EINVAL});
  EXPECT_EQ(os::WaitNamedMutex(nullptr, 10, &e), os::WaitResult::Failed);
  // Waiting again while owning it is refused, not a deadlock.
  void* m = os::CreateNamedMutex("OSTEST_TWICE", &e);
  ASSERT_EQ(os::WaitNamedMutex(m, 10, &e), os::WaitResult::Obtained);
  EXPECT_EQ(os::WaitNamedMutex(m, 10, &e), os::WaitResult::Failed);
  EXPECT_EQ(e, uint32_t{EDEADLK});
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
}

struct ThreadProbe {
  std::mutex lock;
  std::condition_variable cv;
  bool ran = false;
  std::string formatted;
};

void ProbeEntry(void* p) {
  auto* probe = static_cast<ThreadProbe*>(p);
  // A printf-like call of the kind reader threads make, with a large frame.
  char line[4096];
  std::snprintf(line, sizeof line, "VPIKTX> %s %d %.3f", "ReadHoroFile()", 42, 1.5);
  std::lock_guard l(probe->lock);
  probe->formatted = line;
  probe->ran = true;
  probe->cv.notify_all();
}

TEST(Thread, StartsWithTheReaderStackSize) {
  ThreadProbe probe;
  ASSERT_EQ(os::StartThread(&ProbeEntry, &probe, os::kReaderStackSize), 0);
  std::unique_lock l(probe.lock);
  ASSERT_TRUE(probe.cv.wait_for(l, std::chrono::seconds(10), [&] { return probe.ran; }));
  EXPECT_EQ(probe.formatted, "VPIKTX> ReadHoroFile() 42 1.500");
}

std::atomic<int> gHookCalls{0};
int FailingStart(void (*)(void*), void*, uint32_t stackSize) {
  gHookCalls = static_cast<int>(stackSize);
  return EAGAIN;
}

std::atomic<uint32_t> gSlept{0};
void RecordSleep(uint32_t ms) { gSlept += ms + 1; }

std::tm FixedNow() {
  std::tm t{};
  t.tm_year = 106;
  t.tm_mon = 2;
  t.tm_mday = 5;
  return t;
}

TEST(Hooks, ReplaceStartSleepAndNowUntilCleared) {
  gSlept = 0;
  gHookCalls = 0;
  os::SetStartThreadHook(&FailingStart);
  EXPECT_EQ(os::StartThread(&ProbeEntry, nullptr, 8192), EAGAIN);
  EXPECT_EQ(gHookCalls.load(), 8192);
  os::SetStartThreadHook(nullptr);

  os::SetSleepHook(&RecordSleep);
  uint64_t start = os::MonotonicMs();
  os::SleepMs(500);
  os::SleepMs(0);
  EXPECT_EQ(gSlept.load(), 502u);  // both calls reached the hook
  EXPECT_LT(os::MonotonicMs() - start, 400u);
  os::SetSleepHook(nullptr);
  start = os::MonotonicMs();
  os::SleepMs(20);
  EXPECT_GE(os::MonotonicMs() - start, 19u);
  EXPECT_EQ(gSlept.load(), 502u);

  os::SetNowHook(&FixedNow);
  EXPECT_EQ(os::LocalNow().tm_year, 106);
  EXPECT_EQ(os::LocalNow().tm_mday, 5);
  os::SetNowHook(nullptr);
  std::tm now = os::LocalNow();
  EXPECT_GE(now.tm_year, 120);
}

// Data still in the stream's buffer is written before the cut; a stream
// opened for reading cannot cut its file.
TEST(Files, TruncateFileFlushesThenCuts) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vpiktx_truncate_" + std::to_string(std::rand())))
          .string();
  std::FILE* f = std::fopen(path.c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  const std::string bytes(100, 'x');
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  EXPECT_TRUE(os::TruncateFile(f, 40));
  EXPECT_EQ(std::ftell(f), 100);
  std::fclose(f);
  EXPECT_EQ(std::filesystem::file_size(path), 40u);

  f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(os::TruncateFile(f, 10));
  std::fclose(f);
  EXPECT_EQ(std::filesystem::file_size(path), 40u);
  EXPECT_FALSE(os::TruncateFile(nullptr, 0));
  std::filesystem::remove(path);
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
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
      std::tm copy = host;
      ASSERT_NE(std::mktime(&copy), -1);
      int64_t earlier = 0;
      int64_t later = 0;
      ASSERT_TRUE(os::LocalToEpochs(c.local, &earlier, &later));
      EXPECT_EQ(earlier, c.earlier);
      EXPECT_EQ(later, c.later);
    }
  }
}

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
  t.tm_mon = 2147483647;
  int64_t earlier = 0;
  int64_t later = 0;
  EXPECT_FALSE(os::LocalToEpochs(t, &earlier, &later));
}

}  // namespace
