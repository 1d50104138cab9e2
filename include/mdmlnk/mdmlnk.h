// MDMLNK, the multi-modem driver library, as it publishes itself: the C
// functions over connection references and the modem statuses they answer.
// The driver and our stand-in library both build against this header.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every function returns a modem status, 0 on success.
uint32_t MDMLNK_Connect(uint16_t station, uint32_t commTimeout, uint16_t* reference);
uint32_t MDMLNK_Disconnect(uint16_t reference);
uint32_t MDMLNK_Send(uint16_t reference, const uint8_t* bytes, uint32_t length);
uint32_t MDMLNK_Receive(uint16_t reference, uint8_t* destination, uint32_t wanted,
                        uint32_t* received);
uint32_t MDMLNK_Flush(uint16_t reference);
uint32_t MDMLNK_Timeout(uint16_t reference, uint32_t commTimeout);

#ifdef __cplusplus
}  // extern "C"

namespace mdmlnk {

// Modem statuses.
enum : uint32_t {
  kOk = 0,
  kTempError = 1,   // BUSY: the station's line is busy
  kWriteError = 3,  // retry may help
  kNotResponding = 4,
  kBroken = 6,  // connection broken
  kIllegalRef = 7,
  kCommError = 9,     // retry may help
  kNoFreeModem = 11,  // device cannot be opened, NO DIALTONE
  kConnectionTimeout = 12,
  kNoFreeConnection = 13,
};

}  // namespace mdmlnk
#endif
