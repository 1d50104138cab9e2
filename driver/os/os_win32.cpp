// Win32 operating-system layer: named kernel mutexes, run-time library
// threads, sleep and the local clock behind replaceable hooks.
//
// The instance mutex is a kernel mutex: owned by a thread and reported
// abandoned to the next waiter when its owner thread ends while owning it. A
// second wait by its owner fails, as with the POSIX layer's mutex. Reader threads are started
// through the C run-time, so that its per-thread data is set up for them, and keep the DLL loaded
// until they have left its code.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#include <process.h>
#undef Yield        // an empty 16-bit Windows macro in winbase.h
#undef ReplaceFile  // winbase.h names ReplaceFileA so; ours is os::ReplaceFile

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "os/hooks.h"
#include "os/os.h"

namespace vpiktx::os {
namespace {

// One handle per name for the life of the process, as the driver never
// closes its instance mutex: a later ColdStart of the same instance gets the
// handle it had, so restarts do not pile up handles.
struct NamedMutex {
  HANDLE handle;
  // Thread that obtained it through this layer and has not released it, or
  // 0. A kernel mutex is recursive; this makes a second wait by its owner
  // fail as on the other platforms, instead of nesting unnoticed.
  std::atomic<DWORD> owner;
  NamedMutex* next;
  char name[1];  // allocated to the length of the name
};
SRWLOCK gRegistryLock = SRWLOCK_INIT;
NamedMutex* gRegistry = nullptr;

// The registry entry of a handle this layer created, or null.
NamedMutex* Find(HANDLE handle) {
  AcquireSRWLockShared(&gRegistryLock);
  NamedMutex* m = gRegistry;
  while (m != nullptr && m->handle != handle) m = m->next;
  ReleaseSRWLockShared(&gRegistryLock);
  return m;
}

}  // namespace

// A name unknown in this process but existing in the system
// (ERROR_ALREADY_EXISTS) opens that mutex.
void* CreateNamedMutex(const char* name, uint32_t* lastError) {
  uint32_t ignored;
  if (lastError == nullptr) lastError = &ignored;
  if (name == nullptr) {
    *lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  AcquireSRWLockExclusive(&gRegistryLock);
  for (NamedMutex* m = gRegistry; m != nullptr; m = m->next) {
    if (std::strcmp(m->name, name) == 0) {
      ReleaseSRWLockExclusive(&gRegistryLock);
      return m->handle;
    }
  }
  const size_t length = std::strlen(name);
  auto* m = static_cast<NamedMutex*>(std::malloc(sizeof(NamedMutex) + length));
  if (m == nullptr) {
    ReleaseSRWLockExclusive(&gRegistryLock);
    *lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  if (h == nullptr) {
    *lastError = GetLastError();
    ReleaseSRWLockExclusive(&gRegistryLock);
    std::free(m);
    return nullptr;
  }
  m->handle = h;
  new (&m->owner) std::atomic<DWORD>(0);
  std::memcpy(m->name, name, length + 1);
  m->next = gRegistry;
  gRegistry = m;
  ReleaseSRWLockExclusive(&gRegistryLock);
  return h;
}

WaitResult WaitNamedMutex(void* mutex, uint32_t timeoutMs, uint32_t* lastError) {
  uint32_t ignored;
  if (lastError == nullptr) lastError = &ignored;
  if (mutex == nullptr) {
    *lastError = ERROR_INVALID_HANDLE;
    return WaitResult::Failed;
  }
  HANDLE handle = static_cast<HANDLE>(mutex);
  // INFINITE is the one value Windows does not take as milliseconds.
  const DWORD wait = timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs;
  const DWORD result = WaitForSingleObject(handle, wait);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
    const DWORD self = GetCurrentThreadId();
    if (NamedMutex* m = Find(handle)) {
      // Obtained while already owned by this thread: the kernel nested it.
      // An abandoned wait is always a new ownership.
      if (result == WAIT_OBJECT_0 && m->owner.load() == self) {
        ReleaseMutex(handle);
        *lastError = ERROR_POSSIBLE_DEADLOCK;
        return WaitResult::Failed;
      }
      m->owner.store(self);
    }
    return result == WAIT_OBJECT_0 ? WaitResult::Obtained : WaitResult::Abandoned;
  }
  if (result == WAIT_TIMEOUT) return WaitResult::TimedOut;
  *lastError = GetLastError();
  return WaitResult::Failed;
}

bool ReleaseNamedMutex(void* mutex, uint32_t* lastError) {
  uint32_t ignored;
  if (lastError == nullptr) lastError = &ignored;
  if (mutex == nullptr) {
    *lastError = ERROR_INVALID_HANDLE;
    return false;
  }
  HANDLE handle = static_cast<HANDLE>(mutex);
  // Cleared before the release: the next owner sets it as soon as it has it.
  if (NamedMutex* m = Find(handle)) {
    DWORD self = GetCurrentThreadId();
    m->owner.compare_exchange_strong(self, 0);
  }
  if (!ReleaseMutex(handle)) {
    *lastError = GetLastError();
    return false;
  }
  return true;
}

namespace {

struct ThreadStart {
  void (*entry)(void*);
  void* arg;
  HMODULE module;  // this module, pinned while the thread runs, or null
};

// The thread holds a reference to the module that contains this code, and
// drops it with FreeLibraryAndExitThread, which does not return here: the host
// may unload the DLL as soon as EndVpi has seen the last reader end, while
// that reader is still on its way out of the DLL's code. The C run-time
// (msvcrt.dll) frees its data of the thread when the thread exits.
unsigned __stdcall ThreadMain(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  std::free(p);
  start.entry(start.arg);
  if (start.module != nullptr) FreeLibraryAndExitThread(start.module, 0);
  return 0;
}

}  // namespace

// The stack size is the thread's initial commit; the stack can grow up to
// the reserve of the host executable (1 MB or more), so a reader thread that
// needs more than 8192 bytes does not overflow.
int StartThread(void (*entry)(void*), void* arg, uint32_t stackSize) {
  if (entry == nullptr) return EINVAL;
  if (StartThreadHook hook = hooks::gStartThread.load()) return hook(entry, arg, stackSize);
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return ENOMEM;
  start->entry = entry;
  start->arg = arg;
  start->module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&ThreadMain), &start->module)) {
    start->module = nullptr;
  }
  // _beginthreadex rather than _beginthread: its handle is ours to close, so
  // the thread may end through FreeLibraryAndExitThread without leaving it.
  errno = 0;
  const uintptr_t thread = _beginthreadex(nullptr, stackSize, &ThreadMain, start, 0, nullptr);
  if (thread == 0) {
    const int error = errno != 0 ? errno : EAGAIN;
    if (start->module != nullptr) FreeLibrary(start->module);
    std::free(start);
    return error;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));  // detached
  return 0;
}

void SleepMs(uint32_t ms) {
  if (SleepHook hook = hooks::gSleep.load()) {
    hook(ms);
    return;
  }
  if (ms == 0) {
    SwitchToThread();
    return;
  }
  // INFINITE would never return.
  Sleep(ms == INFINITE ? INFINITE - 1 : ms);
}

void Yield() { SwitchToThread(); }

// The 64-bit forms throughout: the run-time's time_t of a 32-bit build ends
// in 2038.
int64_t EpochNow() {
  if (ClockHook hook = hooks::gClock.load()) return hook();
  return static_cast<int64_t>(_time64(nullptr));
}

std::tm LocalNow() {
  if (NowHook hook = hooks::gNow.load()) return hook();
  std::tm local{};
  if (!EpochToLocal(EpochNow(), &local)) return std::tm{};
  return local;
}

// The 64-bit form: the run-time's time_t of a 32-bit build ends in 2038.
// It has no time before 1970 nor after 3000.
bool EpochToLocal(int64_t seconds, std::tm* local) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _localtime64_s(local, &t) == 0;
}

// _chsize takes a long: the store's files stay far below 2 GB.
bool TruncateFile(std::FILE* file, uint64_t length) {
  if (file == nullptr || length > 0x7FFFFFFFu || std::fflush(file) != 0) return false;
  const int fd = _fileno(file);
  return fd >= 0 && _chsize(fd, static_cast<long>(length)) == 0;
}

bool SyncFile(std::FILE* file) {
  if (file == nullptr || std::fflush(file) != 0) return false;
  const int fd = _fileno(file);
  return fd >= 0 && _commit(fd) == 0;
}

// rename() refuses an existing target here; MoveFileEx replaces it, within
// one volume as one step.
bool ReplaceFile(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The performance counter, not GetTickCount64: the tick count moves in steps
// of about 16 ms, so a measured wait could come out shorter than it was.
uint64_t MonotonicMs() {
  if (MonotonicHook hook = hooks::gMonotonic.load()) return hook();
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart)
                                                           : uint64_t{0};
  }();
  LARGE_INTEGER now;
  if (frequency == 0 || !QueryPerformanceCounter(&now)) {
    return static_cast<uint64_t>(GetTickCount64());
  }
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

}  // namespace vpiktx::os
