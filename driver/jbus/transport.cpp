// JBUS frame transport: one request out with its CRC after the inter-frame
// gap, one reply in, read in at most three parts sized by its own header.
// Every failure is classed as retryable (1) or not (2); retrying is the
// transactions' business.
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "instance/instance.h"
#include "instance/figures.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"
#include "os/os.h"

namespace vpiktx {
namespace {

int ClassOf(uint32_t modemStatus) {
  return modemStatus == mdmlnk::kCommError ? kLinkRetry : kLinkFatal;
}

// One part of a reply and the names its two failure lines give it.
struct ReplyPart {
  uint32_t size;
  const char* statusName;  // "VPIKTX> Receive() <statusName>, <modem status>"
  const char* lengthName;  // "VPIKTX> Receive() wrong length <lengthName> (got/size)"
};

// The station's connection as one transfer read it.
struct Link {
  VpiInstance* instance;
  uint8_t station;
  uint8_t ref;
};

// Reads the part in after the receivedCount bytes already there; *arrived
// adds what came off the line, whole or not.
int ReceivePart(const Link& link, uint8_t* buffer, uint32_t* receivedCount, const ReplyPart& part,
                uint32_t* arrived) {
  uint32_t got = 0;
  const uint32_t status =
      OwnReceive(link.instance, link.station, link.ref, buffer + *receivedCount, part.size, &got);
  if (got <= part.size) *arrived += got;
  if (status != 0) {
    err(64, "VPIKTX> Receive() %s, %s", part.statusName, ModemErrorText(status).text);
    return ClassOf(status);
  }
  if (got != part.size) {
    err(64, "VPIKTX> Receive() wrong length %s (%u/%u)", part.lengthName,
        static_cast<unsigned>(got), static_cast<unsigned>(part.size));
    return kLinkRetry;
  }
  *receivedCount += part.size;
  return kLinkOk;
}

}  // namespace

void SetStationConnection(VpiInstance* instance, uint8_t station, uint8_t reference) {
  ForgetLineTiming(instance, station);
  NoteNewConnection(reference);
  StoreStationConnection(instance, station, reference);
}

int Send(VpiRequest* request, uint8_t* frame, int length, uint8_t station) {
  VpiInstance* instance = request->instance;
  if (length < 0) return kLinkFatal;
  if (instance->interFrameGap != 0) os::SleepMs(instance->interFrameGap);

  const uint16_t crc = ComputeCrc16(frame, length);
  PutCrc16(frame + length, crc);

  const uint8_t ref = StationConnection(instance, station);
  const uint32_t status =
      OwnSend(instance, station, ref, frame, static_cast<uint32_t>(length) + 2u);
  if (status == 0) {
    CountFigure(instance, station, kBytesSent, static_cast<uint32_t>(length) + 2u);
    return kLinkOk;
  }

  err(64, "VPIKTX> Send() error send: MDMLNK_Send() %s", ModemErrorText(status).text);
  if (status == mdmlnk::kWriteError) return kLinkRetry;
  // Upward on purpose: the host must not go on using a line that is gone.
  if (status == mdmlnk::kBroken && request->disconnectOnBreak == 1) OnBrokenConnection(request);
  return kLinkFatal;
}

namespace {

// What a drain dropped, kept for the trace only when the instance traces.
struct Dropped {
  explicit Dropped(bool on) : traced(on) {}
  bool traced;
  uint32_t kept = 0;
  uint32_t total = 0;
  uint8_t bytes[kReplyBufferSize];  // left as it is unless traced

  void Add(const uint8_t* from, uint32_t n) {
    if (traced) {
      const uint32_t room = sizeof bytes - kept;
      const uint32_t take = n < room ? n : room;
      std::memcpy(bytes + kept, from, take);
      kept += take;
    }
    total += n;
  }
  void Trace(uint8_t station) const {
    if (!traced || total == 0) return;
    char note[48] = "";
    if (total > kept) {
      std::snprintf(note, sizeof note, "(+%u bytes dropped)", static_cast<unsigned>(total - kept));
    }
    TraceFrame(station, "drain", 1, false, bytes, kept, note);
  }
};

}  // namespace

void DrainLine(VpiRequest* request, uint8_t station, uint32_t quietHundredths, uint32_t expected) {
  VpiInstance* instance = request->instance;
  const uint8_t ref = StationConnection(instance, station);
  if (quietHundredths == 0) quietHundredths = 1;
  // Every wait ends within the quiet time: this many bound the whole drain
  // by the receive time-out.
  uint32_t waits = instance->commTimeout / quietHundredths;
  if (waits == 0) waits = 1;
  OwnTimeout(instance, station, ref, quietHundredths);
  uint8_t sink[kReplyBufferSize];
  uint32_t dropped = 0;
  Dropped traced(FramesTraced(instance));
  for (uint32_t i = 0; i < waits; ++i) {
    uint32_t want = sizeof sink;
    if (expected != 0 && expected - dropped < want) want = expected - dropped;
    uint32_t got = 0;
    OwnReceive(instance, station, ref, sink, want, &got);
    if (got == 0 || got > want) break;
    dropped += got;
    traced.Add(sink, got);
    if (expected != 0 && dropped >= expected) break;
  }
  traced.Trace(station);
  CountFigure(instance, station, kBytesReceived, dropped);
  OwnTimeout(instance, station, ref, instance->commTimeout);
  OwnFlush(instance, station, ref);
}

void DrainReplies(VpiRequest* request, uint8_t station, uint32_t waitMs, uint32_t tailMs,
                  uint32_t replyBytes, int replies) {
  VpiInstance* instance = request->instance;
  const uint8_t ref = StationConnection(instance, station);
  auto hundredths = [](uint32_t ms) { return ms < 10 ? 1u : (ms + 9) / 10; };
  if (replyBytes == 0 || replyBytes > kReplyBufferSize) replyBytes = kReplyBufferSize;
  uint8_t sink[kReplyBufferSize];
  uint32_t part = 0;  // bytes of a reply begun
  uint32_t dropped = 0;
  int whole = 0;
  Dropped traced(FramesTraced(instance));
  // Every call but the last brings a byte at least: this many end the drain.
  for (int calls = 0; calls < 4 * replies + 2; ++calls) {
    const uint32_t want = replyBytes - part;
    OwnTimeout(instance, station, ref, hundredths(part == 0 ? waitMs : tailMs));
    uint32_t got = 0;
    OwnReceive(instance, station, ref, sink, want, &got);
    if (got == 0 || got > want) break;
    dropped += got;
    traced.Add(sink, got);
    part += got;
    if (part == replyBytes) {
      part = 0;
      if (++whole >= replies) break;
    }
  }
  traced.Trace(station);
  CountFigure(instance, station, kBytesReceived, dropped);
  OwnTimeout(instance, station, ref, instance->commTimeout);
  OwnFlush(instance, station, ref);
}

namespace {

int ReceiveParts(const Link& link, uint8_t* buffer, uint32_t* receivedCount, uint8_t writeReply,
                 uint32_t* arrived, uint64_t* headerAtMs) {
  int rc = ReceivePart(link, buffer, receivedCount, {2, "1st part msg", "reading header"}, arrived);
  if (rc != kLinkOk) return rc;
  if (headerAtMs != nullptr) *headerAtMs = os::MonotonicMs();
  if (buffer[kFrameFunction] & kExceptionFlag) {
    return ReceivePart(link, buffer, receivedCount, {3, "2nd part msg", "2nd part message"},
                       arrived);
  }
  uint32_t rest = 6;
  if (writeReply == 0) {
    rc = ReceivePart(link, buffer, receivedCount, {1, "data part msg", "data part message"},
                     arrived);
    if (rc != kLinkOk) return rc;
    // At most 257: ends within kMaxReply.
    rest = static_cast<uint32_t>(buffer[kReplyByteCount]) + 2u;
  }
  return ReceivePart(link, buffer, receivedCount,
                     {rest, "last data part msg", "last data part message"}, arrived);
}

}  // namespace

int Receive(VpiRequest* request, uint8_t* buffer, uint32_t* receivedCount, uint8_t station,
            uint8_t writeReply, uint64_t* headerAtMs, uint32_t* arrivedOut) {
  const Link link{request->instance, station, StationConnection(request->instance, station)};
  *receivedCount = 0;
  uint32_t arrived = 0;
  const int rc = ReceiveParts(link, buffer, receivedCount, writeReply, &arrived, headerAtMs);
  CountFigure(request->instance, station, kBytesReceived, arrived);
  if (arrivedOut != nullptr) *arrivedOut = arrived;
  return rc;
}

}  // namespace vpiktx
