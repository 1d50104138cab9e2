// Process-wide record of the started instances, keyed by the block's
// address and a mark written into the block at its start: who is still
// using each block and which of its stations a
// connection request holds. It lives outside the block because the host
// frees the block right after EndVpi, while a host thread or a reader may
// still be on its way out.
//
// One lock guards the whole table; every call here is short and never
// waits for anything but that lock.
#pragma once

#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

// Table size: more instances than any host runs (VPI numbers have two digits).
inline constexpr int kMaxInstances = 256;

// Notes a cold-started instance and writes its mark into the block; a block
// already noted (address and mark) keeps its record, users and claims.
// Returns false when the table is full. Every other call here knows a block
// only while it carries its mark.
bool NoteInstanceStarted(VpiInstance* instance);
// A record at instance's address whose mark the block no longer carries: the
// host freed that block without EndVpi and this is a new one. Drops the
// record (true) without touching the block or what it held.
bool ForgetUnmarkedInstance(VpiInstance* instance);
// True from NoteInstanceStarted until NoteInstanceEnded, ending or not.
bool InstanceStarted(VpiInstance* instance);
void NoteInstanceEnded(VpiInstance* instance);
// One use of an instance: a host request in VpiMain or a reader thread.
struct InstanceUse {
  int slot = -1;
  uint32_t generation = 0;
};
// The current start of instance (no use counted; slot -1 when not started),
// and whether that start is still on. StillStarted reads only the record,
// never the block, which the host may have freed since.
InstanceUse StartOf(VpiInstance* instance);
bool StillStarted(const InstanceUse& start);
// Counts a use of a started instance. False (and nothing counted) when the
// instance is not started, or is ending and whileEnding is false. A reader
// started by a request that is itself a use passes whileEnding: its
// starter already keeps the record alive.
bool EnterInstance(VpiInstance* instance, InstanceUse* use, bool whileEnding = false);
// Ends a use; nothing when use holds none. After the last use of an ending
// instance its EndVpi may return, and the host free the block: the caller
// touches the block no more.
void LeaveInstance(InstanceUse* use);

// EndVpi's side: from BeginEnding on new uses are refused; UsesOf counts
// those still running (0 for an instance not started). BeginEnding returns
// false when the instance is not started or another call is ending it.
bool BeginEnding(VpiInstance* instance);
bool InstanceEnding(VpiInstance* instance);
int UsesOf(VpiInstance* instance);

// One connection request at a time per station: a claim is taken before a
// connection-gate write looks at the station and released when the write
// has left the station connected, collecting or free. False when another
// request holds it or the instance is not started or ending.
bool ClaimStation(VpiInstance* instance, uint8_t station);
void ReleaseStation(VpiInstance* instance, uint8_t station);

// One line per station: a host request that may talk to the station is
// counted, inside its use, from before it looks at the station's busy entry
// to its end; a reader that has just made the station busy, and a
// connection request that has just connected it, wait until none is
// counted. Either the request sees busy (or the claim), or the other side
// sees the count and waits. EnterStationLine counts nothing and returns
// false while a connection request holds the station's claim: the station
// is being dialled, checked or hung up and is not the host's to talk to.
bool EnterStationLine(const InstanceUse& use, uint8_t station);
void LeaveStationLine(const InstanceUse& use, uint8_t station);
// The calls here that wait for more than the lock: for the counted
// requests, each bounded by its own receive time-outs.
void WaitStationLineFree(const InstanceUse& use, uint8_t station);
void WaitStationLineFree(VpiInstance* instance, uint8_t station);

// What a station's line has shown on one connection: the longest wait from
// the end of a request to the first two bytes of a reply, and the slowest
// rate of a reply's further bytes. `shown` once a reply came that answered
// a request on a line with nothing else on its way.
struct LineTiming {
  bool shown = false;
  uint8_t reference = VPI_NO_CONNECTION;  // the connection it was shown on
  uint16_t turnaroundMs = 0;
  uint16_t byteMicros = 0;  // 0: no reply long enough to tell
};
// The station's timing on the connection `reference`; none shown when it
// was shown on another one or the instance is not started. Kept without a
// lock: a read and a note may cross, each sees the other's before or after.
LineTiming StationLineTiming(VpiInstance* instance, uint8_t station, uint8_t reference);
// Raises the figures kept for the station's connection `reference` (a new
// reference starts them anew) to those of a good reply; `clean` marks them
// shown.
void NoteLineTiming(VpiInstance* instance, uint8_t station, uint8_t reference,
                    uint32_t turnaroundMs, uint32_t byteMicros, bool clean);
// A new connection, or none: nothing it has not shown is known of it.
void ForgetLineTiming(VpiInstance* instance, uint8_t station);

}  // namespace vpiktx
