// Last-query times: the per-station date of the newest history record taken
// up for logging, raised by the reader threads, written through to the .DAT
// file under the instance mutex, and served by the time gates (H).
//
// An entry is replaced and read as one six-byte unit under a lock striped by
// station number (process-wide, shared by all instances), so a time-gate read
// on the host's thread never mixes two last-query times.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "history/history.h"
#include "format/dat_file.h"
#include "format/value_buffer.h"
#include "history/last_horo_store.h"
#include "host/host.h"
#include "os/os.h"
#include "instance/accessors.h"

namespace vpiktx {
namespace {

std::array<std::mutex, VPI_STATIONS> gEntryLocks;

constexpr char kLetters[] = "AOJHMS";

}  // namespace

void ReadLastQueryEntry(VpiInstance* instance, uint8_t station, uint8_t* entry) {
  std::lock_guard lock(gEntryLocks[station]);
  std::memcpy(entry, instance->lastQuery[station], VPI_LAST_QUERY_ENTRY);
}

// Returns 0 when the six bytes are at offset station x 6 of the .DAT file and
// flushed, else 1 after a level-32 line. Never touches the file without
// owning the instance mutex.
int WriteLastQuery(VpiInstance* instance, const uint8_t* entry, uint8_t station) {
  if (ReqSem(instance) != 0) return 1;
  int rc = 0;
  FILE* file = instance->datFile;
  if (file == nullptr ||
      os::SeekFile(file, static_cast<long>(station) * VPI_LAST_QUERY_ENTRY, SEEK_SET) != 0) {
    err(32, "VPIKTX> WriteLastQuery() fseek() failed");
    rc = 1;
  } else if (os::WriteFile(entry, VPI_LAST_QUERY_ENTRY, 1, file) != 1) {
    err(32, "VPIKTX> WriteLastQuery() fwrite() failed");
    rc = 1;
  } else {
    err(8, "VPIKTX: WriteLastQuery() PLC %d, %d/%d/%d %d:%d:%d written", station, entry[0],
        entry[1], entry[2], entry[3], entry[4], entry[5]);
    std::fflush(file);
  }
  RelSem(instance);
  return rc;
}

// Raises the station's last-query time to the record's date and time when
// the record is strictly later, and writes the entry through. Returns 0;
// a failed file write leaves the entry in memory ahead of the file.
int UpdateLastQuery(VpiRequest* request, const uint16_t* record) {
  VpiInstance* instance = request->instance;
  const auto* gate = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(gate->gate.station);

  const RecordTime t = DecodeRecordTime(record);
  const int year = CompleteYear(static_cast<int>(t.yearField));
  uint8_t next[VPI_LAST_QUERY_ENTRY];
  PutLastQueryEntry(next, year, t);
  {
    std::lock_guard lock(gEntryLocks[station]);
    // memcmp compares as unsigned bytes, field by field in entry order.
    if (std::memcmp(next, instance->lastQuery[station], VPI_LAST_QUERY_ENTRY) <= 0) return 0;
    std::memcpy(instance->lastQuery[station], next, VPI_LAST_QUERY_ENTRY);
  }
  // Only this station's reader thread replaces the entry, so the file gets
  // the entries in the order they were made.
  WriteLastQuery(instance, next, station);
  return 0;
}

// Serves a read of a time gate from the last-query table. Returns 0, or 1
// for an unknown address, a null value buffer, or (all-parts gate) any
// letter gate that could not be found, converted or logged.
int SampleLastQuery(VpiRequest* request) {
  auto* gate = GateRecordOf(request);
  const uint8_t station = static_cast<uint8_t>(gate->gate.station);
  uint8_t entry[VPI_LAST_QUERY_ENTRY];
  ReadLastQueryEntry(request->instance, station, entry);

  const int32_t address = gate->gate.address;
  if (address == 1) {
    int result = 0;
    for (int k = 0; k < 6; ++k) {
      char text[8];
      std::snprintf(text, sizeof text, "%02XH%c", station, kLetters[k]);
      uint32_t id = 0;
      if (HostFailed(
              OrvGetGateIdByAddressStr(0, static_cast<uint8_t>(request->vpiNumber), text, &id))) {
        err(64, "VPIKTX> SampleLastQuery() gate with gate addr str '%s' not found", text);
        result = 1;
        continue;
      }
      uint32_t value = entry[k];
      if (k == kQueryYear && value != 0) value += 1900;
      double cooked = 0;
      uint32_t rc = OrvCook(0, id, value << 16, &cooked) & 0xFFFFu;
      if (rc != 0) {
        err(64, "VPIKTX> SampleLastQuery() Orv5Cook() rc %u", rc);
        result = 1;
        continue;
      }
      rc = OrvPutGateVal(0, id, 2, cooked, 0, 0) & 0xFFFFu;
      if (rc != 0) {
        err(64, "VPIKTX> SampleLastQuery() Orv5PutGateVal() rc %u", rc);
        result = 1;
      }
    }
    return result;
  }

  int value;
  switch (address) {
    case 'A': value = entry[kQueryYear] > 99 ? entry[kQueryYear] - 100 : entry[kQueryYear]; break;
    case 'O': value = entry[kQueryMonth]; break;
    case 'J': value = entry[kQueryDay]; break;
    case 'H': value = entry[kQueryHour]; break;
    case 'M': value = entry[kQueryMinute]; break;
    case 'S': value = entry[kQuerySecond]; break;
    default: return 1;
  }
  if (gate->data == nullptr) return 1;
  if (address == 'A') {
    const char* text = gate->text != nullptr ? gate->text : "";
    err(32, "VPIKTX: SampleLastQueryTime() Tag '%s' is sampled!", text);
    err(32, "VPIKTX: SampleLastQueryTime() Writing '%d' to tag '%s'", value, text);
  }
  PutValueWord(gate->data, static_cast<uint16_t>(value));
  return 0;
}

}  // namespace vpiktx
