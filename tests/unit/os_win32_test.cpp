// Win32 operating-system layer: kernel named mutex states and last-error
// codes, run-time threads with the reader stack size, hooks, and the
// run-time's local time conversion.
#include <gtest/gtest.h>

#include <process.h>
#include <windows.h>
#undef Yield

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "os/os.h"

namespace os = vpiktx::os;

namespace {

// Runs fn on another thread and returns what it returned.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(Win32NamedMutex, CreatedUnownedOnceAHandleByName) {
  uint32_t e = 0;
  ASSERT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "VPIKTXTEST01MUTEX"), nullptr);
  void* a = os::CreateNamedMutex("VPIKTXTEST01MUTEX", &e);
  ASSERT_NE(a, nullptr);
  HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "VPIKTXTEST01MUTEX");
  EXPECT_NE(opened, nullptr) << "a named kernel object";
  if (opened != nullptr) CloseHandle(opened);
  // Unowned: a release before any wait is refused by the system.
  EXPECT_FALSE(os::ReleaseNamedMutex(a, &e));
  EXPECT_EQ(e, uint32_t{ERROR_NOT_OWNER});
  // A second creation in this process (a new ColdStart) gets the same handle.
  EXPECT_EQ(os::CreateNamedMutex("VPIKTXTEST01MUTEX", &e), a);
  EXPECT_NE(os::CreateNamedMutex("VPIKTXTEST01MUTEy", &e), a);
}

TEST(Win32NamedMutex, NameHeldElsewhereOpensTheSameMutex) {
  // Created first by someone else, as another process would.
  HANDLE other = CreateMutexA(nullptr, FALSE, "VPIKTXTEST05MUTEX");
  ASSERT_NE(other, nullptr);
  uint32_t e = 0;
  void* m = os::CreateNamedMutex("VPIKTXTEST05MUTEX", &e);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_ALREADY_EXISTS});

  ASSERT_EQ(os::WaitNamedMutex(m, 100, &e), os::WaitResult::Obtained);
  EXPECT_EQ(OnOtherThread([other] { return WaitForSingleObject(other, 30); }), DWORD{WAIT_TIMEOUT});
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
  // Released through one handle, obtainable through the other.
  EXPECT_EQ(OnOtherThread([other] {
              DWORD r = WaitForSingleObject(other, 100);
              if (r == WAIT_OBJECT_0 && !ReleaseMutex(other)) return DWORD{WAIT_FAILED};
              return r;
            }),
            DWORD{WAIT_OBJECT_0});
  CloseHandle(other);
}

TEST(Win32NamedMutex, TimedWaitAndReleaseByTheOwnerOnly) {
  uint32_t e = 0;
  void* m = os::CreateNamedMutex("VPIKTXTEST02MUTEX", &e);
  ASSERT_NE(m, nullptr);
  std::mutex lock;
  std::condition_variable cv;
  bool owned = false, done = false;
  std::thread owner([&] {
    uint32_t err = 0;
    os::WaitResult r = os::WaitNamedMutex(m, 1000, &err);
    std::unique_lock l(lock);
    owned = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
    if (r == os::WaitResult::Obtained) {
      EXPECT_TRUE(os::ReleaseNamedMutex(m, &err));
    }
  });
  {
    std::unique_lock l(lock);
    cv.wait(l, [&] { return owned; });
  }
  uint64_t start = os::MonotonicMs();
  EXPECT_EQ(os::WaitNamedMutex(m, 60, &e), os::WaitResult::TimedOut);
  EXPECT_GE(os::MonotonicMs() - start, 40u);
  e = 0;
  EXPECT_FALSE(os::ReleaseNamedMutex(m, &e));
  EXPECT_EQ(e, uint32_t{ERROR_NOT_OWNER});
  {
    std::lock_guard l(lock);
    done = true;
    cv.notify_all();
  }
  owner.join();
  EXPECT_EQ(os::WaitNamedMutex(m, 1000, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
}

// A reader thread that ends while owning the instance mutex.
struct AbandonProbe {
  void* mutex;
  std::atomic<int> result{-1};
};
void OwnAndEnd(void* p) {
  auto* probe = static_cast<AbandonProbe*>(p);
  uint32_t err = 0;
  probe->result = static_cast<int>(os::WaitNamedMutex(probe->mutex, 1000, &err));
}

TEST(Win32NamedMutex, OwnerThreadEndingLeavesItAbandonedToTheNextWaiter) {
  uint32_t e = 0;
  AbandonProbe probe;
  probe.mutex = os::CreateNamedMutex("VPIKTXTEST03MUTEX", &e);
  ASSERT_NE(probe.mutex, nullptr);
  ASSERT_EQ(os::StartThread(&OwnAndEnd, &probe, os::kReaderStackSize), 0);
  for (int i = 0; i < 500 && probe.result.load() < 0; ++i) Sleep(2);
  // The thread ends with the mutex owned; the next wait, which lasts until
  // then, reports it and owns it.
  const os::WaitResult r = os::WaitNamedMutex(probe.mutex, 5000, &e);
  EXPECT_EQ(probe.result.load(), static_cast<int>(os::WaitResult::Obtained));
  ASSERT_EQ(r, os::WaitResult::Abandoned);
  EXPECT_EQ(os::WaitNamedMutex(probe.mutex, 10, &e), os::WaitResult::Failed) << "owned now";
  EXPECT_TRUE(os::ReleaseNamedMutex(probe.mutex, &e));
  EXPECT_EQ(os::WaitNamedMutex(probe.mutex, 100, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(probe.mutex, &e));
}

TEST(Win32NamedMutex, SecondWaitByTheOwnerFailsAndLeavesItOwnedOnce) {
  uint32_t e = 0;
  void* m = os::CreateNamedMutex("VPIKTXTEST04MUTEX", &e);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(os::WaitNamedMutex(m, 10, &e), os::WaitResult::Obtained);
  e = 0;
  EXPECT_EQ(os::WaitNamedMutex(m, 10, &e), os::WaitResult::Failed);
  EXPECT_EQ(e, uint32_t{ERROR_POSSIBLE_DEADLOCK});
  // Still owned, by this thread.
  EXPECT_EQ(OnOtherThread([m] {
              uint32_t err = 0;
              return os::WaitNamedMutex(m, 20, &err);
            }),
            os::WaitResult::TimedOut);
  // One release frees it.
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
  EXPECT_FALSE(os::ReleaseNamedMutex(m, &e));
  EXPECT_EQ(e, uint32_t{ERROR_NOT_OWNER});
  EXPECT_EQ(OnOtherThread([m] {
              uint32_t err = 0;
              os::WaitResult r = os::WaitNamedMutex(m, 100, &err);
              if (r == os::WaitResult::Obtained && !os::ReleaseNamedMutex(m, &err)) {
                return os::WaitResult::Failed;
              }
              return r;
            }),
            os::WaitResult::Obtained);
  // And this thread may own it again afterwards.
  EXPECT_EQ(os::WaitNamedMutex(m, 10, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
}

TEST(Win32NamedMutex, FailuresCarryTheSystemErrorCode) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // not a mutex
  ASSERT_NE(event, nullptr);
  struct Case {
    const char* what;
    void* handle;
    bool waitFails;
    uint32_t waitError;
    uint32_t releaseError;
  } cases[] = {
      {"null handle", nullptr, true, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {"never a handle", reinterpret_cast<void*>(0x00FFFFF1), true, ERROR_INVALID_HANDLE,
       ERROR_INVALID_HANDLE},
      // An event can be waited for, but released as a mutex it cannot.
      {"event handle", event, false, 0, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t e = 0;
    os::WaitResult r = os::WaitNamedMutex(c.handle, 10, &e);
    if (c.waitFails) {
      EXPECT_EQ(r, os::WaitResult::Failed);
      EXPECT_EQ(e, c.waitError);
    } else {
      EXPECT_EQ(r, os::WaitResult::Obtained);
    }
    e = 0;
    EXPECT_FALSE(os::ReleaseNamedMutex(c.handle, &e));
    EXPECT_EQ(e, c.releaseError);
  }
  CloseHandle(event);

  uint32_t e = 0;
  EXPECT_EQ(os::CreateNamedMutex(nullptr, &e), nullptr);
  EXPECT_EQ(e, uint32_t{ERROR_INVALID_PARAMETER});
  // A backslash names a kernel namespace; an unknown one is refused.
  e = 0;
  EXPECT_EQ(os::CreateNamedMutex("NoSuchNamespace\\VPIKTX03MUTEX", &e), nullptr);
  EXPECT_NE(e, 0u);
}

struct ThreadProbe {
  std::mutex lock;
  std::condition_variable cv;
  int ran = 0;
  DWORD threadId = 0;
  std::string formatted;
};

// Uses far more stack than the 8192 bytes asked for, as a reader thread does
// with its file table, gate records and formatted log lines.
void DeepEntry(void* p) {
  auto* probe = static_cast<ThreadProbe*>(p);
  volatile char big[96 * 1024];
  for (size_t i = 0; i < sizeof big; i += 512) big[i] = static_cast<char>(i);
  char line[4096];
  std::snprintf(line, sizeof line, "VPIKTX> %s %d %u %02x %g", "ReadHoroFile()", -42, 7u, 0xAB,
                1.5);
  std::lock_guard l(probe->lock);
  probe->formatted = line;
  probe->formatted += big[512] == static_cast<char>(512) ? "" : " stack lost";
  probe->threadId = GetCurrentThreadId();
  ++probe->ran;
  probe->cv.notify_all();
}

TEST(Win32Thread, ReaderStackSizeRunsDeepFramesOnItsOwnThread) {
  ThreadProbe probe;
  constexpr int kThreads = 4;  // readers of several stations at once
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(os::StartThread(&DeepEntry, &probe, os::kReaderStackSize), 0);
  }
  std::unique_lock l(probe.lock);
  ASSERT_TRUE(
      probe.cv.wait_for(l, std::chrono::seconds(20), [&] { return probe.ran == kThreads; }));
  EXPECT_EQ(probe.formatted, "VPIKTX> ReadHoroFile() -42 7 ab 1.5");
  EXPECT_NE(probe.threadId, GetCurrentThreadId());
}

TEST(Win32Thread, AStackOfNearly4GiBIsRefusedOn32BitAndRunsOn64Bit) {
  ThreadProbe probe;
  EXPECT_EQ(os::StartThread(nullptr, &probe, os::kReaderStackSize), EINVAL);
  // Nearly 4 GiB: more than a 32-bit process has, so the run-time refuses it
  // with errno set; a 64-bit process has the room, and the thread runs.
  const int rc = os::StartThread(&DeepEntry, &probe, 0xFFF00000u);
  if constexpr (sizeof(void*) == 4) {
    EXPECT_TRUE(rc == EAGAIN || rc == ENOMEM || rc == EINVAL || rc == EACCES) << rc;
    std::lock_guard l(probe.lock);
    EXPECT_EQ(probe.ran, 0);
  } else {
    ASSERT_EQ(rc, 0);
    std::unique_lock l(probe.lock);
    EXPECT_TRUE(probe.cv.wait_for(l, std::chrono::seconds(20), [&] { return probe.ran == 1; }));
  }
}

std::atomic<uint32_t> gHookStack{0};
int RefusingStart(void (*)(void*), void*, uint32_t stackSize) {
  gHookStack = stackSize;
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

TEST(Win32Hooks, ReplaceStartSleepAndNowUntilCleared) {
  os::SetStartThreadHook(&RefusingStart);
  EXPECT_EQ(os::StartThread(&DeepEntry, nullptr, 8192), EAGAIN);
  EXPECT_EQ(gHookStack.load(), 8192u);
  os::SetStartThreadHook(nullptr);

  os::SetSleepHook(&RecordSleep);
  uint64_t start = os::MonotonicMs();
  os::SleepMs(500);
  os::SleepMs(0);
  EXPECT_EQ(gSlept.load(), 502u);
  EXPECT_LT(os::MonotonicMs() - start, 400u);
  os::SetSleepHook(nullptr);
  start = os::MonotonicMs();
  os::SleepMs(30);
  EXPECT_GE(os::MonotonicMs() - start, 25u);
  EXPECT_EQ(gSlept.load(), 502u);

  os::SetNowHook(&FixedNow);
  EXPECT_EQ(os::LocalNow().tm_mday, 5);
  os::SetNowHook(nullptr);
  time_t before = time(nullptr);
  std::tm now = os::LocalNow();
  time_t after = time(nullptr);
  std::tm copy = now;
  time_t back = mktime(&copy);
  EXPECT_GE(back, before);
  EXPECT_LE(back, after);
}

// Data still in the stream's buffer is written before the cut; a stream
// opened for reading cannot cut its file.
int64_t gClock = 0;
int64_t Clock() { return gClock; }

// The layer's clock past 2038-01-19 03:14:07 UTC, where a 32-bit time_t
// ends: the local time now is that of the 64-bit conversion, in 2038 and 2040.
TEST(Win32Hooks, ClockPast2038ReadsAsItsLocalTime) {
  const int64_t cases[] = {2147483647, 2147483648, 2147483648 + 86400 * 30, 2208988800, 2216892600};
  for (const int64_t seconds : cases) {
    SCOPED_TRACE(seconds);
    gClock = seconds;
    os::SetClockHook(&Clock);
    const std::tm now = os::LocalNow();
    EXPECT_EQ(os::EpochNow(), seconds);
    os::SetClockHook(nullptr);
    std::tm expected{};
    ASSERT_TRUE(os::EpochToLocal(seconds, &expected));
    EXPECT_GE(expected.tm_year, 137);
    EXPECT_EQ(now.tm_year, expected.tm_year);
    EXPECT_EQ(now.tm_mon, expected.tm_mon);
    EXPECT_EQ(now.tm_mday, expected.tm_mday);
    EXPECT_EQ(now.tm_hour, expected.tm_hour);
    EXPECT_EQ(now.tm_min, expected.tm_min);
    EXPECT_EQ(now.tm_sec, expected.tm_sec);
    EXPECT_EQ(now.tm_wday, expected.tm_wday);
  }
}

TEST(Win32Files, TruncateFileFlushesThenCuts) {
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

// The zone is the process's: the run-time takes its rules from the system
// (wine from the TZ its process started with), not from a TZ set later. So
// the conversion cases run in a child process started with TZ=CET-1CEST, one
// hour east of UTC with daylight saving in summer.
constexpr char kChildVariable[] = "VPIKTX_OS_WIN32_TZ_CHILD";

bool InZoneChild() {
  const char* v = std::getenv(kChildVariable);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

TEST(Win32LocalTime, ConversionCasesPassInAProcessOfAnotherZone) {
  if (InZoneChild()) GTEST_SKIP() << "this is the child";
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof exe);
  const char* tz = std::getenv("TZ");
  std::string oldTz = tz != nullptr ? tz : "";
  ASSERT_EQ(_putenv_s("TZ", "CET-1CEST"), 0);
  ASSERT_EQ(_putenv_s(kChildVariable, "1"), 0);
  intptr_t rc = _spawnl(_P_WAIT, exe, exe, "--gtest_filter=Win32LocalTimeInZone.*", nullptr);
  _putenv_s(kChildVariable, "");
  _putenv_s("TZ", oldTz.c_str());
  EXPECT_EQ(rc, 0) << "the child's failures are printed above";
}

class Win32LocalTimeInZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InZoneChild())
      GTEST_SKIP() << "runs in the child of ConversionCasesPassInAProcessOfAnotherZone";
  }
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

// Given a TZ without rules, the run-time changes the clocks on the United
// States' dates: in 2026 from 02:00 to 03:00 on 8 March (01:00 UTC) and from
// 02:00 back to 01:00 on 1 November (00:00 UTC).
TEST_F(Win32LocalTimeInZone, ReadingsOfALocalTimeFollowTheZoneWhateverTheFieldSays) {
  struct Case {
    const char* what;
    std::tm local;
    bool ok;
    int64_t earlier, later;
  } cases[] = {
      {"winter", Tm(2006, 1, 15, 9, 5, 30, 0), true, 1137312330, 1137312330},
      {"winter, wrong isdst", Tm(2006, 1, 15, 9, 5, 30, 1), true, 1137312330, 1137312330},
      {"summer", Tm(2006, 7, 14, 12, 0, 0, 0), true, 1152871200, 1152871200},
      {"summer, isdst unknown", Tm(2006, 7, 14, 12, 0, 0, -1), true, 1152871200, 1152871200},
      {"before the spring change", Tm(2026, 3, 8, 1, 59, 58, 1), true, 1772931598, 1772931598},
      {"02:30 skipped: 01:30 UTC", Tm(2026, 3, 8, 2, 30, 0, -1), true, 1772933400, 1772933400},
      {"after the spring change", Tm(2026, 3, 8, 3, 0, 0, 0), true, 1772931600, 1772931600},
      {"01:00 twice", Tm(2026, 11, 1, 1, 0, 0, -1), true, 1793487600, 1793491200},
      {"01:30 twice", Tm(2026, 11, 1, 1, 30, 0, 0), true, 1793489400, 1793493000},
      {"after the autumn change", Tm(2026, 11, 1, 2, 0, 0, 1), true, 1793494800, 1793494800},
      {"past 2038", Tm(2040, 1, 1, 1, 0, 0, -1), true, 2208988800, 2208988800},
      {"2006-02-30 is 2006-03-02", Tm(2006, 2, 30, 12, 0, 0, -1), true, 1141297200, 1141297200},
      {"61 minutes", Tm(2006, 1, 15, 9, 61, 0, -1), true, 1137315660, 1137315660},
      {"before 1970 UTC", Tm(1970, 1, 1, 0, 59, 59, -1), false, 0, 0},
      {"1969", Tm(1969, 12, 31, 12, 0, 0, -1), false, 0, 0},
  };
  // The host's own conversions in between, summer then winter, change nothing.
  const std::tm hostDates[] = {Tm(2026, 7, 1, 12, 0, 0, -1), Tm(2026, 1, 1, 12, 0, 0, -1)};
  for (const std::tm& host : hostDates) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::tm copy = host;
      ASSERT_NE(mktime(&copy), -1);
      int64_t earlier = 0;
      int64_t later = 0;
      ASSERT_EQ(os::LocalToEpochs(c.local, &earlier, &later), c.ok);
      if (!c.ok) continue;
      EXPECT_EQ(earlier, c.earlier);
      EXPECT_EQ(later, c.later);
    }
  }
}

TEST_F(Win32LocalTimeInZone, EpochToLocalGivesThePassOfTheRepeatedHour) {
  std::tm local{};
  ASSERT_TRUE(os::EpochToLocal(1793489400, &local));
  EXPECT_EQ(local.tm_hour, 1);
  EXPECT_EQ(local.tm_min, 30);
  EXPECT_EQ(local.tm_isdst, 1);
  ASSERT_TRUE(os::EpochToLocal(1793493000, &local));
  EXPECT_EQ(local.tm_hour, 1);
  EXPECT_EQ(local.tm_isdst, 0);
  ASSERT_TRUE(os::EpochToLocal(2208988800, &local));
  EXPECT_EQ(local.tm_year, 140);
  EXPECT_FALSE(os::EpochToLocal(-3600, &local));
}

}  // namespace
