// JBUS link: CRC, frame transport, read and write transactions, clock setting.
#pragma once

#include <cstdint>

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

// Modbus RTU CRC-16; length <= 0 gives 0xFFFF.
uint16_t ComputeCrc16(const uint8_t* bytes, int32_t length);

// Sends length bytes of frame (room for two more) with the CRC appended.
int Send(VpiRequest* request, uint8_t* frame, int length, uint8_t station);

// Receives one reply (read or write shape) into buffer (>= 260 bytes).
int Receive(VpiRequest* request, uint8_t* buffer, uint32_t* receivedCount, uint8_t station,
            uint8_t writeReply);

int32_t SingleRead(VpiRequest* request);
int32_t BlockRead(VpiRequest* request);
int DoRead(VpiRequest* request);
void BuildReadRequest(const GateIoRecord* record, uint8_t* frame, int* length);
int DecodeReadReply(GateIoRecord* record, const uint8_t* reply);

// Command 7 for every memory type; connection gates go to ConnectionGateWrite.
int32_t SingleWrite(VpiRequest* request);
int32_t BlockWrite(VpiRequest* request);
int DoWrite(VpiRequest* request, uint8_t* frame, int length);
int SyncClocks(VpiRequest* request);

}  // namespace vpiktx
