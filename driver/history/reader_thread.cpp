// History reader thread: one background collection per connection. Sets the
// station clock when configured, walks the station's file table, selects and
// reads every listed history file, acknowledges an incoming alarm call and
// hangs up. The station is busy from the start call to the thread's end.
//
// The thread works only on its own copy of the request and gate record; the
// station's connection and busy bytes are shared with the host's threads and
// are read and written atomically.
#include <cstdio>
#include <cstring>
#include <new>

#include "format/station_model.h"
#include "format/value_buffer.h"
#include "history/history.h"
#include "host/host.h"
#include "instance/accessors.h"
#include "instance/figures.h"
#include "instance/instance.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"
#include "os/os.h"

namespace vpiktx {
namespace {

constexpr size_t kTextCopy = 40;

// Everything the thread needs, owned by the thread. The record's text and
// data point into the block, never at the host's records, which the host
// may reuse as soon as the start call returns.
struct ReaderBlock {
  VpiRequest request;
  GateIoRecord record;
  char text[kTextCopy];
  unsigned char value[8];
  InstanceUse use;  // keeps EndVpi waiting until the thread is done with the block
  HeldCall call;    // the station's call the reader was started on, and no other
};

uint8_t StationOf(const VpiRequest* request) {
  return static_cast<uint8_t>(GateRecordOf(request)->gate.station);
}

// A driver-built register or bit record of the station; all else zero.
GateIoRecord OwnRecord(uint8_t station, char memoryType, int32_t address, int32_t width,
                       int32_t count, void* data) {
  GateIoRecord rec{};
  rec.gate.station = station;
  rec.gate.memoryType = memoryType;
  rec.gate.address = address;
  rec.gate.bitNumber = -1;
  rec.gate.width = width;
  rec.hostGateType = width == 1 ? VPI_GATE_DIGITAL : VPI_GATE_16BIT_0;
  rec.count = count;
  rec.data = data;
  return rec;
}

}  // namespace

// Returns 0 when the thread runs, 1 when its block cannot be allocated or
// another reader owns the station, -1 when the thread cannot be created
// (busy back to 0). request's argument is the connection gate's record; the
// station's connection entry holds the reference the thread will use and
// hang up. The station's busy entry is the thread's from here on: only the
// reader that set it clears it.
int StartReadHoroDataThread(VpiRequest* request) {
  const auto* source = GateRecordOf(request);
  auto* block = new (std::nothrow) ReaderBlock{};
  if (block == nullptr) {
    err(32, "VPIKTX> StartReadHoroDataThread() malloc error");
    return 1;
  }
  block->request = *request;
  block->record = *source;
  if (source->text != nullptr) {
    std::snprintf(block->text, sizeof block->text, "%s", source->text);
  }
  block->record.text = block->text;
  if (source->data != nullptr) std::memcpy(block->value, source->data, 4);
  block->record.data = block->value;
  block->request.argument = &block->record;

  VpiInstance* instance = request->instance;
  const uint8_t station = static_cast<uint8_t>(source->gate.station);
  if (!TakeStationBusy(instance, station)) {
    delete block;
    return 1;
  }
  // The caller's own use of the instance keeps its record: this one is
  // counted even when EndVpi has just begun.
  EnterInstance(instance, &block->use, true);
  block->call = HoldCall(instance, station, block->use);
  const int rc = os::StartThread(&ReadHoroDataThread, block, os::kReaderStackSize);
  if (rc != 0) {
    LeaveInstance(&block->use);
    delete block;
    ReleaseStationBusy(instance, station);
    err(32, "VPIKTX> StartReadHoroDataThread() _beginthread err %u", static_cast<unsigned>(rc));
    return -1;
  }
  return 0;
}

namespace {

// The end of a reader whose block the host freed and a new cold start took
// (outside the host's contract): nothing of the block is the reader's, not
// even its entries, so only its own call is hung up.
void EndOnNewBlock(ReaderBlock* block, uint8_t station) {
  err(32, "VPIKTX> ReadHoroDataThread() plc %02Xh: instance block started anew, stopped", station);
  if (SameConnection(block->call)) {
    const uint32_t status = HangUpHeld(block->call);
    if (status != 0) {
      err(64, "VPIKTX> ReadHoroDataThread() error MDMLNK_Disconnect() %s",
          ModemErrorText(status).text);
    }
  }
  InstanceUse use = block->use;
  delete block;
  LeaveInstance(&use);
}

}  // namespace

// Thread entry: collects, reports or acknowledges, hangs up, clears the
// station's connection and then its busy entry, frees the block. Its modem
// calls go out only on the call it was started on: once that is hung up,
// a new call of the station under the same reference is not its own.
void ReadHoroDataThread(void* arg) {
  auto* block = static_cast<ReaderBlock*>(arg);
  VpiRequest* request = &block->request;
  VpiInstance* instance = request->instance;
  const uint8_t station = static_cast<uint8_t>(block->record.gate.station);
  const bool incoming = block->record.gate.memoryType == 'A';

  const HeldCall call = block->call;
  const OnHeldCallOnly onItsCall(&call);
  // A host request that passed the busy guard before the station became
  // busy may still be on the line.
  WaitStationLineFree(block->use, station);
  NoteCollectionStart(instance, station);
  const int rc = ReadHoroData(request);
  if (!SameBlock(call)) {
    EndOnNewBlock(block, station);
    return;
  }
  if (rc != 0) {
    char line[80];
    if (incoming) {
      std::snprintf(line, sizeof line,
                    "VPIKTX%02u %02x: IN-CALL (time-stamp data) connection broken",
                    request->vpiNumber, station);
    } else {
      std::snprintf(line, sizeof line,
                    "VPIKTX%02u %02x: OUTCALL (time-stamp data) connection broken",
                    request->vpiNumber, station);
    }
    ReportConnectionEvent(request, line);
  } else if (incoming && AckAlarmCall(request) != 0) {
    err(64, "VPIKTX> ReadHoroDataThread() acknowledge alarm call failed, plc %02Xh", station);
  }

  // Taken in one step, and only while the entry holds the reader's own call:
  // once EndVpi or anyone else has hung it up, its reference may belong to
  // another call by now, this station's included, and is not handed back.
  const uint8_t reference = call.ref;
  if (reference != VPI_NO_CONNECTION && SameConnection(call) &&
      TakeStationConnection(instance, station, reference)) {
    const uint32_t status = HangUpTaken(instance, reference);
    if (status != 0) {
      err(64, "VPIKTX> ReadHoroDataThread() error MDMLNK_Disconnect() %s",
          ModemErrorText(status).text);
    }
  }
  NoteCallEnd(instance, station, rc == 0 ? kCallCollected : kCallBroken);
  InstanceUse use = block->use;
  delete block;
  ReleaseStationBusy(instance, station);
  // The last touch of the block: EndVpi may return and the host free it.
  LeaveInstance(&use);
}

// Returns 0 when every listed file was collected, else the status of the
// step that failed. Runs on the reader thread with its request copy; the
// request's argument is restored on every path.
int ReadHoroData(VpiRequest* request) {
  VpiInstance* instance = request->instance;
  const uint8_t station = StationOf(request);
  const uint8_t model = instance->stationModel[station];
  const bool p200x = !P200Layout(model);

  if (instance->clockSync == 1) SyncClocks(request);  // logs its own failures
  const uint32_t undatedBefore = ReadFigure(instance, station, kLastUndatedLines);

  uint16_t table[kTableWordsP200X] = {};
  const int entries = p200x ? kTableWordsP200X : kTableWordsP200;
  GateIoRecord rec = OwnRecord(station, '3', kFileTableAddress, 16, entries, table);
  ArgumentSwap own(request, &rec);
  int rc = DoRead(request);
  if (rc != 0) {
    // The line a failed SingleRead of this record has always logged.
    err(64, "VPIKTX> SingleRead() , ret val is %d", rc);
    err(64, "VPIKTX> ReadHoroData() plc %02x 'TABLE $0900' open failed", station);
    return rc;
  }

  unsigned char selection[4] = {};
  for (int position = 0; position < entries; ++position) {
    const uint16_t entry = table[position];
    if (p200x && entry == kUncollected3) break;
    if (entry == kEmptyEntry || entry == kUncollected2 || entry == kUncollected3) continue;
    err(32, "VPIKTX: OPENED FILE %3u : 0x%04x", static_cast<unsigned>(position), entry);
    PutValueWord(selection, entry);
    rec = OwnRecord(station, '3', kFileSelectAddress, 16, 1, selection);
    own.Point(&rec);  // the file reading may have left its own record there
    rc = StationWrite(request);
    if (rc != 0) {
      err(64, "VPIKTX> ReadHoroData() plc %02x file $%04x open failed", station, entry);
      break;
    }
    rc = ReadHoroFile(request, entry);
    if (rc != 0) break;
  }
  const uint32_t undated = ReadFigure(instance, station, kLastUndatedLines) - undatedBefore;
  if (undated != 0) {
    err(32, "VPIKTX: station %02x %u lines without a date not logged", station, undated);
  }
  return rc;
}

// Sets the station's alarm acknowledgement bit; returns StationWrite's status.
int AckAlarmCall(VpiRequest* request) {
  unsigned char value[4] = {};
  PutValueWord(value, 1);
  GateIoRecord rec = OwnRecord(StationOf(request), '1', kAlarmAckBit, 1, 1, value);
  ArgumentSwap own(request, &rec);
  return StationWrite(request);
}

}  // namespace vpiktx
