// Host services (ORVHOST) and modem driver (MDMLNK) as the driver calls them.
// The driver knows the two libraries only through these declarations. Every
// function but err returns a status whose low 16 bits the driver tests (0 =
// success); modem functions return a modem status (0 = success).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define VPIKTX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VPIKTX_PRINTF(f, a)
#endif

extern "C" {

// Host services.
void err(int level, const char* format, ...) VPIKTX_PRINTF(2, 3);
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

// Modem driver.
uint32_t MDMLNK_Connect(uint16_t station, uint32_t commTimeout, uint16_t* reference);
uint32_t MDMLNK_Disconnect(uint16_t reference);
uint32_t MDMLNK_Send(uint16_t reference, const uint8_t* bytes, uint32_t length);
uint32_t MDMLNK_Receive(uint16_t reference, uint8_t* destination, uint32_t wanted,
                        uint32_t* received);
uint32_t MDMLNK_Flush(uint16_t reference);
uint32_t MDMLNK_Timeout(uint16_t reference, uint32_t commTimeout);

}  // extern "C"

namespace vpiktx {

// Status codes the driver relies on.
inline constexpr uint32_t kOrvNoSuchGate = 5;    // OrvGetGateIdByAddressStr
inline constexpr uint32_t kOrvGateHole = 48;     // OrvGetGateDef: skip silently
inline constexpr uint32_t kModemWriteError = 3;  // retry may help
inline constexpr uint32_t kModemBroken = 6;      // connection broken
inline constexpr uint32_t kModemIllegalRef = 7;
inline constexpr uint32_t kModemCommError = 9;   // retry may help

inline bool HostFailed(uint32_t status) { return (status & 0xFFFFu) != 0; }

// The 328-byte gate definition OrvGetGateDef fills; only these offsets are read.
struct GateDefinition {
  static constexpr size_t kSize = 328;
  static constexpr size_t kName = 0;
  static constexpr size_t kNameSize = 164;
  static constexpr size_t kSourceKind = 164;
  static constexpr size_t kVpiIndex = 168;
  static constexpr size_t kAddressText = 172;
  static constexpr size_t kAddressTextSize = 36;
  static constexpr size_t kSampleRate = 208;

  alignas(8) unsigned char bytes[kSize];

  // Texts are returned NUL-bounded within their field whatever the host wrote.
  const char* Name() {
    bytes[kName + kNameSize - 1] = 0;
    return reinterpret_cast<const char*>(bytes + kName);
  }
  const char* AddressText() {
    bytes[kAddressText + kAddressTextSize - 1] = 0;
    return reinterpret_cast<const char*>(bytes + kAddressText);
  }
  uint8_t SourceKind() const { return bytes[kSourceKind]; }
  int32_t VpiIndex() const { return Read32(kVpiIndex); }
  int32_t SampleRate() const { return Read32(kSampleRate); }

 private:
  int32_t Read32(size_t at) const {
    int32_t v;
    std::memcpy(&v, bytes + at, sizeof v);
    return v;
  }
};

// Text of a modem status for log lines. Returned by value: nothing is shared
// between threads. Codes 0..15 are fixed texts, others "rc %u".
struct ModemText {
  char text[24];  // longest fixed text is 20 characters
};
ModemText ModemErrorText(uint32_t code);

}  // namespace vpiktx
