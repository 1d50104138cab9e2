// POSIX operating-system layer: named mutexes from a process-local registry
// of robust error-checking mutexes, detached threads with a safe stack, sleep
// and the local clock behind replaceable hooks.
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <new>

#include "locking/locking.h"
#include "os/hooks.h"
#include "os/os.h"

#if defined(__SANITIZE_THREAD__)
#define VPIKTX_OS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VPIKTX_OS_TSAN 1
#endif
#endif
#if defined(VPIKTX_OS_TSAN) || defined(__SANITIZE_ADDRESS__)
#define VPIKTX_OS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VPIKTX_OS_SANITIZED 1
#endif
#endif

namespace vpiktx::os {
namespace {

// Reader threads format log lines through the host's printf-like functions
// and sanitizers enlarge every frame: the stack never goes below this.
#ifdef VPIKTX_OS_SANITIZED
constexpr size_t kStackFloor = 1024 * 1024;
#else
constexpr size_t kStackFloor = 256 * 1024;
#endif

// Named mutexes live as long as the process, as a system object would: the
// list is never freed, so handles stay valid up to exit.
// `owner` lets a release by a thread that does not own the mutex be refused
// before it reaches the system call (which sanitizers report as a fault).
struct NamedMutex {
  pthread_mutex_t mutex;
  std::atomic<const void*> owner{nullptr};
  NamedMutex* next = nullptr;
  char name[1];  // allocated to the length of the name
};

thread_local char tThreadToken;  // its address names the calling thread

annotated::Mutex gRegistryLock;
NamedMutex* gRegistry GUARDED_BY(gRegistryLock) = nullptr;

int InitRobust(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

struct ThreadStart {
  void (*entry)(void*);
  void* arg;
};

void* Trampoline(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.entry(start.arg);
  return nullptr;
}

int StartPosixThread(void (*entry)(void*), void* arg, uint32_t stackSize) {
  size_t stack = stackSize;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  if (stack < kStackFloor) stack = kStackFloor;

  auto* start = new (std::nothrow) ThreadStart{entry, arg};
  if (start == nullptr) return ENOMEM;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    delete start;
    return rc;
  }
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &Trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete start;
  return rc;
}

// Locks m before the CLOCK_REALTIME deadline; returns 0, EOWNERDEAD (locked,
// previous owner died), ETIMEDOUT or another error. A free or abandoned
// mutex is taken without a timed wait. ThreadSanitizer follows an owner's
// death only through trylock, so its builds poll instead of blocking.
int TimedLock(pthread_mutex_t* m, const timespec& deadline) {
  int rc = pthread_mutex_trylock(m);
#ifdef VPIKTX_OS_TSAN
  while (rc == EBUSY) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return ETIMEDOUT;
    }
    timespec pause{0, 1000000L};
    nanosleep(&pause, nullptr);
    rc = pthread_mutex_trylock(m);
  }
#else
  if (rc == EBUSY) rc = pthread_mutex_timedlock(m, &deadline);
#endif
  return rc;
}

}  // namespace

void* CreateNamedMutex(const char* name, uint32_t* lastError) {
  uint32_t ignored;
  if (lastError == nullptr) lastError = &ignored;
  if (name == nullptr) {
    *lastError = EINVAL;
    return nullptr;
  }
  annotated::MutexLock guard(gRegistryLock);
  for (NamedMutex* m = gRegistry; m != nullptr; m = m->next) {
    if (std::strcmp(m->name, name) == 0) return m;
  }
  size_t length = std::strlen(name);
  void* memory = std::malloc(sizeof(NamedMutex) + length);
  if (memory == nullptr) {
    *lastError = ENOMEM;
    return nullptr;
  }
  auto* m = new (memory) NamedMutex;
  int rc = InitRobust(&m->mutex);
  if (rc != 0) {
    m->~NamedMutex();
    std::free(memory);
    *lastError = static_cast<uint32_t>(rc);
    return nullptr;
  }
  std::memcpy(m->name, name, length + 1);
  m->next = gRegistry;
  gRegistry = m;
  return m;
}

WaitResult WaitNamedMutex(void* mutex, uint32_t timeoutMs, uint32_t* lastError) {
  uint32_t ignored;
  if (lastError == nullptr) lastError = &ignored;
  if (mutex == nullptr) {
    *lastError = EINVAL;
    return WaitResult::Failed;
  }
  NamedMutex* named = static_cast<NamedMutex*>(mutex);
  pthread_mutex_t* m = &named->mutex;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = TimedLock(m, deadline);
  switch (rc) {
    case 0: named->owner = &tThreadToken; return WaitResult::Obtained;
    case EOWNERDEAD:
      rc = pthread_mutex_consistent(m);
      named->owner = &tThreadToken;
      if (rc == 0) return WaitResult::Abandoned;
      named->owner = nullptr;
      pthread_mutex_unlock(m);
      *lastError = static_cast<uint32_t>(rc);
      return WaitResult::Failed;
    case ETIMEDOUT: return WaitResult::TimedOut;
    default: *lastError = static_cast<uint32_t>(rc); return WaitResult::Failed;
  }
}

bool ReleaseNamedMutex(void* mutex, uint32_t* lastError) {
  uint32_t ignored;
  if (lastError == nullptr) lastError = &ignored;
  if (mutex == nullptr) {
    *lastError = EINVAL;
    return false;
  }
  NamedMutex* named = static_cast<NamedMutex*>(mutex);
  if (named->owner.load() != &tThreadToken) {
    *lastError = EPERM;
    return false;
  }
  named->owner = nullptr;
  int rc = pthread_mutex_unlock(&named->mutex);
  if (rc != 0) {
    named->owner = &tThreadToken;
    *lastError = static_cast<uint32_t>(rc);
    return false;
  }
  return true;
}

int StartThread(void (*entry)(void*), void* arg, uint32_t stackSize) {
  if (entry == nullptr) return EINVAL;
  if (StartThreadHook hook = hooks::gStartThread.load()) return hook(entry, arg, stackSize);
  return StartPosixThread(entry, arg, stackSize);
}

void SleepMs(uint32_t ms) {
  if (SleepHook hook = hooks::gSleep.load()) {
    hook(ms);
    return;
  }
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void Yield() { sched_yield(); }

// The C library's time-zone state is process-wide and glibc guards it with a
// lock of its own that the thread checkers cannot see. The driver's threads
// take this lock first, so they never meet inside it. Never destroyed:
// readers may run at exit.
namespace {
std::mutex& TimeZoneLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
}  // namespace

int64_t EpochNow() {
  if (ClockHook hook = hooks::gClock.load()) return hook();
  return static_cast<int64_t>(time(nullptr));
}

namespace {
// Inlined in LocalNow: every record logged asks for the time twice.
inline bool ToLocal(int64_t seconds, std::tm* local) {
  const time_t t = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(t) != seconds) return false;
  std::lock_guard guard(TimeZoneLock());
  return localtime_r(&t, local) != nullptr;
}
}  // namespace

std::tm LocalNow() {
  if (NowHook hook = hooks::gNow.load()) return hook();
  std::tm local;
  if (!ToLocal(EpochNow(), &local)) return std::tm{};
  return local;
}

bool EpochToLocal(int64_t seconds, std::tm* local) { return ToLocal(seconds, local); }

bool TruncateFile(std::FILE* file, uint64_t length) {
  if (file == nullptr || length > static_cast<uint64_t>(INT64_MAX)) return false;
  const off_t size = static_cast<off_t>(length);
  if (static_cast<uint64_t>(size) != length || std::fflush(file) != 0) return false;
  const int fd = fileno(file);
  return fd >= 0 && ftruncate(fd, size) == 0;
}

bool SyncFile(std::FILE* file) {
  if (file == nullptr || std::fflush(file) != 0) return false;
  const int fd = fileno(file);
  return fd >= 0 && fsync(fd) == 0;
}

bool ReplaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

uint64_t MonotonicMs() {
  if (MonotonicHook hook = hooks::gMonotonic.load()) return hook();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace vpiktx::os
