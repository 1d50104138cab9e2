// The JBUS frame on the wire: function codes, frame layouts, CRC and the
// check every reply passes before a byte of it is believed.
//
// Read request, functions 1 to 4:
//   offset  size  meaning
//        0     1  station
//        1     1  function
//        2     2  first bit or word address, big-endian
//        4     2  quantity of bits or words, big-endian
//        6     2  CRC, low byte first
// Read reply:
//        0     1  station
//        1     1  function
//        2     1  data byte count n
//        3     n  data: bits from bit 0 of byte 0 up; words big-endian
//      3+n     2  CRC
// Single write, functions 5 and 6, and its reply, which echoes it:
//        0     1  station
//        1     1  function
//        2     2  bit or word address, big-endian
//        4     2  function 5: FF 00 sets, 00 00 clears; function 6: the word
//        6     2  CRC
// Block write, function 16:
//        0     1  station
//        1     1  function
//        2     2  first word address, big-endian
//        4     2  word count, big-endian
//        6     1  data byte count n
//        7     n  words, big-endian
//      7+n     2  CRC
//   its reply is the request's first six bytes and a CRC.
// Exception reply to any request:
//        0     1  station
//        1     1  function | 0x80
//        2     1  exception code
//        3     2  CRC
#pragma once

#include <cstdint>

namespace vpiktx {

// Functions 1 to 6 in their order, then 16.
enum JbusFunction : uint8_t {
  kReadBits = 1,
  kReadInputBits,
  kReadWords,
  kReadInputWords,
  kWriteBit,
  kWriteWord,
  kWriteWords = 16,
};
static_assert(kWriteWord == 6);
inline constexpr uint8_t kExceptionFlag = 0x80;

// Offsets of the fields in the tables above.
inline constexpr int kFrameStation = 0;
inline constexpr int kFrameFunction = 1;
inline constexpr int kFrameAddress = 2;    // requests, write replies
inline constexpr int kFrameQuantity = 4;   // read request, block write
inline constexpr int kFrameValue = 4;      // single write
inline constexpr int kFrameByteCount = 6;  // block write
inline constexpr int kReplyByteCount = 2;  // read reply
inline constexpr int kReplyData = 3;       // read reply
inline constexpr int kExceptionCode = 2;   // exception reply

// The value function 5 writes to set a bit (its low byte is 0).
inline constexpr uint16_t kBitOn = 0xFF00;

// Words and double words on the wire, high byte first.
inline void PutBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
inline uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(GetBe16(p)) << 16) | GetBe16(p + 2);
}
// The CRC after the frame's bytes, low byte first.
inline void PutCrc16(uint8_t* p, uint16_t crc) {
  p[0] = static_cast<uint8_t>(crc & 0xFFu);
  p[1] = static_cast<uint8_t>(crc >> 8);
}

inline constexpr int kReadRequestSize = 6;   // without the CRC
inline constexpr int kSingleWriteSize = 6;   // without the CRC
inline constexpr int kBlockWriteHeader = 7;  // bytes before the words
inline constexpr uint32_t kWriteReplySize = 8;
inline constexpr uint32_t kExceptionReplySize = 5;

// Modbus RTU CRC-16; length <= 0 gives 0xFFFF.
uint16_t ComputeCrc16(const uint8_t* bytes, int32_t length);

// What a whole received reply says about the request it should answer.
enum class ReplyCheck { kOk, kWrongStation, kBadCrc, kWrongFunction, kException };
// Checks station, CRC, then function code (its exception form included),
// then the exception bit, in that order: the CRC comes before the exception
// bit because stray bytes can look like a refusal, and the function code
// before it because a refusal of another request is a stale reply.
// received >= 4 (the shortest whole reply is 5 bytes).
ReplyCheck CheckReply(const uint8_t* reply, uint32_t received, uint8_t station, uint8_t function);

}  // namespace vpiktx
