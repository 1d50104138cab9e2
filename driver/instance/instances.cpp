// The record of started instances: a fixed table under one lock, so that no
// call allocates or throws. A slot's generation changes whenever it is
// noted anew, so a use left over from an ended block never counts against
// the block that reuses its address. A record knows its block by the
// address and by the mark it wrote into the block: a block freed without
// EndVpi and handed back by the host's allocator lacks the mark.
#include <array>
#include <bitset>
#include <condition_variable>

#include "instance/figures.h"
#include "instance/instance.h"
#include "locking/locking.h"

namespace vpiktx {
namespace {

struct Record {
  VpiInstance* instance = nullptr;
  uint64_t mark = 0;
  uint32_t generation = 0;
  int uses = 0;
  bool ending = false;
  std::bitset<VPI_STATIONS> claims;
  std::array<uint16_t, VPI_STATIONS> lineUsers{};
};

annotated::Mutex gLock;
std::condition_variable gLineFree;
std::array<Record, kMaxInstances> gRecords GUARDED_BY(gLock){};
uint64_t gMarks GUARDED_BY(gLock) = 0;

// A mark no other start in the process has had, unlike any
// filling the host's allocator or a memset gives (every byte the same).
uint64_t NewMark(const VpiInstance* instance) REQUIRES(gLock) {
  for (;;) {
    uint64_t z = ++gMarks ^ (reinterpret_cast<uintptr_t>(instance) * 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (z != (z & 0xFF) * 0x0101010101010101ull) return z;
  }
}

// The record use counts in, or nullptr when use holds none.
Record* RecordOf(const InstanceUse& use) REQUIRES(gLock) {
  if (use.slot < 0) return nullptr;
  Record& r = gRecords[static_cast<size_t>(use.slot)];
  return r.instance != nullptr && r.generation == use.generation ? &r : nullptr;
}

// The record of instance's address, marked or not.
Record* AtAddress(VpiInstance* instance) REQUIRES(gLock) {
  if (instance == nullptr) return nullptr;
  for (Record& r : gRecords) {
    if (r.instance == instance) return &r;
  }
  return nullptr;
}

// The record of instance when the block still carries its mark, or nullptr.
Record* Find(VpiInstance* instance) REQUIRES(gLock) {
  Record* r = AtAddress(instance);
  return r != nullptr && instance->startMark == r->mark ? r : nullptr;
}

// Empties a record; its generation stays, so uses it counted
// are not taken for those of the next block in its slot.
void Forget(Record* r) REQUIRES(gLock) {
  const uint32_t generation = r->generation;
  *r = Record{};
  r->generation = generation;
}

}  // namespace

bool ForgetUnmarkedInstance(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  Record* r = AtAddress(instance);
  if (r == nullptr || Find(instance) != nullptr) return false;
  Forget(r);
  gLineFree.notify_all();
  return true;
}

bool NoteInstanceStarted(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  if (Find(instance) != nullptr) return true;
  if (Record* stale = AtAddress(instance)) Forget(stale);
  for (Record& r : gRecords) {
    if (r.instance != nullptr) continue;
    const uint32_t generation = r.generation + 1 != 0 ? r.generation + 1 : 1;
    r = Record{};
    r.instance = instance;
    r.generation = generation;
    r.mark = NewMark(instance);
    instance->startMark = r.mark;
    return true;
  }
  return false;
}

bool InstanceStarted(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  return Find(instance) != nullptr;
}

InstanceUse StartOf(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  InstanceUse start;
  if (const Record* r = Find(instance)) {
    start.slot = static_cast<int>(r - gRecords.data());
    start.generation = r->generation;
  }
  return start;
}

bool StillStarted(const InstanceUse& start) {
  annotated::MutexLock lock(gLock);
  return RecordOf(start) != nullptr;
}

void NoteInstanceEnded(VpiInstance* instance) {
  annotated::MutexLock lock(gLock);
  if (Record* r = Find(instance)) {
    Forget(r);
    instance->startMark = 0;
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

namespace {

// reference in bits 32-39, shown in bit 40, the two figures below them; a
// zeroed word reads as nothing shown.
uint64_t Pack(const LineTiming& t) {
  return uint64_t{t.turnaroundMs} | uint64_t{t.byteMicros} << 16 | uint64_t{t.reference} << 32 |
         uint64_t{t.shown} << 40;
}
LineTiming Unpack(uint64_t v) {
  LineTiming t;
  t.turnaroundMs = static_cast<uint16_t>(v);
  t.byteMicros = static_cast<uint16_t>(v >> 16);
  t.reference = static_cast<uint8_t>(v >> 32);
  t.shown = ((v >> 40) & 1) != 0;
  return t;
}

}  // namespace

LineTiming StationLineTiming(VpiInstance* instance, uint8_t station, uint8_t reference) {
  const StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr) return LineTiming{};
  const LineTiming t = Unpack(f->lineTiming.load(std::memory_order_relaxed));
  return t.reference == reference ? t : LineTiming{};
}

void NoteLineTiming(VpiInstance* instance, uint8_t station, uint8_t reference,
                    uint32_t turnaroundMs, uint32_t byteMicros, bool clean) {
  StationFigures* f = FiguresOf(instance, station);
  if (f == nullptr) return;
  auto raise = [](uint16_t* figure, uint32_t value) {
    const uint16_t v = static_cast<uint16_t>(value < UINT16_MAX ? value : UINT16_MAX);
    if (v > *figure) *figure = v;
  };
  uint64_t old = f->lineTiming.load(std::memory_order_relaxed);
  for (;;) {
    LineTiming t = Unpack(old);
    if (t.reference != reference) {
      t = LineTiming{};
      t.reference = reference;
    }
    raise(&t.turnaroundMs, turnaroundMs);
    raise(&t.byteMicros, byteMicros);
    t.shown = t.shown || clean;
    const uint64_t now = Pack(t);
    // A settled line changes nothing: no write on the read path.
    if (now == old || f->lineTiming.compare_exchange_weak(old, now, std::memory_order_relaxed)) {
      return;
    }
  }
}

void ForgetLineTiming(VpiInstance* instance, uint8_t station) {
  if (StationFigures* f = FiguresOf(instance, station)) {
    f->lineTiming.store(Pack(LineTiming{}), std::memory_order_relaxed);
  }
}

}  // namespace vpiktx
