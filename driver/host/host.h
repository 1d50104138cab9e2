// Host services (ORVHOST) and modem driver (MDMLNK) as the driver uses them:
// the libraries' own headers, with the driver's reading of their statuses and
// records and its texts for modem statuses.
#pragma once

#include <cstdint>
#include <cstring>

#include "mdmlnk/mdmlnk.h"
#include "orvhost/orvhost.h"
#include "vpiktx/vpi.h"

namespace vpiktx {

// Gate flag of a gate out of sampling.
inline constexpr uint16_t kSamplingOff = 16;

inline bool HostFailed(uint32_t status) { return (status & 0xFFFFu) != 0; }

// The gate definition OrvGetGateDef fills, read through its published offsets.
struct GateDefinition {
  static constexpr size_t kSize = orvhost::gate_def::kSize;

  alignas(8) unsigned char bytes[kSize];

  // Texts are returned NUL-bounded within their field whatever the host wrote.
  const char* Name() {
    bytes[orvhost::gate_def::kName + orvhost::gate_def::kNameSize - 1] = 0;
    return reinterpret_cast<const char*>(bytes + orvhost::gate_def::kName);
  }
  const char* AddressText() {
    bytes[orvhost::gate_def::kAddressText + orvhost::gate_def::kAddressTextSize - 1] = 0;
    return reinterpret_cast<const char*>(bytes + orvhost::gate_def::kAddressText);
  }
  uint8_t SourceKind() const { return bytes[orvhost::gate_def::kSourceKind]; }
  int32_t VpiIndex() const { return Read32(orvhost::gate_def::kVpiIndex); }
  int32_t SampleRate() const { return Read32(orvhost::gate_def::kSampleRate); }

 private:
  int32_t Read32(size_t at) const {
    int32_t v;
    std::memcpy(&v, bytes + at, sizeof v);
    return v;
  }
};

// Event lines are short: "VPIKTXnn ss: " and at most a few dozen words.
inline constexpr int kEventLineSize = 160;

// Hands a finished event line to the host's alerts and log as the instance's
// alertMode says.
void ReportConnectionEvent(VpiRequest* request, const char* line);

// The frame trace (TRACE_FRAMES): its lines, and no others, are logged at
// this level, "VPIKTX: TRACE plc ss EXCHANGE sent|received HEX". Callers
// ask whether the instance traces before they call these, so that a frame
// is never formatted for nobody.
inline constexpr int kTraceLevel = 16;
// bytes as they went out or came in; attempt > 1 names a retry of the
// exchange; note, when not empty, follows the bytes.
void TraceFrame(uint8_t station, const char* exchange, int attempt, bool sent, const uint8_t* bytes,
                uint32_t count, const char* note = "");
// The dial that opens the station's connection, with the modem's answer.
void TraceDial(uint8_t station, uint32_t modemStatus, uint16_t ref);

// Text of a modem status for log lines. Returned by value: nothing is shared
// between threads. Codes 0..15 are fixed texts, others "rc %u".
struct ModemText {
  char text[24];  // longest fixed text is 20 characters
};
ModemText ModemErrorText(uint32_t code);

}  // namespace vpiktx
