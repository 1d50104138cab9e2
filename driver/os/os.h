// Operating-system services the driver uses: named mutex, threads, sleep and
// the clock. Every sleep and every reading of the clock goes through here so
// that tests can record sleeps instead of waiting and can set the date.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vpiktx::os {

// Instance mutex, created unowned; an existing name gives the existing mutex.
// Returns nullptr on failure with the system's last-error code in *lastError.
void* CreateNamedMutex(const char* name, uint32_t* lastError);

enum class WaitResult { Obtained, Abandoned, TimedOut, Failed };

// Waits at most timeoutMs. Abandoned: the previous owner thread ended while
// owning it; the caller owns it now.
WaitResult WaitNamedMutex(void* mutex, uint32_t timeoutMs, uint32_t* lastError);

// Returns false (with *lastError) when the caller does not own the mutex.
bool ReleaseNamedMutex(void* mutex, uint32_t* lastError);

// The stack size the reader threads ask for.
inline constexpr uint32_t kReaderStackSize = 8192;

// Starts a detached thread running entry(arg) with at least stackSize bytes
// of stack (raised to what the platform and sanitizers need). Returns 0, or
// the errno-style reason it could not start.
int StartThread(void (*entry)(void*), void* arg, uint32_t stackSize);

void SleepMs(uint32_t ms);  // 0 yields
void Yield();

// Seconds since 1970 now, 64-bit on every platform.
int64_t EpochNow();
// Local broken-down time now: EpochNow converted by EpochToLocal.
std::tm LocalNow();

// Local broken-down time of seconds since 1970 (tm_isdst set). False when
// the platform cannot represent that second.
bool EpochToLocal(int64_t seconds, std::tm* local);

// The seconds since 1970 that a local date and time names, fields out of
// range normalised as the calendar does, tm_isdst and the weekday ignored.
// Where the time exists once, *earlier equals *later. Where it exists twice
// (the hour repeated when clocks go back), *earlier is the reading before the
// change and *later the one after it. A time skipped when clocks go forward
// is read with the offset in force before the change. Only the zone's offsets
// around that time decide, never an earlier conversion of the process.
// False when not convertible.
bool LocalToEpochs(const std::tm& local, int64_t* earlier, int64_t* later);

// Flushes the stream and cuts its file to length bytes; the stream's
// position is left where it was. False when the system refuses.
bool TruncateFile(std::FILE* file, uint64_t length);

// Flushes the stream and has the system write the file to its disk before
// returning. False when either refuses.
bool SyncFile(std::FILE* file);

// Puts the file `from` in the place of `to`, in one step: `to` names either
// what it named before or the whole of `from`, never a part. An existing
// `to` is replaced. False when the system refuses.
bool ReplaceFile(const char* from, const char* to);

// Monotonic milliseconds, for bounded waits.
uint64_t MonotonicMs();

inline constexpr uint64_t kNoBound = UINT64_MAX;

// Polls every pollMs until done() holds (true) or boundMs has passed
// (false; kNoBound waits for as long as it takes). onLong() runs once when
// the wait passes longMs. A sleep that returns at once (tests record sleeps
// instead of waiting) is not repeated before its time: the wait yields
// meanwhile, so it neither starves the threads it waits for nor piles up
// sleeps.
template <typename Done, typename OnLong>
bool PollUntil(Done done, uint32_t pollMs, uint64_t boundMs, uint64_t longMs, OnLong onLong) {
  const uint64_t start = MonotonicMs();
  uint64_t nextSleep = start;
  bool told = false;
  while (!done()) {
    const uint64_t now = MonotonicMs();
    if (now - start >= boundMs) return false;
    if (!told && now - start > longMs) {
      onLong();
      told = true;
    }
    if (now >= nextSleep) {
      SleepMs(pollMs);
      nextSleep = now + pollMs;
    } else {
      Yield();
    }
  }
  return true;
}

// Waits for a notification of condition, at most ms, with lock (held by the
// caller) given up meanwhile and held again on return. True when the ms ran
// out, false on a notification, which may be spurious. With a sleep hook set
// the hook sleeps the ms instead and the wait counts as run out: a test that
// records sleeps sees the wait and does not spend it.
bool WaitNotified(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  uint32_t ms);

// Test hooks: every call the driver makes of the system that a test may
// want to replace (sleep, clock, monotonic clock, thread start, file I/O,
// allocation), kept together in os/hooks.cpp for both OS layers. A null
// hook restores the real behaviour. Hooks must be set while no driver
// thread runs and must themselves be thread-safe. With a sleep hook and a
// monotonic hook together a test runs the driver in a time of its own.
using SleepHook = void (*)(uint32_t ms);
using NowHook = std::tm (*)();
// Replaces the clock EpochNow reads; LocalNow then converts its seconds as
// it converts the system's (a NowHook, when set, wins over it).
using ClockHook = int64_t (*)();
using StartThreadHook = int (*)(void (*entry)(void*), void* arg, uint32_t stackSize);
using MonotonicHook = uint64_t (*)();
void SetSleepHook(SleepHook hook);
void SetNowHook(NowHook hook);
void SetClockHook(ClockHook hook);
void SetStartThreadHook(StartThreadHook hook);
void SetMonotonicHook(MonotonicHook hook);

// The driver's files (the .DAT store and its last-query table) are opened,
// written, positioned and cut through these: fopen, fwrite, TruncateFile
// and fseek where a member is null. SetFileHooks({}) restores all four.
struct FileHooks {
  std::FILE* (*open)(const char* name, const char* mode) = nullptr;
  size_t (*write)(const void* data, size_t size, size_t count, std::FILE* file) = nullptr;
  bool (*truncate)(std::FILE* file, uint64_t length) = nullptr;
  int (*seek)(std::FILE* file, long offset, int origin) = nullptr;
};
void SetFileHooks(const FileHooks& io);
std::FILE* OpenFile(const char* name, const char* mode);
size_t WriteFile(const void* data, size_t size, size_t count, std::FILE* file);
int SeekFile(std::FILE* file, long offset, int origin);
bool CutFile(std::FILE* file, uint64_t length);

// realloc semantics (realloc(nullptr, n) allocates): the zone list grows
// through it. A null hook restores std::realloc.
using ReallocHook = void* (*)(void* block, size_t size);
void SetReallocHook(ReallocHook hook);
void* Realloc(void* block, size_t size);

}  // namespace vpiktx::os
