// CRC-16 of JBUS frames (Modbus RTU: reflected polynomial 0xA001, start
// 0xFFFF, no final XOR). Eight bytes at a time through tables built at
// compile time from the bitwise algorithm, and checked against it there, so
// the fast form cannot drift from the definition.
#include <array>
#include <cstddef>

#include "format/jbus_frame.h"

namespace vpiktx {
namespace {

constexpr uint16_t Step(uint16_t crc) {
  for (int bit = 0; bit < 8; ++bit) {
    crc =
        (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

constexpr uint16_t BitwiseCrc16(const uint8_t* bytes, int32_t length) {
  uint16_t crc = 0xFFFF;
  for (int32_t i = 0; i < length; ++i) crc = Step(static_cast<uint16_t>(crc ^ bytes[i]));
  return crc;
}

// kTables[k][v]: what byte v followed by k zero bytes adds to the register.
using Tables = std::array<std::array<uint16_t, 256>, 8>;
constexpr Tables MakeTables() {
  Tables t{};
  for (unsigned v = 0; v < 256; ++v) t[0][v] = Step(static_cast<uint16_t>(v));
  for (size_t k = 1; k < t.size(); ++k) {
    for (unsigned v = 0; v < 256; ++v) {
      const uint16_t prev = t[k - 1][v];
      t[k][v] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFFu]);
    }
  }
  return t;
}
constexpr Tables kTables = MakeTables();

constexpr uint16_t TableCrc16(const uint8_t* p, int32_t length) {
  uint16_t crc = 0xFFFF;
  while (length >= 8) {
    const uint16_t x = static_cast<uint16_t>(crc ^ (p[0] | (p[1] << 8)));
    crc = static_cast<uint16_t>(kTables[7][x & 0xFFu] ^ kTables[6][x >> 8] ^ kTables[5][p[2]] ^
                                kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^
                                kTables[1][p[6]] ^ kTables[0][p[7]]);
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = static_cast<uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFFu]);
  return crc;
}

constexpr bool TablesMatchBitwise() {
  for (unsigned n = 0; n < 256; ++n) {
    const uint8_t b[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(255 - n)};
    if (TableCrc16(b, 1) != BitwiseCrc16(b, 1) || TableCrc16(b, 2) != BitwiseCrc16(b, 2)) {
      return false;
    }
  }
  // Every length up to three blocks of eight and a tail, on varied bytes.
  uint8_t frame[27] = {};
  uint32_t x = 0x2545F491u;
  for (auto& b : frame) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  for (int32_t len = 0; len <= 27; ++len) {
    if (TableCrc16(frame, len) != BitwiseCrc16(frame, len)) return false;
  }
  constexpr uint8_t known[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  return TableCrc16(known, 6) == 0x0A84;
}
static_assert(TablesMatchBitwise(), "CRC tables disagree with the bitwise algorithm");

}  // namespace

uint16_t ComputeCrc16(const uint8_t* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return 0xFFFF;
  return TableCrc16(bytes, length);
}

}  // namespace vpiktx
