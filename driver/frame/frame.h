// Entry point, command handlers of the frame, cold start and configuration.
#pragma once

#include <atomic>
#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

// Process-wide shut-down flag: set by EndVpi, cleared by ColdStart.
extern std::atomic<bool> ended;

extern const char kDriverName[];  // "KTX - PERAX DRIVER"
extern const char kBanner[];      // 240 bytes + NUL, code page 437 box

int32_t ColdStart(VpiRequest* request);
int32_t WarmStart(VpiRequest* request);
int32_t GetVpiInfo(VpiRequest* request);
int32_t EndVpi(VpiRequest* request);
int32_t CloseCom(VpiRequest* request);
int32_t ReOpenCom(VpiRequest* request);
int32_t ChangeVpiParams(VpiRequest* request);

// Reads VPIKTXnn.INT, VPIKTXn.INT or VPIKTX.INT over the instance's values.
void ReadIntFile(VpiRequest* request);

}  // namespace vpiktx
