// Connection gates, station identity check, sampling control, event
// reporting and the emergency disconnect.
#pragma once

#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

inline constexpr uint16_t kSamplingOff = 16;

// SingleWrite of an 'A', 'I', 'E' or 'D' gate.
int32_t ConnectionGateWrite(VpiRequest* request);

// 0 when the station on the connection is the station of request->argument.
int CheckStation(VpiRequest* request);

void EnableSampling(VpiRequest* request, uint16_t flag);
void ReportConnectionEvent(VpiRequest* request, const char* line);
void EmergencyDisconnect(VpiRequest* request);

}  // namespace vpiktx
