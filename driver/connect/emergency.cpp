// Emergency disconnect: cleans up after a connection that broke while the
// host was using it, leaving the station as a disconnect-gate write would.
#include <atomic>
#include <cstdio>

#include "connect/connect.h"
#include "host/host.h"
#include "instance/figures.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"

namespace vpiktx {

void EmergencyDisconnect(VpiRequest* request) {
  const auto* record = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(record->gate.station);

  EnableSampling(request, kSamplingOff);
  request->disconnectOnBreak = 0;

  // Taken in one step: a disconnect-gate write or EndVpi hanging up the
  // same connection meanwhile hands it back alone.
  const uint8_t ref = ExchangeStationConnection(request->instance, station, VPI_NO_CONNECTION);
  const uint32_t rc = HangUpTaken(request->instance, ref);
  NoteCallEnd(request->instance, station, kCallBroken);
  if (rc != 0) {
    err(64, "VPIKTX> EmergencyDisconnect() error MDMLNK_Disconnect() %s", ModemErrorText(rc).text);
  }

  char line[kEventLineSize];
  std::snprintf(line, sizeof line, "VPIKTX%02u %02x:modem connection with plc broken",
                static_cast<unsigned>(request->vpiNumber), station);
  ReportConnectionEvent(request, line);
}

void OnBrokenConnection(VpiRequest* request) { EmergencyDisconnect(request); }

}  // namespace vpiktx
