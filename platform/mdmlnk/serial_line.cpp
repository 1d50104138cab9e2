// Serial lines, direct or through a Hayes modem, and the watcher that
// answers a station's call on a modem line. A watcher holds the device only
// while it waits for RING; once a call is answered the connection owns the
// device and the watcher waits for its hang-up before it opens it again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "fd_line.h"
#include "locking/locking.h"

namespace mdmlnk {

using detail::FdLine;
using detail::NowMs;
using detail::Result;

std::unique_ptr<Line> OpenSerialLine(const std::string& device, uint32_t baud, char parity,
                                     const ModemOptions* modem, const std::string& phoneNumber,
                                     uint32_t* status) {
  uint32_t dummy = 0;
  if (status == nullptr) status = &dummy;
  *status = kOk;
  bool inUse = false;
  const detail::Fd fd = detail::OpenTty(device, baud, parity, &inUse);
  if (fd < 0) {
    // Only a port another line holds is a busy modem, worth waiting for.
    *status = inUse ? kNoFreeModem : kNotResponding;
    return nullptr;
  }
  std::unique_ptr<FdLine> line = FdLine::Adopt(fd, false, baud);
  if (!line) {
    *status = kNoFreeModem;
    return nullptr;
  }
  if (modem == nullptr) return line;
  const std::string& number = phoneNumber.empty() ? modem->number : phoneNumber;
  if (number.empty()) {
    NoteCause("no number= to dial on " + device);
    *status = kNotResponding;
    return nullptr;
  }
  const uint32_t dialled = detail::Dial(*line, *modem, number);
  if (dialled != kOk) {
    *status = dialled;
    return nullptr;
  }
  std::unique_ptr<FdLine> online = detail::MakeModemLine(line->ReleaseFd(), baud, *modem);
  if (!online) *status = kNoFreeModem;
  return online;
}

namespace {

// Gap before the watcher tries a device again that it could not open or
// that did not answer its init string.
constexpr uint32_t kRetryMs = 1000;
// Wait slice of the watcher: how soon it sees that it is to stop.
constexpr uint32_t kSliceMs = 200;
// After this many answers in a row that came to nothing, ringing is ignored
// for kCoolDownMs: a peer that never stops ringing costs one thread's time.
constexpr int kFailedAnswersBeforeCoolDown = 3;
constexpr uint32_t kCoolDownMs = 5000;
// RINGs further apart than this start a new count.
constexpr int64_t kRingGapMs = 10000;

class Watcher final : public Answerer {
 public:
  Watcher(LineSpec spec, std::function<void(int)> onCall)
      : spec_(std::move(spec)), onCall_(std::move(onCall)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() override {
    {
      annotated::MutexLock guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int Calls() const override { return calls_.load(); }
  bool Watching() const override { return watching_.load(); }

 private:
  bool Stopping() {
    annotated::MutexLock guard(lock_);
    return stop_;
  }
  // Sleeps up to ms; false when told to stop.
  bool Pause(uint32_t ms) {
    annotated::MutexLock guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && guard.WaitUntil(wake_, deadline)) {
    }
    return !stop_;
  }

  void Run() {
    while (!Stopping()) {
      const detail::Fd fd = detail::OpenTty(spec_.device, spec_.baud, spec_.parity);
      std::unique_ptr<FdLine> line = fd < 0 ? nullptr : FdLine::Adopt(fd, false, spec_.baud);
      if (!line || detail::Initialise(*line, spec_.modemOptions) != kOk) {
        line.reset();
        if (!Pause(kRetryMs)) return;
        continue;
      }
      watching_.store(true);
      Watch(std::move(line));
      watching_.store(false);
    }
  }

  // Waits for rings on line and answers; returns to reopen the device.
  void Watch(std::unique_ptr<FdLine> line) {
    const ModemOptions& options = spec_.modemOptions;
    uint32_t rings = 0;
    int64_t lastRing = 0;
    int failed = 0;
    while (!Stopping()) {
      const Result r = detail::ReadResult(*line, NowMs() + kSliceMs);
      if (r == Result::Broken) return;
      if (r != Result::Ring) continue;
      const int64_t now = NowMs();
      if (now - lastRing > kRingGapMs) rings = 0;
      lastRing = now;
      if (++rings < options.rings) continue;
      rings = 0;
      if (!detail::SendCommand(*line, "ATA")) return;
      Result answer;
      const int64_t deadline = NowMs() + options.dialTimeoutMs;
      do {
        answer = detail::ReadResult(*line, std::min(deadline, NowMs() + kSliceMs));
      } while ((answer == Result::Ring || answer == Result::Ok ||
                (answer == Result::Silence && NowMs() < deadline)) &&
               !Stopping());
      if (answer == Result::Broken) return;
      if (answer != Result::Connect) {
        detail::CancelCall(*line, options);
        if (++failed >= kFailedAnswersBeforeCoolDown) {
          failed = 0;
          if (!Pause(kCoolDownMs)) return;
          line->Flush();
        }
        continue;
      }
      failed = 0;
      watching_.store(false);
      if (detail::AfterConnect(*line) != kOk) return;
      Connected(std::move(line));
      return;
    }
  }

  // Hands the answered line to mdmlnk and waits for its hang-up.
  void Connected(std::unique_ptr<FdLine> answered) {
    std::unique_ptr<FdLine> line =
        detail::MakeModemLine(answered->ReleaseFd(), spec_.baud, spec_.modemOptions);
    answered.reset();
    if (!line) return;
    // Shared with the line, which may outlive this watcher.
    auto state = std::make_shared<ReleaseState>();
    line->OnRelease([state] {
      {
        annotated::MutexLock guard(state->lock);
        state->released = true;
      }
      state->cv.notify_all();
    });
    const int ref = AddIncomingCall(std::move(line));  // hangs up itself when full
    if (ref < 0) return;
    calls_.fetch_add(1);
    if (onCall_) onCall_(ref);
    for (;;) {
      {
        annotated::MutexLock guard(state->lock);
        if (state->released) return;
        guard.WaitUntil(state->cv,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSliceMs));
        if (state->released) return;
      }
      if (Stopping()) return;
    }
  }

  struct ReleaseState {
    annotated::Mutex lock;
    std::condition_variable cv;
    bool released GUARDED_BY(lock) = false;
  };

  LineSpec spec_;
  std::function<void(int)> onCall_;
  annotated::Mutex lock_;
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(lock_) = false;
  std::atomic<int> calls_{0};
  std::atomic<bool> watching_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Answerer> StartAnswering(const LineSpec& spec, std::function<void(int ref)> onCall,
                                         std::string* error) {
  if (spec.kind != LineSpec::Kind::Serial || !spec.modem) {
    if (error != nullptr) *error = "answering needs a serial line through a modem";
    return nullptr;
  }
  try {
    return std::make_unique<Watcher>(spec, std::move(onCall));
  } catch (...) {  // no thread or no memory: the host learns it as a refusal
    if (error != nullptr) *error = "cannot start the answering watcher";
    return nullptr;
  }
}

}  // namespace mdmlnk
