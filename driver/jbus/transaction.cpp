// The retry loop both transactions share: send, receive, check, and the
// drains that keep a late reply from answering a later request.
//
// How long a late reply may still come is what the station's line has
// shown on its connection: the slowest wait from a request to the first
// bytes of its reply, and the slowest rate of the bytes after them, with a
// margin. A station answers one request after another, so a reply to a
// later attempt comes at most that long after the reply before it.
#include "host/host.h"
#include "instance/instance.h"
#include "instance/figures.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"
#include "os/os.h"

namespace vpiktx {
namespace {

// What one attempt came to. Every fault a transaction meets is one of these,
// named, logged and classed in Classify and LogFault and nowhere else.
enum class Outcome {
  kGood,
  kSendFailed,    // Send: retryable
  kSendLost,      // Send: the link will not carry it
  kNoReply,       // Receive: retryable (time-out, wrong length)
  kReceiveLost,   // Receive: the link is gone
  kWrongStation,  // a reply of another station
  kBadCrc,
  kWrongFunction,  // a reply to another request
  kWrongCount,     // a reply of another length: another request's
  kException,      // the station refused the request
};

struct FaultClass {
  bool retry;           // another attempt may cure it
  bool replyMayFollow;  // a reply to this request may still be on its way
};

FaultClass Classify(Outcome outcome) {
  switch (outcome) {
    case Outcome::kGood: return {false, false};
    case Outcome::kSendFailed: return {true, false};
    case Outcome::kSendLost: return {false, false};
    case Outcome::kNoReply: return {true, true};
    case Outcome::kReceiveLost: return {false, true};
    // A reply of another station says nothing about this request.
    case Outcome::kWrongStation: return {true, false};
    case Outcome::kBadCrc: return {true, false};
    case Outcome::kWrongFunction: return {true, true};
    case Outcome::kWrongCount: return {true, true};
    case Outcome::kException: return {false, false};
  }
  return {false, false};
}

void LogFault(Outcome outcome, const TransactionWords& words, const uint8_t* frame,
              const uint8_t* reply, uint32_t needed, int number) {
  switch (outcome) {
    case Outcome::kGood: break;
    case Outcome::kSendFailed:
    case Outcome::kSendLost:
      err(64, "VPIKTX> %s() %s, retry %d", words.name, words.sendFault, number);
      break;
    case Outcome::kNoReply:
    case Outcome::kReceiveLost:
      err(64, "VPIKTX> %s() %s, retry %d", words.name, words.receiveFault, number);
      break;
    case Outcome::kWrongStation:
      err(64, "VPIKTX> %s() wrong plcaddr %d of rcv. mess., retry %d", words.name,
          reply[kFrameStation], number);
      break;
    case Outcome::kBadCrc:
      err(64, "VPIKTX> %s() %s, retry %d", words.name, words.crcFault, number);
      break;
    case Outcome::kWrongFunction:
      err(64, "VPIKTX> %s() function %u of rcv. mess. not %u, retry %d", words.name,
          static_cast<unsigned>(reply[kFrameFunction]),
          static_cast<unsigned>(frame[kFrameFunction]), number);
      break;
    case Outcome::kWrongCount:
      err(64, "VPIKTX> %s() byte count %u of rcv. mess. %s %u, retry %d", words.name,
          static_cast<unsigned>(reply[kReplyByteCount]),
          reply[kReplyByteCount] < needed ? "less than" : "more than",
          static_cast<unsigned>(needed), number);
      break;
    case Outcome::kException:
      err(64, "VPIKTX> %s() %s %02xh", words.name, words.exception, reply[kExceptionCode]);
      break;
  }
}

// The station's figures of a failed attempt.
void CountFault(VpiInstance* instance, uint8_t station, Outcome outcome) {
  switch (outcome) {
    case Outcome::kNoReply: CountLink(instance, station, kTimeouts); break;
    case Outcome::kBadCrc: CountLink(instance, station, kCrcErrors); break;
    case Outcome::kWrongStation:
    case Outcome::kWrongFunction:
    case Outcome::kWrongCount: CountLink(instance, station, kForeignReplies); break;
    default: break;
  }
}

// When the parts of a good reply came.
struct ReplyTimes {
  uint64_t sentMs = 0;    // the request was out
  uint64_t headerMs = 0;  // its first two bytes were in
  uint64_t endMs = 0;     // all of it was in
  uint32_t bytes = 0;
};

// Below this many bytes after the header, a reply's rate is lost in the
// clock's millisecond steps.
constexpr uint32_t kRateBytes = 8;

// The attempt as the frame trace names it; traced is asked once a
// transaction.
struct AttemptName {
  const char* exchange;
  int number;
  bool traced;
};

Outcome Attempt(VpiRequest* request, uint8_t* frame, int length, uint8_t* reply, uint32_t needed,
                uint8_t station, ReplyTimes* times, const AttemptName& name) {
  const bool write = needed == kWriteReply;
  const bool traced = name.traced;
  int rc = Send(request, frame, length, station);
  if (traced) [[unlikely]] {
    TraceFrame(station, name.exchange, name.number, true, frame, static_cast<uint32_t>(length) + 2u,
               rc == kLinkOk ? "" : "(send failed)");
  }
  if (rc != kLinkOk) return rc == kLinkRetry ? Outcome::kSendFailed : Outcome::kSendLost;
  times->sentMs = os::MonotonicMs();
  uint32_t received = 0;
  uint32_t arrived = 0;
  rc = Receive(request, reply, &received, station, write ? 1 : 0, &times->headerMs, &arrived);
  if (traced) [[unlikely]] {
    TraceFrame(station, name.exchange, name.number, false, reply, arrived,
               rc == kLinkOk  ? ""
               : arrived == 0 ? "(no reply)"
                              : "(cut short)");
  }
  if (rc != kLinkOk) return rc == kLinkRetry ? Outcome::kNoReply : Outcome::kReceiveLost;
  times->endMs = os::MonotonicMs();
  times->bytes = received;
  switch (CheckReply(reply, received, station, frame[kFrameFunction])) {
    case ReplyCheck::kWrongStation: return Outcome::kWrongStation;
    case ReplyCheck::kBadCrc: return Outcome::kBadCrc;
    case ReplyCheck::kWrongFunction: return Outcome::kWrongFunction;
    case ReplyCheck::kException: return Outcome::kException;
    case ReplyCheck::kOk: break;
  }
  // Fewer bytes would hand the host bytes of an earlier reply, more would
  // be another read's.
  if (!write && reply[kReplyByteCount] != needed) return Outcome::kWrongCount;
  return Outcome::kGood;
}

void NoteReply(VpiRequest* request, uint8_t station, const ReplyTimes& t, bool clean) {
  const uint32_t after = t.bytes > 2 ? t.bytes - 2 : 0;
  const uint64_t turnaround = t.headerMs > t.sentMs ? t.headerMs - t.sentMs : 0;
  const uint64_t rest = t.endMs > t.headerMs ? t.endMs - t.headerMs : 0;
  const uint64_t micros = after >= kRateBytes ? rest * 1000 / after : 0;
  NoteLineTiming(request->instance, station, StationConnection(request->instance, station),
                 static_cast<uint32_t>(turnaround < UINT32_MAX ? turnaround : UINT32_MAX),
                 static_cast<uint32_t>(micros < UINT32_MAX ? micros : UINT32_MAX), clean);
}

constexpr uint32_t kSchedulerSlackMs = 20;  // the scheduler's share of every wait
uint32_t WithMargin(uint64_t ms) {
  const uint64_t m = ms + ms / 4 + kSchedulerSlackMs;
  return static_cast<uint32_t>(m < UINT32_MAX ? m : UINT32_MAX);
}

// The bounds a line that has shown `t` gives a reply of `bytes` bytes: from
// a request (or the reply before it) to its end, and from its first byte
// to its end. ownTailMs: how long the bytes after the header of such a
// reply took just now (0 when not known).
struct ReplyBounds {
  uint32_t replyMs;
  uint32_t tailMs;
};
ReplyBounds BoundsOf(const LineTiming& t, uint32_t bytes, uint64_t ownTailMs, uint32_t capMs) {
  uint64_t tail = static_cast<uint64_t>(bytes) * t.byteMicros / 1000;
  if (ownTailMs > tail) tail = ownTailMs;
  ReplyBounds b{WithMargin(t.turnaroundMs + tail), WithMargin(tail)};
  if (b.replyMs > capMs) b.replyMs = capMs;
  if (b.tailMs > capMs) b.tailMs = capMs;
  return b;
}

// Station, function, byte count and the CRC around a read reply's data.
constexpr uint32_t kReadReplyOverhead = 5;
uint32_t ReplyBytesOf(uint32_t needed) {
  if (needed == kWriteReply) return kWriteReplySize;
  return needed <= kMaxReply - kReadReplyOverhead ? needed + kReadReplyOverhead : kMaxReply;
}

uint32_t CommTimeoutMs(const VpiInstance* instance) { return instance->commTimeout * 10u; }

void DrainAfterGoodReply(VpiRequest* request, uint8_t station, uint32_t replyBytes,
                         uint64_t ownTailMs, int replies) {
  VpiInstance* instance = request->instance;
  const uint32_t timeoutMs = CommTimeoutMs(instance);
  const LineTiming t = StationLineTiming(instance, station, StationConnection(instance, station));
  if (!t.shown) {
    DrainReplies(request, station, timeoutMs, timeoutMs, replyBytes, replies);
    return;
  }
  const ReplyBounds b = BoundsOf(t, replyBytes, ownTailMs, timeoutMs);
  DrainReplies(request, station, b.replyMs, b.tailMs, replyBytes, replies);
}

// Before an attempt that follows one whose reply may still come: what has
// come is dropped; what may still come of it is waited for only while the
// line has shown it could.
void DrainBeforeAttempt(VpiRequest* request, uint8_t station, uint32_t replyBytes,
                        uint64_t lastSentMs, int replies) {
  VpiInstance* instance = request->instance;
  const uint8_t ref = StationConnection(instance, station);
  const LineTiming t = StationLineTiming(instance, station, ref);
  if (!t.shown) {
    DrainReplies(request, station, kQuietHundredths * 10u, kQuietHundredths * 10u, replyBytes,
                 replies);
    return;
  }
  const ReplyBounds b = BoundsOf(t, replyBytes, 0, CommTimeoutMs(instance));
  const uint64_t now = os::MonotonicMs();
  const uint64_t until = lastSentMs + b.replyMs;
  if (until <= now) {
    OwnFlush(instance, station, ref);
    return;
  }
  DrainReplies(request, station, static_cast<uint32_t>(until - now), b.tailMs, replyBytes, replies);
}

}  // namespace

void DrainLateReplies(VpiRequest* request, uint8_t station, uint32_t replyBytes) {
  DrainAfterGoodReply(request, station, replyBytes, 0, 2);
}

int Transact(VpiRequest* request, uint8_t* frame, int length, uint8_t* reply, uint32_t needed,
             const TransactionWords& words) {
  VpiInstance* instance = request->instance;
  const auto* record = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(record->gate.station);
  const uint32_t replyBytes = ReplyBytesOf(needed);

  // Once a reply went missing it may still come, and the station may answer
  // the later attempts as well: a reply to this request must not be taken
  // for the answer to the next one.
  bool replyMayFollow = false;
  uint64_t lastSentMs = 0;
  const bool traced = FramesTraced(instance);
  CountLink(instance, station, kRequests);
  for (int number = 1; number <= kTransactionAttempts; ++number) {
    if (number > 1) {
      CountLink(instance, station, kRetries);
      os::SleepMs(kRetryPauseMs);
    }
    if (replyMayFollow) {
      DrainBeforeAttempt(request, station, replyBytes, lastSentMs, number - 1);
    } else {
      OwnFlush(instance, station, StationConnection(instance, station));
    }
    ReplyTimes times;
    const Outcome outcome = Attempt(request, frame, length, reply, needed, station, &times,
                                    {words.exchange, number, traced});
    if (times.sentMs != 0) lastSentMs = times.sentMs;
    if (outcome == Outcome::kGood) {
      NoteReply(request, station, times, !replyMayFollow);
      if (replyMayFollow) {
        DrainAfterGoodReply(request, station, replyBytes, times.endMs - times.headerMs, number);
      }
      return 0;
    }
    LogFault(outcome, words, frame, reply, needed, number);
    CountFault(instance, station, outcome);
    const FaultClass c = Classify(outcome);
    replyMayFollow = replyMayFollow || c.replyMayFollow;
    if (!c.retry) return 1;
  }
  return 1;
}

}  // namespace vpiktx
