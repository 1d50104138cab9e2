// The reply check of both transactions.
#include "format/jbus_frame.h"

namespace vpiktx {

ReplyCheck CheckReply(const uint8_t* reply, uint32_t received, uint8_t station, uint8_t function) {
  if (reply[kFrameStation] != station) return ReplyCheck::kWrongStation;
  // The last two bytes hold the CRC itself, so a 5-byte exception reply is summed over its first
  // 3.
  const uint16_t crc = ComputeCrc16(reply, static_cast<int32_t>(received) - 2);
  if (reply[received - 2] != (crc & 0xFFu) || reply[received - 1] != (crc >> 8)) {
    return ReplyCheck::kBadCrc;
  }
  const uint8_t replied = reply[kFrameFunction];
  // With the flag masked off, a refusal 0x83 still matches function 3 and goes on to the exception
  // test.
  if ((replied & ~kExceptionFlag & 0xFFu) != function) return ReplyCheck::kWrongFunction;
  if (replied & kExceptionFlag) return ReplyCheck::kException;
  return ReplyCheck::kOk;
}

}  // namespace vpiktx
