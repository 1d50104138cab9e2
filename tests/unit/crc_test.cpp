// CRC-16 of JBUS frames against known frames and against a plain bitwise
// reference computed here, so a table error on any byte value shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jbus/jbus.h"
#include "mdmlnk/mdmlnk_control.h"

namespace vpiktx {
namespace {

uint16_t Reference(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

struct CrcCase {
  const char* frame;
  uint16_t crc;
};

TEST(Crc16, KnownFrames) {
  const CrcCase cases[] = {
      {"01 03 00 00 00 01", 0x0A84},  // sent as 84 0A
      {"01 03 00 10 00 01", 0xCF85},  // sent as 85 CF
      {"11 03 00 6B 00 03", 0x8776}, {"00", 0x40BF}, {"FF", 0x00FF},
  };
  for (const auto& c : cases) {
    const auto bytes = mdmlnk::FromHex(c.frame);
    EXPECT_EQ(ComputeCrc16(bytes.data(), static_cast<int32_t>(bytes.size())), c.crc) << c.frame;
  }
}

TEST(Crc16, EmptyOrNegativeLengthIsInitialValue) {
  const uint8_t b[] = {0x01};
  EXPECT_EQ(ComputeCrc16(b, 0), 0xFFFF);
  EXPECT_EQ(ComputeCrc16(b, -5), 0xFFFF);
}

TEST(Crc16, AgreesWithBitwiseOnEveryByteAndLongFrames) {
  for (int v = 0; v < 256; ++v) {
    const std::vector<uint8_t> one{static_cast<uint8_t>(v)};
    ASSERT_EQ(ComputeCrc16(one.data(), 1), Reference(one)) << v;
  }
  std::vector<uint8_t> frame;
  uint32_t x = 12345;
  for (int i = 0; i < 260; ++i) {
    x = x * 1103515245u + 12345u;
    frame.push_back(static_cast<uint8_t>(x >> 16));
  }
  for (size_t len : {2u, 7u, 15u, 258u, 260u}) {
    std::vector<uint8_t> part(frame.begin(), frame.begin() + static_cast<long>(len));
    EXPECT_EQ(ComputeCrc16(part.data(), static_cast<int32_t>(len)), Reference(part)) << len;
  }
}

TEST(Crc16, FrameWithItsCrcAppendedChecksToZero) {
  // The CRC goes on the wire low byte first.
  auto bytes = mdmlnk::FromHex("02 05 04 0A FF 00");
  const uint16_t crc = ComputeCrc16(bytes.data(), 6);
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(ComputeCrc16(bytes.data(), 8), 0);
}

}  // namespace
}  // namespace vpiktx
