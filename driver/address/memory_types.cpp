// The memory-type table: what each memory-type letter of a gate address
// implies. Looked up by letter in constant time.
#include <array>

#include "address/address.h"

namespace vpiktx {
namespace {

// Block limits are one read reply's 240 data bytes.
constexpr std::array<MemoryType, 12> kMemoryTypes = {{
    // letter width block tied  switched host gate types  read fn
    {'1', 1, 1920, true, true, kDigitalGateTypes, 1},   // coils
    {'2', 1, 1920, true, true, kDigitalGateTypes, 2},   // input bits
    {'3', 16, 120, true, true, kWordGateTypes, 3},      // holding registers
    {'4', 16, 120, true, true, kWordGateTypes, 4},      // input registers
    {'C', 32, 60, true, true, kLongGateTypes, 3},       // 24-bit counter / chrono
    {'F', 32, 60, true, true, kFloatGateTypes, 3},      // float, P200X only
    {'H', 16, 0, false, false, kWordGateTypes, 0},      // last-query time gate
    {'S', 16, 0, true, false, kWordGateTypes, 0},       // clock synchronisation
    {'E', 16, 0, false, false, kWordGateTypes, 0},      // on-line call gate
    {'I', 16, 0, false, false, kWordGateTypes, 0},      // time-stamp-data call gate
    {'D', 16, 0, false, false, kWordGateTypes, 0},      // disconnect gate
    {'A', 16, 0, false, false, kWordGateTypes, 0},      // auto-answer gate
}};

// Letter -> index + 1 into kMemoryTypes, 0 for none.
constexpr std::array<uint8_t, 256> kIndex = [] {
  std::array<uint8_t, 256> index{};
  for (size_t i = 0; i < kMemoryTypes.size(); ++i) {
    index[static_cast<unsigned char>(kMemoryTypes[i].letter)] = static_cast<uint8_t>(i + 1);
  }
  return index;
}();

}  // namespace

const MemoryType* FindMemoryType(int letter) {
  if (letter < 0 || letter > 255) return nullptr;
  uint8_t at = kIndex[static_cast<size_t>(letter)];
  return at == 0 ? nullptr : &kMemoryTypes[at - 1u];
}

bool TiedToOnline(int letter) {
  const MemoryType* type = FindMemoryType(letter);
  return type != nullptr && type->tiedToOnline;
}

bool SwitchedBySampling(int letter) {
  const MemoryType* type = FindMemoryType(letter);
  return type != nullptr && type->switchedBySampling;
}

}  // namespace vpiktx
