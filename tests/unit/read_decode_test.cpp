// Read request frames and the decoding of replies into the host's value
// buffer: every layout, with the bytes the layout does not name checked to
// stay as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jbus/jbus.h"
#include "mdmlnk/mdmlnk_control.h"

namespace vpiktx {
namespace {

// Checks both halves of a read: BuildReadRequest turns a gate record into six request bytes, and
// DecodeReadReply turns the data bytes of a reply into the host's value buffer. The record made
// here carries the gate and the count; a decoding test must also point its data member at a buffer
// before the call. Bytes on the line are high byte first, while the expected values are built in
// the machine's own byte order. Buffers are filled with a marker beforehand, so a write outside
// the layout is seen.
GateIoRecord Record(int station, char type, int address, int bit, int width, int count) {
  GateIoRecord r{};
  r.gate.station = station;
  r.gate.memoryType = type;
  r.gate.address = address;
  r.gate.bitNumber = bit;
  r.gate.width = width;
  r.count = count;
  return r;
}

// The frame is written the way ToHex prints it: upper-case pairs separated by blanks.
struct RequestCase {
  const char* what;
  GateIoRecord record;
  const char* frame;
};

// The bytes are station, function, address and quantity, the last two high byte first. Types 1 to
// 4 give their own digit as the function, C and F give 3. A 32-bit value takes two registers, so C
// at 0x0080 with count 1 asks for 2 registers at 0x0100, and 60 floats at 0x0090 ask for 120
// (0x78) at 0x0120.
TEST(BuildReadRequest, FrameShapes) {
  const RequestCase cases[] = {
      {"single word", Record(0x01, '3', 0x0010, -1, 16, 1), "01 03 00 10 00 01"},
      {"coil bits", Record(0x05, '1', 0x0000, -1, 1, 1920), "05 01 00 00 07 80"},
      {"input bits", Record(0x05, '2', 0x0203, -1, 1, 9), "05 02 02 03 00 09"},
      {"input words", Record(0xFE, '4', 0x1234, -1, 16, 120), "FE 04 12 34 00 78"},
      {"counter doubles address and quantity", Record(0x01, 'C', 0x0080, -1, 32, 1),
       "01 03 01 00 00 02"},
      {"float block", Record(0x02, 'F', 0x0090, -1, 32, 60), "02 03 01 20 00 78"},
      {"bit of a word", Record(0x01, '3', 0x0010, 15, 16, 1), "01 03 00 10 00 01"},
      {"only low 16 bits of address", Record(0x01, '3', 0x1ABCD, -1, 16, 1), "01 03 AB CD 00 01"},
  };
  for (const auto& c : cases) {
    uint8_t frame[8];
    // The two bytes beyond the frame keep 0xEE, and the first of them is checked after the call.
    std::memset(frame, 0xEE, sizeof frame);
    int length = 0;
    BuildReadRequest(&c.record, frame, &length);
    EXPECT_EQ(length, 6) << c.what;
    EXPECT_EQ(mdmlnk::ToHex(frame, 6), c.frame) << c.what;
    EXPECT_EQ(frame[6], 0xEE) << c.what << ": wrote past the six bytes";
  }
}

// memcpy keeps the machine's byte order, which is what the host reads: 0x1234 becomes 34 12 on a
// little-endian machine.
std::vector<uint8_t> N16(uint16_t v) {
  std::vector<uint8_t> b(2);
  std::memcpy(b.data(), &v, 2);
  return b;
}
std::vector<uint8_t> N32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// 7 is odd, so the first 256 bytes are all different. Swapped, shifted or repeated bytes in a
// block of up to 240 therefore cannot go unnoticed.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

struct DecodeCase {
  const char* what;
  GateIoRecord record;
  std::vector<uint8_t> data;      // the reply's data bytes
  size_t offset;                  // where the layout writes
  std::vector<uint8_t> expected;  // what it writes there
};

constexpr uint8_t kUntouched = 0xAA;
// Larger than the longest layout in the table, 240 bytes, so there are marker bytes behind each
// value.
constexpr size_t kBufferSize = 520;

// A single bit or word is written as 16 bits at offset 2, a single 32-bit value at offset 0, and
// blocks start at 0. Blocks of bits stay packed, so 9 bits take 2 bytes. A counter loses its top
// byte: 12 34 56 78 becomes 0x00345678.
TEST(DecodeReadReply, ValueBufferLayouts) {
  const DecodeCase cases[] = {
      {"bit set", Record(1, '1', 0, -1, 1, 1), {0x01}, 2, N16(1)},
      {"bit clear", Record(1, '1', 0, -1, 1, 1), {0x00}, 2, N16(0)},
      {"bit: any non-zero byte is 1", Record(1, '2', 0, -1, 1, 1), {0x80}, 2, N16(1)},
      {"word", Record(1, '3', 0x10, -1, 16, 1), {0x12, 0x34}, 2, N16(0x1234)},
      {"input word", Record(1, '4', 0x10, -1, 16, 1), {0xFF, 0xFE}, 2, N16(0xFFFE)},
      {"bit 15 of 80 00", Record(1, '3', 0x10, 15, 16, 1), {0x80, 0x00}, 2, N16(1)},
      {"bit 15 of 7F FF", Record(1, '3', 0x10, 15, 16, 1), {0x7F, 0xFF}, 2, N16(0)},
      {"bit 0 of 00 01", Record(1, '3', 0x10, 0, 16, 1), {0x00, 0x01}, 2, N16(1)},
      {"bit 8 of 01 00", Record(1, '4', 0x10, 8, 16, 1), {0x01, 0x00}, 2, N16(1)},
      {"counter keeps low 24 bits",
       Record(1, 'C', 0x80, -1, 32, 1),
       {0x12, 0x34, 0x56, 0x78},
       0,
       N32(0x00345678)},
      {"float pattern unchanged",
       Record(1, 'F', 0x80, -1, 32, 1),
       {0x3F, 0x80, 0x00, 0x00},
       0,
       N32(0x3F800000)},
      {"bit block of 8 is one byte", Record(1, '1', 0, -1, 1, 8), {0xA5}, 0, {0xA5}},
      {"bit block of 9 is two bytes", Record(1, '2', 0, -1, 1, 9), {0xA5, 0x01}, 0, {0xA5, 0x01}},
      {"bit block of 1920 is 240 bytes", Record(1, '1', 0, -1, 1, 1920), Pattern(240), 0,
       Pattern(240)},
      {"word block",
       Record(1, '3', 0, -1, 16, 3),
       {0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF},
       0,
       Cat({N16(1), N16(0x1234), N16(0xFFFF)})},
      {"counter block",
       Record(1, 'C', 0, -1, 32, 2),
       {0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD, 0xEF, 0x01},
       0,
       Cat({N32(0x00345678), N32(0x00CDEF01)})},
      {"float block",
       Record(1, 'F', 0, -1, 32, 2),
       {0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00},
       0,
       Cat({N32(0x3F800000), N32(0xC0000000)})},
      {"history chunk of 52 words", Record(1, '3', 0x0900, -1, 16, 52), Pattern(104), 0,
       [] {
         std::vector<uint8_t> out;
         const auto d = Pattern(104);
         for (size_t i = 0; i < 104; i += 2) {
           // Joins two reply bytes with the high one first; the first pair, 1 and 8, gives 0x0108.
           const auto w = N16(static_cast<uint16_t>(d[i] << 8 | d[i + 1]));
           out.insert(out.end(), w.begin(), w.end());
         }
         return out;
       }()},
  };
  for (const auto& c : cases) {
    // The function byte is 3 in each row, even for types 1, 2 and 4, so the layout has to come
    // from the record.
    std::vector<uint8_t> reply = {static_cast<uint8_t>(c.record.gate.station), 3,
                                  static_cast<uint8_t>(c.data.size())};
    reply.insert(reply.end(), c.data.begin(), c.data.end());
    // This pads only while kReplyBufferSize is at least 243, three header bytes and 240 of data; a
    // smaller value would cut the longest row.
    reply.resize(kReplyBufferSize, 0x5A);  // what lies beyond the data must not be taken
    std::vector<uint8_t> buffer(kBufferSize, kUntouched);
    GateIoRecord record = c.record;
    record.data = buffer.data();
    EXPECT_EQ(ReadDataBytesNeeded(&record), c.data.size()) << c.what;
    ASSERT_EQ(DecodeReadReply(&record, reply.data()), 0) << c.what;

    std::vector<uint8_t> want(kBufferSize, kUntouched);
    std::copy(c.expected.begin(), c.expected.end(), want.begin() + static_cast<long>(c.offset));
    // The first 16 bytes are compared as hex to give a readable failure; the next line compares
    // the whole buffer.
    EXPECT_EQ(mdmlnk::ToHex(buffer.data(), 16), mdmlnk::ToHex(want.data(), 16)) << c.what;
    EXPECT_EQ(buffer, want) << c.what;
  }
}

TEST(DecodeReadReply, UnknownWidthWritesNothing) {
  // The reply is well formed and the type is known, so the width alone causes the refusal. The
  // marker bytes must survive it, and the number of bytes needed must be 0.
  for (int width : {0, 8, 24, 64}) {
    uint8_t reply[kReplyBufferSize] = {1, 3, 4, 1, 2, 3, 4};
    std::vector<uint8_t> buffer(16, kUntouched);
    GateIoRecord record = Record(1, '3', 0, -1, width, 1);
    record.data = buffer.data();
    EXPECT_EQ(DecodeReadReply(&record, reply), 1) << width;
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, kUntouched)) << width;
    EXPECT_EQ(ReadDataBytesNeeded(&record), 0u) << width;
  }
}

}  // namespace
}  // namespace vpiktx
