// JBUS link: frame transport, read and write transactions, clock setting,
// and the station paths of the gate commands.
//
// The transport uses the station's ConnectionTable entry as it finds it and
// never dials; the one hang-up it starts is OnBrokenConnection's. The
// transactions retry what the transport classes as retryable and validate
// every reply before a byte of it reaches the host's value buffer.
#pragma once

#include <cstdint>

#include "format/jbus_frame.h"
#include "format/value_buffer.h"
#include "instance/accessors.h"
#include "vpiktx/vpi.h"

namespace vpiktx {

inline constexpr int kTransactionAttempts = 6;
inline constexpr uint32_t kRetryPauseMs = 500;
inline constexpr int kReplyBufferSize = 600;
inline constexpr int kMaxReply = 260;

// Transport statuses.
inline constexpr int kLinkOk = 0;
inline constexpr int kLinkRetry = 1;
inline constexpr int kLinkFatal = 2;

// Stores a new connection (or none) of the station; what the line of the
// one before showed of its timing is forgotten.
void SetStationConnection(VpiInstance* instance, uint8_t station, uint8_t reference);

// Sends length bytes of frame (which has room for two more) with the CRC
// appended, after the inter-frame gap. Returns kLinkOk, kLinkRetry (write
// error) or kLinkFatal; a broken connection with disconnectOnBreak 1 runs
// OnBrokenConnection first.
int Send(VpiRequest* request, uint8_t* frame, int length, uint8_t station);

// Receives one reply (read or write shape, or an exception) into buffer,
// which must hold kMaxReply bytes. Returns kLinkOk with *receivedCount the
// whole reply length, or kLinkRetry / kLinkFatal with *receivedCount the
// bytes of the parts that arrived whole. Checks neither station nor CRC.
// headerAtMs, when given, gets the monotonic time the first part came.
// arrived, when given, gets the bytes that came off the line, the part cut
// short included (they lie at the start of buffer).
int Receive(VpiRequest* request, uint8_t* buffer, uint32_t* receivedCount, uint8_t station,
            uint8_t writeReply, uint64_t* headerAtMs = nullptr, uint32_t* arrived = nullptr);

// Receive time-out (hundredths) of the quiet that ends a drain: the identity
// answer comes in three bursts about one group pause (50 ms) apart, so a
// quiet of four pauses ends it only when it has really ended; also far more
// than a byte at 300 bit/s.
inline constexpr uint32_t kQuietHundredths = 20;
// Reads and drops what the station still sends until nothing has arrived for
// quietHundredths, or, when expected is not 0, until expected bytes have
// been dropped; then flushes. Takes at most about the instance's receive
// time-out (at least one quiet wait). The connection's receive time-out is
// the instance's again on return. Logs nothing but the frame trace of what
// it dropped.
void DrainLine(VpiRequest* request, uint8_t station, uint32_t quietHundredths, uint32_t expected);

// Drops replies of replyBytes bytes (or parts of them) that begin within
// waitMs of the drain's start or of the end of the one before, each given
// tailMs more to come whole, at most `replies` of them; then flushes. The
// connection's receive time-out is the instance's again on return.
void DrainReplies(VpiRequest* request, uint8_t station, uint32_t waitMs, uint32_t tailMs,
                  uint32_t replyBytes, int replies);

// After a good reply that may have answered an earlier request, or may come
// twice: drops what may still come of a reply of replyBytes bytes for as
// long as the station's line has shown such a reply can take (its slowest
// wait for a reply and byte rate on this connection, with a margin); only
// a line that has shown nothing yet gets the whole receive time-out.
void DrainLateReplies(VpiRequest* request, uint8_t station, uint32_t replyBytes);

// How a transaction names itself and its faults in its retry lines,
// "VPIKTX> <name>() <fault>, retry <n>", and in its exception line,
// "VPIKTX> <name>() <exception> <code>h".
struct TransactionWords {
  const char* name;
  const char* sendFault;
  const char* receiveFault;
  const char* crcFault;
  const char* exception;
  const char* exchange;  // in the frame trace: "read", "write"
};
// `needed` of a write, whose reply has the request's shape and no byte count.
inline constexpr uint32_t kWriteReply = UINT32_MAX;
// Sends the request of length bytes (frame has room for the CRC) to the
// station of request->argument until a reply passes CheckReply and, for a
// read, carries exactly `needed` data bytes: six attempts at most, 500 ms
// apart, each fault logged in the transaction's words. Returns 0 with the reply in reply
// (kReplyBufferSize bytes), or 1.
int Transact(VpiRequest* request, uint8_t* frame, int length, uint8_t* reply, uint32_t needed,
             const TransactionWords& words);

// The one call out of this layer. A connection that broke during a host
// request must be hung up at once, its station's sampling switched off and
// the event reported, and only the connection layer knows how; it defines
// this function. Host thread only.
void OnBrokenConnection(VpiRequest* request);

// True when the station of request->argument has no connection, after
// taking the gate out of sampling as below (a host gate flag is set).
bool TakeOutIfUnconnected(VpiRequest* request, bool write);
// What a gate request finds when its station is not connected: a write, or a
// single read, of a type tied to the on-line connection sets the gate's flag
// 16, logging a host failure as SingleWrite or SingleRead.
void TakeOutOfSampling(VpiRequest* request, bool write);

// The read transaction of request->argument (a GateIoRecord of a type read
// from the station): 1 when TakeOutIfUnconnected finds no connection; else
// 0 with the value in the buffer, 1 on failure with the buffer untouched.
int DoRead(VpiRequest* request);
// Writes the six request bytes (station, function, address, quantity).
void BuildReadRequest(const GateIoRecord* record, uint8_t* frame, int* length);
// Data bytes a reply must carry for the record's layout; 0 for an unknown width.
uint32_t ReadDataBytesNeeded(const GateIoRecord* record);
// Fills record->data from a validated reply (data from reply[3]) that carries
// at least ReadDataBytesNeeded bytes. Returns 0, or 1 for a width other than
// 1, 16, 32 (nothing written).
int DecodeReadReply(GateIoRecord* record, const uint8_t* reply);

// The single-bit or single-word write of request->argument (a type written
// to the station): 1 when TakeOutIfUnconnected finds no connection or for a
// bit of a word, else DoWrite's result, logged when not 0.
int StationWrite(VpiRequest* request);
// Writes the four words at record->data to the record's address (function
// 16). Returns DoWrite's result.
int WriteFourWords(VpiRequest* request);
// The write transaction: length bytes of frame (room for the CRC after them)
// to the station of request->argument, reply verified. Returns 0 or 1.
int DoWrite(VpiRequest* request, uint8_t* frame, int length);
// Sets a P200X station's clock from the local time. Returns 0 or 1; the
// request's argument is the caller's again on return.
int SyncClocks(VpiRequest* request);

}  // namespace vpiktx
