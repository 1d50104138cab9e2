// CRC-16 of JBUS frames (Modbus RTU: reflected polynomial 0xA001, start
// 0xFFFF, no final XOR). The table is built at compile time from the bitwise
// algorithm and checked against it, so the two cannot drift apart.
#include <array>

#include "jbus/jbus.h"

namespace vpiktx {
namespace {

constexpr uint16_t BitwiseCrc16(const uint8_t* bytes, int32_t length) {
  uint16_t crc = 0xFFFF;
  for (int32_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                       : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned n = 0; n < 256; ++n) {
    uint16_t crc = static_cast<uint16_t>(n);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                       : static_cast<uint16_t>(crc >> 1);
    }
    table[n] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeTable();

constexpr uint16_t TableCrc16(const uint8_t* bytes, int32_t length) {
  uint16_t crc = 0xFFFF;
  for (int32_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFFu]);
  }
  return crc;
}

constexpr bool TableMatchesBitwise() {
  // Every single byte value, and a frame long enough to carry the register
  // through many table steps.
  for (unsigned n = 0; n < 256; ++n) {
    const uint8_t b[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(255 - n)};
    if (TableCrc16(b, 1) != BitwiseCrc16(b, 1) || TableCrc16(b, 2) != BitwiseCrc16(b, 2)) {
      return false;
    }
  }
  constexpr uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  return TableCrc16(frame, 6) == 0x0A84 && BitwiseCrc16(frame, 6) == 0x0A84;
}
static_assert(TableMatchesBitwise(), "CRC table disagrees with the bitwise algorithm");

}  // namespace

uint16_t ComputeCrc16(const uint8_t* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return 0xFFFF;
  return TableCrc16(bytes, length);
}

}  // namespace vpiktx
