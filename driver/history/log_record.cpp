// Record logging: one history line becomes a time-stamped value of the host
// gate whose address is the line's JBUS address.
#include <cstdio>
#include <ctime>

#include "address/address.h"
#include "format/station_model.h"
#include "history/history.h"
#include "host/host.h"
#include "instance/accessors.h"
#include "instance/figures.h"
#include "os/os.h"

namespace vpiktx {
// Returns 0 when the line was handled, logged or not (no gate, invalid time,
// failed conversion or logging are logged and skipped), 1 when the host's
// gate lookup failed with a status other than "no such gate". request's
// argument gives the station; record holds the line's words (5 for the
// journal, 4 for a memo file). *previousStamp, when given, moves to this
// line's stamp on every path, so that a line without a gate still tells the
// next one where the clock stood.
int LogRecord(VpiRequest* request, const uint16_t* record, uint16_t fileNumber,
              uint32_t* previousStamp) {
  VpiInstance* instance = request->instance;
  const auto* gate = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(gate->gate.station);
  const bool journal = fileNumber == kJournalFile;
  const unsigned jbusAddress = journal ? record[kJournalAddressWord] : fileNumber;
  const unsigned wa = record[FirstValueWord(journal)];
  const unsigned wb = record[FirstValueWord(journal) + 1];
  const uint32_t previous = previousStamp != nullptr ? *previousStamp : 0;
  auto advance = [&](uint32_t stamp) {
    if (previousStamp != nullptr && stamp != 0) *previousStamp = stamp;
  };

  char tag[16];
  std::snprintf(tag, sizeof tag, "%02X1%04X", station, jbusAddress & 0xFFFFu);
  uint32_t id = 0;
  uint32_t status = orvhost::kNoSuchGate;
  const MemoryType* type = nullptr;
  for (const MemoryType& candidate : MemoryTypes()) {
    if (!candidate.inHistory) continue;
    type = &candidate;
    tag[2] = candidate.letter;
    status =
        OrvGetGateIdByAddressStr(0, static_cast<uint8_t>(request->vpiNumber), tag, &id) & 0xFFFFu;
    if (status != orvhost::kNoSuchGate) break;
  }
  if (status == orvhost::kNoSuchGate) {
    advance(RecordStamp(record, previous));
    err(32, "VPIKTX> LogRecord() No tag was found for JBUS Address '%X' ", jbusAddress);
    os::Yield();
    return 0;
  }
  if (status != 0) {
    advance(RecordStamp(record, previous));
    err(32, "VPIKTX> LogRecord() Tag '%s' GetGateIdByAddressStr() error. rc %d", tag,
        static_cast<int>(status));
    return 1;
  }
  const char memoryType = tag[2];

  std::tm when{};
  const uint32_t stamp = Horo2SecSince1970(record, &when, previous);
  advance(stamp);
  char stampText[40];
  std::snprintf(stampText, sizeof stampText, "%02d/%02d/%02d %02d:%02d:%02d",
                when.tm_year + 1900 - 2000, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                when.tm_min, when.tm_sec);
  if (stamp == 0) {
    err(32, "VPIKTX: LogRecord() Invalid timestamp  received, not logged");
    os::Yield();
    return 0;
  }

  UpdateLastQuery(request, record);

  err(32, "VPIKTX: GetLastHoro:  mem: %c   %02x %02x %02x %02x", memoryType, wa & 0xFFu,
      (wa >> 8) & 0xFFu, wb & 0xFFu, (wb >> 8) & 0xFFu);

  const bool byteValues = P200Layout(instance->stationModel[station]);
  double value = 0;
  if (type->width == 1) {
    value = (byteValues ? (wb >> 8) : (wb & 0xFFu)) != 0 ? 1.0 : 0.0;
  } else {
    uint32_t raw;
    if (type->counter) {
      raw = byteValues ? (wa << 8) + (wb >> 8) : (wa << 16) + wb;
    } else {
      raw = (byteValues ? (wb >> 8) : wb) << 16;
    }
    const uint32_t rc = OrvCook(0, id, raw, &value) & 0xFFFFu;
    if (rc != 0) {
      err(32, "VPIKTX> LogRecord() error Orv5Cook(), rc %u", rc);
      os::Yield();
      return 0;
    }
  }

  err(32, "VPIKTX: LogRecord() Jbus Addr: %u Tag '%s' Stroing %g Timestamp: %s", jbusAddress, tag,
      value, stampText);
  const uint32_t rc = OrvPutGateVal(instance->clientId, id, 2, value, stamp, 0) & 0xFFFFu;
  if (rc != 0)
    err(32, "VPIKTX> LogRecord() error Orv5GateForceLogEx(), rc %u", rc);
  else
    CountFigure(instance, station, kLastRecordsLogged);
  os::Yield();
  return 0;
}

}  // namespace vpiktx
