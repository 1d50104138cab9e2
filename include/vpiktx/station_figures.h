// The station figures a host reads through 'L' gates ("ssLaaaa"): one row
// an address, from 0000 on, with its width in bits and the name vpihost
// shows. The driver takes each figure's width from here, vpihost its rows,
// and a test holds the users' guide's table against it. Counters wrap at
// 2^32 (a 16-bit figure at 2^16). A write to address 0000 resets every
// figure of the station; other addresses cannot be written.
//
// Adding a figure: a row at the end of the table and its name at the end of
// Figure, both here; the code that counts it; its row in the users' guide.
#pragma once

#include <cstdint>
#include <iterator>

namespace vpiktx {

struct FigureRow {
  uint8_t width;     // 16 or 32
  const char* name;  // as vpihost shows it
};

inline constexpr FigureRow kFigureRows[] = {
    {32, "calls dialled out"},                     // 0000 an E or I write that dialled
    {32, "  of which failed"},                     // 0001
    {32, "calls taken in"},                        // 0002 an A write
    {32, "  of which failed"},                     // 0003
    {16, "last call: result"},                     // 0004 CallResult
    {32, "last call: seconds"},                    // 0005
    {32, "last collection: records logged"},       // 0006 into host gates
    {16, "last collection: records-lost events"},  // 0007
    {32, "requests"},                              // 0008 JBUS transactions, in all
    {32, "retries"},                               // 0009 attempts after the first
    {32, "CRC errors"},                            // 000A
    {32, "time-outs"},                             // 000B replies not whole in time
    {32, "foreign or late replies"},               // 000C another station, function, length
    {32, "last call: requests"},                   // 000D-0011: 0008-000C of the last call
    {32, "last call: retries"},
    {32, "last call: CRC errors"},
    {32, "last call: time-outs"},
    {32, "last call: foreign or late"},
    {32, "bytes sent"},                           // 0012 identity exchange included
    {32, "bytes received"},                       // 0013 drained bytes included
    {32, "last good collection (s since 1970)"},  // 0014 local time
    {16, "  year"},                               // 0015-001A: 0014's fields
    {16, "  month"},
    {16, "  day"},
    {16, "  hour"},
    {16, "  minute"},
    {16, "  second"},
    {32, "dials that waited for a free modem"},     // 001B in all
    {16, "last collection: lines without a date"},  // 001C skipped, never logged
};
inline constexpr int kFigureRowCount = static_cast<int>(std::size(kFigureRows));

// The figures' names in code, in address order.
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
  kModemWaits,
  kLastUndatedLines,
};
// The addresses follow one another as the table above gives them.
static_assert(kRequests == 0x08 && kLastRequests == 0x0D && kBytesSent == 0x12 &&
              kLastGoodSecond == 0x1A && kModemWaits == 0x1B && kLastUndatedLines == 0x1C);
inline constexpr int kFigureCount = kLastUndatedLines + 1;
static_assert(kFigureCount == kFigureRowCount,
              "a figure without its row, or a row without its name");

}  // namespace vpiktx
