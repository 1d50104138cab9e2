// Dials that found every modem of their line busy ("no free modem") wait
// here for their turn, first come first served, in one queue for the whole
// process: the modem library and its modems are the process's, whichever
// instance dials.
//
// A turn is a moment worth dialling again: a modem went back (a hang-up, or
// a dial that failed otherwise, NoteModemFreed), or the first waiter's poll
// came due (a modem freed outside this driver tells nobody). It goes to the
// first waiter not holding one. A waiter that dials on its turn and again
// finds no free modem passes the turn to the next (its modem was another
// one); the next release is the first waiter's again. A dial arriving while
// a turn is on its way queues behind the waiters instead of taking the
// modem from under them.
#pragma once

#include <cstdint>

namespace vpiktx {

// How often the first waiter dials again when no modem went back.
inline constexpr uint32_t kModemPollMs = 2000;

// A waiter's record, linked into the queue; modem_turns.cpp alone reads and
// writes it, under the queue's lock.
struct ModemWaiter {
  ModemWaiter* next = nullptr;
  ModemWaiter* previous = nullptr;
  bool turn = false;         // given, not yet taken
  bool trying = false;       // taken: its dial is on its way
  uint32_t sincePollMs = 0;  // waited since its last dial, for the poll
  uint64_t wakesSeen = 0;
};

// One place in the queue for the life of the object: joined at the end on
// construction, left on destruction (a turn it holds goes to the next).
class ModemTurn {
 public:
  ModemTurn();
  ~ModemTurn();
  ModemTurn(const ModemTurn&) = delete;
  ModemTurn& operator=(const ModemTurn&) = delete;

  enum class Waited {
    kTurn,    // this waiter's turn: dial now
    kPoll,    // ms passed, and the first waiter's poll came due: dial now
    kRanOut,  // ms passed without a turn
    kWoken,   // woken early (an instance ending, or spuriously): look again
  };
  // Waits at most ms for this waiter's turn. The first waiter takes a turn
  // of its own (a poll) once kModemPollMs have run out since it last dialled.
  Waited Await(uint32_t ms);
  // The dial on this turn found no free modem again: the turn goes to the
  // next waiter that holds none.
  void Missed();

 private:
  ModemWaiter waiter_;
};

// True while a turn is on its way to a waiter or being used: a new dial
// queues instead of dialling first.
bool ModemTurnPending();
// A modem went back to the library: the first waiter's turn.
void NoteModemFreed();
// Wakes every waiter (an instance is ending: its dials stop).
void WakeModemWaiters();
// Waiters in the queue now.
int ModemWaiters();

}  // namespace vpiktx
