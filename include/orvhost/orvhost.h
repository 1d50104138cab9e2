// ORVHOST, the SCADA host's services library, as it publishes itself: the C
// functions a driver may call, the statuses they answer and the layout of
// the gate definition record. The driver and our stand-in library both build
// against this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORVHOST_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ORVHOST_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Every function but err returns a status whose low 16 bits are 0 on success.
void err(int level, const char* format, ...) ORVHOST_PRINTF(2, 3);
uint32_t OrvMkClient(const char* name, int32_t kind, int32_t options, uint8_t* clientId);
uint32_t OrvRmClient(uint8_t clientId);
uint32_t OrvGetGateCount(int32_t zero, uint32_t* count, uint32_t* unused1, uint32_t* unused2,
                         uint32_t* unused3);
uint32_t OrvGetGateDef(int32_t zero, uint32_t gateId, void* definition);
uint32_t OrvSetGateSampleRate(int32_t zero, const uint32_t* gateIds, uint32_t listLength,
                              uint32_t rate);
uint32_t OrvSetGateFlag(int32_t zero, uint32_t gateId, uint16_t flag, int32_t zero2);
uint32_t OrvGetGateIdByAddressStr(int32_t zero, uint8_t vpi, const char* addressText,
                                  uint32_t* gateId);
uint32_t OrvCook(int32_t zero, uint32_t gateId, uint32_t raw, double* value);
uint32_t OrvPutGateVal(uint8_t clientId, uint32_t gateId, int32_t kind, double value,
                       uint32_t timestamp, int32_t zero);
uint32_t OrvStartAlert(int32_t zero, const char* source, const char* text, int32_t a1000,
                       uint32_t flags, int32_t b1000, int32_t zero7, uint16_t options,
                       int32_t zero9, int32_t zero10, int32_t one, uint32_t mask, uint32_t* out);

#ifdef __cplusplus
}  // extern "C"

namespace orvhost {

// Statuses (low 16 bits).
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNoSuchGate = 5;  // OrvGetGateIdByAddressStr: no gate has the text
inline constexpr uint32_t kHole = 48;       // OrvGetGateDef: an id with no gate behind it

// The gate definition record OrvGetGateDef fills.
//   offset  size  meaning
//        0   164  gate name, NUL-terminated
//      164     1  source kind
//      168     4  VPI number - 1 (native int32)
//      172    36  address text, NUL-terminated
//      208     4  sample rate (native int32), 0 = none
// The rest of the 328 bytes is the host's own.
namespace gate_def {
inline constexpr size_t kSize = 328;
inline constexpr size_t kName = 0;
inline constexpr size_t kNameSize = 164;
inline constexpr size_t kSourceKind = 164;
inline constexpr size_t kVpiIndex = 168;
inline constexpr size_t kAddressText = 172;
inline constexpr size_t kAddressTextSize = 36;
inline constexpr size_t kSampleRate = 208;
}  // namespace gate_def

}  // namespace orvhost
#endif
