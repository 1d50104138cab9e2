// The last-horo store: where collection stopped in every station file and
// when each station was last queried, in memory and in VPIKTXnn.DAT.
//
// The file is opened unbuffered, so a read or a write of the stream is one
// transfer of the system and nothing of it lingers in a buffer: the zone area
// is loaded by one read, a replacement or an append writes 15 bytes, an
// insertion rewrites the tail one record at a time from its end, and the
// repair of a list out of order writes it behind the records, then over
// them, then cuts the file.
#include "history/last_horo_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/station_map.h"
#include "host/host.h"
#include "os/os.h"

namespace vpiktx {
namespace {

void FormatDatName(char* name, size_t size, uint32_t vpiNumber) {
  std::snprintf(name, size, "VPIKTX%02u.DAT", static_cast<unsigned>(vpiNumber));
}

bool SameKey(const uint8_t* a, const uint8_t* b) { return CompareZoneKeys(a, b) == 0; }

// The capacity after growing for one more record than `capacity` holds:
// doubled, but never past what a 16-bit count can address. Equal to capacity
// when the list cannot grow.
uint32_t GrownCapacity(uint32_t capacity) {
  uint32_t grown = capacity * 2;
  return grown > kMaxZones ? kMaxZones : grown;
}

// Gives the zone list room for capacity records; false, the list as it was,
// when there is no memory for it.
bool GrowZones(VpiInstance* instance, uint32_t capacity) {
  void* grown = os::Realloc(instance->zones, static_cast<size_t>(capacity) * kZoneSize);
  if (grown == nullptr) return false;
  instance->zones = static_cast<uint8_t*>(grown);
  instance->zoneCapacity = static_cast<uint16_t>(capacity);
  return true;
}

// Opens an existing file for update. Null when there is none (*missing) or
// it refuses update.
FILE* OpenExisting(const char* name, bool* missing) {
  *missing = false;
  FILE* f = os::OpenFile(name, "rb+");
  if (f != nullptr) return f;
  // An existing file that refuses update must not be recreated: that would
  // throw away every stored position. Only a missing file is created.
  errno = 0;
  FILE* probe = os::OpenFile(name, "rb");
  if (probe != nullptr) {
    std::fclose(probe);
    return nullptr;
  }
  *missing = errno == ENOENT;
  return nullptr;
}

enum class Created { kDone, kOpenFailed, kWriteFailed, kReplaceFailed };

// Writes the store's empty form (the zeroed last-query table) beside the
// file, then puts it in the file's place in one step: a start cut short
// anywhere, a host killed or a disk full, leaves what was there (no file, or
// an empty one) or the whole table, never a part that every later start
// would refuse. The copy aside is removed when it does not take the place.
Created CreateWhole(const char* name, const void* lastQuery) {
  char aside[40];
  std::snprintf(aside, sizeof aside, "%s.new", name);
  FILE* f = os::OpenFile(aside, "wb");
  if (f == nullptr) return Created::kOpenFailed;
  // On its disk before it takes the place: a power cut then finds the whole
  // table under the name, or the name as it was.
  const bool written =
      os::WriteFile(lastQuery, VPI_LAST_QUERY_ENTRY, VPI_STATIONS, f) == VPI_STATIONS &&
      os::SyncFile(f);
  if (std::fclose(f) != 0 || !written) {
    std::remove(aside);
    return Created::kWriteFailed;
  }
  if (!os::ReplaceFile(aside, name)) {
    std::remove(aside);
    return Created::kReplaceFailed;
  }
  return Created::kDone;
}

struct ZoneRecord {
  uint8_t bytes[kZoneSize];
};
static_assert(sizeof(ZoneRecord) == kZoneSize && alignof(ZoneRecord) == 1);

bool StrictlyAscending(const uint8_t* zones, unsigned long n) {
  for (unsigned long i = 1; i < n; ++i) {
    if (CompareZoneKeys(zones + (i - 1) * kZoneSize, zones + i * kZoneSize) >= 0) return false;
  }
  return true;
}

// Sorts n records by key; of records with the same key the one furthest into
// the file is kept: a write that reached a zone's place after an insertion
// was cut lies behind the stale copy the shift left. Returns the number of
// records kept. Never throws: the sort falls back to working in place when
// it gets no buffer.
unsigned long SortZones(uint8_t* zones, unsigned long n) {
  auto* first = reinterpret_cast<ZoneRecord*>(zones);
  std::stable_sort(first, first + n, [](const ZoneRecord& a, const ZoneRecord& b) {
    return CompareZoneKeys(a.bytes, b.bytes) < 0;
  });
  unsigned long kept = 0;
  for (unsigned long i = 0; i < n; ++i) {
    if (i + 1 < n && SameKey(first[i].bytes, first[i + 1].bytes)) continue;
    first[kept++] = first[i];
  }
  return kept;
}

// Replaces the zone area of the file, `loaded` records long, by the n sorted
// records, and cuts the file behind them. Whenever it stops, the file loads
// as the same list: the sorted records go first behind everything the file
// holds, where each is the last copy of its key, then over the old records,
// and only then is the tail cut. Returns false when a write failed; *cut
// tells whether the file was cut.
bool RewriteZones(FILE* f, const uint8_t* zones, unsigned long loaded, unsigned long n, bool* cut) {
  *cut = false;
  const size_t bytes = static_cast<size_t>(kZoneSize) * n;
  for (const unsigned long at : {loaded, 0ul}) {
    if (os::SeekFile(f, kZoneArea + static_cast<long>(at * kZoneSize), SEEK_SET) != 0 ||
        os::WriteFile(zones, bytes, 1, f) != 1 || std::fflush(f) != 0) {
      return false;
    }
  }
  *cut = os::CutFile(f, static_cast<uint64_t>(kZoneArea) + bytes);
  return true;
}

// The zone of the key after zone's (station, then file number), without a
// position, or false past the last key.
bool NextKey(uint8_t* zone) {
  uint8_t station = zone[kZoneStation];
  uint16_t file = ZoneFileNumber(zone);
  if (file != 0xFFFF) {
    ++file;
  } else if (station != 0xFF) {
    ++station;
    file = 0;
  } else {
    return false;
  }
  std::memset(zone, 0, kZoneSize);
  PutZoneHead(zone, station, file, 0);
  return true;
}

// A repair whose cut failed leaves the old records and the first copy of the
// list behind the n sorted records, and the last copy of a key wins at the
// next start: a position stored later would go back. Those records are
// written over with zones of keys no record has, above the last one and in
// order, without a position: read as a zone without a position is read, by
// this code and by older builds alike, and kept in memory as they are in the
// file. Returns the number of zones in the file, n when they could not be
// written (then the old behaviour stays: warned, sorted again next start).
unsigned long FillBehindList(VpiInstance* instance, FILE* f, unsigned long n,
                             unsigned long inFile) {
  if (inFile > kMaxZones) inFile = kMaxZones;
  if (n == 0 || inFile <= n) return n;
  uint32_t capacity = instance->zoneCapacity;
  while (inFile >= capacity && capacity < kMaxZones) capacity = GrownCapacity(capacity);
  if (capacity < inFile || (capacity != instance->zoneCapacity && !GrowZones(instance, capacity))) {
    return n;
  }
  uint8_t next[kZoneSize];
  std::memcpy(next, instance->zones + (n - 1) * kZoneSize, kZoneSize);
  for (unsigned long i = n; i < inFile; ++i) {
    if (!NextKey(next)) return n;
    std::memcpy(instance->zones + i * kZoneSize, next, kZoneSize);
  }
  const size_t bytes = static_cast<size_t>(kZoneSize) * (inFile - n);
  if (os::SeekFile(f, kZoneArea + static_cast<long>(n * kZoneSize), SEEK_SET) != 0 ||
      os::WriteFile(instance->zones + n * kZoneSize, bytes, 1, f) != 1 || std::fflush(f) != 0) {
    return n;
  }
  return inFile;
}

void CloseDat(VpiInstance* instance) {
  if (instance->datFile != nullptr) std::fclose(instance->datFile);
  instance->datFile = nullptr;
}

// A new store in the place of name, open for update: 0, or 1 after its
// line. The zone list stays empty.
int CreateStore(VpiInstance* instance, const char* name) {
  instance->datFile = nullptr;
  switch (CreateWhole(name, instance->lastQuery)) {
    case Created::kDone: break;
    case Created::kOpenFailed:
      err(32, "VPIKTX> OpenLastHoro() fopen() failed: '%s'", name);
      return 1;
    case Created::kWriteFailed:
      err(32, "VPIKTX> OpenLastHoro() fwrite() failed: '%s'", name);
      return 1;
    case Created::kReplaceFailed:
      err(32, "VPIKTX> OpenLastHoro() rename() failed: '%s'", name);
      return 1;
  }
  FILE* f = os::OpenFile(name, "rb+");
  if (f == nullptr) {
    err(32, "VPIKTX> OpenLastHoro() fopen() failed: '%s'", name);
    return 1;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  instance->datFile = f;
  err(64, "VPIKTX> OpenLastHoro() file created: '%s'", name);
  return 0;
}

}  // namespace

int OpenLastHoro(VpiRequest* request) {
  VpiInstance* instance = request->instance;
  std::memset(instance->lastQuery, 0, sizeof instance->lastQuery);
  char name[32];
  FormatDatName(name, sizeof name, request->vpiNumber);

  bool missing = false;
  FILE* f = OpenExisting(name, &missing);
  if (missing) return CreateStore(instance, name);
  if (f == nullptr) {
    instance->datFile = nullptr;
    err(32, "VPIKTX> OpenLastHoro() fopen() failed: '%s'", name);
    return 1;
  }
  // Before any other operation on the stream, as setvbuf requires.
  std::setvbuf(f, nullptr, _IONBF, 0);
  instance->datFile = f;

  long length = -1;
  if (os::SeekFile(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length < 0) {
    err(32, "VPIKTX> OpenLastHoro() fseek()1 failed: '%s'", name);
    CloseDat(instance);
    return 1;
  }
  if (length == 0) {
    // Holds nothing: what a creation cut short by an older build leaves.
    CloseDat(instance);
    err(32, "VPIKTX> OpenLastHoro() '%s' empty, started afresh", name);
    return CreateStore(instance, name);
  }
  if (length < kZoneArea) {
    err(32, "VPIKTX> OpenLastHoro() '%s' file size too small", name);
    CloseDat(instance);
    return 1;
  }
  if (os::SeekFile(f, 0, SEEK_SET) != 0) {
    err(32, "VPIKTX> OpenLastHoro() fseek()2 failed: '%s'", name);
    CloseDat(instance);
    return 1;
  }
  if (std::fread(instance->lastQuery, VPI_LAST_QUERY_ENTRY, VPI_STATIONS, f) != VPI_STATIONS) {
    err(32, "VPIKTX> OpenLastHoro() fread()1 failed: '%s'", name);
    CloseDat(instance);
    return 1;
  }

  const unsigned long rest = static_cast<unsigned long>(length - kZoneArea);
  unsigned long n = rest / kZoneSize;
  // A partial record, or more records than a 16-bit count holds: the excess
  // is ignored and overwritten by later stores.
  if (rest % kZoneSize != 0 || n > kMaxZones) {
    err(32, "VPITKX> OpenLastHoro() WARNING '%s'illegal file size", name);
    if (n > kMaxZones) n = kMaxZones;
  }

  uint32_t capacity = instance->zoneCapacity;
  while (n >= capacity && capacity < kMaxZones) {
    capacity = capacity == 0 ? kInitialZoneCapacity : GrownCapacity(capacity);
  }
  if (capacity != instance->zoneCapacity && !GrowZones(instance, capacity)) {
    err(1, "VPIKTX> OpenLastHoro() ERROR realloc failed !!");
    CloseDat(instance);
    return 1;
  }

  // One read of the whole zone area.
  if (n > 0 && std::fread(instance->zones, kZoneSize, n, f) != n) {
    err(32, "VPIKTX> OpenLastHoro() fread()2 failed: '%s'", name);
    instance->zoneCount = 0;
    CloseDat(instance);
    return 1;
  }
  if (!StrictlyAscending(instance->zones, n)) {
    // Only a failed write leaves such a file behind (a record written past a
    // missing one, or twice). The binary search needs order and unique keys.
    err(32, "VPIKTX> OpenLastHoro() WARNING '%s' zones out of order, sorted", name);
    const unsigned long loaded = n;
    n = SortZones(instance->zones, loaded);
    bool cut = false;
    if (!RewriteZones(f, instance->zones, loaded, n, &cut)) {
      err(32, "VPIKTX> OpenLastHoro() fwrite() failed: '%s'", name);
      instance->zoneCount = 0;
      CloseDat(instance);
      return 1;
    }
    if (!cut) {
      err(32, "VPIKTX> OpenLastHoro() WARNING '%s' not truncated", name);
      n = FillBehindList(instance, f, n, loaded + n);
    }
  }
  instance->zoneCount = static_cast<uint16_t>(n);
  err(64, "VPIKTX> OpenLastHoro() file '%s' opened: %u zones read", name, static_cast<unsigned>(n));
  return 0;
}

int LookupLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber, uint16_t* lastLine,
                   uint8_t* lineCopyOut) {
  *lastLine = 0;
  if (ReqSem(instance) != 0) return 2;
  if (instance->zones == nullptr) {
    RelSem(instance);
    return 2;
  }
  uint8_t key[kZoneSize] = {};
  PutZoneHead(key, station, fileNumber, 0);
  const int p = BinSearch(key, instance->zones, instance->zoneCount, kZoneSize, CompareZoneKeys);
  if (p < instance->zoneCount) {
    const uint8_t* record = instance->zones + static_cast<size_t>(p) * kZoneSize;
    if (SameKey(record, key)) {
      std::memcpy(lineCopyOut, record + kZoneLineCopy, kLineCopySize);
      *lastLine = ZoneLastLine(record);
    }
  }
  RelSem(instance);
  return 0;
}

uint16_t GetLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber,
                     uint8_t* lineCopyOut) {
  uint16_t lastLine = 0;
  LookupLastHoro(instance, station, fileNumber, &lastLine, lineCopyOut);
  return lastLine;
}

int PutLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber, uint16_t lastLine,
                const uint8_t* line) {
  if (ReqSem(instance) != 0) return 1;
  if (instance->zones == nullptr) {
    RelSem(instance);
    return 1;
  }

  uint8_t record[kZoneSize] = {};
  PutZoneHead(record, station, fileNumber, lastLine);
  if (lastLine != 0 && line != nullptr) {
    std::memcpy(record + kZoneLineCopy, line, LineCopyBytes(fileNumber == kJournalFile));
  }

  const uint16_t count = instance->zoneCount;
  const int p = BinSearch(record, instance->zones, count, kZoneSize, CompareZoneKeys);
  uint8_t* at = instance->zones + static_cast<size_t>(p) * kZoneSize;

  if (p < count && SameKey(at, record)) {
    std::memcpy(at, record, kZoneSize);
    WriteFileLastHoro(instance, static_cast<uint16_t>(p), 0);
    err(32, "VPIKTX: PutLastHoro() %04xh replaced at %u (total: %u)", fileNumber,
        static_cast<unsigned>(p), static_cast<unsigned>(count));
    RelSem(instance);
    return 0;
  }

  if (count >= kMaxZones) {
    // A full store still lets the collection log and acknowledge: the
    // station's records come again at its next collection, and the warning
    // says why.
    err(32,
        "VPIKTX> PutLastHoro() WARNING last horo store full, plc %02Xh file %04xh position not "
        "kept",
        station, fileNumber);
    RelSem(instance);
    return 0;
  }
  if (count == instance->zoneCapacity) {
    const uint32_t capacity = GrownCapacity(instance->zoneCapacity);
    if (capacity <= instance->zoneCapacity || !GrowZones(instance, capacity)) {
      err(32, "VPIKTX> PutLastHoro() ERROR realloc failed !!");
      RelSem(instance);
      return 1;
    }
    at = instance->zones + static_cast<size_t>(p) * kZoneSize;
  }

  if (p < count) {
    std::memmove(at + kZoneSize, at, static_cast<size_t>(count - p) * kZoneSize);
    std::memcpy(at, record, kZoneSize);
    instance->zoneCount = static_cast<uint16_t>(count + 1);
    WriteFileLastHoro(instance, static_cast<uint16_t>(p), 1);
    err(32, "VPIKTX: PutLastHoro() %04xh insert at %u (total: %u)", fileNumber,
        static_cast<unsigned>(p), static_cast<unsigned>(count + 1));
  } else {
    std::memcpy(at, record, kZoneSize);
    instance->zoneCount = static_cast<uint16_t>(count + 1);
    WriteFileLastHoro(instance, count, 0);
    err(32, "VPIKTX: PutLastHoro() %04xh added at %u (total: %u)", fileNumber,
        static_cast<unsigned>(count), static_cast<unsigned>(count + 1));
  }
  RelSem(instance);
  return 0;
}

int WriteFileLastHoro(VpiInstance* instance, uint16_t position, uint8_t mode) {
  FILE* f = instance->datFile;
  if (f == nullptr || instance->zones == nullptr || position >= instance->zoneCount || mode > 1) {
    return 1;
  }
  long end = -1;
  if (os::SeekFile(f, 0, SEEK_END) == 0) end = std::ftell(f);
  if (end < 0) {
    err(32, "VPIKTX> WriteFileLastHoro() fseek()1 failed");
    return 1;
  }
  const uint32_t fileSize = static_cast<uint32_t>(end);
  const uint32_t offset = static_cast<uint32_t>(kZoneArea) + kZoneSize * uint32_t{position};
  uint32_t length = kZoneSize;
  bool warned = false;
  if (mode == 0) {
    if (fileSize < offset) {
      err(32, "VPIKTX> WriteFileLastHoro() WARNING 1: illegal file length, might be corrupted");
      warned = true;
    }
  } else {
    length = kZoneSize * (uint32_t{instance->zoneCount} - position);
    if (fileSize != offset + length - kZoneSize) {
      err(32, "VPIKTX> WriteFileLastHoro() WARNING 2: illegal file length, might be corrupted");
      warned = true;
    }
  }
  if (warned) {
    err(64, "VPIKTX: WriteFileLastHoro() offset:%u mode:%u  ulFileSize:%u ulOffset:%u ulToWrite:%u",
        static_cast<unsigned>(position), static_cast<unsigned>(mode), fileSize, offset, length);
  }
  // An insertion shifts the tail by one record. It is written record by
  // record from the end, so that wherever a crash cuts the shift every
  // record of the list is still whole in the file (one may be there twice,
  // which the next load repairs); one write from the insertion point would
  // leave a torn file without the record it overwrote.
  const uint32_t last = mode == 0 ? position : uint32_t{instance->zoneCount} - 1u;
  for (uint32_t i = last + 1; i-- > position;) {
    const uint32_t at = static_cast<uint32_t>(kZoneArea) + kZoneSize * i;
    if (os::SeekFile(f, static_cast<long>(at), SEEK_SET) != 0) {
      err(32, "VPIKTX> WriteFileLastHoro() fseek()2 failed");
      return 1;
    }
    if (os::WriteFile(instance->zones + static_cast<size_t>(i) * kZoneSize, kZoneSize, 1, f) != 1) {
      err(32, "VPIKTX> WriteFileLastHoro() fwrite() failed");
      return 1;
    }
  }
  std::fflush(f);
  return 0;
}

int ReqSem(VpiInstance* instance) {
  if (instance->mutex == nullptr) return 2;
  uint32_t lastError = 0;
  switch (os::WaitNamedMutex(instance->mutex, instance->commTimeout * 30, &lastError)) {
    case os::WaitResult::Obtained:
    case os::WaitResult::Abandoned: return 0;
    case os::WaitResult::TimedOut:
      err(32, "VPIKTX> ReqSem() TIMEOUT requesting MUTEX semaphore");
      return 2;
    case os::WaitResult::Failed: break;
  }
  err(32, "VPIKTX> ReqSem() ERROR requesting MUTEX semaphore %d", static_cast<int>(lastError));
  return 2;
}

int RelSem(VpiInstance* instance) {
  uint32_t lastError = 0;
  if (instance->mutex == nullptr || !os::ReleaseNamedMutex(instance->mutex, &lastError)) {
    err(32, "VPIKTX> RelSem() ERROR releasing MUTEX semaphore %d", static_cast<int>(lastError));
    return 2;
  }
  return 0;
}

int CompareZoneKeys(const void* a, const void* b) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  if (x[kZoneStation] != y[kZoneStation]) return x[kZoneStation] < y[kZoneStation] ? -1 : 1;
  const uint16_t fx = ZoneFileNumber(x);
  const uint16_t fy = ZoneFileNumber(y);
  if (fx != fy) return fx < fy ? -1 : 1;
  return 0;
}

int BinSearch(const void* key, const void* base, int count, int size,
              int (*compare)(const void*, const void*)) {
  if (count <= 0) return 0;
  const auto* records = static_cast<const uint8_t*>(base);
  auto at = [&](int i) { return records + static_cast<size_t>(i) * static_cast<size_t>(size); };
  int lo = 0;
  int hi = count - 1;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (compare(key, at(mid)) < 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  if (compare(key, at(lo)) <= 0) return lo;
  if (compare(key, at(hi)) <= 0) return hi;
  return hi + 1;
}

}  // namespace vpiktx
