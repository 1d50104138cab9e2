// The timed line: a modelled modem link in real time in front of a line that
// answers within Send. See timed_line.h for the model.
#include "mdmlnk/timed_line.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

namespace mdmlnk {

using Clock = std::chrono::steady_clock;

// Time one byte occupies the link, rounded down: 10 bits at 9600 bit/s give 1041666 ns. A rate of
// 0 counts as 1 to avoid dividing by zero.
int64_t ByteTimeNs(const LinkModel& model) {
  const uint64_t bps = model.bitsPerSecond == 0 ? 1 : model.bitsPerSecond;
  return static_cast<int64_t>(uint64_t{model.bitsPerByte} * 1000000000ull / bps);
}

// Returns a copy taken under the lock, so the caller can go through it while a line goes on
// recording.
std::vector<TimedExchange> TimedRecord::Exchanges() const {
  annotated::MutexLock guard(lock_);
  return exchanges_;
}

uint64_t TimedRecord::BytesSent() const {
  annotated::MutexLock guard(lock_);
  uint64_t n = 0;
  for (const auto& e : exchanges_) n += e.bytesSent;
  return n;
}

uint64_t TimedRecord::BytesDelivered() const {
  annotated::MutexLock guard(lock_);
  uint64_t n = 0;
  for (const auto& e : exchanges_) n += e.bytesDelivered;
  return n;
}

int TimedRecord::Flushes() const {
  annotated::MutexLock guard(lock_);
  return flushes_;
}

int TimedRecord::TimedOutReceives() const {
  annotated::MutexLock guard(lock_);
  return timedOut_;
}

void TimedRecord::Clear() {
  annotated::MutexLock guard(lock_);
  exchanges_.clear();
  open_ = false;
  lastFirstSend_.clear();
  flushes_ = 0;
  timedOut_ = 0;
}

// Bytes get their arrival time when they are sent; Receive then only sleeps until that time. All
// times are ns from origin_. Where both locks are needed, lock_ is taken before the record's lock,
// and that order must be kept.
class TimedLine final : public Line {
 public:
  TimedLine(std::unique_ptr<Line> inner, const LinkModel& model,
            std::shared_ptr<TimedRecord> record)
      : inner_(std::move(inner)),
        byteNs_(ByteTimeNs(model)),
        latencyNs_(int64_t{model.latencyMs} * 1000000),
        record_(std::move(record)),
        origin_(Clock::now()) {}

  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    annotated::MutexLock lock(lock_);
    if (aborted_) return kBroken;
    const int64_t now = Now();
    // Our stream can still be busy, for instance after a Send that the inner line refused: that
    // one returns without sleeping but has already moved txFree_.
    const int64_t start = std::max(now, txFree_);
    const int64_t end = start + int64_t{length} * byteNs_;
    txFree_ = end;

    const uint32_t status = inner_ ? inner_->Send(bytes, length) : kBroken;
    if (status != kOk) return status;
    // The far end answers once the frame has arrived, on its own stream.
    uint32_t answered = 0;
    uint8_t chunk[256];
    // With 1 ms per byte, 50 ms latency and 8 bytes sent at 0, end is 8 ms and the answer starts
    // at 58 ms. Its two bytes have left by 59 and 60 ms and arrive at 109 and 110 ms. An answer
    // still going out pushes this one back.
    int64_t at = std::max(end + latencyNs_, farTxFree_);
    for (;;) {
      uint32_t got = 0;
      // A time-out of 0 suffices because the inner line has its answer ready once Send returns.
      // The loop ends at the first empty read; the status is not needed.
      inner_->Receive(chunk, sizeof chunk, &got, 0);
      if (got == 0 || got > sizeof chunk) break;
      for (uint32_t i = 0; i < got; ++i) {
        at += byteNs_;
        pending_.push_back({chunk[i], at + latencyNs_});
      }
      answered += got;
    }
    if (answered != 0) farTxFree_ = at;
    NoteSend(bytes, length, answered, start, at + latencyNs_);

    // Send blocks while its own bytes go out, not for the answer. The answer is already in
    // pending_ with its arrival times.
    SleepUntil(lock, end);
    return aborted_ ? kBroken : kOk;
  }

  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                   uint32_t timeoutMs) override {
    annotated::MutexLock lock(lock_);
    if (received != nullptr) *received = 0;
    if (wanted == 0) return kOk;
    if (destination == nullptr || aborted_) return aborted_ ? kBroken : kCommError;
    const int64_t deadline = Now() + int64_t{timeoutMs} * 1000000;
    bool timedOut = false;
    // Arrival times never decrease along pending_, so the last wanted byte alone tells whether all
    // of them come in time.
    if (pending_.size() >= wanted && pending_[wanted - 1].arrival <= deadline) {
      SleepUntil(lock, pending_[wanted - 1].arrival);
    } else {
      // Waits the full time-out even when nothing is on its way. With 5 bytes due and 8 wanted, it
      // delivers the 5 at the deadline with kOk, and the record still counts a time-out.
      SleepUntil(lock, deadline);
      timedOut = true;
    }
    if (aborted_) return kBroken;
    const int64_t now = Now();
    uint32_t n = 0;
    // The size is checked again because the sleep gives up lock_, and a Flush may have removed
    // bytes meanwhile. Bytes still in flight stay for a later Receive.
    while (n < wanted && n < pending_.size() && pending_[n].arrival <= now) {
      destination[n] = pending_[n].byte;
      ++n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + n);
    if (received != nullptr) *received = n;
    NoteReceive(n, now, timedOut);
    return n == 0 ? kCommError : kOk;
  }

  void Flush() override {
    annotated::MutexLock guard(lock_);
    // Drops only what has arrived by now. Bytes still in flight survive and reach a later Receive,
    // as a late answer does on a real link.
    const int64_t now = Now();
    while (!pending_.empty() && pending_.front().arrival <= now) pending_.pop_front();
    if (inner_) inner_->Flush();
    if (record_) {
      annotated::MutexLock r(record_->lock_);
      ++record_->flushes_;
    }
  }

  uint32_t HangUp() override {
    annotated::MutexLock guard(lock_);
    pending_.clear();
    return inner_ ? inner_->HangUp() : kOk;
  }

  void Abort() override {
    {
      annotated::MutexLock guard(lock_);
      // Nothing sets this back, so the line stays broken for good.
      aborted_ = true;
    }
    // Wakes a Send or Receive in SleepUntil, which then sees aborted_ and returns kBroken before
    // its time is up.
    wake_.notify_all();
    if (inner_) inner_->Abort();
  }

 private:
  struct InFlight {
    uint8_t byte;
    int64_t arrival;  // ns from origin_
  };

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin_).count();
  }

  // Waits until t (ns from origin_) or an Abort; lock holds lock_.
  void SleepUntil(annotated::MutexLock& lock, int64_t t) REQUIRES(lock_) {
    const auto until = origin_ + std::chrono::nanoseconds(t);
    // The loop goes back to waiting after a spurious wake-up. A time already past returns at once.
    while (!aborted_ && Clock::now() < until && lock.WaitUntil(wake_, until)) {
    }
  }

  void NoteSend(const uint8_t* bytes, uint32_t length, uint32_t answered, int64_t start,
                int64_t answerEnd) {
    if (!record_) return;
    annotated::MutexLock guard(record_->lock_);
    auto& list = record_->exchanges_;
    // An exchange begins with the first Send after a Receive; further Sends join it. Send, Send,
    // Receive makes one exchange with two sends.
    if (!record_->open_ || list.empty()) {
      // Must be read before push_back, after which the list is never empty.
      const bool hasList = !list.empty();
      list.push_back({});
      TimedExchange& e = list.back();
      std::vector<uint8_t> first;
      if (bytes != nullptr) first.assign(bytes, bytes + length);
      e.firstByte = first.empty() ? 0 : first[0];
      std::copy_n(first.begin(), std::min(first.size(), e.head.size()), e.head.begin());
      // A repeat has the same first frame as the exchange before it, compared in full and not just
      // by the bytes kept in head.
      e.repeat = hasList && first == record_->lastFirstSend_;
      e.firstSendNs = start;
      record_->lastFirstSend_ = std::move(first);
      record_->open_ = true;
    }
    TimedExchange& e = list.back();
    ++e.sends;
    e.bytesSent += length;
    e.bytesAnswered += answered;
    if (answered != 0) e.answerEndNs = answerEnd;
  }

  void NoteReceive(uint32_t n, int64_t now, bool timedOut) {
    if (!record_) return;
    annotated::MutexLock guard(record_->lock_);
    if (timedOut) ++record_->timedOut_;
    // A Receive that brought nothing closes the exchange too, so a retry after a time-out starts a
    // new one and can be marked as a repeat.
    record_->open_ = false;
    if (record_->exchanges_.empty() || n == 0) return;
    TimedExchange& e = record_->exchanges_.back();
    e.bytesDelivered += n;
    e.lastDeliveryNs = now;
  }

  annotated::Mutex lock_;
  std::condition_variable wake_;
  std::unique_ptr<Line> inner_;
  const int64_t byteNs_;
  const int64_t latencyNs_;
  std::shared_ptr<TimedRecord> record_;
  const Clock::time_point origin_;
  // Kept in order of arrival; Receive and Flush both take from the front and rely on it.
  std::deque<InFlight> pending_ GUARDED_BY(lock_);
  int64_t txFree_ GUARDED_BY(lock_) = 0;     // our stream is free from then on
  int64_t farTxFree_ GUARDED_BY(lock_) = 0;  // the far end's stream is free from then on
  bool aborted_ GUARDED_BY(lock_) = false;
};

// Takes over inner. Without a record nothing is noted; without an inner line Send answers kBroken.
std::unique_ptr<Line> MakeTimedLine(std::unique_ptr<Line> inner, const LinkModel& model,
                                    std::shared_ptr<TimedRecord> record) {
  return std::make_unique<TimedLine>(std::move(inner), model, std::move(record));
}

}  // namespace mdmlnk
