// Record time stamps: the packed date and time words of a history line, the
// rule that completes their 4-bit year field, and the conversion of a line's
// local date and time to seconds since 1970.
#include <cstdint>
#include <ctime>

#include "history/history.h"
#include "host/host.h"
#include "os/os.h"

namespace vpiktx {
namespace {

// The stamp of the record, 0 when it is no valid time; logs why only when
// asked. See Horo2SecSince1970.
uint32_t Convert(const uint16_t* record, uint32_t previous, std::tm* time, bool log) {
  const auto [yearField, month, day, hour, minute, second] = DecodeRecordTime(record);
  if (time != nullptr) *time = std::tm{};

  if (hour >= 24 || minute >= 60 || second >= 60 || month > 12) {
    // The line's format converts no seconds: it ends in the text ":02u".
    if (log) {
      err(32, "VPIKTX> Horo2SecSince1970() illgeal time %02u/%02u/%02u %u:%02u:02u received (1)",
          day, month, yearField, hour, minute);
    }
    return 0;
  }

  const int year = CompleteYear(static_cast<int>(yearField));
  // Month 0 is December of the year before, day 0 the last day of the month
  // before: the conversion normalises them.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = static_cast<int>(month) - 1;
  local.tm_mday = static_cast<int>(day);
  local.tm_hour = static_cast<int>(hour);
  local.tm_min = static_cast<int>(minute);
  local.tm_sec = static_cast<int>(second);
  int64_t earlier = 0;
  int64_t later = 0;
  bool converted = os::LocalToEpochs(local, &earlier, &later);
  // A time the clock showed twice: the first pass, unless the record before
  // lies past it; then the clock has gone back since.
  const int64_t seconds = previous > earlier ? later : earlier;
  std::tm shown{};
  converted = converted && seconds > 0 && seconds <= static_cast<int64_t>(UINT32_MAX) &&
              os::EpochToLocal(seconds, &shown);
  if (!converted) {
    if (log) {
      err(32, "VPIKTX> Horo2SecSince1970() illegal time %02u/%02u/%02u %u:%02u:02u received (2)",
          day, month, static_cast<unsigned>(year - 1900), hour, minute);
    }
    return 0;
  }
  if (time != nullptr) *time = shown;
  return static_cast<uint32_t>(seconds);
}

}  // namespace

// Returns the full year of a 4-bit year field: the year of the current
// 16-year block counted from 1990, one block earlier when that would lie more
// than one year ahead of today.
int CompleteYear(int yearField) {
  const std::tm now = os::LocalNow();
  const int current = now.tm_year + 1900;
  const int block = (current - 1990) / 16;
  int year = 1990 + 16 * block + (yearField & 0x0F);
  if (year > current + 1) year -= 16;
  return year;
}

// Returns the line's date and time (words 0 and 1) taken as local time, in
// seconds since 1970, or 0 after a level-32 line when the fields are no valid
// time or cannot be converted. previous is the stamp of the record before it
// in the station file, 0 when unknown: it decides a time the clock showed
// twice, so that records in order get stamps in order. *time gets the local
// time of the stamp (the fields normalised; a time the clock skipped shows
// as after the change); it is left zeroed on failure. record must hold at
// least two words.
uint32_t Horo2SecSince1970(const uint16_t* record, std::tm* time, uint32_t previous) {
  return Convert(record, previous, time, true);
}

uint32_t RecordStamp(const uint16_t* record, uint32_t previous) {
  return Convert(record, previous, nullptr, false);
}

}  // namespace vpiktx
