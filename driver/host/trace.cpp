// The frame trace: every frame on a station's line in hex, one log line
// each, at a level of its own.
#include <cstdio>

#include "host/host.h"

namespace vpiktx {
namespace {

// A line holds a whole reply and a drain's worth of bytes; a longer run is
// cut, and says by how much.
constexpr uint32_t kTraceBytes = 600;

}  // namespace

void TraceFrame(uint8_t station, const char* exchange, int attempt, bool sent, const uint8_t* bytes,
                uint32_t count, const char* note) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char hex[kTraceBytes * 3 + 1];
  const uint32_t shown = count < kTraceBytes ? count : kTraceBytes;
  char* at = hex;
  for (uint32_t i = 0; i < shown; ++i) {
    if (i != 0) *at++ = ' ';
    *at++ = kDigits[bytes[i] >> 4];
    *at++ = kDigits[bytes[i] & 0x0F];
  }
  *at = 0;
  char more[32] = "";
  if (count > shown) {
    std::snprintf(more, sizeof more, " (+%u bytes)", static_cast<unsigned>(count - shown));
  }
  char retry[24] = "";
  if (attempt > 1) std::snprintf(retry, sizeof retry, " retry %d", attempt);
  err(kTraceLevel, "VPIKTX: TRACE plc %02x %s%s %s %s%s%s%s", station, exchange, retry,
      sent ? "sent" : "received", count == 0 ? "nothing" : hex, more, note[0] != 0 ? " " : "",
      note);
}

void TraceDial(uint8_t station, uint32_t modemStatus, uint16_t ref) {
  if (modemStatus == 0) {
    err(kTraceLevel, "VPIKTX: TRACE plc %02x dial MDMLNK_Connect() connected, ref %u", station,
        static_cast<unsigned>(ref));
  } else {
    err(kTraceLevel, "VPIKTX: TRACE plc %02x dial MDMLNK_Connect() %s", station,
        ModemErrorText(modemStatus).text);
  }
}

}  // namespace vpiktx
