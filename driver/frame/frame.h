// Entry point, command handlers of the frame, cold start and configuration.
//
// Every handler takes the whole request and returns 0 (done), 1 (failed) or
// 2 (resource failure). VpiMain has checked the request, its instance and
// the argument record the command reads before a handler runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

// Process-wide shut-down flag: set by EndVpi, cleared by ColdStart. While set,
// VpiMain answers 0 to every command but ColdStart, GetVpiInfo and the EndVpi
// of an instance still started.
extern std::atomic<bool> ended;

extern const char kDriverName[];  // "KTX - PERAX DRIVER"
extern const char kBanner[];      // 240 bytes + NUL, code page 437 box

// Ends the instance first when it is still started (as EndVpi would, one
// line). Gives every field of the block its start value, reads the .INT file and,
// with fullStart, creates the mutex, the zone list and opens the .DAT file;
// then registers the host client. Returns 0; 1 when the mutex, the .DAT file
// or the client failed; 2 when the zone list could not be allocated. What a
// failed cold start already did stays done.
int32_t ColdStart(VpiRequest* request);

int32_t WarmStart(VpiRequest* request);  // 0, nothing else

// Fills the VpiInfoRecord; reads no instance. Returns 0.
int32_t GetVpiInfo(VpiRequest* request);

// Hangs up every connection, waits until no reader thread of the instance
// runs, releases the zone list, closes the .DAT file and removes the host
// client. Returns 0, and only when the host may free the block.
int32_t EndVpi(VpiRequest* request);

// EndVpi's work on one started instance, without the shut-down flag; also
// run by a ColdStart of an instance that is still started, which has told
// it already (told false: no first line).
void EndInstance(VpiInstance* instance, bool told);

// Commands 5 and 6: the gate's read as its memory type routes it; the
// result, logged when not 0.
int32_t SingleRead(VpiRequest* request);
int32_t BlockRead(VpiRequest* request);
// Command 7 for every memory type, routed as the type's write says.
int32_t SingleWrite(VpiRequest* request);
// Command 10: four words of type '3' only. Returns 0 or 1.
int32_t BlockWrite(VpiRequest* request);

// 'L' gates, the station figures: a read puts the figure of the gate's
// address in the value buffer (a word in the value word, a 32-bit figure in
// bytes 0-3), 0; a write to address 0000 resets the station's figures, 0;
// a write to any other address is refused with its line, 1.
int ReadFigureGate(VpiRequest* request);
int WriteFigureGate(VpiRequest* request);

// Not supported: one line each, 1.
int32_t CloseCom(VpiRequest* request);
int32_t ReOpenCom(VpiRequest* request);
int32_t ChangeVpiParams(VpiRequest* request);

// Reads VPIKTXnn.INT, VPIKTXn.INT or VPIKTX.INT (the first that opens) over
// the instance's values; a missing file or a wrong line is logged and the
// values stay as they were.
void ReadIntFile(VpiRequest* request);

}  // namespace vpiktx
