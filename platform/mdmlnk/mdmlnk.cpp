// libmdmlnk: our build of the multi-modem driver library. A table of
// connection references 0..254 over pluggable lines, a station directory,
// incoming calls, fault injection per connection and a record of every call.
//
// Every call is recorded with the connection it reached, by its number.
//
// Locking: the table lock is held only to look a reference up or change the
// table, never while a line works. Each connection has its own lock that
// serialises the calls on its line, so a blocking Receive holds up only its
// own connection. A connection is shared (shared_ptr) between the table and
// the calls in progress: a Disconnect from another thread takes it out of the
// table, aborts the line's wait and hangs up once the running call is done.
// No exception leaves an exported function: an allocation failure answers a
// modem status.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>

#include "locking/locking.h"
#include "mdmlnk/mdmlnk_control.h"
#include "mdmlnk/mdmlnk.h"

namespace mdmlnk {
namespace {

constexpr int kRefs = 255;  // references 0..254; 255 is "no connection"
constexpr uint32_t kIncomingTimeout = 500;

struct Connection {
  annotated::Mutex lock;  // serialises the calls on `line`
  std::unique_ptr<Line> line;
  std::atomic<uint32_t> commTimeout{0};
  std::atomic<bool> closed{false};
  uint64_t serial = 0;  // set once by Install, under the table lock
  std::vector<Fault> faults GUARDED_BY(lock);
  int sends GUARDED_BY(lock) = 0;
  int receives GUARDED_BY(lock) = 0;
};

struct PendingConnectFault {
  Fault fault;
  int connects = 0;  // Connect calls seen since it was injected
};

struct ConnectInjection {
  uint32_t status;
  int times;
  std::string cause;
};

// A Connect waiting for the next reference a Disconnect frees.
struct ReleaseWaiter {
  std::shared_ptr<Connection> connection;
  int ref = -1;  // set by the Disconnect that hands its reference over
};

struct State {
  annotated::Mutex lock;  // the table, the directory and the injections
  std::array<std::shared_ptr<Connection>, kRefs> table GUARDED_BY(lock);
  std::map<uint16_t, LineFactory> directory GUARDED_BY(lock);
  std::map<uint16_t, ConnectInjection> connectStatus GUARDED_BY(lock);
  std::vector<Fault> nextConnection GUARDED_BY(lock);  // Send, Receive and Disconnect faults
  std::vector<PendingConnectFault> connectFaults GUARDED_BY(lock);
  // Of the last failed Connect per station.
  std::map<uint16_t, std::string> causes GUARDED_BY(lock);
  int open GUARDED_BY(lock) = 0;  // references in use
  int peak GUARDED_BY(lock) = 0;  // most references in use at once since ResetPeakConnections
  uint64_t serials GUARDED_BY(lock) = 0;  // connections made
  // Station: how long its next Connect waits.
  std::map<uint16_t, uint32_t> takeReleased GUARDED_BY(lock);
  std::deque<ReleaseWaiter*> releaseWaiters GUARDED_BY(lock);
  std::condition_variable released;  // with lock: a waiter got its reference
  uint64_t resets GUARDED_BY(lock) = 0;

  annotated::Mutex recordLock;
  std::deque<Call> calls GUARDED_BY(recordLock);  // the newest kMaxCalls
};

State& S() {
  static State* state = new State;  // never destroyed: threads may still call at exit
  return *state;
}

std::shared_ptr<Connection> Lookup(State& s, uint16_t ref) {
  if (ref >= kRefs) return nullptr;
  annotated::MutexLock guard(s.lock);
  return s.table[ref];
}

int LowestFree(const State& s) REQUIRES(s.lock) {
  for (int i = 0; i < kRefs; i++) {
    if (!s.table[i]) return i;
  }
  return -1;
}

// What the factory running on this thread said about its refusal: the text
// of the MDMLNK_Connect in progress here, null outside one. A pointer, not a
// string: MinGW frees emulated TLS before the destructors of thread_local
// objects run, so a thread_local string would be destroyed on freed memory.
thread_local std::string* tCause = nullptr;

// Points tCause at a Connect's text for the length of the call.
class CauseScope {
 public:
  explicit CauseScope(std::string* cause) : previous_(tCause) { tCause = cause; }
  ~CauseScope() { tCause = previous_; }
  CauseScope(const CauseScope&) = delete;
  CauseScope& operator=(const CauseScope&) = delete;

 private:
  std::string* previous_;
};

// A long session must not grow the record without bound.
constexpr size_t kMaxCalls = 100000;
std::atomic<bool> gRecording{true};

void Record(const char* fn, int ref, uint32_t status, const uint8_t* bytes, uint32_t length,
            uint32_t wanted, uint32_t arg, const Connection* c = nullptr) {
  if (!gRecording.load(std::memory_order_relaxed)) return;
  State& s = S();
  try {
    Call call{fn, ref, status, {}, wanted, arg, c != nullptr ? c->serial : 0};
    if (bytes != nullptr && length != 0) call.bytes.assign(bytes, bytes + length);
    annotated::MutexLock guard(s.recordLock);
    if (s.calls.size() >= kMaxCalls) s.calls.pop_front();
    s.calls.push_back(std::move(call));
  } catch (...) {
    // The record is for tests; losing one entry must not fail the call.
  }
}

// True with *out set when a fault hits call number n of op on c. A one-shot fault
// is consumed.
bool TakeFault(Connection& c, Op op, int n, Fault* out) REQUIRES(c.lock) {
  for (auto it = c.faults.begin(); it != c.faults.end(); ++it) {
    if (it->op != op) continue;
    if (n == it->nth || (it->always && n >= it->nth)) {
      *out = *it;
      if (!it->always) c.faults.erase(it);
      return true;
    }
  }
  return false;
}

// Puts a new connection for `line` in the lowest free reference with the
// faults waiting for the next connection. Returns the reference or -1.
void InstallAt(State& s, int ref, std::shared_ptr<Connection> c) REQUIRES(s.lock) {
  {
    // Nobody else holds c yet: the lock only tells the analysis so.
    annotated::MutexLock own(c->lock);
    c->faults = std::move(s.nextConnection);
  }
  s.nextConnection.clear();
  c->serial = ++s.serials;
  s.table[ref] = std::move(c);
  s.peak = std::max(s.peak, ++s.open);
}

int Install(State& s, std::shared_ptr<Connection> c) REQUIRES(s.lock) {
  int ref = LowestFree(s);
  if (ref >= 0) InstallAt(s, ref, std::move(c));
  return ref;
}

// Waits for a Disconnect to hand a freed reference over to c. Returns the
// reference, or -1 after waitMs or a Reset. `guard` holds s.lock.
int InstallAtNextRelease(State& s, annotated::MutexLock& guard, std::shared_ptr<Connection> c,
                         uint32_t waitMs) REQUIRES(s.lock) {
  ReleaseWaiter waiter;
  waiter.connection = std::move(c);
  s.releaseWaiters.push_back(&waiter);
  const uint64_t resets = s.resets;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (waiter.ref < 0 && s.resets == resets && guard.WaitUntil(s.released, deadline)) {
  }
  if (waiter.ref < 0) {
    auto it = std::find(s.releaseWaiters.begin(), s.releaseWaiters.end(), &waiter);
    if (it != s.releaseWaiters.end()) s.releaseWaiters.erase(it);
  }
  return waiter.ref;
}

uint32_t ReceiveTimeoutMs(uint32_t commTimeout) {
  uint64_t ms = uint64_t{commTimeout} * 10u;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

void Reset() {
  gRecording.store(true);
  State& s = S();
  std::array<std::shared_ptr<Connection>, kRefs> old;
  {
    annotated::MutexLock guard(s.lock);
    old.swap(s.table);
    s.open = 0;
    s.peak = 0;
    s.takeReleased.clear();
    s.releaseWaiters.clear();
    ++s.resets;  // the waiters give up
    s.released.notify_all();
    s.directory.clear();
    s.connectStatus.clear();
    s.nextConnection.clear();
    s.connectFaults.clear();
    s.causes.clear();
  }
  for (auto& c : old) {
    if (!c) continue;
    c->closed = true;
    c->line->Abort();
    annotated::MutexLock guard(c->lock);
    c->line->HangUp();
  }
  annotated::MutexLock guard(s.recordLock);
  s.calls.clear();
}

void SetStation(uint16_t station, LineFactory factory) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  s.directory[station] = std::move(factory);
}

void RemoveStation(uint16_t station) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  s.directory.erase(station);
}

int AddIncomingCall(std::unique_ptr<Line> line) {
  if (!line) return -1;
  auto c = std::make_shared<Connection>();
  c->line = std::move(line);
  c->commTimeout = kIncomingTimeout;
  State& s = S();
  int ref;
  {
    annotated::MutexLock guard(s.lock);
    ref = Install(s, c);
  }
  if (ref < 0) c->line->HangUp();
  return ref;
}

void InjectFault(int ref, const Fault& fault) {
  State& s = S();
  if (ref == kNextConnection) {
    annotated::MutexLock guard(s.lock);
    if (fault.op == Op::Connect) {
      s.connectFaults.push_back({fault, 0});
    } else {
      s.nextConnection.push_back(fault);
    }
    return;
  }
  if (ref < 0 || fault.op == Op::Connect) return;
  std::shared_ptr<Connection> c = Lookup(s, static_cast<uint16_t>(ref));
  if (!c) return;
  annotated::MutexLock guard(c->lock);
  c->faults.push_back(fault);
}

void InjectConnectStatus(uint16_t station, uint32_t status, int times, const std::string& cause) {
  if (times == 0) return;
  State& s = S();
  annotated::MutexLock guard(s.lock);
  s.connectStatus[station] = {status, times, cause};
}

std::string ConnectCause(uint16_t station) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  auto it = s.causes.find(station);
  return it == s.causes.end() ? std::string() : it->second;
}

void NoteCause(const std::string& cause) {
  if (tCause == nullptr) return;  // not within a Connect: nobody asks
  try {
    *tCause = cause;
  } catch (...) {
    tCause->clear();
  }
}

void ClearFaults() {
  State& s = S();
  std::vector<std::shared_ptr<Connection>> open;
  {
    annotated::MutexLock guard(s.lock);
    s.connectStatus.clear();
    s.nextConnection.clear();
    s.connectFaults.clear();
    for (auto& c : s.table) {
      if (c) open.push_back(c);
    }
  }
  for (auto& c : open) {
    annotated::MutexLock guard(c->lock);
    c->faults.clear();
  }
}

std::vector<Call> Calls() {
  State& s = S();
  annotated::MutexLock guard(s.recordLock);
  return {s.calls.begin(), s.calls.end()};
}

void SetCallRecording(bool on) { gRecording.store(on); }

void ClearCalls() {
  State& s = S();
  annotated::MutexLock guard(s.recordLock);
  s.calls.clear();
}

std::vector<std::string> SentFrames(int ref) {
  std::vector<std::string> frames;
  for (const Call& call : Calls()) {
    if (call.fn == "Send" && call.ref == ref) {
      frames.push_back(ToHex(call.bytes.data(), call.bytes.size()));
    }
  }
  return frames;
}

uint64_t ConnectionAt(int ref) {
  if (ref < 0 || ref >= kRefs) return 0;
  std::shared_ptr<Connection> c = Lookup(S(), static_cast<uint16_t>(ref));
  if (!c) return 0;
  annotated::MutexLock guard(S().lock);
  return c->serial;
}

void TakeNextReleasedReference(uint16_t station, uint32_t waitMs) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  s.takeReleased[station] = waitMs;
}

int ConnectsWaitingForRelease() {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  return static_cast<int>(s.releaseWaiters.size());
}

bool IsOpen(int ref) {
  if (ref < 0 || ref >= kRefs) return false;
  return Lookup(S(), static_cast<uint16_t>(ref)) != nullptr;
}

int OpenConnections() {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  return static_cast<int>(
      std::count_if(s.table.begin(), s.table.end(), [](const auto& c) { return c != nullptr; }));
}

int PeakConnections() {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  return s.peak;
}

void ResetPeakConnections() {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  s.peak = s.open;
}

uint32_t LastTimeout(int ref) {
  if (ref < 0 || ref >= kRefs) return 0;
  std::shared_ptr<Connection> c = Lookup(S(), static_cast<uint16_t>(ref));
  return c ? c->commTimeout.load() : 0;
}

}  // namespace mdmlnk

using mdmlnk::Connection;
using mdmlnk::Fault;
using mdmlnk::FaultKind;
using mdmlnk::Op;

extern "C" {

uint32_t MDMLNK_Connect(uint16_t station, uint32_t commTimeout, uint16_t* reference) {
  mdmlnk::State& s = mdmlnk::S();
  uint32_t status = mdmlnk::kOk;
  int ref = -1;
  std::shared_ptr<Connection> made;
  std::string cause;
  const mdmlnk::CauseScope scope(&cause);
  try {
    mdmlnk::LineFactory factory;
    bool takeReleased = false;
    uint32_t releaseWaitMs = 0;
    {
      annotated::MutexLock guard(s.lock);
      auto injected = s.connectStatus.find(station);
      if (injected != s.connectStatus.end()) {
        status = injected->second.status;
        cause = injected->second.cause;
        if (injected->second.times > 0 && --injected->second.times == 0) {
          s.connectStatus.erase(injected);
        }
      }
      for (auto it = s.connectFaults.begin(); it != s.connectFaults.end();) {
        int n = ++it->connects;
        bool hit = n == it->fault.nth || (it->fault.always && n >= it->fault.nth);
        if (hit && status == mdmlnk::kOk) status = it->fault.status;
        if (hit && !it->fault.always) {
          it = s.connectFaults.erase(it);
        } else {
          ++it;
        }
      }
      if (status == mdmlnk::kOk && reference == nullptr) status = mdmlnk::kIllegalRef;
      if (status == mdmlnk::kOk && mdmlnk::LowestFree(s) < 0) status = mdmlnk::kNoFreeConnection;
      if (status == mdmlnk::kOk) {
        auto entry = s.directory.find(station);
        if (entry == s.directory.end() || !entry->second) {
          status = mdmlnk::kNotResponding;
          cause = "no line for station " + std::to_string(station) + " in the directory";
        } else {
          factory = entry->second;
        }
      }
      auto take = s.takeReleased.find(station);
      if (status == mdmlnk::kOk && take != s.takeReleased.end()) {
        takeReleased = true;
        releaseWaitMs = take->second;
        s.takeReleased.erase(take);
      }
    }
    if (status == mdmlnk::kOk) {
      // Dialling happens outside the table lock: other connections carry on.
      uint32_t refused = mdmlnk::kOk;
      std::unique_ptr<mdmlnk::Line> line = factory(station, &refused);
      if (!line) {
        status = refused != mdmlnk::kOk ? refused : mdmlnk::kNotResponding;
      } else {
        auto c = std::make_shared<Connection>();
        c->line = std::move(line);
        c->commTimeout = commTimeout;
        made = c;
        {
          annotated::MutexLock guard(s.lock);
          ref = takeReleased ? mdmlnk::InstallAtNextRelease(s, guard, c, releaseWaitMs)
                             : mdmlnk::Install(s, c);
        }
        if (ref < 0) {
          c->line->HangUp();
          status = takeReleased ? mdmlnk::kConnectionTimeout : mdmlnk::kNoFreeConnection;
        } else {
          *reference = static_cast<uint16_t>(ref);
        }
      }
    }
    if (status == mdmlnk::kNoFreeConnection && cause.empty())
      cause = "all 255 connection references in use";
    annotated::MutexLock guard(s.lock);
    if (status == mdmlnk::kOk) {
      s.causes.erase(station);
    } else {
      s.causes[station] = cause;
    }
  } catch (...) {
    status = mdmlnk::kNotResponding;
  }
  mdmlnk::Record("Connect", ref, status, nullptr, 0, 0, station,
                 status == mdmlnk::kOk ? made.get() : nullptr);
  return status;
}

// The reference is freed whatever the line or an injected fault answers.
uint32_t MDMLNK_Disconnect(uint16_t reference) {
  mdmlnk::State& s = mdmlnk::S();
  std::shared_ptr<Connection> c;
  if (reference < mdmlnk::kRefs) {
    annotated::MutexLock guard(s.lock);
    c = std::move(s.table[reference]);
    if (c) {
      c->closed = true;  // before the reference reads as free
      --s.open;
      if (!s.releaseWaiters.empty()) {
        mdmlnk::ReleaseWaiter* waiter = s.releaseWaiters.front();
        s.releaseWaiters.pop_front();
        waiter->ref = reference;
        mdmlnk::InstallAt(s, reference, std::move(waiter->connection));
        s.released.notify_all();
      }
    }
  }
  uint32_t status = mdmlnk::kIllegalRef;
  if (c) {
    c->line->Abort();
    annotated::MutexLock guard(c->lock);
    status = c->line->HangUp();
    Fault fault;
    if (mdmlnk::TakeFault(*c, Op::Disconnect, 1, &fault) && fault.kind == FaultKind::Status) {
      status = fault.status;
    }
  }
  mdmlnk::Record("Disconnect", reference, status, nullptr, 0, 0, 0, c.get());
  return status;
}

uint32_t MDMLNK_Send(uint16_t reference, const uint8_t* bytes, uint32_t length) {
  std::shared_ptr<Connection> c = mdmlnk::Lookup(mdmlnk::S(), reference);
  uint32_t status = mdmlnk::kIllegalRef;
  if (c && bytes == nullptr && length != 0) status = mdmlnk::kWriteError;
  if (c && (bytes != nullptr || length == 0)) {
    annotated::MutexLock guard(c->lock);
    if (!c->closed) {
      Fault fault;
      bool faulty = mdmlnk::TakeFault(*c, Op::Send, ++c->sends, &fault);
      if (!faulty) {
        status = c->line->Send(bytes, length);
      } else {
        switch (fault.kind) {
          case FaultKind::Status: status = fault.status; break;
          case FaultKind::Silence:  // the bytes are lost on the way
            status = mdmlnk::kOk;
            break;
          case FaultKind::Short:
            status = c->line->Send(bytes, length > fault.count ? length - fault.count : 0);
            break;
          case FaultKind::Corrupt:
            try {
              std::vector<uint8_t> copy(bytes, bytes + length);
              if (fault.byteIndex < length) copy[fault.byteIndex] ^= fault.mask;
              status = c->line->Send(copy.data(), length);
            } catch (...) {
              status = mdmlnk::kWriteError;
            }
            break;
        }
      }
    }
  }
  mdmlnk::Record("Send", reference, status, bytes, length, 0, 0, c.get());
  return status;
}

uint32_t MDMLNK_Receive(uint16_t reference, uint8_t* destination, uint32_t wanted,
                        uint32_t* received) {
  if (received != nullptr) *received = 0;
  std::shared_ptr<Connection> c = mdmlnk::Lookup(mdmlnk::S(), reference);
  uint32_t status = mdmlnk::kIllegalRef;
  uint32_t got = 0;
  if (c && (received == nullptr || (destination == nullptr && wanted != 0))) {
    status = mdmlnk::kCommError;
  }
  if (c && received != nullptr && (destination != nullptr || wanted == 0)) {
    annotated::MutexLock guard(c->lock);
    if (!c->closed) {
      Fault fault;
      bool faulty = mdmlnk::TakeFault(*c, Op::Receive, ++c->receives, &fault);
      if (faulty && fault.kind == FaultKind::Status) {
        status = fault.status;
      } else {
        status =
            c->line->Receive(destination, wanted, &got, mdmlnk::ReceiveTimeoutMs(c->commTimeout));
        if (got > wanted) got = wanted;
        if (c->closed) {
          // Hung up from another thread while waiting.
          status = mdmlnk::kBroken;
          got = 0;
        } else if (faulty) {
          switch (fault.kind) {
            case FaultKind::Short: got = got > fault.count ? got - fault.count : 0; break;
            case FaultKind::Silence:
              got = 0;
              status = mdmlnk::kCommError;
              break;
            case FaultKind::Corrupt:
              if (fault.byteIndex < got) destination[fault.byteIndex] ^= fault.mask;
              break;
            case FaultKind::Status: break;
          }
        }
      }
      *received = got;
    }
  }
  mdmlnk::Record("Receive", reference, status, destination, got, wanted, 0, c.get());
  return status;
}

uint32_t MDMLNK_Flush(uint16_t reference) {
  std::shared_ptr<Connection> c = mdmlnk::Lookup(mdmlnk::S(), reference);
  uint32_t status = mdmlnk::kIllegalRef;
  if (c) {
    annotated::MutexLock guard(c->lock);
    if (!c->closed) {
      c->line->Flush();
      status = mdmlnk::kOk;
    }
  }
  mdmlnk::Record("Flush", reference, status, nullptr, 0, 0, 0, c.get());
  return status;
}

uint32_t MDMLNK_Timeout(uint16_t reference, uint32_t commTimeout) {
  std::shared_ptr<Connection> c = mdmlnk::Lookup(mdmlnk::S(), reference);
  uint32_t status = mdmlnk::kIllegalRef;
  if (c && !c->closed) {
    c->commTimeout = commTimeout;
    status = mdmlnk::kOk;
  }
  mdmlnk::Record("Timeout", reference, status, nullptr, 0, 0, commTimeout, c.get());
  return status;
}

}  // extern "C"
