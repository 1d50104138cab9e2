// The identity exchange that opens a connection: the identification byte
// sent one byte per send, in groups, and the station number read back from
// the answer. A P200 or P200X answers every byte with a pair (the byte
// again, then its station number); a P200 V2.xx answers the first bytes
// with its station number alone.
//
//   model          sends/group  groups  pause after a group  answer read
//   P200V2               6         1             -             6 bytes
//   P200, P200X         10         3           50 ms          10 bytes
//
// Station number in the answer read:
//   P200V2         offsets 0 to 4, all the same
//   P200, P200X    offsets 1, 3, 5 and 7, all the same (the pairs' second
//                  bytes); the other 2 x 30 - 10 answer bytes still come
#pragma once

#include <cstdint>

#include "format/station_model.h"

namespace vpiktx {

inline constexpr uint8_t kIdentityByte = 0x93;

struct IdentityExchange {
  uint32_t sends;  // identification bytes in a group, one per send
  uint32_t groups;
  uint32_t pauseMs;      // after each group; 0 none
  uint32_t answerBytes;  // read and checked
  uint32_t stationAt;    // offset of the first station number
  uint32_t stationStep;  // from one station number to the next
  uint32_t stations;     // station numbers that must agree
  uint32_t tailBytes;    // answer bytes still on their way after those read
};

inline constexpr IdentityExchange kIdentityV2{6, 1, 0, 6, 0, 1, 5, 0};
inline constexpr IdentityExchange kIdentityPairs{10, 3, 50, 10, 1, 2, 4, 2 * 3 * 10 - 10};
inline constexpr uint32_t kIdentityAnswerMax = 10;
inline constexpr uint32_t kIdentitySendsMax = 10;  // identification bytes in a group
static_assert(kIdentityV2.sends <= kIdentitySendsMax && kIdentityPairs.sends <= kIdentitySendsMax);
static_assert(kIdentityV2.answerBytes <= kIdentityAnswerMax &&
              kIdentityPairs.answerBytes <= kIdentityAnswerMax);
static_assert(kIdentityPairs.stationAt +
                  (kIdentityPairs.stations - 1) * kIdentityPairs.stationStep <
              kIdentityPairs.answerBytes);
static_assert(kIdentityV2.stationAt + (kIdentityV2.stations - 1) * kIdentityV2.stationStep <
              kIdentityV2.answerBytes);

inline const IdentityExchange& IdentityExchangeOf(uint8_t model) {
  return model == kP200V2 ? kIdentityV2 : kIdentityPairs;
}

}  // namespace vpiktx
