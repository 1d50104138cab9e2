// Compiled with the driver's include path: the stand-ins' controls must not
// be on it, or a driver file could include them and pass only the include check.
#if __has_include("orvhost/orvhost_control.h") || __has_include("mdmlnk/mdmlnk_control.h") || \
                                                                __has_include("mdmlnk/lines.h")
#error "the driver's include path reaches platform/: the stand-ins' controls"
#endif
#include "vpiktx/vpi.h"
