// The record of started instances: a fixed table under one lock, so that no
// call allocates or throws. A slot's generation changes whenever it is
// noted anew, so a use left over from an ended block never counts against
// the block that reuses its address.
#include <array>
#include <bitset>
#include <condition_variable>

#include "instance/instance.h"
#include "locking/locking.h"

namespace vpiktx {
namespace {

struct Record {
  VpiInstance* instance = nullptr;
  uint32_t generation = 0;
  int uses = 0;
  bool ending = false;
  std::bitset<VPI_STATIONS> claims;
  std::array<uint16_t, VPI_STATIONS> lineUsers{};
  std::array<LineTiming, VPI_STATIONS> timing{};
};

annotated::Mutex gLock;
std::condition_variable gLineFree;
std::array<Record, kMaxInstances> gRecords GUARDED_BY(gLock){};

// The record use counts in, or nullptr when use holds none.
Record* RecordOf(const InstanceUse& use) REQUIRES(gLock) {
  if (use.slot < 0) return nullptr;
  Record& r = gRecords[static_cast<size_t>(use.slot)];
  return r.instance != nullptr && r.generation == use.generation ? &r : nullptr;
}

// The slot of instance, or nullptr.
Record* Find(VpiInstance* instance) REQUIRES(gLock) {
  if (instance == nullptr) return nullptr;
  for (Record& r : gRecords) {
    if (r.instance == instance) return &r;
  }
  return nullptr;
}

}  // namespace

bool NoteInstanceStarted(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  if (Find(instance) != nullptr) return true;
  for (Record& r : gRecords) {
    if (r.instance != nullptr) continue;
    const uint32_t generation = r.generation + 1 != 0 ? r.generation + 1 : 1;
    r = Record{};
    r.instance = instance;
    r.generation = generation;
    return true;
  }
  return false;
}

bool InstanceStarted(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  return Find(instance) != nullptr;
}

uint32_t InstanceGeneration(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  const Record* r = Find(instance);
  return r != nullptr ? r->generation : 0;
}

void NoteInstanceEnded(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  if (Record* r = Find(instance)) {
    const uint32_t generation = r->generation;
    *r = Record{};
    r->generation = generation;
  }
  gLineFree.notify_all();
}

bool EnterInstance(VpiInstance* instance, InstanceUse* use, bool whileEnding) {
  annotated::MutexLock lock(gLock);
  *use = InstanceUse{};
  Record* r = Find(instance);
  if (r == nullptr || (r->ending && !whileEnding)) return false;
  ++r->uses;
  use->slot = static_cast<int>(r - gRecords.data());
  use->generation = r->generation;
  return true;
}

void LeaveInstance(InstanceUse* use) {
  if (use->slot < 0) return;
  annotated::MutexLock lock(gLock);
  Record& r = gRecords[static_cast<size_t>(use->slot)];
  if (r.instance != nullptr && r.generation == use->generation && r.uses > 0) --r.uses;
  *use = InstanceUse{};
}

bool BeginEnding(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  Record* r = Find(instance);
  if (r == nullptr || r->ending) return false;
  r->ending = true;
  return true;
}

bool InstanceEnding(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  const Record* r = Find(instance);
  return r != nullptr && r->ending;
}

int UsesOf(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  const Record* r = Find(instance);
  return r != nullptr ? r->uses : 0;
}

bool ClaimStation(VpiInstance* instance, uint8_t station) {
  annotated::MutexLock lock(gLock);
  Record* r = Find(instance);
  if (r == nullptr || r->ending || r->claims.test(station)) return false;
  r->claims.set(station);
  return true;
}

void ReleaseStation(VpiInstance* instance, uint8_t station) {
  annotated::MutexLock lock(gLock);
  if (Record* r = Find(instance)) r->claims.reset(station);
}

bool EnterStationLine(const InstanceUse& use, uint8_t station) {
  annotated::MutexLock lock(gLock);
  Record* r = RecordOf(use);
  if (r == nullptr) return true;
  if (r->claims.test(station)) return false;
  ++r->lineUsers[station];
  return true;
}

void LeaveStationLine(const InstanceUse& use, uint8_t station) {
  annotated::MutexLock lock(gLock);
  Record* r = RecordOf(use);
  if (r == nullptr || r->lineUsers[station] == 0) return;
  if (--r->lineUsers[station] == 0) gLineFree.notify_all();
}

void WaitStationLineFree(const InstanceUse& use, uint8_t station) {
  annotated::MutexLock lock(gLock);
  for (;;) {
    const Record* r = RecordOf(use);
    if (r == nullptr || r->lineUsers[station] == 0) return;
    lock.Wait(gLineFree);
  }
}

void WaitStationLineFree(VpiInstance* instance, uint8_t station) {
  annotated::MutexLock lock(gLock);
  for (;;) {
    const Record* r = Find(instance);
    if (r == nullptr || r->lineUsers[station] == 0) return;
    lock.Wait(gLineFree);
  }
}

LineTiming StationLineTiming(VpiInstance* instance, uint8_t station, uint8_t reference) {
  annotated::MutexLock lock(gLock);
  const Record* r = Find(instance);
  if (r == nullptr || r->timing[station].reference != reference) return LineTiming{};
  return r->timing[station];
}

void NoteLineTiming(VpiInstance* instance, uint8_t station, uint8_t reference,
                    uint32_t turnaroundMs, uint32_t byteMicros, bool clean) {
  annotated::MutexLock lock(gLock);
  Record* r = Find(instance);
  if (r == nullptr) return;
  LineTiming& t = r->timing[station];
  if (t.reference != reference) {
    t = LineTiming{};
    t.reference = reference;
  }
  auto raise = [](uint16_t* figure, uint32_t value) {
    const uint16_t v = static_cast<uint16_t>(value < UINT16_MAX ? value : UINT16_MAX);
    if (v > *figure) *figure = v;
  };
  raise(&t.turnaroundMs, turnaroundMs);
  raise(&t.byteMicros, byteMicros);
  t.shown = t.shown || clean;
}

void ForgetLineTiming(VpiInstance* instance, uint8_t station) {
  annotated::MutexLock lock(gLock);
  if (Record* r = Find(instance)) r->timing[station] = LineTiming{};
}

}  // namespace vpiktx
