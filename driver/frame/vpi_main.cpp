// The one exported entry point: command table, shut-down flag and
// busy-station guard in front of the handlers.
#include <array>
#include <atomic>

#include "address/address.h"
#include "frame/frame.h"
#include "instance/instance.h"
#include "host/host.h"
#include "jbus/jbus.h"

namespace vpiktx {
namespace {

using Handler = int32_t (*)(VpiRequest*);

// Indexed by command code - 1; nullptr: no handler, answers 2.
constexpr std::array<Handler, 16> kHandlers = {
    ColdStart,  WarmStart,  SingleParse,     BlockParse,  // 1 to 4
    SingleRead, BlockRead,  SingleWrite,     nullptr,     // 5 to 8
    nullptr,    BlockWrite, EndVpi,          CloseCom,    // 9 to 12
    ReOpenCom,  GetVpiInfo, ChangeVpiParams, nullptr,     // 13 to 16
};

// The commands that work without an argument record.
bool TakesNoArgument(uint32_t command) {
  return command == VPI_WARM_START || command == VPI_END_VPI || command == VPI_CLOSE_COM ||
         command == VPI_REOPEN_COM || command == VPI_CHANGE_VPI_PARAMS;
}

// The gate I/O commands as the busy-station line names them; nullptr for the others.
const char* GateIoName(uint32_t command) {
  switch (command) {
    case VPI_SINGLE_READ: return "SingleRead";
    case VPI_BLOCK_READ: return "BlockRead";
    case VPI_SINGLE_WRITE: return "SingleWrite";
    case VPI_BLOCK_WRITE: return "BlockWrite";
    default: return nullptr;
  }
}

bool IsGateWrite(uint32_t command) {
  return command == VPI_SINGLE_WRITE || command == VPI_BLOCK_WRITE;
}

// 1 after the busy line when a reader thread holds the gate's station and the
// request may not pass it; 0 to go on. A station outside the tables is
// refused without a line: no handler could serve it.
int32_t BusyStationGuard(VpiRequest* request, const char* commandName) {
  const auto* record = GateRecordOf(request);
  const int32_t station = record->gate.station;
  if (station < 0 || station >= VPI_STATIONS) return 1;
  if (!StationBusy(request->instance, static_cast<uint8_t>(station))) return 0;
  const MemoryType* type = FindMemoryType(record->gate.memoryType);
  const bool isRead = !IsGateWrite(request->command);
  if (type != nullptr && (type->whileCollecting == WhileCollecting::kAllPass ||
                          (isRead && type->whileCollecting == WhileCollecting::kReadsPass))) {
    return 0;
  }
  err(64, "VPIKTX> %s('%s') failed, plc %02xh busy reading time-stamp data", commandName,
      record->text != nullptr ? record->text : "", static_cast<unsigned>(station));
  return 1;
}

// A gate request that may talk to its station counts on the station's line
// from before the busy guard to its end: a reader started or a connection
// made meanwhile waits for it instead of sharing the line. While a
// connection request holds the station the request is not counted and
// finds the station not connected.
class StationLine {
 public:
  StationLine(const InstanceUse& use, const VpiRequest* request) : use_(use) {
    const auto* record = GateRecordOf(request);
    if (record->gate.station < 0 || record->gate.station >= VPI_STATIONS ||
        !TalksToStation(record->gate.memoryType, IsGateWrite(request->command))) {
      return;
    }
    station_ = static_cast<uint8_t>(record->gate.station);
    counted_ = EnterStationLine(use_, station_);
    connecting_ = !counted_;
  }
  ~StationLine() {
    if (counted_) LeaveStationLine(use_, station_);
  }
  bool connecting() const { return connecting_; }
  StationLine(const StationLine&) = delete;
  StationLine& operator=(const StationLine&) = delete;

 private:
  const InstanceUse& use_;
  uint8_t station_ = 0;
  bool counted_ = false;
  bool connecting_ = false;
};

// One request's use of its instance, so that EndVpi waits for it.
class Use {
 public:
  explicit Use(VpiInstance* instance) : entered_(EnterInstance(instance, &use_)) {}
  ~Use() { LeaveInstance(&use_); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool entered() const { return entered_; }
  const InstanceUse& use() const { return use_; }

 private:
  InstanceUse use_;
  bool entered_;
};

int32_t Dispatch(VpiRequest* request) {
  if (request == nullptr) return 2;
  // GetVpiInfo touches no instance: refusing it would report success with an
  // unfilled record to a host that starts a new instance after a shut-down.
  // EndVpi of a started instance still runs: the host frees each block after
  // its EndVpi, and its readers must have ended and its zone list be released.
  if (ended.load() && request->command != VPI_COLD_START && request->command != VPI_GET_VPI_INFO &&
      !(request->command == VPI_END_VPI && request->instance != nullptr &&
        InstanceStarted(request->instance))) {
    return 0;
  }
  if (request->command < 1 || request->command > kHandlers.size()) return 2;
  const Handler handler = kHandlers[request->command - 1];
  if (handler == nullptr) return 2;
  // Every handler but GetVpiInfo works on the instance block.
  if (request->command != VPI_GET_VPI_INFO && request->instance == nullptr) return 2;
  if (!TakesNoArgument(request->command) && request->argument == nullptr) return 2;
  if (request->command == VPI_GET_VPI_INFO || request->command == VPI_COLD_START) {
    if (request->command != VPI_GET_VPI_INFO) request->disconnectOnBreak = 1;
    return handler(request);
  }
  // A block that is not started, or whose EndVpi has begun, is not touched:
  // the host may free it as soon as EndVpi returns.
  if (request->command == VPI_END_VPI) {
    if (!InstanceStarted(request->instance)) return 0;
    request->disconnectOnBreak = 1;
    return handler(request);
  }
  Use use(request->instance);
  if (!use.entered()) return 0;
  request->disconnectOnBreak = 1;
  const char* gateIo = GateIoName(request->command);
  if (gateIo == nullptr) return handler(request);
  const StationLine line(use.use(), request);
  if (BusyStationGuard(request, gateIo) != 0) return 1;
  if (line.connecting()) {
    TakeOutOfSampling(request, IsGateWrite(request->command));
    return 1;
  }
  return handler(request);
}

}  // namespace
}  // namespace vpiktx

extern "C" VPIKTX_EXPORT int32_t VPIKTX_CALL VpiMain(VpiRequest* request) {
  // Nothing may unwind into the host.
  try {
    return vpiktx::Dispatch(request);
  } catch (...) {
    return 2;
  }
}
