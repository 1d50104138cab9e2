// The memory-type table: what each memory-type letter of a gate address
// implies. Looked up by letter in constant time.
#include <array>

#include "address/address.h"
#include "format/jbus_frame.h"

namespace vpiktx {
namespace {

// Short names keep a row on two lines.
constexpr ReadPath kRdStation = ReadPath::kStation;
constexpr WritePath kWrStation = WritePath::kStation;
constexpr WritePath kWrGate = WritePath::kConnectionGate;
constexpr WritePath kWrRefused = WritePath::kRefused;
constexpr WhileCollecting kBusy = WhileCollecting::kRefused;
constexpr std::array<MemoryType, 13> kMemoryTypes = {{
    // letter, width, block limit (one read reply's 240 data bytes), tied,
    // switched, host gate types; read path, read function, write path,
    // while collecting, counter, in history
    {'1', 1, 1920, true, true, kDigitalGateTypes,  // coils
     kRdStation, kReadBits, kWrStation, kBusy, false, true},
    {'2', 1, 1920, true, true, kDigitalGateTypes,  // input bits
     kRdStation, kReadInputBits, kWrRefused, kBusy, false, true},
    {'3', 16, 120, true, true, kWordGateTypes,  // holding registers
     kRdStation, kReadWords, kWrStation, kBusy, false, true},
    {'4', 16, 120, true, true, kWordGateTypes,  // input registers
     kRdStation, kReadInputWords, kWrRefused, kBusy, false, true},
    {'C', 32, 60, true, true, kLongGateTypes,  // 24-bit counter / chrono
     kRdStation, kReadWords, kWrRefused, kBusy, true, true},
    {'F', 32, 60, true, true, kFloatGateTypes,  // float, P200X only
     kRdStation, kReadWords, kWrRefused, kBusy, false, false},
    {'H', 16, 0, false, false, kWordGateTypes,  // last-query time gate
     ReadPath::kLastQuery, 0, kWrRefused, WhileCollecting::kAllPass, false, false},
    {'S', 16, 0, true, false, kWordGateTypes,  // clock synchronisation
     ReadPath::kClock, 0, WritePath::kClock, kBusy, false, false},
    {'E', 16, 0, false, false, kWordGateTypes,  // on-line call gate
     ReadPath::kConnection, 0, kWrGate, WhileCollecting::kReadsPass, false, false},
    {'I', 16, 0, false, false, kWordGateTypes,  // time-stamp-data call gate
     ReadPath::kConnection, 0, kWrGate, WhileCollecting::kReadsPass, false, false},
    {'D', 16, 0, false, false, kWordGateTypes,  // disconnect gate
     ReadPath::kConnection, 0, kWrGate, kBusy, false, false},
    {'A', 16, 0, false, false, kWordGateTypes,  // auto-answer gate
     ReadPath::kRefused, 0, kWrGate, kBusy, false, false},
    // Station figures: width and host gate types by address (16 bit here,
    // 32 bit for the counters). The driver's own table: no traffic.
    {'L', 16, 0, false, false, kWordGateTypes, ReadPath::kFigures, 0, WritePath::kFigures,
     WhileCollecting::kAllPass, false, false},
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

std::span<const MemoryType> MemoryTypes() { return kMemoryTypes; }

bool TiedToOnline(int letter) {
  const MemoryType* type = FindMemoryType(letter);
  return type != nullptr && type->tiedToOnline;
}

bool SwitchedBySampling(int letter) {
  const MemoryType* type = FindMemoryType(letter);
  return type != nullptr && type->switchedBySampling;
}

bool TalksToStation(int letter, bool write) {
  const MemoryType* type = FindMemoryType(letter);
  if (type == nullptr) return false;
  if (write) return type->write == WritePath::kStation || type->write == WritePath::kClock;
  return type->read == ReadPath::kStation || type->read == ReadPath::kClock;
}

}  // namespace vpiktx
