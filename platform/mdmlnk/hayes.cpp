// Hayes modem dialogue on a serial line: result lines, commands, the escape
// sequence and hang-up, and the tty settings (POSIX; a COM port's are in
// fd_line_win32.cpp). Lines are read a byte at a time while the modem is in
// command mode, so no byte of the data that follows CONNECT is taken from
// the connection.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "fd_line.h"

namespace mdmlnk::detail {
namespace {

constexpr size_t kMaxResultLine = 80;
constexpr uint32_t kSettleMs = 50;

bool StartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The result a line names, or false for an echo or a line we do not know.
bool Classify(std::string_view text, Result* out) {
  struct Known {
    std::string_view text;
    Result result;
  };
  static constexpr std::array<Known, 8> kKnown = {{
      {"OK", Result::Ok},
      {"CONNECT", Result::Connect},
      {"RING", Result::Ring},
      {"NO CARRIER", Result::NoCarrier},
      {"BUSY", Result::Busy},
      {"NO DIALTONE", Result::NoDialtone},
      {"NO DIAL TONE", Result::NoDialtone},
      {"NO ANSWER", Result::NoAnswer},
  }};
  if (StartsWith(text, "AT")) return false;  // our own command echoed
  for (const Known& k : kKnown) {
    if (text == k.text || (k.result == Result::Connect && StartsWith(text, "CONNECT"))) {
      *out = k.result;
      return true;
    }
  }
  if (text == "ERROR") {
    *out = Result::Error;
    return true;
  }
  return false;
}

// Waits until deadline, dropping what arrives; false when the line broke.
bool Silence(FdLine& line, uint32_t ms) {
  const int64_t deadline = NowMs() + ms;
  uint8_t scratch[64];
  for (;;) {
    size_t got = 0;
    const Io io = line.ReadSome(scratch, sizeof scratch, deadline, &got);
    if (io == Io::Timeout) return true;
    if (io != Io::Data) return false;
  }
}

#if !defined(_WIN32)
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

#endif  // !_WIN32

class ModemLine final : public FdLine {
 public:
  ModemLine(Fd fd, int abortRead, int abortWrite, uint32_t baud, const ModemOptions& options)
      : FdLine(fd, abortRead, abortWrite, false, baud), options_(options) {}

 protected:
  uint32_t BeforeClose() override { return ModemHangUp(*this, options_); }

 private:
  ModemOptions options_;
};

}  // namespace

Result ReadResult(FdLine& line, int64_t deadlineMs) {
  std::string text;
  text.reserve(kMaxResultLine);
  bool dropping = false;
  for (;;) {
    uint8_t byte = 0;
    size_t got = 0;
    const Io io = line.ReadSome(&byte, 1, deadlineMs, &got);
    if (io == Io::Timeout) return Result::Silence;
    if (io != Io::Data) return Result::Broken;
    if (got == 0) continue;
    if (byte == '\r' || byte == '\n') {
      Result r;
      if (!dropping && !text.empty() && Classify(text, &r)) return r;
      text.clear();
      dropping = false;
      continue;
    }
    if (text.size() >= kMaxResultLine) {
      dropping = true;
      continue;
    }
    text.push_back(static_cast<char>(byte));
  }
}

bool SendCommand(FdLine& line, const std::string& command) {
  std::string out = command;
  out.push_back('\r');
  return line.WriteAll(reinterpret_cast<const uint8_t*>(out.data()), out.size(), 2000) == kOk;
}

uint32_t StatusOf(Result result) {
  switch (result) {
    case Result::Ok:
    case Result::Connect: return kOk;
    case Result::Busy: return kTempError;
    case Result::NoDialtone: return kNoFreeModem;
    case Result::NoCarrier:
    case Result::NoAnswer: return kConnectionTimeout;
    case Result::Broken: return kBroken;
    case Result::Ring:
    case Result::Error:
    case Result::Silence: return kNotResponding;
  }
  return kNotResponding;
}

uint32_t ModemHangUp(FdLine& line, const ModemOptions& options) {
  // Guard, "+++", guard: the modem leaves data mode and answers OK.
  if (!Silence(line, options.guardMs)) return kBroken;
  static constexpr uint8_t kEscape[3] = {'+', '+', '+'};
  if (line.WriteAll(kEscape, sizeof kEscape, 1000) != kOk) return kBroken;
  Result escaped = ReadResult(line, NowMs() + options.guardMs + options.commandTimeoutMs);
  if (escaped == Result::Broken) return kBroken;
  // A modem that already lost the carrier answers NO CARRIER or nothing;
  // ATH is sent in every case so the line is surely on hook.
  line.Discard();
  if (!SendCommand(line, "ATH")) return kBroken;
  for (;;) {
    const Result r = ReadResult(line, NowMs() + options.commandTimeoutMs);
    if (r == Result::Ok || r == Result::NoCarrier) return kOk;
    if (r == Result::Broken) return kBroken;
    if (r == Result::Silence || r == Result::Error) return kNotResponding;
  }
}

namespace {

const char* AnswerText(Result r) {
  switch (r) {
    case Result::Ok: return "OK";
    case Result::Connect: return "CONNECT";
    case Result::Ring: return "RING";
    case Result::NoCarrier: return "NO CARRIER";
    case Result::Busy: return "BUSY";
    case Result::NoDialtone: return "NO DIALTONE";
    case Result::NoAnswer: return "NO ANSWER";
    case Result::Error: return "ERROR";
    case Result::Silence:
    case Result::Broken: break;
  }
  return "nothing";
}

// The modem's own answer to command, for ConnectCause.
void NoteAnswer(const std::string& command, Result r, uint32_t waitedMs) {
  if (r == Result::Broken) {
    NoteCause("the line broke while the modem was given " + command);
  } else if (r == Result::Silence) {
    NoteCause("the modem did not answer " + command + " within " +
              std::to_string(waitedMs / 1000.0).substr(0, 4) + " s");
  } else {
    NoteCause(std::string("the modem answered ") + AnswerText(r) + " to " + command);
  }
}

}  // namespace

uint32_t Initialise(FdLine& line, const ModemOptions& options) {
  if (options.init.empty()) return kOk;
  line.Discard();
  if (!SendCommand(line, options.init))
    return NoteCause("cannot write " + options.init + " to the modem"), kWriteError;
  const int64_t deadline = NowMs() + options.commandTimeoutMs;
  for (;;) {
    const Result r = ReadResult(line, deadline);
    if (r == Result::Ring) continue;
    if (r == Result::Ok) return kOk;
    NoteAnswer(options.init, r, options.commandTimeoutMs);
    return r == Result::Broken ? kBroken : kNotResponding;
  }
}

uint32_t AfterConnect(FdLine& line) {
  // The LF after "CONNECT ...\r" and any other noise of the modem: the
  // station says nothing before it is asked.
  return Silence(line, kSettleMs) ? kOk : kBroken;
}

uint32_t Dial(FdLine& line, const ModemOptions& options, const std::string& number) {
  uint32_t status = Initialise(line, options);
  if (status != kOk) return status;
  line.Discard();
  if (!SendCommand(line, "ATDT" + number))
    return NoteCause("cannot write ATDT to the modem"), kWriteError;
  const int64_t deadline = NowMs() + options.dialTimeoutMs;
  Result r;
  do {
    r = ReadResult(line, deadline);
  } while (r == Result::Ring || r == Result::Ok);
  status = StatusOf(r);
  if (r == Result::Connect) {
    status = AfterConnect(line);
    if (status != kOk) NoteCause("the line broke right after CONNECT");
    return status;
  }
  NoteAnswer("ATDT" + number, r, options.dialTimeoutMs);
  if (r == Result::Silence || r == Result::Error) CancelCall(line, options);
  return status;
}

void CancelCall(FdLine& line, const ModemOptions& options) {
  // Any character ends a dial or an answer in progress; then make sure of on-hook.
  static constexpr uint8_t kCr = '\r';
  if (line.WriteAll(&kCr, 1, 1000) != kOk) return;
  if (!Silence(line, 200)) return;
  if (SendCommand(line, "ATH")) ReadResult(line, NowMs() + options.commandTimeoutMs);
}

#if !defined(_WIN32)
bool ConfigureTty(int fd, uint32_t baud, char parity) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  const speed_t speed = SpeedOf(baud);
  if (speed == B0) return false;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
  if (parity == 'E') t.c_cflag |= PARENB;
  if (parity == 'O') t.c_cflag |= PARENB | PARODD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  if (parity != 'N') t.c_iflag |= INPCK;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

int OpenTty(const std::string& device, uint32_t baud, char parity, bool* inUse) {
  if (inUse != nullptr) *inUse = false;
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (inUse != nullptr) *inUse = errno == EBUSY;  // held exclusive by another program
    NoteCause("cannot open " + device + ": " + std::strerror(errno));
    return -1;
  }
  // One user of a port at a time among our lines (a watcher and a dial
  // would otherwise read each other's bytes); the lock goes with the fd.
  const char* why = nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (inUse != nullptr) *inUse = errno == EWOULDBLOCK;
    why = errno == EWOULDBLOCK
              ? "is in use by another line of this process (answering watcher or dial)"
              : "cannot be locked";
  } else if (!::isatty(fd)) {
    why = "is not a serial port (not a tty)";
  } else if (!ConfigureTty(fd, baud, parity)) {
    why = "refuses the speed or parity";
  }
  if (why != nullptr) {
    const int e = errno;
    NoteCause(
        device + " " + why +
        (e != 0 && e != EWOULDBLOCK && e != ENOTTY ? std::string(": ") + std::strerror(e) : ""));
    ::close(fd);
    return -1;
  }
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

#endif  // !_WIN32

std::unique_ptr<FdLine> MakeModemLine(Fd fd, uint32_t baud, const ModemOptions& options) {
  int pipeFds[2];
  if (!OpenAbortPipe(fd, pipeFds)) return nullptr;
  return OwnOrClose(new (std::nothrow) ModemLine(fd, pipeFds[0], pipeFds[1], baud, options), fd,
                    pipeFds);
}

}  // namespace mdmlnk::detail
