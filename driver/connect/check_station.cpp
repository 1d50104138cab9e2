// Station identity exchange: the identification byte 0x93 sent one byte per
// send, and the station number read back from the reply, in the form of the
// station's model.
#include "connect/connect.h"
#include "format/station_model.h"
#include "host/host.h"
#include "instance/figures.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"
#include "os/os.h"

namespace vpiktx {
namespace {

constexpr uint32_t kIdentitySends = 30;
constexpr uint32_t kIdentityRead = 10;
constexpr uint32_t kIdentityTail = 2 * kIdentitySends - kIdentityRead;

}  // namespace

int CheckStation(VpiRequest* request) {
  VpiInstance* instance = request->instance;
  const auto* record = static_cast<const GateIoRecord*>(request->argument);
  const uint8_t station = static_cast<uint8_t>(record->gate.station);
  const uint8_t ref = StationConnection(instance, station);
  const bool v2 = instance->stationModel[station] == kP200V2;

  os::SleepMs(kCheckSettleMs);
  OwnFlush(instance, station, ref);

  uint32_t status = 0;
  uint32_t sent = 0;
  if (v2) {
    for (int i = 0; i < 6; ++i) {
      sent += (status = OwnSend(instance, station, ref, &kIdentityByte, 1)) == 0;
    }
  } else {
    for (int group = 0; group < 3; ++group) {
      for (int i = 0; i < 10; ++i) {
        sent += (status = OwnSend(instance, station, ref, &kIdentityByte, 1)) == 0;
      }
      os::SleepMs(kCheckGroupPauseMs);
    }
  }
  CountFigure(instance, station, kBytesSent, sent);
  if (status != 0) {
    err(64, "VPIKTX> CheckStation() MDMLNK_Send() %s", ModemErrorText(status).text);
    return 1;
  }

  uint8_t reply[10];
  std::memset(reply, kIdentityByte, sizeof reply);
  const uint32_t wanted = v2 ? 6 : 10;
  uint32_t received = 0;
  status = OwnReceive(instance, station, ref, reply, wanted, &received);
  CountFigure(instance, station, kBytesReceived, received <= wanted ? received : 0);
  // A short answer is a failure too: the bytes that did not arrive still
  // hold 0x93 and would otherwise be compared as if the station sent them.
  if (status != 0 || received != wanted) {
    err(64, "VPIKTX> CheckStation() MDMLNK_Receive() %s (%u/%u)", ModemErrorText(status).text,
        static_cast<unsigned>(received), static_cast<unsigned>(wanted));
    return 1;
  }

  if (v2) {
    if (reply[1] != reply[0] || reply[2] != reply[0] || reply[3] != reply[0] ||
        reply[4] != reply[0]) {
      err(64, "VPIKTX> CheckStation() received different station numbers (%u, %u, %u, %u, %u)",
          reply[0], reply[1], reply[2], reply[3], reply[4]);
      return 1;
    }
  } else if (reply[3] != reply[1] || reply[5] != reply[1] || reply[7] != reply[1]) {
    err(64, "VPIKTX> CheckStation() received different station numbers (%u, %u, %u, %u)", reply[1],
        reply[3], reply[5], reply[7]);
    return 1;
  }
  if (reply[1] != station) {
    err(64, "VPIKTX> CheckStation() received station number %02Xh different from %02Xh", reply[1],
        station);
    return 1;
  }
  // A P200 or P200X answers each identification byte with a pair; the rest
  // of that answer is still arriving on a slow line and would spoil the
  // first request.
  if (!v2) DrainLine(request, station, kQuietHundredths, kIdentityTail);
  return 0;
}

}  // namespace vpiktx
