// The read transaction: one JBUS request, up to six attempts, a reply checked
// for station, exception, CRC and length before it is decoded into the host's
// value buffer.
#include <algorithm>

#include "address/address.h"
#include "host/host.h"
#include "jbus/jbus.h"

namespace vpiktx {
namespace {

// Goes through memcpy because out is a bare byte pointer that need not be aligned; the value lands
// in the machine's own byte order.
void Store16(unsigned char* out, uint16_t v) { std::memcpy(out, &v, sizeof v); }
void Store32(unsigned char* out, uint32_t v) { std::memcpy(out, &v, sizeof v); }

}  // namespace

bool TakeOutIfUnconnected(VpiRequest* request, bool write) {
  const auto* record = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(record->gate.station);
  if (StationConnection(request->instance, station) != VPI_NO_CONNECTION) return false;
  TakeOutOfSampling(request, write);
  return true;
}

void TakeOutOfSampling(VpiRequest* request, bool write) {
  const auto* record = GateRecordOf(request);
  // A read under another command, or a type not tied to the on-line connection, changes no flag
  // here, yet TakeOutIfUnconnected still returns true and the transaction is skipped.
  if ((write || request->command == VPI_SINGLE_READ) && TiedToOnline(record->gate.memoryType)) {
    const uint32_t rc = OrvSetGateFlag(0, static_cast<uint32_t>(record->gateId), kSamplingOff, 0);
    if (HostFailed(rc)) {
      const auto id = static_cast<unsigned>(record->gateId);
      const auto low = static_cast<unsigned>(rc & 0xFFFFu);
      if (write) {
        err(64, "VPIKTX> SingleWrite() SetGateFlag(id%u) rc%u", id, low);
      } else {
        err(64, "VPIKTX> SingleRead() SetGateFlag(id%u) rc%u", id, low);
      }
    }
  }
}

void BuildReadRequest(const GateIoRecord* record, uint8_t* frame, int* length) {
  const GateAddress& g = record->gate;
  const bool dword = g.width == 32;
  // The request counts in 16-bit words, so a 32-bit gate doubles both figures: element address 10
  // with count 3 asks for 6 words from word 20.
  const uint32_t address = static_cast<uint32_t>(g.address) * (dword ? 2u : 1u);
  const uint32_t quantity = static_cast<uint32_t>(record->count) * (dword ? 2u : 1u);
  frame[kFrameStation] = static_cast<uint8_t>(g.station);
  const MemoryType* type = FindMemoryType(g.memoryType);
  frame[kFrameFunction] = type != nullptr ? type->readFunction : 0;
  PutBe16(frame + kFrameAddress, static_cast<uint16_t>(address));
  PutBe16(frame + kFrameQuantity, static_cast<uint16_t>(quantity));
  *length = kReadRequestSize;
}

uint32_t ReadDataBytesNeeded(const GateIoRecord* record) {
  const int32_t count = record->count;
  if (count <= 0) return 0;
  const uint64_t n = static_cast<uint64_t>(count);
  uint64_t bytes = 0;
  switch (record->gate.width) {
    // Bits come packed eight to a byte and a part-filled byte still counts whole: 9 bits need 2
    // bytes.
    case 1: bytes = (n + 7) / 8; break;
    case 16: bytes = 2 * n; break;
    case 32: bytes = 4 * n; break;
    default: return 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

// Checks no lengths itself; it relies on Transact having accepted only a reply whose byte count
// equals ReadDataBytesNeeded for the same record.
int DecodeReadReply(GateIoRecord* record, const uint8_t* reply) {
  const uint8_t* d = reply + kReplyData;
  auto* out = static_cast<unsigned char*>(record->data);
  const int32_t count = record->count;
  const MemoryType* type = FindMemoryType(record->gate.memoryType);
  const bool counter = type != nullptr && type->counter;

  switch (record->gate.width) {
    case 1:
      if (count == 1) {
        PutValueWord(out, d[0] != 0 ? 1 : 0);
      } else if (count > 0) {
        std::memcpy(out, d, (static_cast<size_t>(count) + 7) / 8);
      }
      return 0;
    case 16:
      if (count == 1) {
        uint16_t w = GetBe16(d);
        const int32_t bit = record->gate.bitNumber;
        // A bit number from 0 to 15 picks one bit of the word, any other value keeps the whole
        // word: 0x0024 gives 1 for bit 5 and 0 for bit 4.
        if (bit >= 0 && bit <= 15) w = static_cast<uint16_t>((w >> bit) & 1u);
        PutValueWord(out, w);
      } else {
        // With several words the gate's bit number is ignored and each word is stored whole.
        for (int32_t i = 0; i < count; ++i) Store16(out + 2 * i, GetBe16(d + 2 * i));
      }
      return 0;
    case 32:
      // One element or many: both layouts start at byte 0.
      for (int32_t i = 0; i < count; ++i) {
        uint32_t v = GetBe32(d + 4 * i);
        // Counter types keep only the low 24 bits, so 0x12345678 is stored as 0x00345678.
        if (counter) v &= 0x00FFFFFFu;
        Store32(out + 4 * i, v);
      }
      return 0;
    default: return 1;
  }
}

namespace {

// LogFault puts the exception code straight after the last fault text, as in "received 0x80 error
// code, 02h".
constexpr TransactionWords kDoReadWords{
    "DoRead",    "error sending request",     "error reading reply",
    "crc error", "received 0x80 error code,", "read"};

}  // namespace

int DoRead(VpiRequest* request) {
  // Tested before anything is sent, so an unconnected station costs neither the attempts nor the
  // five 500 ms pauses between them.
  if (TakeOutIfUnconnected(request, false)) return 1;
  auto* record = GateRecordOf(request);
  uint8_t frame[kReadRequestSize + 2];
  int length = 0;
  BuildReadRequest(record, frame, &length);
  uint8_t reply[kReplyBufferSize];
  if (Transact(request, frame, length, reply, ReadDataBytesNeeded(record), kDoReadWords) != 0) {
    return 1;
  }
  return DecodeReadReply(record, reply);
}

}  // namespace vpiktx
