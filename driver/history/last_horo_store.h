// The last-horo store: the .DAT file, the sorted zone list, the instance mutex.
//
// The file holds the 1536-byte last-query table followed by 15-byte zone
// records sorted by (station, file number). Record i of the zone list equals
// the record at file offset 1536 + 15 * i, except after a failed file write.
// The zone list and every seek-and-write on the file are used only while
// owning the instance mutex (ReqSem/RelSem); the mutex is not recursive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format/dat_file.h"
#include "locking/locking.h"
#include "vpiktx/vpi.h"

namespace vpiktx {

inline constexpr uint16_t kInitialZoneCapacity = 128;
inline constexpr uint32_t kMaxZones = 65535;

// Opens VPIKTXnn.DAT (creating it, 1536 zero bytes, only when it does not
// exist) and loads lastQuery and the zone list. Caller: ColdStart, with the
// mutex created, a zone buffer of zoneCapacity records and zoneCount 0, before
// any reader thread exists. Zones out of order or repeated are sorted (the
// copy furthest into the file kept) and the file rewritten to hold exactly
// that list. Returns 0, or 1 after one logged line; on failure datFile is
// closed and null.
int OpenLastHoro(VpiRequest* request);

// Sets *lastLine to the zone's lastLine and copies its 10-byte line copy to
// lineCopyOut. Returns 0 (a missing zone: *lastLine 0, lineCopyOut untouched)
// or 2 when the store cannot be consulted (mutex not obtained, no zone list;
// *lastLine 0), so that a collection never mistakes the second for a file
// never collected.
int LookupLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber, uint16_t* lastLine,
                   uint8_t* lineCopyOut);
// The zone's lastLine, its line copy to lineCopyOut; 0 with lineCopyOut
// untouched when absent or when the store cannot be consulted.
uint16_t GetLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber,
                     uint8_t* lineCopyOut);

// Stores the zone with lastLine and a copy of line (10 bytes for the journal,
// 8 otherwise; none when lastLine is 0 or line is null) and writes it through
// to the file. Returns 0 (also when the file write failed, and after one
// warning when a new zone would pass kMaxZones: nothing is stored), or 1 when
// the mutex, the store or memory for one more record is missing (nothing
// changed).
int PutLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber, uint16_t lastLine,
                const uint8_t* line);

// The instance mutex (the OS object at instance->mutex) as the lock analysis
// names it. Only the annotations use it: it has no definition.
annotated::External& InstanceMutex(const VpiInstance* instance);

// Writes record `position` (mode 0) or records position..zoneCount-1 (mode 1)
// to the file and flushes. Returns 0 or 1.
int WriteFileLastHoro(VpiInstance* instance, uint16_t position, uint8_t mode)
    REQUIRES(InstanceMutex(instance));

// 0 owned (also after an abandoned owner), 2 not.
int ReqSem(VpiInstance* instance) TRY_ACQUIRE(0, InstanceMutex(instance));
// 0, or 2 when the caller did not own it. Its body hands the release to the OS.
int RelSem(VpiInstance* instance) RELEASE(InstanceMutex(instance)) NO_THREAD_SAFETY_ANALYSIS;

// -1, 0 or 1 by station byte, then the little-endian file number at bytes 1-2.
int CompareZoneKeys(const void* a, const void* b);

// Position of the first of count sorted records not less than key: count when
// all are less, 0 for an empty array.
int BinSearch(const void* key, const void* base, int count, int size,
              int (*compare)(const void*, const void*));

// The store opens, positions, writes and cuts its file, and grows its zone
// list, through the OS layer's hooked calls (os::OpenFile, os::Realloc, ...).

}  // namespace vpiktx
