// The instance's VPIKTXnn.DAT file: the last-query table, then the zones.
//
//   offset  size      meaning
//        0  256 x 6   last-query table: the entry of station s at 6 s
//     1536  15 each   zone records, sorted by (station, file number)
//
// Last-query entry (all zero: never queried):
//   offset  size  meaning
//        0     1  year - 1900
//        1     1  month
//        2     1  day
//        3     1  hour
//        4     1  minute
//        5     1  second
//
// Zone record, where collection stopped in one station file:
//   offset  size  meaning
//        0     1  station
//        1     2  file number, low byte first
//        3     2  last line read (counted from 1; 0 = none), low byte first
//        5    10  copy of that line: its first five words, each low byte
//                 first (journal); a memo file's copy is 8 bytes, then zeros
#pragma once

#include <cstdint>

#include "format/station_map.h"
#include "vpiktx/vpi.h"

namespace vpiktx {

inline constexpr int kLastQuerySize = VPI_STATIONS * VPI_LAST_QUERY_ENTRY;  // 1536
inline constexpr long kZoneArea = kLastQuerySize;
inline constexpr int kZoneSize = VPI_ZONE_SIZE;  // 15

enum LastQueryField { kQueryYear, kQueryMonth, kQueryDay, kQueryHour, kQueryMinute, kQuerySecond };
// The entry of a record's time whose year field completes to year.
inline void PutLastQueryEntry(uint8_t* entry, int year, const RecordTime& t) {
  entry[kQueryYear] = static_cast<uint8_t>(year - 1900);
  entry[kQueryMonth] = static_cast<uint8_t>(t.month);
  entry[kQueryDay] = static_cast<uint8_t>(t.day);
  entry[kQueryHour] = static_cast<uint8_t>(t.hour);
  entry[kQueryMinute] = static_cast<uint8_t>(t.minute);
  entry[kQuerySecond] = static_cast<uint8_t>(t.second);
}

inline constexpr int kZoneStation = 0;
inline constexpr int kZoneFile = 1;
inline constexpr int kZoneLastLine = 3;
inline constexpr int kZoneLineCopy = 5;
inline constexpr int kLineCopySize = 10;
// The bytes of a line copy that count: the words a record of the file has.
inline constexpr int LineCopyBytes(bool journal) { return journal ? 10 : 8; }

inline uint16_t ZoneFileNumber(const uint8_t* zone) {
  return static_cast<uint16_t>(zone[kZoneFile] | (zone[kZoneFile + 1] << 8));
}
inline uint16_t ZoneLastLine(const uint8_t* zone) {
  return static_cast<uint16_t>(zone[kZoneLastLine] | (zone[kZoneLastLine + 1] << 8));
}
// Writes station, file number and last line; the line copy is left as it is.
inline void PutZoneHead(uint8_t* zone, uint8_t station, uint16_t fileNumber, uint16_t lastLine) {
  zone[kZoneStation] = station;
  zone[kZoneFile] = static_cast<uint8_t>(fileNumber & 0xFF);
  zone[kZoneFile + 1] = static_cast<uint8_t>(fileNumber >> 8);
  zone[kZoneLastLine] = static_cast<uint8_t>(lastLine & 0xFF);
  zone[kZoneLastLine + 1] = static_cast<uint8_t>(lastLine >> 8);
}

// The line copy of a line of lineWords words: its first five words at most,
// each low byte first, padded with zeros.
inline void PutLineCopy(const uint16_t* line, int lineWords, uint8_t* out) {
  for (int i = 0; i < kLineCopySize; ++i) out[i] = 0;
  const int words = lineWords < kLineCopySize / 2 ? lineWords : kLineCopySize / 2;
  for (int w = 0; w < words; ++w) {
    out[2 * w] = static_cast<uint8_t>(line[w] & 0xFFu);
    out[2 * w + 1] = static_cast<uint8_t>(line[w] >> 8);
  }
}

}  // namespace vpiktx
