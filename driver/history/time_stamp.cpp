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

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date of a day count since 1970-01-01.
void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*month <= 2));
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
// time or cannot be converted. *time gets the broken-down time after the
// conversion (normalised); it is left zeroed on failure. record must hold at
// least two words.
uint32_t Horo2SecSince1970(const uint16_t* record, std::tm* time) {
  const unsigned date = record[0];
  const unsigned clock = record[1];
  const unsigned second = (clock & 0x1Fu) * 2u;
  const unsigned minute = (clock >> 5) & 0x3Fu;
  const unsigned hour = (clock >> 11) & 0x1Fu;
  const unsigned day = (date >> 8) & 0x1Fu;
  const unsigned month = (date >> 4) & 0x0Fu;
  const unsigned yearField = date & 0x0Fu;
  if (time != nullptr) *time = std::tm{};

  if (hour >= 24 || minute >= 60 || second >= 60 || month > 12) {
    // The line's format converts no seconds: it ends in the text ":02u".
    err(32, "VPIKTX> Horo2SecSince1970() illgeal time %02u/%02u/%02u %u:%02u:02u received (1)",
        day, month, yearField, hour, minute);
    return 0;
  }

  const int year = CompleteYear(static_cast<int>(yearField));
  // Month 0 is December of the year before, day 0 the last day of the month
  // before, a day past the month's end runs into the next: the calendar
  // conversion's normalisation, done here so the broken-down time is exact.
  int normYear = year, normMonth = static_cast<int>(month), normDay = 1;
  if (normMonth == 0) {
    normMonth = 12;
    --normYear;
  }
  CivilFromDays(DaysFromCivil(normYear, static_cast<unsigned>(normMonth), 1) +
                    static_cast<int64_t>(day) - 1,
                &normYear, &normMonth, &normDay);
  std::tm local{};
  local.tm_year = normYear - 1900;
  local.tm_mon = normMonth - 1;
  local.tm_mday = normDay;
  local.tm_hour = static_cast<int>(hour);
  local.tm_min = static_cast<int>(minute);
  local.tm_sec = static_cast<int>(second);
  local.tm_isdst = -1;
  const int64_t seconds = os::LocalToEpoch(&local);
  if (seconds <= 0 || seconds > static_cast<int64_t>(UINT32_MAX)) {
    err(32, "VPIKTX> Horo2SecSince1970() illegal time %02u/%02u/%02u %u:%02u:02u received (2)",
        day, month, static_cast<unsigned>(year - 1900), hour, minute);
    return 0;
  }
  if (time != nullptr) *time = local;
  return static_cast<uint32_t>(seconds);
}

}  // namespace vpiktx
