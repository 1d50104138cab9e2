// What the host sees of each station's collection, from the write of its
// connection gate to the end: the driver's lines about the station (its
// event lines, the header and range lines of each file it reads), the
// values logged into its gates, and the modem library's cause of a failed
// dial. Fed by the host library's observer from every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "locking/locking.h"
#include "orvhost/orvhost_control.h"

namespace vpihost {

// A line's speed as the host knows it: 0 bit/s when the host cannot tell.
struct LineSpeed {
  uint32_t bitsPerSecond = 0;
  uint32_t latencyMs = 0;  // each way
  uint32_t dialMs = 0;     // what a dial may take (a modem's dial= time)
  bool known = false;      // false: a TCP gateway, speed behind it unknown
};

struct CollectionRecord {
  uint8_t station = 0;
  char gate = 'I';  // the connection gate written
  bool begun = false;
  int32_t writeStatus = 0;
  bool ended = false;
  bool timedOut = false;
  std::chrono::steady_clock::time_point start{}, end{};
  int files = 0;                        // files whose lines the driver set out to read
  uint64_t linesDue = 0;                // their lines
  uint64_t records = 0;                 // values logged into the station's gates
  int recordsLost = 0;                  // cleared and overflow events
  std::string file;                     // the file being read
  std::string event;                    // its last connection event, after "VPIKTXnn ss: "
  std::vector<std::string> writeLines;  // driver lines of the gate write itself
  std::string cause;                    // the line's cause of a failed dial
};

// "collected", "connection broken", "wrong PLC address", "dial failed",
// "refused", "timed out", "start thread error".
std::string ResultOf(const CollectionRecord& r);
bool Collected(const CollectionRecord& r);
// "01: collected, 2 files, 1200 lines due, 1200 records logged, 0 records-lost events, 13.2 s"
std::string ResultLine(const CollectionRecord& r);

class Watch {
 public:
  // gate id -> station, from the parse
  void SetGateStations(std::map<uint32_t, uint8_t> stations);
  void SetSpeed(uint8_t station, LineSpeed speed);
  LineSpeed Speed(uint8_t station) const;

  // A connection-gate write of the station starts (on this thread) and ends.
  void BeginWrite(uint8_t station, char gate);
  void EndWrite(uint8_t station, int32_t status, const std::string& cause);
  // The host saw the station's connection end (or gave up waiting).
  void Ended(uint8_t station, bool timedOut);

  CollectionRecord Get(uint8_t station) const;
  // What a wait may take by default for the collection as seen so far: the
  // dial, and twice each file's lines at the line's speed, plus 10 s.
  int64_t BudgetMs(uint8_t station) const;
  // "02: 'Journal de Bord' 1200 lines due, about 13 s; 01: collected" of
  // the stations given.
  std::string ProgressText(const std::vector<uint8_t>& stations) const;

  void Observe(const orvhost::Observed& o);

 private:
  CollectionRecord& Slot(uint8_t station) REQUIRES(lock_);
  int64_t TransferMs(uint8_t station, uint64_t lines, unsigned lineWords) const REQUIRES(lock_);

  mutable annotated::Mutex lock_;
  std::map<uint32_t, uint8_t> gateStations_ GUARDED_BY(lock_);
  std::map<uint8_t, LineSpeed> speeds_ GUARDED_BY(lock_);
  std::map<uint8_t, CollectionRecord> records_ GUARDED_BY(lock_);
  std::map<uint8_t, unsigned> lineWords_ GUARDED_BY(lock_);  // of the file being read
  // Lines, and words a line.
  std::map<uint8_t, std::vector<std::pair<uint64_t, unsigned>>> due_ GUARDED_BY(lock_);
};

}  // namespace vpihost
