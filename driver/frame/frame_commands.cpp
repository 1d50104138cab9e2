/*
 * Answers the frame's commands with fixed results: each handler here ignores its request and
 * returns 1, the failed result, WarmStart and EndVpi included.
 */
#include "frame/frame.h"

namespace vpiktx {
// PLACEHOLDER: replaced by the real implementation.
std::atomic<bool> ended{false};
const char kDriverName[] = "KTX - PERAX DRIVER";
const char kBanner[] = "";
int32_t WarmStart(VpiRequest*) { return 1; }
int32_t GetVpiInfo(VpiRequest*) { return 1; }
int32_t EndVpi(VpiRequest*) { return 1; }
int32_t CloseCom(VpiRequest*) { return 1; }
int32_t ReOpenCom(VpiRequest*) { return 1; }
int32_t ChangeVpiParams(VpiRequest*) { return 1; }
}  // namespace vpiktx
