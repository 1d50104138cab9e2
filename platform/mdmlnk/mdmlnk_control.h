// Control API of our libmdmlnk: lines, the station directory, incoming calls,
// fault injection and a record of every call. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mdmlnk/mdmlnk.h"

namespace mdmlnk {

// A line carries the bytes of one connection (backend record in the spirit
// of libmodbus). Implementations need not be thread-safe: the library calls
// one line from one thread at a time.
class Line {
 public:
  virtual ~Line() = default;
  // One call per frame the driver sends. Returns a modem status.
  virtual uint32_t Send(const uint8_t* bytes, uint32_t length) = 0;
  // Waits at most timeoutMs for `wanted` bytes; returns as soon as they are
  // there. On time-out: status 0 with fewer bytes, or kCommError when none.
  virtual uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                           uint32_t timeoutMs) = 0;
  virtual void Flush() = 0;
  virtual uint32_t HangUp() = 0;
  // Called from another thread by MDMLNK_Disconnect while Send or Receive
  // may be running: make them return soon. Must be thread-safe. Without it
  // a Disconnect waits for the running call to end.
  virtual void Abort() {}
};

// Creates the line for MDMLNK_Connect of a station; return nullptr and set
// *status to refuse the call.
using LineFactory = std::function<std::unique_ptr<Line>(uint16_t station, uint32_t* status)>;

void Reset();  // hangs up and forgets everything

// Station directory used by MDMLNK_Connect. Stations not listed answer kNotResponding.
void SetStation(uint16_t station, LineFactory factory);
void RemoveStation(uint16_t station);

// An incoming call; returns its reference (0..254), or -1 when none is free.
int AddIncomingCall(std::unique_ptr<Line> line);

// Fault injection on a connection reference, or on the next connection made
// when ref is kNextConnection. `nth` counts calls of that kind on the
// connection from 1.
inline constexpr int kNextConnection = -1;
enum class Op { Send, Receive, Connect, Disconnect };
enum class FaultKind {
  Status,   // answer `status` without touching the line
  Short,    // Receive: deliver `count` bytes fewer than the line gave (status 0);
            // Send: the line gets `count` bytes fewer
  Silence,  // Receive: the line's bytes are lost (kCommError); Send: the bytes
            // never reach the line (status 0)
  Corrupt,  // flip the bits `mask` of byte `byteIndex` delivered or sent
};
struct Fault {
  Op op = Op::Send;
  int nth = 1;
  FaultKind kind = FaultKind::Status;
  uint32_t status = 0;
  uint32_t count = 1;
  uint32_t byteIndex = 0;
  uint8_t mask = 0xFF;
  bool always = false;  // from the nth call on
};
void InjectFault(int ref, const Fault& fault);
// Op::Connect faults (Status) count MDMLNK_Connect calls from the injection on
// and are only taken with kNextConnection; an Op::Disconnect fault answers its
// status and the reference is freed all the same.
// Make MDMLNK_Connect of a station answer `status` (times < 0: always).
// cause: what ConnectCause then tells ("" none).
void InjectConnectStatus(uint16_t station, uint32_t status, int times = 1,
                         const std::string& cause = "");

// Why the station's last MDMLNK_Connect failed, in the line's own words:
// the modem's answer ("the modem answered NO CARRIER") or the system's
// error ("cannot open /dev/ttyUSB9: No such file or directory"); "" when it
// connected or nothing is known. The status the driver sees is unchanged.
std::string ConnectCause(uint16_t station);
// Called by a line factory, on the thread of MDMLNK_Connect, before it
// refuses a connection: the text ConnectCause gives for this attempt.
void NoteCause(const std::string& cause);
void ClearFaults();

// Record of calls.
struct Call {
  std::string fn;  // "Connect", "Disconnect", "Send", "Receive", "Flush", "Timeout"
  int ref;
  uint32_t status;
  std::vector<uint8_t> bytes;  // sent or delivered
  uint32_t wanted;             // Receive only
  uint32_t arg;                // Connect: station, Timeout: commTimeout
  // The connection the call reached (ConnectionAt), 0 for none: a reference
  // names another connection once it is hung up and handed out again.
  uint64_t connection = 0;
};
std::vector<Call> Calls();  // the newest 100000 calls
// Recording is on by default; a long-running host may switch it off.
void SetCallRecording(bool on);
void ClearCalls();
// Hex of every frame sent on a reference, in order ("01 03 00 10 00 01 84 0F").
std::vector<std::string> SentFrames(int ref);
bool IsOpen(int ref);
// The connection now at ref, numbered from 1 in the order connections were
// made; 0 when ref is free.
uint64_t ConnectionAt(int ref);
// The next MDMLNK_Connect of station dials, then waits until an
// MDMLNK_Disconnect frees a reference and takes that very reference in the
// same step, before any other call can see it free: the quickest reuse a
// modem library may make. It answers kConnectionTimeout when no reference
// is freed within waitMs.
void TakeNextReleasedReference(uint16_t station, uint32_t waitMs = 30000);
// MDMLNK_Connect calls now waiting for a reference to be freed.
int ConnectsWaitingForRelease();
int OpenConnections();
// The most references in use at once since the last ResetPeakConnections
// (which starts it at the number in use then). Counted at each connect and
// hang-up, so a connection that lasts a moment is seen too.
int PeakConnections();
void ResetPeakConnections();
uint32_t LastTimeout(int ref);  // commTimeout given to Connect or Timeout

// Scripted line for unit tests: each step expects one Send of the given bytes
// (hex, "" = any) and queues the reply bytes (hex) for the following Receives.
struct ScriptStep {
  std::string expect;
  std::string reply;
};
struct Script {
  std::vector<ScriptStep> steps;
};
// Returns the line and a handle to check it afterwards.
struct ScriptResult {
  std::vector<std::string> mismatches;  // "step 2: expected ... got ..."
  size_t stepsUsed = 0;
  bool hungUp = false;
};
std::unique_ptr<Line> MakeScriptedLine(const Script& script, std::shared_ptr<ScriptResult> result);

// Hex helpers shared by tests. Digits in either case, spaces anywhere between
// bytes. FromHex gives an empty vector for text that is not whole bytes of hex;
// ParseHex tells that apart from "".
std::vector<uint8_t> FromHex(const std::string& hex);
bool ParseHex(const std::string& hex, std::vector<uint8_t>* bytes);
std::string ToHex(const uint8_t* bytes, size_t length);

}  // namespace mdmlnk
