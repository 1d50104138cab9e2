// Real lines of libmdmlnk: a TCP byte stream (a serial-over-IP gateway) and
// a serial port, optionally through a Hayes modem that dials the station
// and hangs up; the line specs and station directory file that choose them;
// and the watcher that answers a station's call on a modem line.
//
// Every wait of these lines is bounded: a Receive never outlasts its
// time-out, a Send never blocks past its write time-out, dialling ends at
// the dial time-out. No line buffers more than the caller asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mdmlnk/mdmlnk_control.h"

struct addrinfo;  // <netdb.h>

namespace mdmlnk {

// A Hayes modem in front of a serial line.
struct ModemOptions {
  std::string init;                  // sent before dialling and answering ("" = none)
  std::string number;                // dialled with ATDT; needed to dial out
  uint32_t commandTimeoutMs = 3000;  // wait for OK to a command
  uint32_t dialTimeoutMs = 60000;    // wait for the answer to ATDT or ATA
  uint32_t guardMs = 1000;           // silence around the escape sequence
  uint32_t rings = 1;                // RINGs before ATA (1..20)
};

struct LineSpec {
  enum class Kind { Tcp, Serial };
  Kind kind = Kind::Tcp;
  std::string host;      // tcp
  uint16_t port = 0;     // tcp, 1..65535
  std::string device;    // serial
  uint32_t baud = 9600;  // serial, one of the standard rates
  char parity = 'N';     // serial: 'N', 'E' or 'O'
  bool modem = false;    // serial through a Hayes modem
  ModemOptions modemOptions;
  uint32_t connectTimeoutMs = 5000;  // tcp connect
};

// Parses "tcp:HOST:PORT" or "serial:DEVICE:BAUD[:PARITY]", then blank
// separated options: modem, init=TEXT, number=DIGITS, guard=MS, dial=SECONDS,
// rings=N, connect=MS (a value in double quotes may hold blanks). init or
// number imply modem. Returns false with *error set (and *out untouched)
// on any fault.
bool ParseLineSpec(const std::string& spec, LineSpec* out, std::string* error);

// Opens a TCP connection within timeoutMs, the host name's lookup
// included. Returns the line, or nullptr with *status: kConnectionTimeout
// when the peer or the resolver did not answer in time, kNotResponding when
// it refused, the host is unknown, or too many lookups that timed out are
// still running.
std::unique_ptr<Line> OpenTcpLine(const std::string& host, uint16_t port, uint32_t* status,
                                  uint32_t timeoutMs = 5000);

// The lookup of host names for tests (getaddrinfo's contract; the result
// is released with freeaddrinfo). An empty function restores getaddrinfo.
using Resolver = std::function<int(const std::string& host, const std::string& service,
                                   const ::addrinfo* hints, ::addrinfo** out)>;
void SetResolver(Resolver resolver);
// Lookups still running after their dial gave up on them.
int AbandonedLookups();

// Opens a serial device raw, 8 data bits, 1 stop bit, at baud and parity.
// With modem not null, sends its init string and dials phoneNumber (or
// modem->number when phoneNumber is empty); hang-up is the escape sequence
// and ATH. Returns nullptr with *status on failure (see docs/lines.md for the
// mapping of the modem's answers).
std::unique_ptr<Line> OpenSerialLine(const std::string& device, uint32_t baud, char parity,
                                     const ModemOptions* modem, const std::string& phoneNumber,
                                     uint32_t* status);

// A factory for SetStation that opens the line of spec at each Connect.
LineFactory MakeFactory(const LineSpec& spec);

// Reads a station directory file (one station a line: two hex digits, a
// line spec with its options; '#' starts a comment) and lists every station
// with SetStation. Returns false with *error holding "PATH:LINE: reason"
// lines, and lists nothing, when the file cannot be read or any line is bad.
bool LoadStationDirectory(const std::string& path, std::string* error);
// The same on text already read; label names it in the messages.
bool ParseStationDirectory(std::string_view text, std::string_view label, std::string* error);

// Answers calls on a serial modem line: waits for RING, sends ATA, waits for
// CONNECT, then makes the connection an incoming call (AddIncomingCall) and
// calls onCall with its reference from the watcher's thread. While that
// connection is up the watcher waits; after its hang-up it watches again.
// The watcher stops when the handle is destroyed (within about 200 ms plus
// a running answer, which is bounded by the dial time-out).
class Answerer {
 public:
  virtual ~Answerer() = default;
  virtual int Calls() const = 0;  // incoming calls made so far
  // True while the watcher has the line open and ready: a RING from now on
  // is seen. For tests, which must not guess when that is.
  virtual bool Watching() const = 0;
};
// Returns nullptr with *error set when spec is not a serial modem line.
std::unique_ptr<Answerer> StartAnswering(const LineSpec& spec, std::function<void(int ref)> onCall,
                                         std::string* error);

}  // namespace mdmlnk
