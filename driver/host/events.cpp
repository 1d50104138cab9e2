// Connection event reporting: an event line becomes a log line, or a host
// alert followed by the log line, as the instance's alert mode says. The
// line is always an argument of "%s", never a format.
#include "host/host.h"

namespace vpiktx {

void ReportConnectionEvent(VpiRequest* request, const char* line) {
  const uint32_t mode = request->instance->alertMode;
  if (mode == 0) {
    err(64, "%s", line);
    return;
  }
  if (mode == 1) {
    err(32, "%s", line);
    return;
  }
  uint32_t flags = 0x40000000u;
  if (mode == 3) flags += 0x80000000u;
  if (mode == 4) flags += 0x20000000u;
  uint32_t unused = 0;
  OrvStartAlert(0, "VPIKTX", line, 1000, flags, 1000, 0, 0x0014, 0, 0, 1, 0xFFFFu, &unused);
  err(32, "%s", line);
}

}  // namespace vpiktx
