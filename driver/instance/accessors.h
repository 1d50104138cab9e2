// What the threads of an instance share without a lock, the gate record of
// a request and the swap of its argument: the one place that reaches them.
//
// A station's busy byte is 1 while a reader thread collects it, and only
// that reader clears it. Its connection byte holds the modem reference of
// its connection, or VPI_NO_CONNECTION; whoever hangs up takes the reference
// out in one step (ExchangeStationConnection), so that two never hand the
// same reference back.
#pragma once

#include <atomic>
#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

inline bool StationBusy(VpiInstance* instance, uint8_t station) {
  return std::atomic_ref<uint8_t>(instance->busy[station]).load() != 0;
}
// Makes the station busy; false when it is busy already.
inline bool TakeStationBusy(VpiInstance* instance, uint8_t station) {
  uint8_t idle = 0;
  return std::atomic_ref<uint8_t>(instance->busy[station]).compare_exchange_strong(idle, 1);
}
inline void ReleaseStationBusy(VpiInstance* instance, uint8_t station) {
  std::atomic_ref<uint8_t>(instance->busy[station]).store(0);
}

inline uint8_t StationConnection(VpiInstance* instance, uint8_t station) {
  return std::atomic_ref<uint8_t>(instance->connection[station]).load();
}
// Stores the reference (or none) as it is; the jbus layer's
// SetStationConnection also forgets what the line before it showed.
inline void StoreStationConnection(VpiInstance* instance, uint8_t station, uint8_t reference) {
  std::atomic_ref<uint8_t>(instance->connection[station]).store(reference);
}
// Puts reference in and returns what the entry held.
inline uint8_t ExchangeStationConnection(VpiInstance* instance, uint8_t station,
                                         uint8_t reference) {
  return std::atomic_ref<uint8_t>(instance->connection[station]).exchange(reference);
}

// Takes reference out of the entry (which then holds none) only when the
// entry holds it; false, the entry unchanged, otherwise.
inline bool TakeStationConnection(VpiInstance* instance, uint8_t station, uint8_t reference) {
  uint8_t held = reference;
  return std::atomic_ref<uint8_t>(instance->connection[station])
      .compare_exchange_strong(held, VPI_NO_CONNECTION);
}

// The gate record a gate command's argument points at.
inline GateIoRecord* GateRecordOf(VpiRequest* request) {
  return static_cast<GateIoRecord*>(request->argument);
}
inline const GateIoRecord* GateRecordOf(const VpiRequest* request) {
  return static_cast<const GateIoRecord*>(request->argument);
}

// Points the request's argument at a record of its own for the guard's
// life and puts back the one it found on every way out.
class ArgumentSwap {
 public:
  ArgumentSwap(VpiRequest* request, void* record) : request_(request), saved_(request->argument) {
    request->argument = record;
  }
  ~ArgumentSwap() { request_->argument = saved_; }
  ArgumentSwap(const ArgumentSwap&) = delete;
  ArgumentSwap& operator=(const ArgumentSwap&) = delete;
  // Points the argument at another record; the one to put back stays.
  void Point(void* record) { request_->argument = record; }
  // The argument the guard found.
  void* saved() const { return saved_; }

 private:
  VpiRequest* request_;
  void* saved_;
};

}  // namespace vpiktx
