// Time-stamped history: reader thread, file reading, record logging,
// last-query times and record time stamps.
#pragma once

#include <cstdint>
#include <ctime>

#include "format/station_map.h"
#include "vpiktx/vpi.h"

namespace vpiktx {

inline constexpr int kLineBufferSize = 36000;
inline constexpr int kMaxFileLines = 3600;

// Reader thread.
// Starts the reader of the request's station. 0 started; 1 no memory for
// its block, or the station has a reader already (its busy entry was taken:
// nothing is logged for that one); -1 the thread did not start (logged).
int StartReadHoroDataThread(VpiRequest* request);
void ReadHoroDataThread(void* block);
int ReadHoroData(VpiRequest* request);
int AckAlarmCall(VpiRequest* request);

// One station file; the file has been selected.
int ReadHoroFile(VpiRequest* request, uint16_t fileNumber);

// One history line (its words as numbers). 0 = handled. *previousStamp (may
// be null) is the stamp of the line before it in the file, 0 when unknown,
// and becomes this line's stamp when its time is valid, logged or not.
int LogRecord(VpiRequest* request, const uint16_t* record, uint16_t fileNumber,
              uint32_t* previousStamp = nullptr);

// Seconds since 1970 of the record's local date and time, 0 when invalid;
// previous: the stamp of the record before it in the file, 0 when unknown.
uint32_t Horo2SecSince1970(const uint16_t* record, std::tm* time, uint32_t previous = 0);
// The same stamp without logging anything.
uint32_t RecordStamp(const uint16_t* record, uint32_t previous);
// Full year of a 4-bit year field, from the current local date.
int CompleteYear(int yearField);

// Time gates and the last-query table.
int SampleLastQuery(VpiRequest* request);
int UpdateLastQuery(VpiRequest* request, const uint16_t* record);
int WriteLastQuery(VpiInstance* instance, const uint8_t* entry, uint8_t station);
// Whole-entry copy, safe against a concurrent UpdateLastQuery.
void ReadLastQueryEntry(VpiInstance* instance, uint8_t station, uint8_t* entry);

}  // namespace vpiktx
