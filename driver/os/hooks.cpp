// The test hooks of both OS layers, and the file and memory calls they
// replace: the real call wherever a hook is null.
#include "os/hooks.h"

#include <chrono>
#include <cstdlib>

namespace vpiktx::os {
namespace hooks {

// Holds one atomic function pointer for each replaceable call, null at start. The setters store
// into them; each wrapper below loads its pointer once per call and branches on it. The pointers
// declared in hooks.h are also open to the OS layers, while those in the unnamed namespace can be
// reached only from here.
std::atomic<SleepHook> gSleep{nullptr};
std::atomic<NowHook> gNow{nullptr};
std::atomic<ClockHook> gClock{nullptr};
std::atomic<StartThreadHook> gStartThread{nullptr};
std::atomic<MonotonicHook> gMonotonic{nullptr};

namespace {
// decltype takes the pointer types from the FileHooks members, so a signature changed there
// carries over.
std::atomic<decltype(FileHooks::open)> gOpen{nullptr};
std::atomic<decltype(FileHooks::write)> gWrite{nullptr};
std::atomic<decltype(FileHooks::truncate)> gTruncate{nullptr};
std::atomic<decltype(FileHooks::seek)> gSeek{nullptr};
std::atomic<ReallocHook> gRealloc{nullptr};
}  // namespace

}  // namespace hooks

void SetSleepHook(SleepHook hook) { hooks::gSleep.store(hook); }
void SetNowHook(NowHook hook) { hooks::gNow.store(hook); }
void SetClockHook(ClockHook hook) { hooks::gClock.store(hook); }
void SetStartThreadHook(StartThreadHook hook) { hooks::gStartThread.store(hook); }
void SetMonotonicHook(MonotonicHook hook) { hooks::gMonotonic.store(hook); }

// Four separate stores, not one step: a file call running meanwhile could meet old and new hooks
// mixed. A member left null drops the hook set before.
void SetFileHooks(const FileHooks& io) {
  hooks::gOpen.store(io.open);
  hooks::gWrite.store(io.write);
  hooks::gTruncate.store(io.truncate);
  hooks::gSeek.store(io.seek);
}
void SetReallocHook(ReallocHook hook) { hooks::gRealloc.store(hook); }

std::FILE* OpenFile(const char* name, const char* mode) {
  // Loaded once into a local so that the null test and the call see the same pointer.
  auto hook = hooks::gOpen.load();
  return hook != nullptr ? hook(name, mode) : std::fopen(name, mode);
}
size_t WriteFile(const void* data, size_t size, size_t count, std::FILE* file) {
  auto hook = hooks::gWrite.load();
  return hook != nullptr ? hook(data, size, count, file) : std::fwrite(data, size, count, file);
}
int SeekFile(std::FILE* file, long offset, int origin) {
  auto hook = hooks::gSeek.load();
  return hook != nullptr ? hook(file, offset, origin) : std::fseek(file, offset, origin);
}
bool CutFile(std::FILE* file, uint64_t length) {
  auto hook = hooks::gTruncate.load();
  return hook != nullptr ? hook(file, length) : TruncateFile(file, length);
}
bool WaitNotified(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  uint32_t ms) {
  // The lock is released around the hook, as wait_for would do, so that other threads can take the
  // mutex meanwhile. A notification sent during the hook goes unseen, so callers must check their
  // own condition after a true as well.
  if (SleepHook hook = hooks::gSleep.load()) {
    lock.unlock();
    hook(ms);
    lock.lock();
    return true;
  }
  return condition.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::timeout;
}

// When std::realloc fails it returns null and leaves the old block valid, so callers must keep the
// old pointer until they have checked the result.
void* Realloc(void* block, size_t size) {
  ReallocHook hook = hooks::gRealloc.load();
  return hook != nullptr ? hook(block, size) : std::realloc(block, size);
}

}  // namespace vpiktx::os
