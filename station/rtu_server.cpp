// One byte stream to the simulated stations: RTU frames delimited by
// silence, and in front of them, optionally, a Hayes modem with its command
// mode, dialling, escape sequence, hang-up and alarm-call ringing. Every
// buffer is bounded: a peer that floods bytes without a pause loses its
// frame, not memory.
#include "station/rtu_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <utility>

#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

namespace peraxsim {
namespace {

constexpr size_t kMaxFrame = 256;
constexpr size_t kMaxCommand = 128;
constexpr size_t kMaxOutput = 64 * 1024;

// An empty frame does not count: all_of alone would say yes to it.
bool AllIdentity(const std::vector<uint8_t>& frame) {
  return !frame.empty() &&
         std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == kIdentityByte; });
}

// Digits of a dial string (T, P, W, commas and blanks are dialling marks).
std::string DialDigits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') digits.push_back(c);
  }
  return digits;
}

}  // namespace

int64_t FrameSilenceUs(uint32_t baud) {
  if (baud == 0 || baud > 19200) return 1750;
  // 3.5 characters of 11 bits.
  return (int64_t{35} * 11 * 1000000 / 10 + baud - 1) / baud;
}

RtuEndpoint::RtuEndpoint(std::vector<SimStation> stations, ServeOptions options)
    : stations_(std::move(stations)), options_(options), silenceUs_(FrameSilenceUs(options.baud)) {
  frame_.reserve(kMaxFrame);
  // Without a modem the endpoint stays in data mode for good: only the escape and DropCall leave
  // it, and both need the modem option.
  dataMode_ = !options_.modem;
}

void RtuEndpoint::Emit(const std::vector<uint8_t>& bytes) {
  // Clamping the size first keeps the unsigned subtraction from wrapping. Bytes beyond the room
  // are discarded, so a reply can be queued in part.
  const size_t room = kMaxOutput - std::min(kMaxOutput, out_.size());
  out_.insert(out_.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
}

void RtuEndpoint::Reply(std::string_view text) {
  std::string line = "\r\n";
  line.append(text);
  line.append("\r\n");
  Emit(std::vector<uint8_t>(line.begin(), line.end()));
}

std::vector<uint8_t> RtuEndpoint::TakeOutput() {
  std::vector<uint8_t> out;
  out.swap(out_);
  return out;
}

// All bytes of one call share nowUs, so a frame gap shows only between calls, not inside a buffer.
// The mode is tested again for each byte, because a carriage return that completes a dial can turn
// the rest of the same buffer into data.
void RtuEndpoint::Input(const uint8_t* bytes, size_t length, int64_t nowUs) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    if (!dataMode_) {
      CommandByte(b, nowUs);
      continue;
    }
    // A frame whose silence has passed before this byte is complete.
    if (haveByte_ && nowUs - lastByteUs_ >= silenceUs_) EndFrame();
    if (options_.modem) {
      // The first plus counts only after guardMs without data; the next two may follow at once.
      // Any other byte, a fourth plus included, sets the count back to 0. The pluses still join
      // the frame below like other data.
      if (b == '+' && escapeCount_ == 0 &&
          nowUs - lastDataUs_ >= int64_t{options_.guardMs} * 1000) {
        escapeCount_ = 1;
      } else if (b == '+' && escapeCount_ > 0 && escapeCount_ < 3) {
        ++escapeCount_;
      } else {
        escapeCount_ = 0;
      }
      // The closing guard time runs from the third plus; Tick finishes the escape if no further
      // byte arrives.
      if (escapeCount_ == 3) escapeStartUs_ = nowUs;
      lastDataUs_ = nowUs;
    }
    if (frame_.size() < kMaxFrame) {
      frame_.push_back(b);
    } else {
      // The frame is already lost here, but the flag stays set until the silence, so the tail is
      // not taken for a new frame.
      overflow_ = true;
    }
    haveByte_ = true;
    lastByteUs_ = nowUs;
  }
}

void RtuEndpoint::EndFrame() {
  haveByte_ = false;
  if (overflow_ || frame_.empty()) {
    if (overflow_) ++dropped_;
    overflow_ = false;
    frame_.clear();
    return;
  }
  int target = -1;
  if (options_.modem) {
    // On a call the dialled or answered station gets every frame, whatever address its first byte
    // holds.
    target = connected_;
  } else if (AllIdentity(frame_)) {
    // Identity bytes carry no station number, so the frame goes to the station last addressed by
    // number, or to the configured one if there was none yet.
    target = lastAddressed_ >= 0 ? lastAddressed_ : options_.identityStation;
  } else {
    for (size_t i = 0; i < stations_.size(); ++i) {
      // The loop runs on after a match, so of two stations with the same number the later one is
      // taken.
      if (stations_[i].station->number() == frame_[0]) target = static_cast<int>(i);
    }
    if (target >= 0) lastAddressed_ = target;
  }
  // The configured identity or ring station may be out of range; such a frame gets no reply.
  if (target >= 0 && target < static_cast<int>(stations_.size())) {
    Station& station = *stations_[static_cast<size_t>(target)].station;
    Emit(station.Handle(frame_.data(), frame_.size()));
    // The cut is asked for after Emit, so what the station did send is queued ahead of NO CARRIER.
    if (station.TakeCut()) {
      if (options_.modem) {
        DropCall();
      } else {
        cut_ = true;
      }
    }
  }
  frame_.clear();
}

void RtuEndpoint::DropCall() {
  // The carrier is lost: the modem says so and is on hook, in command mode.
  connected_ = -1;
  dataMode_ = false;
  escapeCount_ = 0;
  frame_.clear();
  haveByte_ = false;
  command_.clear();
  // ServeStream compares this count to tell a lost carrier from a hang-up.
  ++callsDropped_;
  Reply("NO CARRIER");
}

void RtuEndpoint::Tick(int64_t nowUs) {
  if (dataMode_) {
    if (haveByte_ && nowUs - lastByteUs_ >= silenceUs_) EndFrame();
    // This must follow EndFrame: if that drops the call, the count is back at 0 and no OK follows
    // NO CARRIER.
    if (escapeCount_ == 3 && nowUs - escapeStartUs_ >= int64_t{options_.guardMs} * 1000) {
      escapeCount_ = 0;
      dataMode_ = false;  // still connected: ATH hangs up, ATO goes back
      frame_.clear();
      haveByte_ = false;
      Reply("OK");
    }
    return;
  }
  if (ringsLeft_ > 0 && nowUs >= nextRingUs_) {
    Reply("RING");
    --ringsLeft_;
    // Counted from now rather than from the planned time, so a late tick does not bring a burst of
    // rings.
    nextRingUs_ = nowUs + int64_t{options_.ringIntervalMs} * 1000;
  }
}

void RtuEndpoint::Ring(int64_t nowUs) {
  // A call left by the escape is still connected, so it also keeps the ringing away.
  if (!options_.modem || connected_ >= 0 || stations_.empty()) return;
  ringsLeft_ = std::max(1, options_.maxRings);
  // The first RING is due at once, at the next Tick in command mode.
  nextRingUs_ = nowUs;
}

// The earliest time at which Tick has work, or INT64_MAX if nothing is pending. The conditions
// mirror those in Tick; an event missing here would be served only when the caller's own wait runs
// out.
int64_t RtuEndpoint::NextDeadline() const {
  int64_t next = INT64_MAX;
  if (dataMode_) {
    if (haveByte_) next = lastByteUs_ + silenceUs_;
    if (escapeCount_ == 3) next = std::min(next, escapeStartUs_ + int64_t{options_.guardMs} * 1000);
  } else if (ringsLeft_ > 0) {
    next = nextRingUs_;
  }
  return next;
}

void RtuEndpoint::CommandByte(uint8_t byte, int64_t nowUs) {
  // Echoed before it is acted on, so the carriage return goes out ahead of the reply to its
  // command.
  if (echo_) Emit({byte});
  if (byte == '\r') {
    std::string command;
    command.swap(command_);
    // The overflow is remembered until the carriage return, so a line that is too long is refused
    // whole instead of being run in shortened form.
    const bool overflow = commandOverflow_;
    commandOverflow_ = false;
    if (overflow) {
      Reply("ERROR");
    } else {
      Execute(command, nowUs);
    }
    return;
  }
  // A terminal that ends its lines with CR LF thus leaves no stray character in the next command.
  if (byte == '\n') return;
  if (byte == 0x08 || byte == 0x7F) {
    if (!command_.empty()) command_.pop_back();
    return;
  }
  if (command_.size() >= kMaxCommand) {
    commandOverflow_ = true;
    return;
  }
  command_.push_back(static_cast<char>(byte));
}

void RtuEndpoint::GoOnline(int station, int64_t nowUs) {
  connected_ = station;
  dataMode_ = true;
  ringsLeft_ = 0;
  frame_.clear();
  haveByte_ = false;
  overflow_ = false;
  escapeCount_ = 0;
  // The guard time starts with the connection, so a plus sent right after CONNECT does not begin
  // an escape.
  lastDataUs_ = nowUs;
  Reply("CONNECT " + std::to_string(options_.baud));
}

void RtuEndpoint::Dial(const std::string& number, int64_t nowUs) {
  const std::string digits = DialDigits(number);
  int found = -1;
  for (size_t i = 0; i < stations_.size() && found < 0; ++i) {
    // The first exact match wins. A dial string without digits finds nothing, even if a station
    // has an empty phone.
    if (!digits.empty() && stations_[i].phone == digits) found = static_cast<int>(i);
  }
  if (found < 0) {
    Reply("NO CARRIER");
    return;
  }
  switch (stations_[static_cast<size_t>(found)].answer) {
    case DialAnswer::Connect: GoOnline(found, nowUs); return;
    case DialAnswer::Busy: Reply("BUSY"); return;
    case DialAnswer::NoCarrier: Reply("NO CARRIER"); return;
    case DialAnswer::NoDialtone: Reply("NO DIALTONE"); return;
    // No result code at all: the caller has to run into its own timeout.
    case DialAnswer::Silent: return;
  }
}

void RtuEndpoint::AtDial(const std::string& number, int64_t nowUs) {
  if (connected_ >= 0) {
    Reply("ERROR");
    return;
  }
  Dial(number, nowUs);
}

void RtuEndpoint::AtAnswer(const std::string&, int64_t nowUs) {
  if (ringsLeft_ > 0 && connected_ < 0) {
    GoOnline(options_.ringStation, nowUs);
  } else {
    Reply("NO CARRIER");
  }
}

void RtuEndpoint::AtHangUp(const std::string&, int64_t) {
  // Replies OK with or without a call, and also ends any ringing. callsDropped_ stays as it is,
  // since this is no lost carrier.
  connected_ = -1;
  ringsLeft_ = 0;
  Reply("OK");
}

void RtuEndpoint::AtOnline(const std::string&, int64_t nowUs) {
  if (connected_ >= 0) {
    dataMode_ = true;
    lastDataUs_ = nowUs;
    Reply("CONNECT " + std::to_string(options_.baud));
  } else {
    Reply("NO CARRIER");
  }
}

// Settings: only the echo matters here; the rest is accepted.
void RtuEndpoint::AtSettings(const std::string& body, int64_t) {
  // Read from left to right, the last setting wins: "&FE0" turns the echo on and then off. A bare
  // E, or E with anything but 0 after it, turns it on.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == 'Z' || (body[i] == 'F' && i > 0 && body[i - 1] == '&')) echo_ = true;
    if (body[i] == 'E' && (i == 0 || body[i - 1] != '&'))
      echo_ = i + 1 >= body.size() || body[i + 1] != '0';
  }
  Reply("OK");
}

// Blanks go and letters are raised before the search: "at dt 0,123" becomes "ATDT0,123", the D
// entry gets "T0,123", and Dial looks for "0123".
void RtuEndpoint::Execute(const std::string& raw, int64_t nowUs) {
  std::string command;
  for (char c : raw) {
    if (c != ' ') command.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // As a modem does, what comes before the AT is not read: "+++ATH" from a
  // hang-up after the carrier was lost is ATH.
  const size_t at = command.find("AT");
  if (at == std::string::npos) return;  // not for the modem
  const std::string body = command.substr(at + 2);

  using Run = void (RtuEndpoint::*)(const std::string& argument, int64_t nowUs);
  struct AtCommand {
    std::string_view name;
    bool argument;  // the rest of the line follows the name
    Run run;
  };
  // The commands after AT; anything else is taken as settings.
  static constexpr AtCommand kCommands[] = {
      {"D", true, &RtuEndpoint::AtDial},      // the number to dial follows
      {"A", false, &RtuEndpoint::AtAnswer},   // answers the ringing station
      {"H", false, &RtuEndpoint::AtHangUp},   // hangs up
      {"H0", false, &RtuEndpoint::AtHangUp},  // the same
      {"O", false, &RtuEndpoint::AtOnline},   // back to data after an escape
      {"O0", false, &RtuEndpoint::AtOnline},  // the same
  };
  for (const AtCommand& c : kCommands) {
    // Only D matches as a prefix; the others must be the whole body, which is why H0 and O0 have
    // entries of their own.
    if (c.argument ? body.rfind(c.name, 0) == 0 : body == c.name) {
      (this->*c.run)(body.substr(c.name.size()), nowUs);
      return;
    }
  }
  AtSettings(body, nowUs);
}

namespace {
// A steady clock, because silences and guard times are differences that a change of the wall clock
// must not disturb.
int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

#if !defined(_WIN32)
// Borrows the descriptor and does not close it.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  // Returns the bytes read, 0 if nothing came this time, or -1 when the stream has ended or
  // failed.
  int Read(uint8_t* buffer, size_t size, int waitMs) override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ready == 0) return 0;
      // Tested before the hang-up flags, so bytes still waiting when the peer closes are read
      // first.
      if ((p.revents & POLLIN) != 0) {
        const ssize_t r = ::read(fd_, buffer, size);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) return -1;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        return -1;
      }
      return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? -1 : 0;
    }
  }
  bool Write(const uint8_t* bytes, size_t size) override {
    size_t done = 0;
    // One second for the whole write, not for each piece; it is checked only when a write makes no
    // progress.
    const int64_t deadline = NowUs() + 1000000;
    while (done < size) {
      const ssize_t w = ::write(fd_, bytes + done, size - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      const int64_t left = deadline - NowUs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left / 1000 + 1));
    }
    return true;
  }

 private:
  int fd_;
};
#endif
}  // namespace

// Each round sends what the last input produced, then waits for more. It returns when stop is set,
// the stream ends or fails, or a station cuts a line without a modem.
void ServeStream(ByteStream& stream, std::vector<SimStation> stations, const ServeOptions& options,
                 const std::atomic<bool>& stop, const std::atomic<int>& rings, int ringsSeen) {
  RtuEndpoint endpoint(std::move(stations), options);
  // A negative value means that rings counted before this point are ignored; a caller passing an
  // earlier count still gets them.
  if (ringsSeen < 0) ringsSeen = rings.load();
  uint8_t buffer[512];
  int connected = -1;
  int dropped = 0;
  // The calls as the modem sees them: connected by a dial or an answer, ended by ATH.
  auto tellCall = [&] {
    if (!options.logCalls || endpoint.Connected() == connected) return;
    if (connected >= 0)
      std::fprintf(stderr, "p200sim: call ended: %s\n",
                   endpoint.CallsDropped() != dropped ? "carrier lost (cut)" : "hung up");
    dropped = endpoint.CallsDropped();
    connected = endpoint.Connected();
    if (connected >= 0)
      std::fprintf(stderr, "p200sim: call connected to station %02X\n",
                   static_cast<unsigned>(endpoint.ConnectedNumber()));
  };
  while (!stop.load()) {
    tellCall();
    int64_t now = NowUs();
    const int ringsNow = rings.load();
    // Several counts since the last round make one alarm call.
    if (ringsNow != ringsSeen) {
      ringsSeen = ringsNow;
      endpoint.Ring(now);
    }
    endpoint.Tick(now);
    const std::vector<uint8_t> out = endpoint.TakeOutput();
    if (!out.empty() && !stream.Write(out.data(), out.size())) return;
    if (endpoint.Cut()) return;  // half a reply is out: a line without a modem goes
    const int64_t next = endpoint.NextDeadline();
    // The upper limit on the wait, so that stop and new rings are noticed even on a quiet line.
    int64_t waitMs = 50;
    // Rounded up to whole milliseconds, 1750 us to 2 ms, so that the wait does not end just before
    // the deadline and spin. A deadline already past gives 0.
    if (next != INT64_MAX) waitMs = std::clamp<int64_t>((next - now + 999) / 1000, 0, 50);
    const int r = stream.Read(buffer, sizeof buffer, static_cast<int>(waitMs));
    if (r < 0) return;
    // The time is taken afresh because Read may have waited; the older value would make gaps look
    // too short.
    if (r > 0) endpoint.Input(buffer, static_cast<size_t>(r), NowUs());
  }
}

#if !defined(_WIN32)
void ServeStream(int fd, std::vector<SimStation> stations, const ServeOptions& options,
                 const std::atomic<bool>& stop, const std::atomic<int>& rings, int ringsSeen) {
  FdStream stream(fd);
  ServeStream(stream, std::move(stations), options, stop, rings, ringsSeen);
}
#endif

}  // namespace peraxsim
