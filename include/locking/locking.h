// Lock rules the compiler checks: clang's thread-safety annotations (empty
// under other compilers) and a mutex and scoped lock that carry them, since
// the standard library's std::mutex carries none. -Wthread-safety in the
// clang builds turns a broken rule into an error.
//
//   GUARDED_BY(m)          the member is read and written only holding m
//   REQUIRES(m)            the caller holds m
//   EXCLUDES(m)            the caller does not hold m (the function takes it)
//   ACQUIRE(m), RELEASE(m) the function takes or gives back m
//   TRY_ACQUIRE(v, m)      the function holds m when it returns v
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LOCKING_ATTRIBUTE(x) __attribute__((x))
#else
#define LOCKING_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LOCKING_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LOCKING_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LOCKING_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) LOCKING_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) LOCKING_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LOCKING_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LOCKING_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOCKING_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LOCKING_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS LOCKING_ATTRIBUTE(no_thread_safety_analysis)

// Not namespace `locking`: the Windows C library has a function of that name.
namespace annotated {

// A lock that lives outside the program's memory (an OS object reached
// through a handle): only the annotations name it.
struct CAPABILITY("mutex") External {};

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds the mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up while waiting for a notification of `condition` and
  // holds it again on return. Wakes spuriously too: wait in a loop.
  void Wait(std::condition_variable& condition) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    condition.wait(lock);
    lock.release();
  }
  // Runs wait(lock), lock a std::unique_lock on the mutex, held on entry and
  // on return: for a timed wait of the caller's choice. Returns its result.
  template <typename TimedWait>
  auto WaitWith(TimedWait wait) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    auto result = wait(lock);
    lock.release();
    return result;
  }

  // As Wait, until deadline at the latest: false once it has passed. Wakes
  // spuriously too: wait in a loop on the state and this answer.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& condition,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    const bool notified = condition.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

 private:
  Mutex& mutex_;
};

}  // namespace annotated
