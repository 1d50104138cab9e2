/*
 * Turns a modem status code into a short text for log lines: low codes come from a fixed table,
 * others are formatted as a number.
 */
#include "host/host.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace vpiktx {
namespace {
constexpr std::array<std::string_view, 16> kModemTexts = {
    "no error",
    "TEMP_ERROR",
    "RECOVERY_ERROR",
    "writing error",
    "modem not responding",
    "not initialised",
    "conn. broken",
    "ill. conn. reference",
    "MDMLNK terminated",
    "comm. error",
    "illegal dialref",
    "no free modem",
    "connection timeout",
    "no free connection",
    "rc 14",
    "rc 15",
};
}  // namespace

ModemText ModemErrorText(uint32_t code) {
  ModemText t{};
  if (code < kModemTexts.size()) {
    // The struct starts zeroed and one byte is held back, so the copied text stays NUL-terminated.
    kModemTexts[code].copy(t.text, sizeof t.text - 1);
  } else {
    std::snprintf(t.text, sizeof t.text, "rc %u", static_cast<unsigned>(code));
  }
  return t;
}

}  // namespace vpiktx
