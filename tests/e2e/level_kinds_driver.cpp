// A stand-in driver for vpihost's log filter: its cold start logs one line
// of each level the host API knows, as a driver whose allocations failed
// would, so that what vpihost shows of each kind can be seen from outside.
#include <cstring>

#include "orvhost/orvhost.h"
#include "vpiktx/vpi.h"

extern "C" __attribute__((visibility("default"))) int32_t VpiMain(VpiRequest* request) {
  if (request == nullptr) return 1;
  switch (request->command) {
    case VPI_GET_VPI_INFO: {
      auto* info = static_cast<VpiInfoRecord*>(request->argument);
      std::memset(info, 0, sizeof *info);
      info->driverName = "LEVEL KINDS";
      info->banner = "";
      info->instanceSize = sizeof(VpiInstance);
      return 0;
    }
    case VPI_COLD_START:
      err(0, "KINDS: level 0, an entry trace");
      err(1, "KINDS: level 1, FATAL ERROR allocating");
      err(8, "KINDS: level 8, a position trace");
      err(32, "KINDS: level 32, a notice");
      err(64, "KINDS: level 64, a communication detail");
      return 2;
    default: return 0;
  }
}
