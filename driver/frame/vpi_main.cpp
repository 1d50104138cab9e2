#include "frame/frame.h"

// PLACEHOLDER: replaced by the real implementation.
extern "C" VPIKTX_EXPORT int32_t VPIKTX_CALL VpiMain(VpiRequest*) { return 2; }
