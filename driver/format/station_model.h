// Station model codes of the instance's stationModel table, as the .INT
// file's P200X, P200 and P200V2 keys set them (P200 when none does).
#pragma once

#include <cstdint>

namespace vpiktx {

enum StationModel : uint8_t {
  kP200 = 0,
  kP200X = 1,
  kP200V2 = 2,
};

// The P200 and the P200 V2.xx: a 52-word file table, values in the high
// byte of a record word and counters in 24 bits. Any other code is taken as
// a P200X: a 120-word file table and full words.
inline bool P200Layout(uint8_t model) { return model == kP200 || model == kP200V2; }

}  // namespace vpiktx
