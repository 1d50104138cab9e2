// JBUS link: CRC, frame transport, read and write transactions, clock setting.
//
// The transport never opens or closes a connection: it uses the station's
// ConnectionTable entry as it finds it. The transactions retry what the
// transport classes as retryable and validate every reply before a byte of it
// reaches the host's value buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vpiktx/vpi.h"

namespace vpiktx {

inline constexpr int kAttempts = 6;
inline constexpr uint32_t kRetryPauseMs = 500;
inline constexpr int kReplyBufferSize = 600;
inline constexpr int kMaxReply = 260;

// Transport statuses.
inline constexpr int kLinkOk = 0;
inline constexpr int kLinkRetry = 1;
inline constexpr int kLinkFatal = 2;

// Per-station bytes shared with reader threads: always through atomic_ref.
inline uint8_t StationConnection(VpiInstance* instance, uint8_t station) {
  return std::atomic_ref<uint8_t>(instance->connection[station]).load();
}
inline void SetStationConnection(VpiInstance* instance, uint8_t station, uint8_t reference) {
  std::atomic_ref<uint8_t>(instance->connection[station]).store(reference);
}

// The value word of a host value buffer: its second native 16-bit word.
inline uint16_t ValueWord(const void* data) {
  uint16_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(data) + 2, sizeof v);
  return v;
}
inline void PutValueWord(void* data, uint16_t value) {
  std::memcpy(static_cast<unsigned char*>(data) + 2, &value, sizeof value);
}

// Modbus RTU CRC-16; length <= 0 gives 0xFFFF.
uint16_t ComputeCrc16(const uint8_t* bytes, int32_t length);

// Sends length bytes of frame (which has room for two more) with the CRC
// appended, after the inter-frame gap. Returns kLinkOk, kLinkRetry (write
// error) or kLinkFatal; a broken connection with disconnectOnBreak 1 runs the
// emergency disconnect first.
int Send(VpiRequest* request, uint8_t* frame, int length, uint8_t station);

// Receives one reply (read or write shape, or an exception) into buffer,
// which must hold kMaxReply bytes. Returns kLinkOk with *receivedCount the
// whole reply length, or kLinkRetry / kLinkFatal with *receivedCount the
// bytes of the parts that arrived whole. Checks neither station nor CRC.
int Receive(VpiRequest* request, uint8_t* buffer, uint32_t* receivedCount, uint8_t station,
            uint8_t writeReply);

// What a whole received reply says about the request it should answer.
enum class ReplyCheck { kOk, kWrongStation, kBadCrc, kWrongFunction, kException };
// Checks station, CRC, then function code (its exception form included),
// then the exception bit, in that order: the CRC comes before the exception
// bit because stray bytes can look like a refusal, and the function code
// before it because a refusal of another request is a stale reply.
// received >= 4 (Receive's shortest whole reply is 5 bytes).
ReplyCheck CheckReply(const uint8_t* reply, uint32_t received, uint8_t station, uint8_t function);

// Receive time-out (hundredths) of the quiet that ends a drain: the identity
// answer comes in three bursts about one group pause (50 ms) apart, so a
// quiet of four pauses ends it only when it has really ended; also far more
// than a byte at 300 bit/s.
inline constexpr uint32_t kQuietHundredths = 20;
// Reads and drops what the station still sends until nothing has arrived for
// quietHundredths, or, when expected is not 0, until expected bytes have
// been dropped; then flushes. Takes at most about the instance's receive
// time-out (at least one quiet wait). The connection's receive time-out is
// the instance's again on return. Logs nothing.
void DrainLine(VpiRequest* request, uint8_t station, uint32_t quietHundredths, uint32_t expected);

// Command 5 and 6 handlers: DoRead's result, logged when not 0.
int32_t SingleRead(VpiRequest* request);
int32_t BlockRead(VpiRequest* request);
// The read transaction for request->argument (a GateIoRecord): 0 with the
// value in the buffer, 1 on failure with the buffer untouched; H and S gates
// return what SampleLastQuery or SyncClocks return.
int DoRead(VpiRequest* request);
// Writes the six request bytes (station, function, address, quantity).
void BuildReadRequest(const GateIoRecord* record, uint8_t* frame, int* length);
// Data bytes a reply must carry for the record's layout; 0 for an unknown width.
uint32_t ReadDataBytesNeeded(const GateIoRecord* record);
// Fills record->data from a validated reply (data from reply[3]) that carries
// at least ReadDataBytesNeeded bytes. Returns 0, or 1 for a width other than
// 1, 16, 32 (nothing written).
int DecodeReadReply(GateIoRecord* record, const uint8_t* reply);

// Command 7 for every memory type; connection gates go to ConnectionGateWrite.
int32_t SingleWrite(VpiRequest* request);
// Command 10: four words of type '3' only. Returns 0 or 1.
int32_t BlockWrite(VpiRequest* request);
// The write transaction: length bytes of frame (room for the CRC after them)
// to the station of request->argument, reply verified. Returns 0 or 1.
int DoWrite(VpiRequest* request, uint8_t* frame, int length);
// Sets a P200X station's clock from the local time. Returns 0 or 1; the
// request's argument is the caller's again on return.
int SyncClocks(VpiRequest* request);

}  // namespace vpiktx
