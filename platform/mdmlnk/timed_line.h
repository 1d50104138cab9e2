// A line decorator that puts a modelled modem link in front of a line that
// answers within Send (the in-process station simulator): every byte takes
// its time on the wire at the link's speed, each direction adds a one-way
// latency, and both happen in real time. A record keeps the bytes and the
// exchanges, so a caller can compute the least time of what was exchanged.
//
// Model. The link carries one direction at a time per byte stream: bytes
// sent leave one after another, a frame reaches the far end `latency` after
// its last byte has left, and the answer (computed by the inner line as the
// frame arrives) comes back byte by byte, each `latency` after it left the
// far end. Send returns once its bytes are on the wire (like a drained
// serial write). Receive returns as soon as the wanted bytes have arrived,
// else at its time-out with those that have. Flush drops the bytes that
// have arrived; bytes still on their way arrive later, as on a real link.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "locking/locking.h"
#include "mdmlnk/mdmlnk_control.h"

namespace mdmlnk {

struct LinkModel {
  uint32_t bitsPerSecond = 9600;  // > 0
  uint32_t bitsPerByte = 10;      // start, 8 data, stop
  uint32_t latencyMs = 60;        // one way
};

// Nanoseconds one byte takes on the wire.
int64_t ByteTimeNs(const LinkModel& model);

// One exchange: the sends made since the last receive, and the bytes
// delivered to the caller before the next send. Times in nanoseconds from
// the line's creation.
struct TimedExchange {
  uint32_t sends = 0;  // Send calls
  uint32_t bytesSent = 0;
  uint32_t bytesDelivered = 0;    // handed to the caller by Receive
  uint32_t bytesAnswered = 0;     // sent back by the far end (delivered or not)
  uint8_t firstByte = 0;          // first byte of the first send
  std::array<uint8_t, 8> head{};  // first bytes of the first send, zeros past its end
  // The first send has the bytes of the previous exchange's first send: a
  // request sent again (a retry, when the exchange before it failed).
  bool repeat = false;
  int64_t firstSendNs = 0;
  int64_t lastDeliveryNs = 0;  // 0 when nothing was delivered
  int64_t answerEndNs = 0;     // arrival of the far end's last answered byte; 0 when none
};

// Shared between the line and the caller; thread-safe.
class TimedRecord {
 public:
  std::vector<TimedExchange> Exchanges() const;
  uint64_t BytesSent() const;
  uint64_t BytesDelivered() const;
  int Flushes() const;
  int TimedOutReceives() const;  // receives that ended at their time-out
  void Clear();

 private:
  friend class TimedLine;
  mutable annotated::Mutex lock_;
  std::vector<TimedExchange> exchanges_ GUARDED_BY(lock_);
  bool open_ GUARDED_BY(lock_) = false;                   // the last exchange still takes sends
  std::vector<uint8_t> lastFirstSend_ GUARDED_BY(lock_);  // of the last exchange
  int flushes_ GUARDED_BY(lock_) = 0;
  int timedOut_ GUARDED_BY(lock_) = 0;
};

// Wraps inner (which must queue its whole answer within Send, as the
// station simulator's line does). record may be null. Never null.
std::unique_ptr<Line> MakeTimedLine(std::unique_ptr<Line> inner, const LinkModel& model,
                                    std::shared_ptr<TimedRecord> record);

}  // namespace mdmlnk
