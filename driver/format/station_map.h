// The station's side of a collection: the registers the driver reads and
// writes, the header of a history file and the words of its records.
//
// Registers (16-bit holding registers unless a bit):
//   register  words  meaning
//     0x0001      4  clock block: bytes day, month, year mod 100, hour,
//                    minute, second, 0, weekday (0 = Sunday)
//     0x0100      1  file selection: the file whose header and lines follow
//     0x0102     16  header of the selected file (words below)
//     0x0900 52/120  file table: 52 words on a P200 and a P200 V2.xx, 120 on
//                    a P200X; each a file number (entries below)
//     Address    n   the selected file's lines, LineLenWords words each
//   bit 1034      1  alarm acknowledgement, set after an incoming call
//
// File header:
//   word  name          meaning
//      0  SelectedAddr  logged only
//      1  DataFormat    logged only
//      2  CircBuff      logged only
//      3  FileLines     capacity in lines
//      4  LineLenWords  words per line
//      5  LinesUsed     lines holding data; 0 = empty
//      6  LastLine      the newest line, counted from 1
//      7  Horodatage    logged only
//      8  Address       register of line 0
//   9-15  -             not used
//
// Record (the first words of a line):
//   word  journal (file 1)  memo file
//      0  date              date
//      1  time              time
//      2  JBUS address      value word a (the address is the file number)
//      3  value word a      value word b
//      4  value word b      -
//
// Date word: bits 0-3 year field ((year - 1990) mod 16), 4-7 month, 8-12 day.
// Time word: bits 0-4 seconds / 2, 5-10 minute, 11-15 hour.
#pragma once

#include <cstdint>

namespace vpiktx {

enum StationRegister : int32_t {
  kClockBlockAddress = 0x0001,
  kFileSelectAddress = 0x0100,
  kFileHeaderAddress = 0x0102,
  kFileTableAddress = 0x0900,
  kAlarmAckBit = 1034,
};
enum RegisterWords : int {
  kClockBlockWords = 4,
  kHeaderWords = 16,
  kTableWordsP200 = 52,
  kTableWordsP200X = 120,
};
// File table entries other than file numbers.
enum FileTableEntry : uint16_t {
  kEmptyEntry = 0xFFFF,
  kUncollected2 = 2,
  kUncollected3 = 3,  // also the end of a P200X table
};

inline constexpr uint16_t kJournalFile = 1;

enum HeaderWord {
  kSelectedAddr,
  kDataFormat,
  kCircBuff,
  kFileLines,
  kLineLenWords,
  kLinesUsed,
  kLastLine,
  kHorodatage,
  kAddress,
  kNamedWords
};

// Words of a record before its values, and in all.
inline constexpr unsigned RecordWords(bool journal) { return journal ? 5u : 4u; }
inline constexpr unsigned kJournalAddressWord = 2;
inline constexpr unsigned FirstValueWord(bool journal) { return journal ? 3u : 2u; }

// The fields of a record's date and time words as they stand; nothing checked.
struct RecordTime {
  unsigned yearField;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};
inline constexpr RecordTime DecodeRecordTime(const uint16_t* record) {
  const unsigned date = record[0];
  const unsigned time = record[1];
  return {date & 0x0Fu,         (date >> 4) & 0x0Fu, (date >> 8) & 0x1Fu,
          (time >> 11) & 0x1Fu, (time >> 5) & 0x3Fu, (time & 0x1Fu) * 2u};
}

}  // namespace vpiktx
