// Local date and time to seconds since 1970, on every platform: calendar
// arithmetic and the zone's offsets at given instants (EpochToLocal), so that
// a time that exists twice or not at all is resolved the same way whatever
// the process converted before.
#include <cstdint>
#include <ctime>
#include <initializer_list>

#include "os/os.h"

namespace vpiktx::os {
namespace {

constexpr int64_t kDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The fields read as UTC: month 12 is January of the next year, day 0 the
// last day of the month before, minute 61 one past the next hour.
int64_t WallSeconds(const std::tm& t) {
  const int64_t months = int64_t{t.tm_mon};
  const int64_t year = int64_t{t.tm_year} + 1900 + FloorDiv(months, 12);
  const int64_t month = months - 12 * FloorDiv(months, 12) + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + int64_t{t.tm_mday} - 1;
  return days * kDay + int64_t{t.tm_hour} * 3600 + int64_t{t.tm_min} * 60 + int64_t{t.tm_sec};
}

// Seconds the local clock is ahead of UTC at the instant t.
bool OffsetAt(int64_t t, int64_t* offset) {
  std::tm local{};
  if (!EpochToLocal(t, &local)) return false;
  *offset = WallSeconds(local) - t;
  return true;
}

}  // namespace

// A change of offset shows as different offsets a day before and a day after
// the reading; each candidate is kept when the zone really has that offset at
// the instant it gives. Two changes within two days are not told apart.
bool LocalToEpochs(const std::tm& local, int64_t* earlier, int64_t* later) {
  const int64_t wall = WallSeconds(local);
  int64_t before = 0;
  int64_t after = 0;
  const bool hasBefore = OffsetAt(wall - kDay, &before);
  const bool hasAfter = OffsetAt(wall + kDay, &after);
  if (!hasBefore && !hasAfter) return false;
  if (!hasBefore) before = after;
  if (!hasAfter) after = before;

  int64_t found[2] = {};
  int count = 0;
  bool unknown = false;
  for (const int64_t offset : {before, after}) {
    const int64_t t = wall - offset;
    int64_t actual = 0;
    if (!OffsetAt(t, &actual)) {
      unknown = true;
    } else if (actual == offset && (count == 0 || found[0] != t)) {
      found[count++] = t;
    }
  }
  if (count == 0) {
    if (unknown) return false;
    *earlier = *later = wall - before;  // skipped by the change
    return true;
  }
  *earlier = found[0];
  *later = found[count - 1];
  if (*earlier > *later) {
    const int64_t t = *earlier;
    *earlier = *later;
    *later = t;
  }
  return true;
}

}  // namespace vpiktx::os
