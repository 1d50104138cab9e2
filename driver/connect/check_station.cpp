// Station identity exchange: the identification byte sent one byte per
// send, and the station number read back from the reply, in the form of the
// station's model (format/identity.h).
#include "connect/connect.h"
#include "format/identity.h"
#include "host/host.h"
#include "instance/figures.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"
#include "os/os.h"

namespace vpiktx {

int CheckStation(VpiRequest* request) {
  VpiInstance* instance = request->instance;
  const auto* record = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(record->gate.station);
  const uint8_t ref = StationConnection(instance, station);
  const IdentityExchange& exchange = IdentityExchangeOf(instance->stationModel[station]);

  os::SleepMs(kCheckSettleMs);
  OwnFlush(instance, station, ref);

  const bool traced = FramesTraced(instance);
  uint32_t status = 0;
  uint32_t sent = 0;
  for (uint32_t group = 0; group < exchange.groups; ++group) {
    uint32_t groupSent = 0;
    for (uint32_t i = 0; i < exchange.sends; ++i) {
      groupSent += (status = OwnSend(instance, station, ref, &kIdentityByte, 1)) == 0;
    }
    sent += groupSent;
    if (traced) {
      static constexpr uint8_t kGroup[kIdentitySendsMax] = {
          kIdentityByte, kIdentityByte, kIdentityByte, kIdentityByte, kIdentityByte,
          kIdentityByte, kIdentityByte, kIdentityByte, kIdentityByte, kIdentityByte};
      TraceFrame(station, "identity", 1, true, kGroup, groupSent,
                 groupSent == exchange.sends ? "" : "(send failed)");
    }
    if (exchange.pauseMs != 0) os::SleepMs(exchange.pauseMs);
  }
  CountFigure(instance, station, kBytesSent, sent);
  if (status != 0) {
    err(64, "VPIKTX> CheckStation() MDMLNK_Send() %s", ModemErrorText(status).text);
    return 1;
  }

  uint8_t reply[kIdentityAnswerMax];
  std::memset(reply, kIdentityByte, sizeof reply);
  const uint32_t wanted = exchange.answerBytes;
  uint32_t received = 0;
  status = OwnReceive(instance, station, ref, reply, wanted, &received);
  CountFigure(instance, station, kBytesReceived, received <= wanted ? received : 0);
  if (traced) {
    TraceFrame(station, "identity", 1, false, reply, received <= wanted ? received : 0,
               status == 0 && received == wanted ? "" : "(incomplete)");
  }
  // A short answer is a failure too: the bytes that did not arrive still
  // hold 0x93 and would otherwise be compared as if the station sent them.
  if (status != 0 || received != wanted) {
    err(64, "VPIKTX> CheckStation() MDMLNK_Receive() %s (%u/%u)", ModemErrorText(status).text,
        static_cast<unsigned>(received), static_cast<unsigned>(wanted));
    return 1;
  }

  const uint8_t* numbers = reply + exchange.stationAt;
  const uint32_t step = exchange.stationStep;
  bool agree = true;
  for (uint32_t i = 1; i < exchange.stations; ++i) agree = agree && numbers[i * step] == numbers[0];
  if (!agree) {
    static_assert(kIdentityV2.stations == 5 && kIdentityPairs.stations == 4);
    if (exchange.stations == 5) {
      err(64, "VPIKTX> CheckStation() received different station numbers (%u, %u, %u, %u, %u)",
          numbers[0], numbers[step], numbers[2 * step], numbers[3 * step], numbers[4 * step]);
    } else {
      err(64, "VPIKTX> CheckStation() received different station numbers (%u, %u, %u, %u)",
          numbers[0], numbers[step], numbers[2 * step], numbers[3 * step]);
    }
    return 1;
  }
  if (numbers[0] != station) {
    err(64, "VPIKTX> CheckStation() received station number %02Xh different from %02Xh", numbers[0],
        station);
    return 1;
  }
  // The rest of a paired answer is still arriving on a slow line and would
  // spoil the first request.
  if (exchange.tailBytes != 0) {
    DrainLine(request, station, kQuietHundredths, exchange.tailBytes);
  }
  return 0;
}

}  // namespace vpiktx
