// The station figures: allocation, the call and collection notes, reset.
#include "instance/figures.h"

#include <ctime>
#include <new>

#include "os/os.h"

namespace vpiktx {
namespace {

void Store(StationFigures* f, int figure, uint32_t value) {
  f->figure[figure].store(value, std::memory_order_relaxed);
}

// Seconds, rounded down, from a start in the 32-bit millisecond clock; the
// subtraction wraps with it.
uint32_t SecondsSince(uint32_t startMs) {
  // With a start of 0xFFFFFF00 and a clock now at 0x00000700 the difference is 0x800, 2048 ms,
  // which gives 2 seconds.
  return (static_cast<uint32_t>(os::MonotonicMs()) - startMs) / 1000u;
}

void NoteGoodCollection(StationFigures* f) {
  const std::tm now = os::LocalNow();
  int64_t earlier = 0;
  int64_t later = 0;
  const bool converted = os::LocalToEpochs(now, &earlier, &later);
  // The later of the two epochs is kept; a failed conversion stores 0 here while the date and time
  // fields below are still filled.
  Store(f, kLastGoodCollection, converted ? static_cast<uint32_t>(later) : 0);
  // std::tm counts years from 1900 and months from 0, so 124 and 0 are stored as 2024 and 1.
  Store(f, kLastGoodYear, static_cast<uint32_t>(now.tm_year + 1900));
  Store(f, kLastGoodMonth, static_cast<uint32_t>(now.tm_mon + 1));
  Store(f, kLastGoodDay, static_cast<uint32_t>(now.tm_mday));
  Store(f, kLastGoodHour, static_cast<uint32_t>(now.tm_hour));
  Store(f, kLastGoodMinute, static_cast<uint32_t>(now.tm_min));
  Store(f, kLastGoodSecond, static_cast<uint32_t>(now.tm_sec));
}

}  // namespace

// Value-initialising zeroes the modem wait too, which stays 0 until SetModemWaitSeconds stores
// one; a failed allocation gives nullptr instead of throwing.
void* NewFigures() { return new (std::nothrow) FigureTable{}; }

void FreeFigures(void* figures) { delete static_cast<FigureTable*>(figures); }

void NoteCallStart(VpiInstance* instance, uint8_t station, bool incoming) {
  StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr) return;
  f->callStartMs.store(static_cast<uint32_t>(os::MonotonicMs()), std::memory_order_relaxed);
  f->callIncoming.store(incoming ? 1 : 0, std::memory_order_relaxed);
  f->figure[incoming ? kCallsIn : kCallsOut].fetch_add(1, std::memory_order_relaxed);
  // Clears the last-call twins that CountLink raises, which relies on these figures having
  // consecutive numbers.
  for (int k = kLastRequests; k <= kLastForeignReplies; ++k) Store(f, k, 0);
  Store(f, kLastResult, kCallNone);
  Store(f, kLastDuration, 0);
}

void NoteCallEnd(VpiInstance* instance, uint8_t station, CallResult result) {
  StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr) return;
  Store(f, kLastDuration, SecondsSince(f->callStartMs.load(std::memory_order_relaxed)));
  Store(f, kLastResult, result);
  if (result == kCallCollected) {
    NoteGoodCollection(f);
  } else if (result != kCallOnline) {
    // The direction was kept by NoteCallStart, so a failure lands on the same side as the call it
    // counted.
    const bool incoming = f->callIncoming.load(std::memory_order_relaxed) != 0;
    f->figure[incoming ? kCallsInFailed : kCallsOutFailed].fetch_add(1, std::memory_order_relaxed);
  }
}

void NoteModemWait(VpiInstance* instance, uint8_t station) {
  CountFigure(instance, station, kModemWaits);
}

void RestartCallClock(VpiInstance* instance, uint8_t station) {
  StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr) return;
  // Only the start moves: after a 40 s wait and a 25 s call, NoteCallEnd stores 25.
  f->callStartMs.store(static_cast<uint32_t>(os::MonotonicMs()), std::memory_order_relaxed);
}

void NoteCollectionStart(VpiInstance* instance, uint8_t station) {
  StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr) return;
  Store(f, kLastRecordsLogged, 0);
  Store(f, kLastRecordsLost, 0);
  Store(f, kLastUndatedLines, 0);
}

void ResetFigures(VpiInstance* instance, uint8_t station) {
  StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr) return;
  // Clears figure by figure, so a count made meanwhile may survive; the clock, direction and line
  // timing lie outside this array.
  for (int k = 0; k < kFigureCount; ++k) Store(f, k, 0);
}

uint32_t ReadFigure(VpiInstance* instance, uint8_t station, int address) {
  const StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr || address < 0 || address >= kFigureCount) return 0;
  const uint32_t value = f->figure[address].load(std::memory_order_relaxed);
  // A 16-bit figure shows its low half, so 65537 reads as 1 while the stored count keeps all its
  // bits.
  return FigureWidth(address) == 16 ? (value & 0xFFFFu) : value;
}

}  // namespace vpiktx
