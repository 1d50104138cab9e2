// What the host sees of each station's collection, from the write of its
// connection gate to the end: the driver's lines about the station (its
// event lines, the header and range lines of each file it reads), the
// values logged into its gates, and the modem library's cause of a failed
// dial. Fed by the host library's observer from every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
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
  bool stopped = false;  // ended by a stop of the session
  std::chrono::steady_clock::time_point start{}, end{};
  // The write returned: its dial has its modem, waits for it behind other
  // stations' calls are over.
  std::chrono::steady_clock::time_point written{};
  int files = 0;               // files whose lines the driver set out to read
  uint64_t linesDue = 0;       // their lines
  uint64_t records = 0;        // values logged into the station's gates
  int recordsLost = 0;         // cleared and overflow events
  std::string file;            // the file being read
  int fileNumber = -1;         // its number, -1 unknown
  uint64_t fileLinesDue = 0;   // its lines the driver set out to read
  uint64_t fileLinesRead = 0;  // of them, read so far, as the host reckons
  unsigned fileLineWords = 0;  // words a line
  std::chrono::steady_clock::time_point fileStart{};
  std::string event;                    // its last connection event, after "VPIKTXnn ss: "
  std::vector<std::string> writeLines;  // driver lines of the gate write itself
  std::string cause;                    // the line's cause of a failed dial
};

// "collected", "connection broken", "wrong PLC address", "dial failed",
// "refused", "timed out", "start thread error", "stopped".
std::string ResultOf(const CollectionRecord& r);
bool Collected(const CollectionRecord& r);
// "01: collected, 2 files, 1200 lines due, 1200 records logged, 0 records-lost events, 13.2 s"
std::string ResultLine(const CollectionRecord& r);
// The same without the station: "collected, 2 files, ...".
std::string ResultText(const CollectionRecord& r);

// A field of a CSV row as RFC 4180 has it: quoted when it holds a comma, a
// quote or a line end, inner quotes doubled.
std::string CsvField(const std::string& text);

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
  // The session was stopped while the station's collection ran.
  void Stopped(uint8_t station);
  // How many lines of the file being read have come, as the host reckons
  // from the line's bytes.
  void SetLinesRead(uint8_t station, uint64_t lines);

  // From now on every record the host receives, each records-lost event,
  // call and result is a row of the CSV file (kind,station,file,gate,stamp,
  // value,text); null: none. gate id -> name, for the records.
  void SetCsv(FILE* csv, std::map<uint32_t, std::string> gateNames);
  // The result row of a station's collection.
  void NoteResult(const CollectionRecord& r);

  CollectionRecord Get(uint8_t station) const;
  // What a wait may take by default for the collection as seen so far: the
  // dial, and twice each file's lines at the line's speed, plus 10 s.
  int64_t BudgetMs(uint8_t station) const;
  // "[1 of 2 ended] 02: 'Journal de Bord' 1200 lines due, 300 lines read,
  // 0 records logged, 9 s left" of the stations given, in at most columns
  // characters (0: no bound): shorter forms where the long one does not fit.
  std::string ProgressText(const std::vector<uint8_t>& stations, int columns = 0) const;

  void Observe(const orvhost::Observed& o);

 private:
  void ObserveValue(const orvhost::Observed& o) REQUIRES(lock_);
  bool NoteReading(const std::string& text) REQUIRES(lock_);
  void NoteHeader(const std::string& text) REQUIRES(lock_);
  CollectionRecord& Slot(uint8_t station) REQUIRES(lock_);
  int64_t TransferMs(uint8_t station, uint64_t lines, unsigned lineWords) const REQUIRES(lock_);
  int64_t LeftMs(const CollectionRecord& r) const REQUIRES(lock_);
  void CsvRow(const char* kind, int station, int file, const std::string& gate, uint32_t stamp,
              const std::string& value, const std::string& text) REQUIRES(lock_);

  mutable annotated::Mutex lock_;
  std::map<uint32_t, uint8_t> gateStations_ GUARDED_BY(lock_);
  std::map<uint8_t, LineSpeed> speeds_ GUARDED_BY(lock_);
  std::map<uint8_t, CollectionRecord> records_ GUARDED_BY(lock_);
  // Of the file being read.
  std::map<uint8_t, unsigned> lineWords_ GUARDED_BY(lock_);
  // Lines, words a line.
  std::map<uint8_t, std::vector<std::pair<uint64_t, unsigned>>> due_ GUARDED_BY(lock_);
  FILE* csv_ GUARDED_BY(lock_) = nullptr;
  std::map<uint32_t, std::string> gateNames_ GUARDED_BY(lock_);
};

}  // namespace vpihost
