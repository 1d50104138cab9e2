// The station figures of an instance: a driver-owned table the block points
// at (its figures field), allocated at ColdStart and released by EndVpi.
//
// The threads that do the work count with relaxed atomic additions; the
// host's reads load one figure at a time. Nothing here takes a lock, so a
// read never waits for a collection. A figure read while a call is being
// counted is that figure before or after the count, never torn.
#pragma once

#include <atomic>
#include <cstdint>

#include "format/station_figures.h"
#include "vpiktx/vpi.h"

namespace vpiktx {

struct StationFigures {
  std::atomic<uint32_t> figure[kFigureCount];
  // Bookkeeping of the call under way; a reset leaves it.
  std::atomic<uint32_t> callStartMs;
  std::atomic<uint8_t> callIncoming;
  // The line's timing on its connection (LineTiming packed): kept here, not
  // in the registry, so that the read path takes no process-wide lock.
  std::atomic<uint64_t> lineTiming;
};

struct FigureTable {
  StationFigures station[VPI_STATIONS];
  // Settings of the configuration file that the block has no room for: how
  // long a dial waits for a free modem (MODEM_WAIT), in seconds; and
  // TRACE_FRAMES, set by the cold start before any thread uses the
  // instance, read only after.
  std::atomic<uint32_t> modemWaitSeconds;
  bool traceFrames = false;
};

// MODEM_WAIT: its default and its largest value, in seconds; 0 fails a dial
// that finds no free modem at once.
inline constexpr uint32_t kModemWaitDefaultSeconds = 300;
inline constexpr uint32_t kModemWaitMaxSeconds = 3600;
// The instance's MODEM_WAIT (0 without a table).
inline uint32_t ModemWaitSeconds(const VpiInstance* instance) {
  auto* table = static_cast<FigureTable*>(instance->figures);
  return table != nullptr ? table->modemWaitSeconds.load(std::memory_order_relaxed) : 0;
}
inline void SetModemWaitSeconds(VpiInstance* instance, uint32_t seconds) {
  if (auto* table = static_cast<FigureTable*>(instance->figures))
    table->modemWaitSeconds.store(seconds, std::memory_order_relaxed);
}

// The station's figures, or nullptr when the instance has no table.
inline StationFigures* FiguresOf(VpiInstance* instance, uint8_t station) {
  auto* table = static_cast<FigureTable*>(instance->figures);
  return table != nullptr ? &table->station[station] : nullptr;
}

// Whether every frame is to be logged at kTraceLevel: asked once before a
// frame is formatted, so that a frame costs nothing more when it is not.
inline bool FramesTraced(const VpiInstance* instance) {
  const auto* table = static_cast<const FigureTable*>(instance->figures);
  return table != nullptr && table->traceFrames;
}
inline void SetFramesTraced(VpiInstance* instance, bool on) {
  if (auto* table = static_cast<FigureTable*>(instance->figures)) table->traceFrames = on;
}

// A link count: the total and its last-call twin. kind is one of kRequests
// to kForeignReplies.
inline void CountLink(VpiInstance* instance, uint8_t station, Figure kind) {
  if (StationFigures* f = FiguresOf(instance, station)) {
    f->figure[kind].fetch_add(1, std::memory_order_relaxed);
    f->figure[kind + kLastCallOffset].fetch_add(1, std::memory_order_relaxed);
  }
}

// Adds n to a figure (bytes sent or received, records logged, ...).
inline void CountFigure(VpiInstance* instance, uint8_t station, Figure figure, uint32_t n = 1) {
  if (n == 0) return;
  if (StationFigures* f = FiguresOf(instance, station)) {
    f->figure[figure].fetch_add(n, std::memory_order_relaxed);
  }
}

// A new table with every figure 0, or nullptr; released with FreeFigures.
void* NewFigures();
void FreeFigures(void* figures);

// A call begins (a dial, or an incoming call taken): counts it, clears the
// last call's figures and starts its clock.
void NoteCallStart(VpiInstance* instance, uint8_t station, bool incoming);
// The call came to result, or an on-line call is still on line (kCallOnline,
// told again at its hang-up). Sets the result and the duration so far; a
// failure counts as a failed call of its direction, a collection as the
// last good one.
void NoteCallEnd(VpiInstance* instance, uint8_t station, CallResult result);
// The dial of the call under way found no free modem and waits for one.
void NoteModemWait(VpiInstance* instance, uint8_t station);
// The call's clock starts again now: its dial got a modem after waiting,
// and the wait is no part of the call.
void RestartCallClock(VpiInstance* instance, uint8_t station);
// A collection begins on the station's call: clears the last collection's
// record counts.
void NoteCollectionStart(VpiInstance* instance, uint8_t station);
// Every figure of the station back to 0; a call under way keeps its clock.
void ResetFigures(VpiInstance* instance, uint8_t station);
// The figure at address (FigureWidth says it has one); 0 without a table.
uint32_t ReadFigure(VpiInstance* instance, uint8_t station, int address);

}  // namespace vpiktx
