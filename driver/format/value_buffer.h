// The host value buffer of a gate command (GateIoRecord::data): a 16-bit
// or bit value stands in its value word, the second native 16-bit word
// (bytes 2-3).
#pragma once

#include <cstdint>
#include <cstring>

namespace vpiktx {

inline uint16_t ValueWord(const void* data) {
  uint16_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(data) + 2, sizeof v);
  return v;
}
inline void PutValueWord(void* data, uint16_t value) {
  std::memcpy(static_cast<unsigned char*>(data) + 2, &value, sizeof value);
}

}  // namespace vpiktx
