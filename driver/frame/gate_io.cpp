// The gate I/O commands: each memory type's read and write go where its
// table entry says.
#include "address/address.h"
#include "connect/connect.h"
#include "format/value_buffer.h"
#include "frame/frame.h"
#include "history/history.h"
#include "host/host.h"
#include "jbus/jbus.h"

namespace vpiktx {
namespace {

const MemoryType* TypeOf(VpiRequest* request) {
  return FindMemoryType(GateRecordOf(request)->gate.memoryType);
}

// A clock gate sets the station's clock, read or written; an unconnected
// station's gate is taken out of sampling first.
int ClockGate(VpiRequest* request, bool write) {
  if (TakeOutIfUnconnected(request, write)) return 1;
  return SyncClocks(request);
}

// Shared by SingleRead and BlockRead, which differ only in their line.
int ReadGate(VpiRequest* request) {
  const MemoryType* type = TypeOf(request);
  if (type == nullptr) return 1;
  GateIoRecord* record = GateRecordOf(request);
  switch (type->read) {
    case ReadPath::kStation: return DoRead(request);
    case ReadPath::kConnection:
      PutValueWord(record->data, StationConnection(request->instance,
                                                   static_cast<uint8_t>(record->gate.station)));
      return 0;
    case ReadPath::kLastQuery: return SampleLastQuery(request);
    case ReadPath::kFigures: return ReadFigureGate(request);
    case ReadPath::kClock: return ClockGate(request, false);
    case ReadPath::kRefused:
      err(64, "VPIKTX> AUTO ANSWER GATE should not be read/written");
      return 1;
  }
  return 1;
}

}  // namespace

int32_t SingleRead(VpiRequest* request) {
  const int rc = ReadGate(request);
  if (rc != 0) err(64, "VPIKTX> SingleRead() , ret val is %d", rc);
  return rc;
}

int32_t BlockRead(VpiRequest* request) {
  const int rc = ReadGate(request);
  if (rc != 0) err(64, "VPIKTX> BlockRead() , ret val is %d", rc);
  return rc;
}

int32_t SingleWrite(VpiRequest* request) {
  const MemoryType* type = TypeOf(request);
  if (type == nullptr) return 1;
  switch (type->write) {
    case WritePath::kConnectionGate: return ConnectionGateWrite(request);
    case WritePath::kStation: return StationWrite(request);
    case WritePath::kFigures: return WriteFigureGate(request);
    case WritePath::kClock: return ClockGate(request, true);
    case WritePath::kRefused:
      // A time gate is the driver's own record of the last collection. Sent
      // on, it would overwrite a station register and, past the busy guard,
      // cut into a running collection's exchanges.
      if (type->read == ReadPath::kLastQuery) {
        const char* text = GateRecordOf(request)->text;
        err(64, "VPIKTX> SingleWrite('%s') time gates are read only", text != nullptr ? text : "");
        return 1;
      }
      if (TakeOutIfUnconnected(request, true)) return 1;
      err(64, "VPIKTX> SingleWrite() not allowed for types '2', '4', 'C', 'F' and 'I'");
      return 1;
  }
  return 1;
}

int32_t BlockWrite(VpiRequest* request) {
  const MemoryType* type = TypeOf(request);
  // Only the holding registers take words, and the station only four at once.
  if (GateRecordOf(request)->count != 4 || type == nullptr || type->write != WritePath::kStation ||
      type->width != 16) {
    err(64, "VPIKTX> BlockWrite() not supported");
    return 1;
  }
  return WriteFourWords(request);
}

}  // namespace vpiktx
