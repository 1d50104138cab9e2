// The host side of a VPIKTX session: loads the driver library, owns the
// instance block and every record passed to VpiMain, keeps the gate table
// and the simulated stations, and offers gate reads and writes by address
// text as the host's sampling and operators make them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gate_db.h"
#include "locking/locking.h"
#include "station/station.h"
#include "watch.h"
#include "vpiktx/vpi.h"

namespace vpihost {

using VpiMainFn = int32_t (*)(VpiRequest*);

// What a Collect run saw: its stations, the dials, and the process's peaks
// sampled while it ran.
struct CollectReport {
  int stations = 0;
  int started = 0;    // I writes that started a collection
  int collected = 0;  // stations by their result: collected,
  int failed = 0;     // failed (dial, identity, broken, timed out, no reader),
  int refused = 0;    // the write refused,
  int stopped = 0;    // ended or never started by a stop
  int retries = 0;    // I writes refused and tried again
  int leftOpen = -1;  // after a stop: connections the modem library still has
  long long ms = 0;
  long residentBeforeKb = 0;
  long residentPeakKb = 0;  // VmHWM, or the sampled peak when higher
  long heapBeforeKb = 0;    // malloc's bytes in use
  long heapPeakKb = 0;      // sampled
  int threadsBefore = 0;
  int threadsPeak = 0;
  int busyPeak = 0;     // stations collecting at once
  uint64_t values = 0;  // values logged during the run
  uint64_t lines = 0;   // log lines during the run
};

// A gate of the host's table as the host keeps it after the parse.
struct HostGate {
  GateEntry entry;
  bool offered = false;              // belongs to this instance and was given to a parser
  int32_t parseStatus = -1;          // result of the parser command, -1 = not offered
  GateAddress address{};             // kept from the parse, handed back on every read and write
  std::vector<std::string> refusal;  // log lines of a refused parse
};

// Result of a read: raw values as the driver left them in the value buffer.
struct Reading {
  int32_t status = 0;
  bool isFloat = false;
  std::vector<double> values;  // one per element
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the library and finds VpiMain. Empty path: the driver beside this
  // program (libvpiktx.so, VPIKTX.DLL), else the loader's own search.
  bool LoadDriver(const std::string& path, std::string& error);
  const std::string& driverPath() const { return driverPath_; }

  // GetVpiInfo; callable before any instance exists.
  int32_t GetVpiInfo(VpiInfoRecord& info);
  // Allocates the instance block with the reported size (zeroed).
  bool AllocateInstance(uint32_t size, std::string& error);
  bool HasInstance() const { return instance_ != nullptr; }
  // The block as the driver left it, for tools that show its tables.
  const VpiInstance* instance() const { return reinterpret_cast<const VpiInstance*>(instance_); }

  void SetVpiNumber(uint32_t vpi) { vpi_ = vpi; }
  uint32_t vpiNumber() const { return vpi_; }

  int32_t ColdStart(int32_t fullStart);
  int32_t EndVpi();
  int32_t WarmStart();
  bool coldStarted() const { return coldStarted_; }

  // Installs the gate table in orvhost and forgets earlier parses.
  void SetGates(const std::vector<GateEntry>& gates);
  // Offers every gate of this instance to the parser commands, in id order.
  void ParseGates();
  std::vector<HostGate>& gates() { return gates_; }

  // Finds a gate of this instance by address text, else by name.
  HostGate* Find(std::string_view key);
  // Finds a gate of any instance by name.
  HostGate* FindName(std::string_view name);

  // One request to VpiMain on the instance, argument as the command takes it.
  int32_t Request(uint32_t command, void* argument) { return Call(command, argument); }

  // Reads a parsed gate; status as VpiMain returned it.
  Reading Read(HostGate& gate);
  // Writes one value (SingleWrite) or, for a block gate, the values given
  // (BlockWrite). Returns VpiMain's status.
  int32_t Write(HostGate& gate, const std::vector<uint32_t>& values);

  // Reads the station's I gate until it says "no connection" (255) or the
  // real-time bound passes. Returns true when it did.
  bool WaitIdle(uint8_t station, int timeoutMs, std::string& error);
  // The same for a collection the watch follows; timeoutMs 0: the watch's
  // budget for what the collection turns out to read at the line's speed.
  bool WaitCollection(uint8_t station, int timeoutMs, std::string& error);
  Watch& watch() { return watch_; }
  // Every station the stations files started, simulated or on a line.
  std::vector<uint8_t> Stations() const;
  bool HasConnectionGate(uint8_t station, char type) {
    return ConnectionGate(station, type) != nullptr;
  }

  // Writes the I gate of every station from `threads` host threads at once
  // and waits until every collection has ended, at most timeoutMs in all. A
  // refused write is tried again every 100 ms while other collections run
  // (the modem library has 255 references); refused with none running, the
  // station counts as failed. NoGate (nothing written) when a station has no
  // parsed I gate, TimedOut when a collection did not end in time; error says
  // which station.
  // Stopped: a SIGINT or SIGTERM came (a second one ends the process): no
  // new write started, EndVpi hung up every connection, and every station
  // still collecting ended "stopped"; the instance is ended.
  enum class Collected { Done, NoGate, TimedOut, Stopped };
  // timeoutMs 0: each station's budget from the watch. onEnd is called on
  // this thread as each station's collection is seen to end.
  Collected Collect(const std::vector<uint8_t>& stations, int threads, int timeoutMs,
                    CollectReport& report, std::string& error,
                    const std::function<void(const CollectionRecord&)>& onEnd = {});

  // Simulated stations.
  bool AddStations(const std::vector<StationEntry>& entries, std::string& error);
  // Lists an already built station (false when its number is taken).
  bool AddStation(std::shared_ptr<peraxsim::Station> station);
  std::shared_ptr<peraxsim::Station> StationOf(uint8_t number);
  // An alarm call from the station: the reference is written to its $A gate.
  // A simulated station calls in; a station on a serial modem line is
  // answered: a watcher waits up to waitMs for its RING and CONNECT.
  int32_t AlarmCall(uint8_t station, int& reference, std::string& error, uint32_t waitMs = 20000);

 private:
  int32_t Call(uint32_t command, void* argument);
  // The station's parsed connection gate of type ('I', 'A', ...), or null.
  HostGate* ConnectionGate(uint8_t station, char type);
  // The station's parsed $A gate, or null with error.
  HostGate* AutoAnswerGate(uint8_t station, std::string& error);
  void NoteCollecting(uint8_t station, bool on);
  // The steps of Collect.
  struct CollectRun;
  int BusyNow() const;  // stations whose busy mark is set
  bool CollectionGates(const std::vector<uint8_t>& stations, std::vector<HostGate*>& gates,
                       std::string& error);
  void WriteCollections(CollectRun& run);
  void StartWrites(CollectRun& run, int threads);
  void LookAt(CollectRun& run, size_t i, int timeoutMs, bool& ended, std::string& error);
  bool AwaitEnds(CollectRun& run, int timeoutMs, std::string& error);
  void StopCollections(CollectRun& run, int open0, CollectReport& report);
  // After a failed dial: its cause, told beside the driver's status line.
  void NoteCause(uint8_t station, const std::string& cause);
  // The progress line of the stations, with the lines of each file read so
  // far as the station's bytes received tell.
  struct ProgressBase {
    int files = -1;  // the file it was taken for
    uint32_t bytes = 0, requests = 0;
  };
  void DrawProgress(const std::vector<uint8_t>& stations);
  std::map<uint8_t, ProgressBase> progressBases_;
  std::chrono::steady_clock::time_point lastDraw_{};

  void* handle_ = nullptr;
  VpiMainFn main_ = nullptr;
  std::string driverPath_;
  unsigned char* instance_ = nullptr;
  uint32_t vpi_ = 1;
  bool coldStarted_ = false;
  // EndVpi returned 0 and no ColdStart came since: the driver waited for its
  // readers and serves the block no more.
  std::atomic<bool> ended_{false};
  std::vector<HostGate> gates_;
  std::map<uint8_t, std::shared_ptr<peraxsim::Station>> stations_;
  std::map<uint8_t, std::string> lines_;  // stations on real lines: their line spec
  // Stations for which a write may have started a collection that has not
  // been seen to end: the block is not released while one may run.
  std::set<uint8_t> collecting_ GUARDED_BY(collectingLock_);
  annotated::Mutex collectingLock_;
  Watch watch_;
};

// Appends one history record stamped with the station clock, which then
// advances two seconds. The date word carries the year as its place in the
// 16-year block that starts in 1990, as the driver's year rule reads it.
// Returns false when the station has no such file.
bool AppendStamped(peraxsim::Station& station, uint16_t fileNumber, uint16_t jbusAddress,
                   uint16_t wa, uint16_t wb);
uint16_t RecordDateWord(int year, int month, int day);
uint16_t RecordTimeWord(int hour, int minute, int second);

// Makes a simulated station's modem answer a dial as answer= says, through
// the modem library's statuses for those answers.
void SetDialAnswer(uint8_t station, peraxsim::DialAnswer answer);

// CP437 bytes to UTF-8 for the terminal; the backspace and other control
// bytes but the line feed are dropped.
std::string Cp437ToUtf8(std::string_view bytes);

// Local time text "YYYY-MM-DD HH:MM:SS" of seconds since 1970.
std::string LocalText(uint32_t seconds);
// Seconds since 1970 of a local broken-down time, daylight saving decided
// by the C library; 0 when it cannot be converted.
uint32_t LocalSeconds(const peraxsim::Clock& clock);

// The gate table as the demo and `show gates` print it: a header, one row a
// gate (id, address, name, host type, count, and what the parser made of
// it), each refused gate followed by its refusal lines at kRefusalIndent.
std::string GateTableHeader();
std::string GateRow(const HostGate& gate);
inline constexpr const char* kRefusalIndent = "                    ";

// Value as the host shows it: integers without decimals.
std::string ShowNumber(double v);

}  // namespace vpihost
