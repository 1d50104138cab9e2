// Connection gates, station identity check, sampling control and the
// emergency disconnect.
//
// A station's ConnectionTable entry is 255 exactly when it has no modem
// connection; every hang-up here sets it to 255 whatever the modem library
// answers. Once a history reader has been started for a station its entry
// belongs to that reader and is not touched here again.
#pragma once

#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

// The quiet time before the identity exchange (format/identity.h).
inline constexpr uint32_t kCheckSettleMs = 150;

// SingleWrite of an 'A', 'I', 'E' or 'D' gate. Returns 0 when the connection
// step is done, 1 when refused or failed, or the non-zero status of
// StartReadHoroDataThread when the reader did not start (A and I branches).
int32_t ConnectionGateWrite(VpiRequest* request);

// Identity exchange on the station's connection (its entry must hold the
// reference). 0 when the station of request->argument answers; 1 on any
// failure, after one line saying why.
int CheckStation(VpiRequest* request);

// Sets flag on every data gate of the request's station and instance; walks
// the whole host gate table. Failures are logged; the walk goes on.
void EnableSampling(VpiRequest* request, uint16_t flag);

// After a broken connection during a host request: sampling off, hang-up,
// entry 255, event reported. Host thread only.
void EmergencyDisconnect(VpiRequest* request);

}  // namespace vpiktx
