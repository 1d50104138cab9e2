// Connection gates: writes of the 'A', 'I', 'E' and 'D' gates answer, dial,
// check and hang up a station, switch its sampling and start collections.
//
// A write holds the station's claim from before it looks at the station
// until it has left it connected, collecting or free, so two requests never
// both take a station. Once StartReadHoroDataThread has answered 0 the
// station's entry belongs to the reader thread and nothing here touches it
// again. A write that finds its instance ending stops at its next step: it
// hangs up only a connection still in the table, which EndVpi may have
// taken already.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "connect/connect.h"
#include "format/value_buffer.h"
#include "history/history.h"
#include "host/host.h"
#include "instance/figures.h"
#include "instance/instance.h"
#include "instance/modem_turns.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"
#include "os/os.h"

namespace vpiktx {
namespace {

struct Target {
  VpiInstance* instance;
  uint8_t station;
  unsigned vpi;
};

Target TargetOf(VpiRequest* request) {
  const auto* record = GateRecordOf(request);
  return {request->instance, static_cast<uint8_t>(record->gate.station),
          static_cast<unsigned>(request->vpiNumber)};
}

// The station's claim for the life of one write: empty when another request
// holds it.
struct ClaimRelease {
  void operator()(const Target* t) const { ReleaseStation(t->instance, t->station); }
};
using Claim = std::unique_ptr<const Target, ClaimRelease>;
Claim TakeClaim(const Target& t) {
  return Claim(ClaimStation(t.instance, t.station) ? &t : nullptr);
}

bool Busy(const Target& t) { return StationBusy(t.instance, t.station); }

// True when a new connection may not be made: another request holds the
// station, or it is connected or collecting.
bool InUse(const Target& t, const Claim& claim) {
  return !claim || StationConnection(t.instance, t.station) != VPI_NO_CONNECTION || Busy(t);
}

// Takes the station's reference out of the table and hangs it up once no
// call is on its way on it; nothing when the table holds none any more
// (EndVpi took it). Returns the modem status.
uint32_t HangUp(const Target& t) {
  const uint8_t ref = ExchangeStationConnection(t.instance, t.station, VPI_NO_CONNECTION);
  return HangUpTaken(t.instance, ref);
}

// After a step that may have taken long: true (and the station hung up and
// left free) when EndVpi has begun meanwhile.
bool StopForEnd(const Target& t) {
  if (!InstanceEnding(t.instance)) return false;
  HangUp(t);
  return true;
}

// A generic JBUS slave never answers the identity byte: a station listed
// with NOCHECK is taken as the one dialled.
int CheckDialled(VpiRequest* request, const Target& t) {
  if (t.instance->noCheck[t.station] != 0) return 0;
  return CheckStation(request);
}

// Dials the station. Returns 0 with the reference stored in the station's
// entry, or the modem status (the entry stays 255). A reference that the
// one-byte table cannot hold is hung up and refused: stored as its low byte
// it would name another connection, or none.
uint32_t Dial(const Target& t) {
  uint16_t ref = 0;
  uint32_t rc = MDMLNK_Connect(t.station, t.instance->commTimeout, &ref);
  if (FramesTraced(t.instance)) TraceDial(t.station, rc, ref);
  if (rc != 0) {
    // A dial that failed otherwise gave its modem back.
    if (rc != mdmlnk::kNoFreeModem) NoteModemFreed();
    return rc;
  }
  if (ref >= VPI_NO_CONNECTION) {
    MDMLNK_Disconnect(ref);
    NoteModemFreed();
    return mdmlnk::kIllegalRef;
  }
  SetStationConnection(t.instance, t.station, static_cast<uint8_t>(ref));
  // A host request that looked at the station before the claim may have
  // found this connection.
  WaitStationLineFree(t.instance, t.station);
  return 0;
}

// After a dial that found every modem of the station's line busy: waits in
// the process's queue and dials again on each turn, until a modem is free,
// MODEM_WAIT runs out or EndVpi begins. Returns the last dial's status,
// kNoFreeModem when the wait ran out or was stopped. The call's clock
// starts when the modem is got.
uint32_t WaitForModem(const Target& t) {
  const uint64_t boundMs = uint64_t{ModemWaitSeconds(t.instance)} * 1000u;
  if (boundMs == 0) return mdmlnk::kNoFreeModem;
  ModemTurn turn;
  NoteModemWait(t.instance, t.station);
  err(64, "VPIKTX> plc %02Xh waits for a free modem", t.station);
  const uint64_t start = os::MonotonicMs();
  // The waits that ran their length: with a sleep hook they take no time
  // on the clock.
  uint64_t ranOut = 0;
  for (;;) {
    if (InstanceEnding(t.instance)) return mdmlnk::kNoFreeModem;
    const uint64_t elapsed = std::max(os::MonotonicMs() - start, ranOut);
    if (elapsed >= boundMs) {
      err(64, "VPIKTX> plc %02Xh found no free modem within %u s", t.station,
          ModemWaitSeconds(t.instance));
      return mdmlnk::kNoFreeModem;
    }
    const auto slice = static_cast<uint32_t>(std::min<uint64_t>(kModemPollMs, boundMs - elapsed));
    const ModemTurn::Waited waited = turn.Await(slice);
    if (waited == ModemTurn::Waited::kRanOut || waited == ModemTurn::Waited::kPoll) ranOut += slice;
    if (waited != ModemTurn::Waited::kTurn && waited != ModemTurn::Waited::kPoll) continue;
    if (InstanceEnding(t.instance)) return mdmlnk::kNoFreeModem;
    const uint32_t rc = Dial(t);
    if (rc == mdmlnk::kNoFreeModem) {
      turn.Missed();
      continue;
    }
    if (rc == 0) {
      RestartCallClock(t.instance, t.station);
      const uint64_t waitedMs = std::max(os::MonotonicMs() - start, ranOut);
      err(64, "VPIKTX> plc %02Xh got a modem after %u.%u s", t.station,
          static_cast<unsigned>(waitedMs / 1000u), static_cast<unsigned>(waitedMs % 1000u / 100u));
    }
    return rc;
  }
}

// Dials, waiting for a free modem as WaitForModem does. A dial that comes
// while a turn is on its way to the dials already waiting queues behind
// them at once.
uint32_t DialInTurn(const Target& t) {
  const bool queue = ModemWaitSeconds(t.instance) != 0 && ModemTurnPending();
  const uint32_t rc = queue ? uint32_t{mdmlnk::kNoFreeModem} : Dial(t);
  return rc == mdmlnk::kNoFreeModem ? WaitForModem(t) : rc;
}

enum class Dialled { kReady, kRefused, kWrongStation };

// The start of an outgoing call, kind "time-stamp data" or "on-line": the
// station free, dialled and checked. kRefused after its lines when it is
// not, or when EndVpi began; kWrongStation with the station still connected
// and nothing reported yet.
Dialled DialOut(VpiRequest* request, const Target& t, const Claim& claim, const char* kind) {
  if (InUse(t, claim)) {
    if (InstanceEnding(t.instance)) return Dialled::kRefused;
    err(64, "VPIKTX> plc %02Xh already connected!!", t.station);
    return Dialled::kRefused;
  }
  NoteCallStart(t.instance, t.station, false);
  const uint32_t rc = DialInTurn(t);
  if (StopForEnd(t)) return Dialled::kRefused;
  if (rc != 0) {
    NoteCallEnd(t.instance, t.station, kCallRefused);
    char line[kEventLineSize];
    std::snprintf(line, sizeof line, "VPIKTX%02u %02x: OUTCALL (%s) connection failed", t.vpi,
                  t.station, kind);
    ReportConnectionEvent(request, line);
    err(64, "VPIKTX> error MDMLNK_Connect() %s", ModemErrorText(rc).text);
    return Dialled::kRefused;
  }
  const int checked = CheckDialled(request, t);
  if (StopForEnd(t)) return Dialled::kRefused;
  return checked != 0 ? Dialled::kWrongStation : Dialled::kReady;
}

// Starts the collection of a connected station whose check answered
// `checked`. Without a reader the event says why and the station is hung
// up. Returns 0, 1, or the reader's start status.
int32_t StartCollection(VpiRequest* request, const Target& t, int checked, bool incoming) {
  const char* call = incoming ? "IN-CALL" : "OUTCALL";
  char line[kEventLineSize];
  int32_t result;
  if (checked != 0) {
    std::snprintf(line, sizeof line, "VPIKTX%02u %02x: %s (time-stamp data) wrong PLC address",
                  t.vpi, t.station, call);
    result = 1;
  } else {
    const int started = StartReadHoroDataThread(request);
    if (started == 0) return 0;
    std::snprintf(line, sizeof line, "VPIKTX%02u %02x: %s (time-stamp data) start thread error",
                  t.vpi, t.station, call);
    result = started;
  }
  NoteCallEnd(t.instance, t.station, checked != 0 ? kCallWrongPlc : kCallNotStarted);
  ReportConnectionEvent(request, line);
  const uint32_t rc = HangUp(t);
  if (rc != 0) {
    if (incoming) {
      err(64, "VPIKTX> INCALL error MDMLNK_Disconnect() %s", ModemErrorText(rc).text);
    } else {
      err(64, "VPIKTX> error MDMLNK_Disconnect() %s", ModemErrorText(rc).text);
    }
    return 1;
  }
  return result;
}

int32_t AutoAnswerWrite(VpiRequest* request) {
  const Target t = TargetOf(request);
  request->disconnectOnBreak = 0;
  const Claim claim = TakeClaim(t);
  if (InUse(t, claim)) {
    if (InstanceEnding(t.instance)) return 1;
    err(64, "VPIKTX> INCALL but plc %02Xh already connected!!", t.station);
    return 1;
  }
  const auto* record = GateRecordOf(request);
  const uint8_t ref = static_cast<uint8_t>(ValueWord(record->data) & 0xFFu);
  NoteCallStart(t.instance, t.station, true);
  SetStationConnection(t.instance, t.station, ref);
  WaitStationLineFree(t.instance, t.station);  // as after a dial
  OwnTimeout(t.instance, t.station, ref, t.instance->commTimeout);
  if (StopForEnd(t)) return 1;

  const int checked = t.instance->inCallCheck != 0 ? CheckStation(request) : 0;
  if (StopForEnd(t)) return 1;
  return StartCollection(request, t, checked, true);
}

// An 'I' write (a collection) or an 'E' write (on-line).
int32_t OutgoingCallWrite(VpiRequest* request, bool online) {
  const Target t = TargetOf(request);
  request->disconnectOnBreak = 0;
  const Claim claim = TakeClaim(t);
  const Dialled dialled = DialOut(request, t, claim, online ? "on-line" : "time-stamp data");
  if (dialled == Dialled::kRefused) return 1;
  if (!online) return StartCollection(request, t, dialled == Dialled::kWrongStation ? 1 : 0, false);
  if (dialled == Dialled::kWrongStation) {
    char line[kEventLineSize];
    std::snprintf(line, sizeof line, "VPIKTX%02u %02x: OUTCALL (on-line) wrong PLC address", t.vpi,
                  t.station);
    NoteCallEnd(t.instance, t.station, kCallWrongPlc);
    ReportConnectionEvent(request, line);
    const uint32_t rc = HangUp(t);
    if (rc != 0) err(64, "VPIKTX> error MDMLNK_Disconnect() %s", ModemErrorText(rc).text);
    return 1;
  }
  NoteCallEnd(t.instance, t.station, kCallOnline);
  EnableSampling(request, t.instance->sampleFlag);
  return 0;
}

int32_t DisconnectWrite(VpiRequest* request) {
  const Target t = TargetOf(request);
  EnableSampling(request, kSamplingOff);
  request->disconnectOnBreak = 0;
  const Claim claim = TakeClaim(t);
  if (!claim) {
    if (InstanceEnding(t.instance)) return 1;
    err(64, "VPIKTX> error, plc %02Xh connection request in progress", t.station);
    return 1;
  }
  if (Busy(t)) {
    err(64, "VPIKTX> %s('%s') failed, plc %02xh busy reading time-stamp data", "SingleWrite",
        GateRecordOf(request)->text != nullptr ? GateRecordOf(request)->text : "",
        static_cast<unsigned>(t.station));
    return 1;
  }
  if (StationConnection(t.instance, t.station) == VPI_NO_CONNECTION) {
    err(64, "VPIKTX> error, station %01Xh was not connected on-line", t.station);
    return 1;
  }
  if (t.instance->disconnectReadJournal == 1) {
    if (StartReadHoroDataThread(request) != 0) {
      char line[kEventLineSize];
      std::snprintf(line, sizeof line, "VPIKTX%02u %02x: DISCONNECT (read time-stamp data) error",
                    t.vpi, t.station);
      ReportConnectionEvent(request, line);
    }
    return 0;
  }
  const uint32_t rc = HangUp(t);
  NoteCallEnd(t.instance, t.station, kCallOnline);  // its whole duration now
  if (rc != 0) {
    err(64, "VPIKTX> error MDMLNK_Disconnect() %s", ModemErrorText(rc).text);
    return 1;
  }
  return 0;
}

}  // namespace

int32_t ConnectionGateWrite(VpiRequest* request) {
  switch (GateRecordOf(request)->gate.memoryType) {
    case 'A': return AutoAnswerWrite(request);
    case 'I': return OutgoingCallWrite(request, false);
    case 'E': return OutgoingCallWrite(request, true);
    case 'D': return DisconnectWrite(request);
    default: return 1;
  }
}

}  // namespace vpiktx
