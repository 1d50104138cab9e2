// Reads and the reset of the 'L' gates, from the instance's figure table.
#include <cstring>

#include "format/station_figures.h"
#include "format/value_buffer.h"
#include "frame/frame.h"
#include "host/host.h"
#include "instance/figures.h"
#include "jbus/jbus.h"

namespace vpiktx {

int ReadFigureGate(VpiRequest* request) {
  auto* record = GateRecordOf(request);
  const auto station = static_cast<uint8_t>(record->gate.station);
  const uint32_t value = ReadFigure(request->instance, station, record->gate.address);
  // The address alone decides the form: a 32-bit figure fills bytes 0-3 in the machine's own byte
  // order, anything else keeps its low 16 bits, so 65537 would read as 1.
  if (FigureWidth(record->gate.address) == 32) {
    std::memcpy(record->data, &value, sizeof value);
  } else {
    PutValueWord(record->data, static_cast<uint16_t>(value));
  }
  return 0;
}

int WriteFigureGate(VpiRequest* request) {
  const auto* record = GateRecordOf(request);
  // The value written is never looked at: the address alone asks for the reset, and a refused
  // write returns before any figure is touched.
  if (record->gate.address != kFigureResetAddress) {
    err(64, "VPIKTX> SingleWrite('%s') station figures are read only, write 0000 to reset them",
        record->text != nullptr ? record->text : "");
    return 1;
  }
  ResetFigures(request->instance, static_cast<uint8_t>(record->gate.station));
  return 0;
}

}  // namespace vpiktx
