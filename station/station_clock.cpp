// The station clock: the clock block layout at registers 1..4, calendar
// arithmetic for advancing it and the packed record date and time words.
#include <cstdint>
#include <optional>

#include "station/station_internal.h"

namespace peraxsim {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 10 and 11 of the previous year, which puts the leap day
  // at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down to their
  // 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives 155
  // / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same years that start in March.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The era's last day, 146096, becomes 145999 and
  // gives year 399; undivided by this correction it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Rounds down where / truncates: FloorDiv(-1, 86400) is -1, which keeps the time within the day
// from going negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Clock AdvancedClock(const Clock& clock, int64_t seconds) {
  // Month first into 1..12 so the day count is defined for any stored clock.
  const int64_t monthIndex = int64_t{clock.month} - 1;
  // Month 13 becomes January of the next year, month 0 December of the year before.
  const int64_t year = clock.year + FloorDiv(monthIndex, 12);
  const int64_t month = monthIndex - 12 * FloorDiv(monthIndex, 12) + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + clock.day - 1;
  const int64_t total = days * 86400 + int64_t{clock.hour} * 3600 + int64_t{clock.minute} * 60 +
                        clock.second + seconds;
  // From 09:00:00, moving by -32401 seconds leaves total one second short of midnight, so newDays
  // is the day before and inDay is 86399, or 23:59:59.
  const int64_t newDays = FloorDiv(total, 86400);
  const int64_t inDay = total - newDays * 86400;
  Clock out;
  CivilFromDays(newDays, out.year, out.month, out.day);
  out.hour = static_cast<int>(inDay / 3600);
  out.minute = static_cast<int>(inDay / 60 % 60);
  out.second = static_cast<int>(inDay % 60);
  // The weekday moves from the stored one and is not derived from the date. One day back from
  // Sunday gives -1, brought to 6.
  const int64_t weekday = (clock.weekday + (newDays - days)) % 7;
  out.weekday = static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
  return out;
}

// Packs plain binary bytes, high byte first: 5 March 2026, 09:00:00 starts with 0x0503, 0x1A09,
// 0x0000. The century is lost.
std::array<uint16_t, kClockWords> ClockWords(const Clock& c) {
  auto pair = [](int high, int low) {
    return static_cast<uint16_t>(((high & 0xFF) << 8) | (low & 0xFF));
  };
  const int yy = ((c.year % 100) + 100) % 100;
  return {pair(c.day, c.month), pair(yy, c.hour), pair(c.minute, c.second), pair(0, c.weekday)};
}

std::optional<Clock> ClockFromBytes(const uint8_t b[8]) {
  const int day = b[0], month = b[1], yy = b[2], hour = b[3], minute = b[4], second = b[5];
  const int weekday = b[7];
  // Each field is checked by itself, the day against 31 in any month; b[6] is ignored.
  if (day < 1 || day > 31 || month < 1 || month > 12 || yy > 99 || hour > 23 || minute > 59 ||
      second > 59 || weekday > 6)
    return std::nullopt;
  // The two-digit year is always placed in 2000 to 2099, so 1998 sent as 98 comes back as 2098.
  return Clock{2000 + yy, month, day, hour, minute, second, weekday};
}

void Station::Impl::AdvanceClockLocked(int64_t seconds) { clock = AdvancedClock(clock, seconds); }

Clock Station::clock() const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->clock;
}

void Station::SetClock(const Clock& clock) {
  annotated::MutexLock lock(impl_->mutex);
  impl_->clock = clock;
  impl_->rawClock.reset();
}

void Station::SetRawClockWords(const std::array<uint16_t, kClockWords>& words) {
  annotated::MutexLock lock(impl_->mutex);
  // The stored clock stays underneath: clock() still returns it and AdvanceClock still moves it.
  impl_->rawClock = words;
}

void Station::AdvanceClock(int seconds) {
  annotated::MutexLock lock(impl_->mutex);
  impl_->AdvanceClockLocked(seconds);
}

int Station::ClockWrites() const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->clockWrites;
}

uint16_t DateWord(int year, int month, int day) {
  // The year field counts within 16-year blocks that start in 1990.
  const int yearField = (((year - 1990) % 16) + 16) % 16;
  // Year in bits 0-3, month in 4-7, day in 8-12: 5 March 2026 has year field 4 and gives 0x0534.
  return static_cast<uint16_t>(yearField | ((month & 0x0F) << 4) | ((day & 0x1F) << 8));
}

uint16_t TimeWord(int hour, int minute, int second) {
  // Seconds are kept in steps of two to fit five bits: 09:30:15 stores 7 for the seconds and gives
  // 0x4BC7, which reads back as 09:30:14.
  return static_cast<uint16_t>(((second / 2) & 0x1F) | ((minute & 0x3F) << 5) |
                               ((hour & 0x1F) << 11));
}

}  // namespace peraxsim
