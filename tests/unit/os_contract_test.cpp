// What the driver asks of its OS layer, run against the layer of the build
// (os_posix on POSIX, os_win32 on Windows): named mutex states, thread
// start, the sleep, clock and thread hooks, the file cut. Where the layer
// passes the system's own error code on, each system's code is named once
// here; what only one layer does is in os_test and os_win32_test.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#undef Yield
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "os/os.h"
#include "owner_thread.h"
#include "wait_for.h"

namespace os = vpiktx::os;

namespace {

struct LayerCodes {
  uint32_t notOwner;    // a release by a thread that does not own the mutex
  uint32_t ownedTwice;  // a second wait by the owner
  uint32_t noHandle;    // a wait or release without a mutex
  uint32_t noName;      // a creation without a name
};
#if defined(_WIN32)
constexpr LayerCodes kCodes{ERROR_NOT_OWNER, ERROR_POSSIBLE_DEADLOCK, ERROR_INVALID_HANDLE,
                            ERROR_INVALID_PARAMETER};
int ProcessId() { return _getpid(); }
#else
constexpr LayerCodes kCodes{EPERM, EDEADLK, EINVAL, EINVAL};
int ProcessId() { return static_cast<int>(getpid()); }
#endif

// A mutex name of this process only: Windows names are the whole session's,
// and two test runs at once must not meet in them.
std::string Name(const char* what) { return "VPIKTXTEST" + std::to_string(ProcessId()) + what; }

TEST(OsNamedMutex, OneHandleANameAndCreatedUnowned) {
  uint32_t e = 0;
  void* a = os::CreateNamedMutex(Name("SAME").c_str(), &e);
  ASSERT_NE(a, nullptr);
  // A second creation in this process (a new ColdStart) gets the same handle.
  EXPECT_EQ(os::CreateNamedMutex(Name("SAME").c_str(), &e), a);
  EXPECT_NE(os::CreateNamedMutex(Name("SAMe").c_str(), &e), a);
  // Unowned: a release before any wait is refused.
  e = 0;
  EXPECT_FALSE(os::ReleaseNamedMutex(a, &e));
  EXPECT_EQ(e, kCodes.notOwner);
  EXPECT_EQ(os::WaitNamedMutex(a, 10, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(a, &e));
}

TEST(OsNamedMutex, TimedWaitAndReleaseByTheOwnerOnly) {
  uint32_t e = 0;
  void* m = os::CreateNamedMutex(Name("TIMEOUT").c_str(), &e);
  ASSERT_NE(m, nullptr);
  std::mutex lock;
  std::condition_variable cv;
  bool owned = false, done = false;
  std::thread owner([&] {
    uint32_t err = 0;
    const os::WaitResult r = os::WaitNamedMutex(m, 1000, &err);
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
  const uint64_t start = os::MonotonicMs();
  EXPECT_EQ(os::WaitNamedMutex(m, 60, &e), os::WaitResult::TimedOut);
  EXPECT_GE(os::MonotonicMs() - start, 40u);
  e = 0;
  EXPECT_FALSE(os::ReleaseNamedMutex(m, &e));
  EXPECT_EQ(e, kCodes.notOwner);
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

TEST(OsNamedMutex, OwnerThreadEndingLeavesItAbandonedToTheNextWaiter) {
  uint32_t e = 0;
  AbandonProbe probe;
  probe.mutex = os::CreateNamedMutex(Name("ABANDONED").c_str(), &e);
  ASSERT_NE(probe.mutex, nullptr);
  ASSERT_EQ(os::StartThread(&OwnAndEnd, &probe, os::kReaderStackSize), 0);
  ASSERT_TRUE(vpiktx::test::WaitUntil([&] { return probe.result.load() >= 0; }));
  EXPECT_EQ(probe.result.load(), static_cast<int>(os::WaitResult::Obtained));
  // The thread ends with the mutex owned; the next wait, which lasts until
  // then, reports it and owns it.
  ASSERT_EQ(os::WaitNamedMutex(probe.mutex, 5000, &e), os::WaitResult::Abandoned);
  EXPECT_EQ(os::WaitNamedMutex(probe.mutex, 10, &e), os::WaitResult::Failed) << "owned now";
  EXPECT_TRUE(os::ReleaseNamedMutex(probe.mutex, &e));
  EXPECT_EQ(os::WaitNamedMutex(probe.mutex, 100, &e), os::WaitResult::Obtained);
  EXPECT_TRUE(os::ReleaseNamedMutex(probe.mutex, &e));
}

TEST(OsNamedMutex, SecondWaitByTheOwnerFailsAndLeavesItOwnedOnce) {
  uint32_t e = 0;
  void* m = os::CreateNamedMutex(Name("TWICE").c_str(), &e);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(os::WaitNamedMutex(m, 10, &e), os::WaitResult::Obtained);
  e = 0;
  EXPECT_EQ(os::WaitNamedMutex(m, 10, &e), os::WaitResult::Failed);
  EXPECT_EQ(e, kCodes.ownedTwice);
  // Still owned, by this thread.
  EXPECT_EQ(vpiktx::test::OnOtherThread([m] {
              uint32_t err = 0;
              return os::WaitNamedMutex(m, 20, &err);
            }),
            os::WaitResult::TimedOut);
  // One release frees it.
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
  e = 0;
  EXPECT_FALSE(os::ReleaseNamedMutex(m, &e));
  EXPECT_EQ(e, kCodes.notOwner);
  EXPECT_EQ(vpiktx::test::OnOtherThread([m] {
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

TEST(OsNamedMutex, NoNameOrNoMutexFails) {
  uint32_t e = 0;
  EXPECT_EQ(os::CreateNamedMutex(nullptr, &e), nullptr);
  EXPECT_EQ(e, kCodes.noName);
  e = 0;
  EXPECT_EQ(os::WaitNamedMutex(nullptr, 10, &e), os::WaitResult::Failed);
  EXPECT_EQ(e, kCodes.noHandle);
  e = 0;
  EXPECT_FALSE(os::ReleaseNamedMutex(nullptr, &e));
  EXPECT_EQ(e, kCodes.noHandle);
}

struct ThreadProbe {
  std::mutex lock;
  std::condition_variable cv;
  int ran = 0;
  std::thread::id thread;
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
  probe->thread = std::this_thread::get_id();
  ++probe->ran;
  probe->cv.notify_all();
}

TEST(OsThread, ReaderStackSizeRunsDeepFramesOnItsOwnThread) {
  ThreadProbe probe;
  constexpr int kThreads = 4;  // readers of several stations at once
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(os::StartThread(&DeepEntry, &probe, os::kReaderStackSize), 0);
  }
  std::unique_lock l(probe.lock);
  ASSERT_TRUE(probe.cv.wait_for(l, std::chrono::milliseconds(vpiktx::test::kWaitMs),
                                [&] { return probe.ran == kThreads; }));
  EXPECT_EQ(probe.formatted, "VPIKTX> ReadHoroFile() -42 7 ab 1.5");
  EXPECT_NE(probe.thread, std::this_thread::get_id());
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

TEST(OsHooks, ReplaceStartSleepAndNowUntilCleared) {
  EXPECT_EQ(os::StartThread(nullptr, nullptr, os::kReaderStackSize), EINVAL);
  os::SetStartThreadHook(&RefusingStart);
  EXPECT_EQ(os::StartThread(&DeepEntry, nullptr, 8192), EAGAIN);
  EXPECT_EQ(gHookStack.load(), 8192u);
  os::SetStartThreadHook(nullptr);

  gSlept = 0;
  os::SetSleepHook(&RecordSleep);
  uint64_t start = os::MonotonicMs();
  os::SleepMs(500);
  os::SleepMs(0);
  EXPECT_EQ(gSlept.load(), 502u);  // both calls reached the hook
  EXPECT_LT(os::MonotonicMs() - start, 400u);
  os::SetSleepHook(nullptr);
  start = os::MonotonicMs();
  os::SleepMs(30);
  EXPECT_GE(os::MonotonicMs() - start, 25u);
  EXPECT_EQ(gSlept.load(), 502u);

  os::SetNowHook(&FixedNow);
  EXPECT_EQ(os::LocalNow().tm_year, 106);
  EXPECT_EQ(os::LocalNow().tm_mday, 5);
  os::SetNowHook(nullptr);
  const time_t before = time(nullptr);
  std::tm now = os::LocalNow();
  const time_t after = time(nullptr);
  std::tm copy = now;
  const time_t back = mktime(&copy);
  EXPECT_GE(back, before);
  EXPECT_LE(back, after);
}

int64_t gClock = 0;
int64_t Clock() { return gClock; }

// The layer's clock past 2038-01-19 03:14:07 UTC, where a 32-bit time_t
// ends: the local time now is that of the 64-bit conversion, in 2038 and 2040.
TEST(OsHooks, ClockPast2038ReadsAsItsLocalTime) {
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

// Data still in the stream's buffer is written before the cut; a stream
// opened for reading cannot cut its file.
TEST(OsFiles, TruncateFileFlushesThenCuts) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vpiktx_truncate_" + std::to_string(ProcessId())))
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

}  // namespace
