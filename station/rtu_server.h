// Serving simulated stations over a byte stream (a pty, a serial port or a
// TCP connection) in JBUS RTU framing, optionally behind a simulated Hayes
// modem; and the stations file of p200sim.
//
// RtuEndpoint is the whole behaviour of one stream as a pure state machine
// over bytes and times (microseconds of any monotonic clock), so it is
// tested without a line; ServeStream runs it on a descriptor. Frames end at
// 3.5 character times of silence at the line's speed (1750 us above
// 19200 baud); a frame longer than 256 bytes is dropped whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "station/station.h"
#include "station/stations_file.h"

namespace peraxsim {

struct SimStation {
  std::shared_ptr<Station> station;
  std::string phone;  // what ATDT dials; the station number in decimal by default
  DialAnswer answer = DialAnswer::Connect;
};

struct ServeOptions {
  uint32_t baud = 9600;
  bool modem = false;
  uint32_t guardMs = 1000;         // escape sequence guard time
  uint32_t ringIntervalMs = 2000;  // between two RINGs of an alarm call
  int maxRings = 15;               // an unanswered alarm call gives up after these
  int ringStation = 0;             // index in the station list of the caller
  int identityStation = 0;         // direct line: who answers 0x93 before any frame
  bool logCalls = false;           // ServeStream tells each call's start and end on stderr
};

// Silence that ends a frame at baud, in microseconds.
int64_t FrameSilenceUs(uint32_t baud);

class RtuEndpoint {
 public:
  RtuEndpoint(std::vector<SimStation> stations, ServeOptions options);

  // Bytes that arrived at nowUs (times never go back).
  void Input(const uint8_t* bytes, size_t length, int64_t nowUs);
  // Ends frames and escapes whose silence has passed; sends due RINGs.
  void Tick(int64_t nowUs);
  // Starts an alarm call from the ring station (modem, on hook only).
  void Ring(int64_t nowUs);
  // The next time Tick has something to do; INT64_MAX when none.
  int64_t NextDeadline() const;
  // Bytes to write to the stream, in order; taken once.
  std::vector<uint8_t> TakeOutput();

  bool Online() const { return connected_ >= 0 && dataMode_; }
  int Connected() const { return connected_; }  // station index, -1 when none
  // The number of the connected station; -1 when none.
  int ConnectedNumber() const {
    return connected_ < 0 ? -1 : stations_[static_cast<size_t>(connected_)].station->number();
  }
  bool Ringing() const { return ringsLeft_ > 0; }
  int FramesDropped() const { return dropped_; }
  // A station cut its reply (a Cut fault) on a line without a modem: the
  // stream is to be closed once the output is written. Behind the modem a
  // cut drops the call instead: NO CARRIER, on hook, the stream stays.
  bool Cut() const { return cut_; }
  int CallsDropped() const { return callsDropped_; }

 private:
  void CommandByte(uint8_t byte, int64_t nowUs);
  void Execute(const std::string& command, int64_t nowUs);
  // The modem's commands, each given what follows its name.
  void AtDial(const std::string& number, int64_t nowUs);
  void AtAnswer(const std::string&, int64_t nowUs);
  void AtHangUp(const std::string&, int64_t);
  void AtOnline(const std::string&, int64_t nowUs);
  void AtSettings(const std::string& body, int64_t);
  void Dial(const std::string& number, int64_t nowUs);
  void GoOnline(int station, int64_t nowUs);
  void DropCall();
  void Reply(std::string_view text);
  void EndFrame();
  void Emit(const std::vector<uint8_t>& bytes);

  std::vector<SimStation> stations_;
  ServeOptions options_;
  int64_t silenceUs_;
  std::vector<uint8_t> out_;
  // data mode
  std::vector<uint8_t> frame_;
  bool overflow_ = false;
  int64_t lastByteUs_ = 0;
  bool haveByte_ = false;
  int lastAddressed_ = -1;
  int dropped_ = 0;
  bool cut_ = false;
  // modem
  bool dataMode_ = false;
  int connected_ = -1;
  bool echo_ = true;
  std::string command_;
  bool commandOverflow_ = false;
  int escapeCount_ = 0;
  int64_t escapeStartUs_ = 0;
  int64_t lastDataUs_ = 0;
  int ringsLeft_ = 0;
  int64_t nextRingUs_ = 0;
  int callsDropped_ = 0;
};

// A byte stream to serve: a descriptor, a socket, a serial port.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits at most waitMs for bytes: how many were read, 0 when none came,
  // -1 when the stream ended or failed.
  virtual int Read(uint8_t* buffer, size_t size, int waitMs) = 0;
  // Writes all bytes within a second; false when the stream is gone or stuck.
  virtual bool Write(const uint8_t* bytes, size_t size) = 0;
};

// Serves stream until it ends, a write fails, a station cuts its reply
// or stop becomes true.
// rings counts alarm-call requests: each increase over ringsSeen starts one
// (modem only); ringsSeen < 0 takes the count found at the start.
void ServeStream(ByteStream& stream, std::vector<SimStation> stations, const ServeOptions& options,
                 const std::atomic<bool>& stop, const std::atomic<int>& rings, int ringsSeen = -1);
// The same on a POSIX descriptor (a pty, a tty or a socket), not closed.
void ServeStream(int fd, std::vector<SimStation> stations, const ServeOptions& options,
                 const std::atomic<bool>& stop, const std::atomic<int>& rings, int ringsSeen = -1);

// p200sim's three stations when no file is given: 01 P200, 02 P200X and
// 03 P200 V2.xx with registers, bits and history files holding records.
std::vector<SimStation> DefaultStations();

// Parses a stations file (station/stations_file.h) into stations to serve.
// On failure returns false with *error holding "LABEL:LINE: reason" lines,
// and leaves *out empty. Besides the file's own refusals: a station on a
// real line (this program serves simulated ones), and link= (it models a
// modem in vpihost's process; here the line has its own speed, --baud).
bool ParseSimStations(std::string_view text, std::string_view label, std::vector<SimStation>* out,
                      std::string* error);

}  // namespace peraxsim
