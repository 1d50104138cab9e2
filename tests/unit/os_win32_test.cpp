// What only the Win32 layer shows: named mutexes are kernel objects, shared
// with whoever else opens the name, and fail with the system's codes on
// handles that are no mutex; the run-time refuses a stack it cannot commit;
// local time follows the zone the process started with. The contract both
// layers keep is os_contract_test.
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
#include "owner_thread.h"
#include "wait_for.h"

namespace os = vpiktx::os;

namespace {

// A mutex name of this process only: the names are the whole session's.
std::string Name(const char* what) {
  return "VPIKTXTEST" + std::to_string(_getpid()) + what + "MUTEX";
}

TEST(Win32NamedMutex, CreatedAsAKernelObjectOfThatName) {
  const std::string name = Name("01");
  ASSERT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  uint32_t e = 0;
  void* a = os::CreateNamedMutex(name.c_str(), &e);
  ASSERT_NE(a, nullptr);
  HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(opened, nullptr) << "a named kernel object";
  if (opened != nullptr) CloseHandle(opened);
}

TEST(Win32NamedMutex, NameHeldElsewhereOpensTheSameMutex) {
  // Created first by someone else, as another process would.
  const std::string name = Name("05");
  HANDLE other = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(other, nullptr);
  uint32_t e = 0;
  void* m = os::CreateNamedMutex(name.c_str(), &e);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_ALREADY_EXISTS});

  ASSERT_EQ(os::WaitNamedMutex(m, 100, &e), os::WaitResult::Obtained);
  EXPECT_EQ(vpiktx::test::OnOtherThread([other] { return WaitForSingleObject(other, 30); }),
            DWORD{WAIT_TIMEOUT});
  EXPECT_TRUE(os::ReleaseNamedMutex(m, &e));
  // Released through one handle, obtainable through the other.
  EXPECT_EQ(vpiktx::test::OnOtherThread([other] {
              DWORD r = WaitForSingleObject(other, 100);
              if (r == WAIT_OBJECT_0 && !ReleaseMutex(other)) return DWORD{WAIT_FAILED};
              return r;
            }),
            DWORD{WAIT_OBJECT_0});
  CloseHandle(other);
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

  // A backslash names a kernel namespace; an unknown one is refused.
  uint32_t e = 0;
  EXPECT_EQ(os::CreateNamedMutex("NoSuchNamespace\\VPIKTX03MUTEX", &e), nullptr);
  EXPECT_NE(e, 0u);
}

std::atomic<int> gRan{0};
void Count(void*) { ++gRan; }

// Nearly 4 GiB of stack: more than a 32-bit process has, so the run-time
// refuses it with errno set and nothing runs; a 64-bit process has the
// room, and the thread runs.
TEST(Win32Thread, AStackOfNearly4GiBIsRefusedOn32BitAndRunsOn64Bit) {
  const int rc = os::StartThread(&Count, nullptr, 0xFFF00000u);
  if constexpr (sizeof(void*) == 4) {
    EXPECT_TRUE(rc == EAGAIN || rc == ENOMEM || rc == EINVAL || rc == EACCES) << rc;
    EXPECT_EQ(gRan.load(), 0);
  } else {
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(vpiktx::test::WaitUntil([] { return gRan.load() == 1; }));
  }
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
