// The last-horo store: the .DAT file, the sorted zone list, the instance mutex.
#pragma once

#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

inline constexpr int kLastQuerySize = VPI_STATIONS * VPI_LAST_QUERY_ENTRY;  // 1536
inline constexpr int kZoneSize = VPI_ZONE_SIZE;                            // 15
inline constexpr uint16_t kInitialZoneCapacity = 128;
inline constexpr uint32_t kMaxZones = 65535;

int OpenLastHoro(VpiRequest* request);
uint16_t GetLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber,
                     uint8_t* lineCopyOut);
int PutLastHoro(VpiInstance* instance, uint8_t station, uint16_t fileNumber, uint16_t lastLine,
                const uint8_t* line);
int WriteFileLastHoro(VpiInstance* instance, uint16_t position, uint8_t mode);
int ReqSem(VpiInstance* instance);  // 0 owned, 2 not
int RelSem(VpiInstance* instance);  // 0 or 2
int CompareZoneKeys(const void* a, const void* b);
int BinSearch(const void* key, const void* base, int count, int size,
              int (*compare)(const void*, const void*));

}  // namespace vpiktx
