// The station figures: communication counts the driver keeps per station and
// the host reads through 'L' gates ("ssLaaaa"), no traffic involved.
//
//   address  width  figure
//      0000     32  calls dialled out (an E or I write that dialled)
//      0001     32  dialled-out calls that failed
//      0002     32  calls taken in (an A write)
//      0003     32  taken-in calls that failed
//      0004     16  result of the last call (CallResult)
//      0005     32  duration of the last call, seconds
//      0006     32  records logged into host gates by the last collection
//      0007     16  records-lost events of the last collection
//      0008     32  JBUS requests (transactions), in all
//      0009     32  retries: attempts after the first, in all
//      000A     32  replies with a CRC error, in all
//      000B     32  replies that did not come whole in time, in all
//      000C     32  foreign or late replies (another station, function or length), in all
//      000D-0011 32 the same five, in the last call
//      0012     32  bytes sent on the line (identity exchange included)
//      0013     32  bytes received from the line (drained bytes included)
//      0014     32  last good collection, local time as seconds since 1970
//      0015-001A 16 the same: year, month, day, hour, minute, second
//      001B     16  lines without a date the last collection skipped
// Counters wrap at 2^32 (a 16-bit figure at 2^16). A write to address 0000
// resets every figure of the station; other addresses cannot be written.
#pragma once

#include <cstdint>

namespace vpiktx {

enum Figure : uint8_t {
  kCallsOut = 0x00,
  kCallsOutFailed,
  kCallsIn,
  kCallsInFailed,
  kLastResult,
  kLastDuration,
  kLastRecordsLogged,
  kLastRecordsLost,
  kRequests,
  kRetries,
  kCrcErrors,
  kTimeouts,
  kForeignReplies,
  kLastRequests,  // the five link counts again, for the last call
  kLastRetries,
  kLastCrcErrors,
  kLastTimeouts,
  kLastForeignReplies,
  kBytesSent,
  kBytesReceived,
  kLastGoodCollection,
  kLastGoodYear,  // to kLastGoodSecond: fields of kLastGoodCollection
  kLastGoodMonth,
  kLastGoodDay,
  kLastGoodHour,
  kLastGoodMinute,
  kLastGoodSecond,
  kLastUndatedLines,
};
// The addresses follow one another as the table above gives them.
static_assert(kRequests == 0x08 && kLastRequests == 0x0D && kBytesSent == 0x12 &&
              kLastGoodSecond == 0x1A && kLastUndatedLines == 0x1B);
inline constexpr int kFigureCount = kLastUndatedLines + 1;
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
  if (address < 0 || address >= kFigureCount) return 0;
  switch (address) {
    case kLastResult:
    case kLastRecordsLost:
    case kLastUndatedLines: return 16;
    default: return address >= kLastGoodYear ? 16 : 32;
  }
}

}  // namespace vpiktx
