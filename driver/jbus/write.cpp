// Write transactions: single bits and words (functions 5 and 6), the block
// write of four words (function 16), and the station clock block.
#include "address/address.h"
#include "format/station_map.h"
#include "format/station_model.h"
#include "host/host.h"
#include "jbus/jbus.h"
#include "os/os.h"

namespace vpiktx {

// Builds request frames on the stack from the request's gate record and passes them through
// DoWrite to Transact, whose result the callers return unchanged. Each frame array is two bytes
// longer than the length passed on, because Send appends the CRC in place behind that length.
// StationWrite picks the function from the gate's width, while SyncClocks puts a gate record of
// its own under the request so that WriteFourWords can send the clock.
int StationWrite(VpiRequest* request) {
  if (TakeOutIfUnconnected(request, true)) return 1;
  auto* record = GateRecordOf(request);
  if (record->gate.bitNumber != -1) {
    err(64, "VPIKTX> SingleWrite() not allowed for spec. dig gates");
    return 1;
  }

  const uint16_t value = ValueWord(record->data);
  const uint16_t address = static_cast<uint16_t>(record->gate.address);
  uint8_t frame[kSingleWriteSize + 2] = {};
  frame[kFrameStation] = static_cast<uint8_t>(record->gate.station);
  PutBe16(frame + kFrameAddress, address);
  if (record->gate.width == 1) {
    frame[kFrameFunction] = kWriteBit;
    // Any nonzero word switches the bit on: 2 sends kBitOn just as 1 does.
    PutBe16(frame + kFrameValue, value != 0 ? kBitOn : 0);
  } else if (record->gate.width == 16) {
    frame[kFrameFunction] = kWriteWord;
    PutBe16(frame + kFrameValue, value);
  } else {
    // Any other width, 32 for instance, ends here with nothing sent and nothing logged.
    return 1;
  }

  const int rc = DoWrite(request, frame, kSingleWriteSize);
  if (rc != 0) err(64, "VPIKTX> SingleWrite() exited, rc= %u", static_cast<unsigned>(rc));
  return rc;
}

// Looks at neither the record's count nor its width: record->data must have 8 readable bytes.
int WriteFourWords(VpiRequest* request) {
  const auto* record = GateRecordOf(request);
  const uint16_t address = static_cast<uint16_t>(record->gate.address);
  uint8_t frame[kBlockWriteHeader + 8 + 2] = {};
  frame[kFrameStation] = static_cast<uint8_t>(record->gate.station);
  frame[kFrameFunction] = kWriteWords;
  PutBe16(frame + kFrameAddress, address);
  PutBe16(frame + kFrameQuantity, 4);
  frame[kFrameByteCount] = 8;
  // Copied as the bytes lie, without PutBe16, so the data must already be in the order the station
  // expects.
  std::memcpy(frame + kBlockWriteHeader, record->data, 8);
  return DoWrite(request, frame, kBlockWriteHeader + 8);
}

namespace {

constexpr TransactionWords kDoWriteWords{
    "DoWrite", "send error", "receive error", "error in crc", "plc sent 0x80 error code", "write"};

}  // namespace

// The reply stays in this local buffer, so callers learn only the result code.
int DoWrite(VpiRequest* request, uint8_t* frame, int length) {
  uint8_t reply[kReplyBufferSize];
  return Transact(request, frame, length, reply, kWriteReply, kDoWriteWords);
}

int SyncClocks(VpiRequest* request) {
  VpiInstance* instance = request->instance;
  const auto* caller = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(caller->gate.station);
  if (instance->stationModel[station] != kP200X) {
    err(64, "VPIKTX> SyncClocks() only supported on P200-X");
    return 1;
  }

  const std::tm now = os::LocalNow();
  // tm_year counts from 1900: 1999 gives 99 and stays, 2024 gives 124 and becomes 24.
  uint8_t year = static_cast<uint8_t>(now.tm_year);
  if (year > 99) year = static_cast<uint8_t>(year - 100);
  // tm_mon starts at 0 for January, hence the 1 added; tm_wday goes out as it is, with Sunday as
  // 0.
  uint8_t clock[8] = {static_cast<uint8_t>(now.tm_mday),
                      static_cast<uint8_t>(now.tm_mon + 1),
                      year,
                      static_cast<uint8_t>(now.tm_hour),
                      static_cast<uint8_t>(now.tm_min),
                      static_cast<uint8_t>(now.tm_sec),
                      0,
                      static_cast<uint8_t>(now.tm_wday)};

  GateIoRecord block{};
  block.gate.station = station;
  block.gate.memoryType = '3';
  block.gate.address = kClockBlockAddress;
  block.gate.bitNumber = -1;
  block.gate.width = 16;
  block.hostGateType = VPI_GATE_16BIT_0;
  block.count = kClockBlockWords;
  block.data = clock;

  err(32, "VPIKTX: SyncClocks() Writing %d/%d/%d %d:%d:%d Weekday: %d to Perax", clock[0], clock[1],
      clock[2], clock[3], clock[4], clock[5], clock[7]);

  int rc;
  {
    // WriteFourWords finds its record through the request, so block must be swapped in around the
    // call. The braces end the swap while block and clock still exist.
    ArgumentSwap own(request, &block);
    rc = WriteFourWords(request);
  }

  if (rc != 0) {
    err(32, "VPIKTX> SyncClocks() plc %02x failed, rc %u", station, static_cast<unsigned>(rc));
  }
  return rc;
}

}  // namespace vpiktx
