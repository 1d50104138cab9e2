// The threads of this process, for tests that check that none is left over.
#pragma once

#if defined(_WIN32)
#include <windows.h>
// Needs the types of windows.h.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vpiktx::test {

#if defined(_WIN32)
inline int ThreadCount() {
  int n = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
  return n;
}
inline std::string ThreadNames() { return {}; }
#else
inline int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Names of the process's threads, for a failure message.
inline std::string ThreadNames() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char path[300];
      std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
      char name[32] = {};
      if (FILE* f = std::fopen(path, "r")) {
        if (std::fgets(name, sizeof name, f) == nullptr) name[0] = 0;
        std::fclose(f);
      }
      out += std::string(e->d_name) + ":" + name;
    }
    closedir(d);
  }
  return out;
}
#endif

#if !defined(_WIN32)
// The OS layer's thread start for tests that count threads: detached as
// the driver's own, and each thread's kernel id noted, so that a test can
// wait until every thread the driver started has left the process.
namespace detail {
inline std::mutex gNotedLock;
inline std::vector<long> gNoted;
}  // namespace detail
inline int NotingThreadStart(void (*entry)(void*), void* arg, uint32_t) {
  try {
    std::thread([entry, arg] {
      {
        std::lock_guard lock(detail::gNotedLock);
        detail::gNoted.push_back(::syscall(SYS_gettid));
      }
      entry(arg);
    }).detach();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}
// Waits (real time) until no thread started by NotingThreadStart is left.
inline bool NotedThreadsGone(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard lock(detail::gNotedLock);
      std::vector<long> left;
      for (long tid : detail::gNoted) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld", tid);
        if (::access(path, F_OK) == 0) left.push_back(tid);
      }
      detail::gNoted.swap(left);
      if (detail::gNoted.empty()) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
#endif

#if defined(__linux__)
// Where the thread of kernel id tid sleeps in the kernel ("futex_wait_queue"
// on a lock or a condition, "hrtimer_nanosleep" in a pause; "0" running);
// empty when it has ended.
inline std::string WaitChannel(long tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/wchan", tid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return {};
  char where[64] = {};
  if (std::fgets(where, sizeof where, f) == nullptr) where[0] = 0;
  std::fclose(f);
  return where;
}
inline long ThisThreadId() { return ::syscall(SYS_gettid); }

// True when at least one thread started by NotingThreadStart is running and
// every one of them waits on a lock or a condition: none of them can act
// until another thread lets it.
inline bool NotedThreadsBlocked() {
  std::lock_guard lock(detail::gNotedLock);
  int running = 0;
  for (long tid : detail::gNoted) {
    const std::string where = WaitChannel(tid);
    if (where.empty()) continue;  // ended
    if (where.find("futex") == std::string::npos) return false;
    ++running;
  }
  return running > 0;
}
#endif

// Waits (real time) until the process has at most `count` threads.
inline bool ThreadsBackTo(int count, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int n = ThreadCount(); n > count || n < 0; n = ThreadCount()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vpiktx::test
