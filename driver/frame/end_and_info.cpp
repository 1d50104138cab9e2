// The commands that belong to the frame itself: the driver description, the
// shut-down of an instance, the warm start and the unsupported commands.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "frame/frame.h"
#include "instance/accessors.h"
#include "instance/figures.h"
#include "instance/instance.h"
#include "instance/modem_turns.h"
#include "jbus/owned_link.h"
#include "host/host.h"
#include "os/os.h"

namespace vpiktx {

std::atomic<bool> ended{false};

const char kDriverName[] = "KTX - PERAX DRIVER";

#define VPIKTX_CD8 "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
#define VPIKTX_CD77                                                                       \
  VPIKTX_CD8 VPIKTX_CD8 VPIKTX_CD8 VPIKTX_CD8 VPIKTX_CD8 VPIKTX_CD8 VPIKTX_CD8 VPIKTX_CD8 \
      VPIKTX_CD8 "\xCD\xCD\xCD\xCD\xCD"
#define VPIKTX_BLANK23 "                       "

// A framed box of three 79-character lines in code page 437, after a backspace.
const char kBanner[] =
    "\x08"
    "\xC9" VPIKTX_CD77
    "\xBB"
    "\n"
    "\xBA"
    " VPIKTX:  PERAX  P200, P200X using MULTI MODEM Driver." VPIKTX_BLANK23
    "\xBA"
    "\n"
    "\xC8" VPIKTX_CD77 "\xBC";

#undef VPIKTX_BLANK23
#undef VPIKTX_CD77
#undef VPIKTX_CD8

static_assert(sizeof kBanner == 241, "banner is 240 bytes and a NUL");

// The block as a host of each width knows it: it allocates what GetVpiInfo
// reports, and a block kept by a host outlives a driver update. Checked when
// built, so a build that cannot run on this machine still proves its layout.
struct BlockLayout {
  size_t zones, lastQuery, alertMode, connection, busy, sampleFlag, mutex, noCheck, figures,
      startMark, size;
};
constexpr BlockLayout kLayout32{12, 20, 1556, 1816, 2072, 2328, 2332, 2336, 2592, 2600, 2608};
constexpr BlockLayout kLayout64{16, 28, 1564, 1824, 2080, 2336, 2344, 2352, 2608, 2616, 2624};
constexpr BlockLayout kLayout = sizeof(void*) == 4 ? kLayout32 : kLayout64;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(offsetof(VpiInstance, zones) == kLayout.zones &&
                  offsetof(VpiInstance, lastQuery) == kLayout.lastQuery &&
                  offsetof(VpiInstance, alertMode) == kLayout.alertMode &&
                  offsetof(VpiInstance, connection) == kLayout.connection &&
                  offsetof(VpiInstance, busy) == kLayout.busy &&
                  offsetof(VpiInstance, sampleFlag) == kLayout.sampleFlag &&
                  offsetof(VpiInstance, mutex) == kLayout.mutex &&
                  offsetof(VpiInstance, noCheck) == kLayout.noCheck &&
                  offsetof(VpiInstance, figures) == kLayout.figures &&
                  offsetof(VpiInstance, startMark) == kLayout.startMark &&
                  sizeof(VpiInstance) == kLayout.size,
              "the instance block moved: hosts allocate and keep the old layout");

namespace {

constexpr int32_t kInfoCode = 80;
constexpr int32_t kInfoValue = 4;
constexpr int32_t kInfoFlag = 1;
constexpr uint32_t kBusyPollMs = 10;

// Waits until stillBusy(instance) is false, saying once when the wait lasts
// longer than a reader may wait for the instance mutex.
template <typename StillBusy>
void PollWhile(VpiInstance* instance, StillBusy stillBusy) {
  os::PollUntil([&] { return !stillBusy(instance); }, kBusyPollMs, os::kNoBound,
                uint64_t{instance->commTimeout} * 30,
                [] { err(32, "VPIKTX> EndVpi() waiting for time-stamp data readers to end"); });
}

// True while a host request, connection-gate write or reader thread of the
// instance is left. They end soon once their connection is gone, which the
// caller has made sure of; a dial still running ends at its time-out. Only
// the driver's own record is read: a reader counts as a use from before it
// marks its station busy until after it clears it.
bool UsersLeft(VpiInstance* instance) { return UsesOf(instance) > 0; }

}  // namespace

int32_t GetVpiInfo(VpiRequest* request) {
  err(0, "VPIKTX: Entering GetVpiInfo()");
  auto* info = static_cast<VpiInfoRecord*>(request->argument);
  info->infoCode = kInfoCode;
  info->driverName = kDriverName;
  info->banner = kBanner;
  info->instanceSize = static_cast<uint32_t>(sizeof(VpiInstance));
  info->infoValue = kInfoValue;
  info->infoFlag = kInfoFlag;
  err(0, "VPIKTX: Returning from GetVpiInfo()");
  return 0;
}

void EndInstance(VpiInstance* instance, bool told) {
  // From here on no new request, write or reader of the instance starts;
  // those on their way stop at their next step. A second call meanwhile
  // (EndVpi and a ColdStart from two threads) waits for the first.
  const InstanceUse start = StartOf(instance);
  if (!BeginEnding(instance)) {
    // Until that start of the block is over (a ColdStart may start it anew).
    PollWhile(instance, [start](VpiInstance*) { return start.slot >= 0 && StillStarted(start); });
    return;
  }
  WakeModemWaiters();  // a dial of this instance waiting for a modem stops
  if (told) err(64, "VPIKTX> EndVpi() disconnecting all MM connections");
  // Every entry is taken first, each in one step, so a reader or a write
  // hanging up at the same moment and this loop never both hand the same
  // reference back; then one wait for the calls still on their way on all
  // of them, so the stations together wait no longer than one call.
  std::array<uint8_t, VPI_STATIONS> taken;
  for (int station = 0; station < VPI_STATIONS; ++station) {
    taken[station] =
        ExchangeStationConnection(instance, static_cast<uint8_t>(station), VPI_NO_CONNECTION);
  }
  WaitForCallsOn(taken.data(), taken.size(), CallsBoundMs(instance));
  for (const uint8_t reference : taken) {
    if (reference == VPI_NO_CONNECTION) continue;
    const uint32_t rc = MDMLNK_Disconnect(reference);
    NoteModemFreed();
    if (rc != 0) {
      err(64, "VPIKTX> EndVpi() MDMLNK_Disconnect(%u), %s", static_cast<unsigned>(reference),
          ModemErrorText(rc).text);
    }
  }
  // The host frees the block right after EndVpi: no request, write or
  // reader may still use the zone list, the file or the block then.
  PollWhile(instance, UsersLeft);
  if (instance->zones != nullptr) {
    std::free(instance->zones);
    instance->zones = nullptr;
  }
  instance->zoneCount = 0;
  instance->zoneCapacity = 0;
  FreeFigures(instance->figures);
  instance->figures = nullptr;
  if (instance->datFile != nullptr) {
    std::fclose(instance->datFile);
    instance->datFile = nullptr;
  }
  OrvRmClient(instance->clientId);
  NoteInstanceEnded(instance);
}

int32_t EndVpi(VpiRequest* request) {
  ended.store(true);
  EndInstance(request->instance, true);
  return 0;
}

int32_t WarmStart(VpiRequest*) { return 0; }

int32_t CloseCom(VpiRequest*) {
  err(32, "VPIKTX> CloseCom() not supported");
  return 1;
}

int32_t ReOpenCom(VpiRequest*) {
  err(32, "VPIKTX> ReOpenCom() not supported");
  return 1;
}

int32_t ChangeVpiParams(VpiRequest*) {
  err(32, "VPIKTX> ChangeVpiParams() not supported");
  return 1;
}

}  // namespace vpiktx
