// The queue of dials waiting for a modem: a list in arrival order under one
// lock, and a condition the waiters sleep on through the OS layer. Nothing
// here allocates: each waiter's record is its ModemTurn, linked in.
#include "instance/modem_turns.h"

#include <condition_variable>

#include "locking/locking.h"
#include "os/os.h"

namespace vpiktx {

namespace {

annotated::Mutex gLock;
std::condition_variable gChanged;
ModemWaiter* gFirst GUARDED_BY(gLock) = nullptr;
ModemWaiter* gLast GUARDED_BY(gLock) = nullptr;
int gCount GUARDED_BY(gLock) = 0;
uint64_t gWakes GUARDED_BY(gLock) = 0;
// A modem went back while every waiter was dialling: the next who misses
// dials again at once instead of waiting for the poll.
bool gUnclaimed GUARDED_BY(gLock) = false;

// Gives a turn to the first waiter from `from` on that holds none; false
// when there is none.
bool GiveTurnFrom(ModemWaiter* from) REQUIRES(gLock) {
  for (ModemWaiter* w = from; w != nullptr; w = w->next) {
    if (w->turn || w->trying) continue;
    w->turn = true;
    gChanged.notify_all();
    return true;
  }
  return false;
}

void Place(ModemWaiter* w) {
  annotated::MutexLock lock(gLock);
  w->previous = gLast;
  if (gLast != nullptr) {
    gLast->next = w;
  } else {
    gFirst = w;
  }
  gLast = w;
  ++gCount;
  w->wakesSeen = gWakes;
}

}  // namespace

ModemTurn::ModemTurn() { Place(&waiter_); }

ModemTurn::~ModemTurn() {
  annotated::MutexLock lock(gLock);
  ModemWaiter* w = &waiter_;
  if (w->previous != nullptr) {
    w->previous->next = w->next;
  } else {
    gFirst = w->next;
  }
  if (w->next != nullptr) {
    w->next->previous = w->previous;
  } else {
    gLast = w->previous;
  }
  --gCount;
  if (w->turn) GiveTurnFrom(w->next);
  if (gCount == 0) gUnclaimed = false;
  gChanged.notify_all();
}

ModemTurn::Waited ModemTurn::Await(uint32_t ms) {
  annotated::MutexLock lock(gLock);
  ModemWaiter* w = &waiter_;
  auto take = [w](Waited why) REQUIRES(gLock) {
    w->turn = false;
    w->trying = true;
    w->sincePollMs = 0;
    return why;
  };
  w->trying = false;
  if (w->turn) return take(Waited::kTurn);
  if (w->wakesSeen != gWakes) {
    w->wakesSeen = gWakes;
    return Waited::kWoken;
  }
  const bool ranOut = lock.WaitWith(
      [ms](std::unique_lock<std::mutex>& held) { return os::WaitNotified(gChanged, held, ms); });
  if (w->turn) return take(Waited::kTurn);
  if (w->wakesSeen != gWakes) {
    w->wakesSeen = gWakes;
    return Waited::kWoken;
  }
  if (!ranOut) return Waited::kWoken;
  w->sincePollMs += ms;
  if (w == gFirst && w->sincePollMs >= kModemPollMs) return take(Waited::kPoll);
  return Waited::kRanOut;
}

void ModemTurn::Missed() {
  annotated::MutexLock lock(gLock);
  ModemWaiter* w = &waiter_;
  w->trying = false;
  if (GiveTurnFrom(w->next)) return;
  if (gUnclaimed) {
    gUnclaimed = false;
    w->turn = true;
  }
}

bool ModemTurnPending() {
  annotated::MutexLock lock(gLock);
  for (const ModemWaiter* w = gFirst; w != nullptr; w = w->next) {
    if (w->turn || w->trying) return true;
  }
  return false;
}

void NoteModemFreed() {
  annotated::MutexLock lock(gLock);
  if (gFirst == nullptr) return;
  if (!GiveTurnFrom(gFirst)) gUnclaimed = true;
}

void WakeModemWaiters() {
  annotated::MutexLock lock(gLock);
  ++gWakes;
  gChanged.notify_all();
}

int ModemWaiters() {
  annotated::MutexLock lock(gLock);
  return gCount;
}

}  // namespace vpiktx
