// JBUS frame transport: one request out with its CRC after the inter-frame
// gap, one reply in, read in at most three parts sized by its own header.
// Every failure is classed as retryable (1) or not (2); retrying is the
// transactions' business.
#include "host/host.h"
#include "jbus/jbus.h"
#include "os/os.h"

namespace vpiktx {
namespace {

int ClassOf(uint32_t modemStatus) {
  return modemStatus == mdmlnk::kCommError ? kLinkRetry : kLinkFatal;
}

}  // namespace

int Send(VpiRequest* request, uint8_t* frame, int length, uint8_t station) {
  VpiInstance* instance = request->instance;
  if (length < 0) return kLinkFatal;
  if (instance->interFrameGap != 0) os::SleepMs(instance->interFrameGap);

  const uint16_t crc = ComputeCrc16(frame, length);
  frame[length] = static_cast<uint8_t>(crc & 0xFFu);
  frame[length + 1] = static_cast<uint8_t>(crc >> 8);

  const uint16_t ref = StationConnection(instance, station);
  const uint32_t status = MDMLNK_Send(ref, frame, static_cast<uint32_t>(length) + 2u);
  if (status == 0) return kLinkOk;

  err(64, "VPIKTX> Send() error send: MDMLNK_Send() %s", ModemErrorText(status).text);
  if (status == mdmlnk::kWriteError) return kLinkRetry;
  // Upward on purpose: the host must not go on using a line that is gone.
  if (status == mdmlnk::kBroken && request->disconnectOnBreak == 1) OnBrokenConnection(request);
  return kLinkFatal;
}

void DrainLine(VpiRequest* request, uint8_t station, uint32_t quietHundredths, uint32_t expected) {
  VpiInstance* instance = request->instance;
  const uint16_t ref = StationConnection(instance, station);
  if (quietHundredths == 0) quietHundredths = 1;
  // Every wait ends within the quiet time: this many bound the whole drain
  // by the receive time-out.
  uint32_t waits = instance->commTimeout / quietHundredths;
  if (waits == 0) waits = 1;
  MDMLNK_Timeout(ref, quietHundredths);
  uint8_t sink[kReplyBufferSize];
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < waits; ++i) {
    uint32_t want = sizeof sink;
    if (expected != 0 && expected - dropped < want) want = expected - dropped;
    uint32_t got = 0;
    MDMLNK_Receive(ref, sink, want, &got);
    if (got == 0 || got > want) break;
    dropped += got;
    if (expected != 0 && dropped >= expected) break;
  }
  MDMLNK_Timeout(ref, instance->commTimeout);
  MDMLNK_Flush(ref);
}

int Receive(VpiRequest* request, uint8_t* buffer, uint32_t* receivedCount, uint8_t station,
            uint8_t writeReply) {
  const uint16_t ref = StationConnection(request->instance, station);
  *receivedCount = 0;

  uint32_t got = 0;
  uint32_t status = MDMLNK_Receive(ref, buffer, 2, &got);
  if (status != 0) {
    err(64, "VPIKTX> Receive() 1st part msg, %s", ModemErrorText(status).text);
    return ClassOf(status);
  }
  if (got != 2) {
    err(64, "VPIKTX> Receive() wrong length reading header (%u/2)", static_cast<unsigned>(got));
    return kLinkRetry;
  }
  *receivedCount = 2;

  if (buffer[1] & kExceptionFlag) {
    got = 0;
    status = MDMLNK_Receive(ref, buffer + 2, 3, &got);
    if (status != 0) {
      err(64, "VPIKTX> Receive() 2nd part msg, %s", ModemErrorText(status).text);
      return ClassOf(status);
    }
    if (got != 3) {
      err(64, "VPIKTX> Receive() wrong length 2nd part message (%u/3)", static_cast<unsigned>(got));
      return kLinkRetry;
    }
    *receivedCount += 3;
    return kLinkOk;
  }

  uint32_t rest = 6;
  if (writeReply == 0) {
    got = 0;
    status = MDMLNK_Receive(ref, buffer + 2, 1, &got);
    if (status != 0) {
      err(64, "VPIKTX> Receive() data part msg, %s", ModemErrorText(status).text);
      return ClassOf(status);
    }
    if (got != 1) {
      err(64, "VPIKTX> Receive() wrong length data part message (%u/1)",
          static_cast<unsigned>(got));
      return kLinkRetry;
    }
    *receivedCount += 1;
    rest = static_cast<uint32_t>(buffer[2]) + 2u;  // at most 257: ends within kMaxReply
  }

  got = 0;
  status = MDMLNK_Receive(ref, buffer + *receivedCount, rest, &got);
  if (status != 0) {
    err(64, "VPIKTX> Receive() last data part msg, %s", ModemErrorText(status).text);
    return ClassOf(status);
  }
  if (got != rest) {
    err(64, "VPIKTX> Receive() wrong length last data part message (%u/%u)",
        static_cast<unsigned>(got), static_cast<unsigned>(rest));
    return kLinkRetry;
  }
  *receivedCount += rest;
  return kLinkOk;
}

}  // namespace vpiktx
