// The station figures: communication counts the driver keeps per station and
// the host reads through 'L' gates ("ssLaaaa"), no traffic involved. Their
// addresses, widths and names are the table of include/vpiktx/station_figures.h;
// here are what the driver adds to it: the reset address, the last call's
// results, the width of an address.
#pragma once

#include <cstdint>

#include "vpiktx/station_figures.h"

namespace vpiktx {

inline constexpr uint16_t kFigureResetAddress = 0x0000;
// A link count's last-call twin.
inline constexpr int kLastCallOffset = kLastRequests - kRequests;

// What the last call came to.
enum CallResult : uint8_t {
  kCallNone = 0,        // no call since the cold start or the reset
  kCallCollected = 1,   // its collection read every listed file
  kCallOnline = 2,      // an on-line call: connected (and hung up by a D write)
  kCallBroken = 3,      // the collection or the on-line connection failed part-way
  kCallWrongPlc = 4,    // the station that answered is not the one called
  kCallRefused = 5,     // the dial failed
  kCallNotStarted = 6,  // the collection could not be started
};

// Width of the figure at address, or 0 for an address with none.
constexpr uint8_t FigureWidth(int32_t address) {
  return address < 0 || address >= kFigureCount ? 0 : kFigureRows[address].width;
}

}  // namespace vpiktx
