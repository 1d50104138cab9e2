// The simulator's own CRC-16 of its JBUS frames.
#include <cstdint>

#include "station/station.h"

namespace peraxsim {

// Bit by bit on purpose: the driver's table-driven routine is checked
// against this one, so they must not share code.
uint16_t Crc16(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

}  // namespace peraxsim
