// p200sim: simulated Perax stations on a pseudo-terminal, a serial port or
// TCP ports, in JBUS RTU framing, optionally behind a simulated Hayes modem
// that can place an alarm call. The first line on stdout is the pty path,
// the serial port or the TCP port (with --port-per-station a line
// "NN MODEL tcp:ADDR:PORT" per station, a stations file for vpihost);
// everything else goes to stderr. Runs until SIGINT/SIGTERM (Ctrl+C on
// Windows) or --exit-after.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/rtu_server.h"

namespace {

// Set by the signal handlers, which run on whichever thread the signal
// finds: atomics, as a volatile sig_atomic_t is only safe within one thread.
std::atomic<int> gStop{0};
// A count rather than a flag, so that Supervise can tell a new signal from one already seen
// without resetting anything the handler writes.
std::atomic<int> gRings{0};
// A handler may interrupt a thread that holds a lock, so an atomic built on a lock could hang
// there.
static_assert(std::atomic<int>::is_always_lock_free);

#if !defined(_WIN32)
// Only stores the flag; Supervise carries it over to the stop flag that the serving threads watch.
void OnStop(int) { gStop = 1; }
void OnRing(int) { gRings.fetch_add(1); }
#endif

// Holds for all ports together, as ServeTcp uses one Clients object for every listener.
constexpr int kMaxClients = 8;

// What the command line asked for. A value of -1 means the option was not given, where 0 is a
// valid value.
struct Args {
  bool tcp = false;
  bool ptyAsked = false;
  std::string serial;
  int port = 0;
  std::string bind = "127.0.0.1";
  bool modem = false;
  uint32_t baud = 9600;
  std::string stations;
  uint32_t guardMs = 1000;
  uint32_t ringIntervalMs = 2000;
  int maxRings = 15;
  int ringAfter = -1;
  // A station number here, not a position in the list; MakeServeOptions looks up the index.
  int ringStation = -1;
  int identity = -1;
  int exitAfter = -1;
  std::string link;
  std::string control;
  bool portPerStation = false;
  bool help = false;
  bool version = false;
};

// Takes the text only when all of it is a number within min and max, and leaves *out alone
// otherwise. Base 0 lets the prefix choose: "16" and "0x10" are both 16, and "010" is 8.
bool Number(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  const long v = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// A station number in hexadecimal, as the stations file writes it.
bool Hex(const char* text, long* out) {
  // The added prefix makes "1F" read as 31. A text that brings its own prefix fails, since parsing
  // stops at the second x.
  return Number((std::string("0x") + text).c_str(), 0, 255, out);
}

// Takes an option's value (nullptr when the option has none, or it is
// missing); false when it is not valid. why, when set, says it in place of
// the usual message.
using Take = bool (*)(const char* value, Args* a, std::string& why);

struct Option {
  const char* name;
  // Also decides the parsing: ParseArgs takes the next argument only for an option with a value
  // name.
  const char* value;  // the value's name in the help, nullptr: no value
  Take take;
  const char* help;  // lines after the first indented under it; nullptr: not listed
};

// The limits and the field are template arguments, so each row of kOptions gets a plain function
// that fits Take.
template <long Min, long Max, typename T, T Args::*Field>
bool TakeNumber(const char* value, Args* a, std::string&) {
  long v = 0;
  // Returns without setting why, which leaves the choice between "missing" and "not valid" to
  // ParseArgs.
  if (value == nullptr || !Number(value, Min, Max, &v)) return false;
  a->*Field = static_cast<T>(v);
  return true;
}

template <int Args::*Field>
bool TakeHex(const char* value, Args* a, std::string&) {
  long v = 0;
  if (value == nullptr || !Hex(value, &v)) return false;
  a->*Field = static_cast<int>(v);
  return true;
}

template <std::string Args::*Field>
bool TakeText(const char* value, Args* a, std::string&) {
  // Any text is accepted here, even an empty one; what it names is checked where it is used.
  if (value == nullptr) return false;
  a->*Field = value;
  return true;
}

template <bool Args::*Field>
bool TakeFlag(const char*, Args* a, std::string&) {
  a->*Field = true;
  return true;
}

bool TakePty(const char*, Args* a, std::string&) {
  a->tcp = false;
  // Remembered apart from tcp, so that ArgsServable can tell an explicit --pty from the default
  // and refuse it on Windows.
  a->ptyAsked = true;
  return true;
}

bool TakeSerial(const char* value, Args* a, std::string& why) {
  if (!TakeText<&Args::serial>(value, a, why)) return false;
  // The later of --tcp and --serial decides: after "--tcp 5000 --serial COM5" tcp is false again.
  a->tcp = false;
  return true;
}

bool TakeTcp(const char* value, Args* a, std::string& why) {
  if (!TakeNumber<0, 65535, int, &Args::port>(value, a, why)) return false;
  a->tcp = true;
  return true;
}

bool TakeBaud(const char* value, Args* a, std::string& why) {
  long v = 0;
  if (value == nullptr || !Number(value, 0, 0xFFFFFFFF, &v) ||
      !peraxsim::LineBaudAccepted(static_cast<uint32_t>(v), why)) {
    // Keeps a reason that LineBaudAccepted gave and fills in one otherwise, so a missing value is
    // reported as bad baud rate '' and not by the usual message.
    if (why.empty()) why = std::string("bad baud rate '") + (value ? value : "") + "'";
    return false;
  }
  a->baud = static_cast<uint32_t>(v);
  return true;
}

// In the order of the help.
constexpr Option kOptions[] = {
    {"--pty", nullptr, TakePty, "on a new pseudo-terminal (default on Linux); prints its path"},
    {"--link", "PATH", TakeText<&Args::link>, "with --pty: also a symbolic link PATH to it"},
    {"--serial", "DEVICE", TakeSerial,
     "on a serial port (Windows: COM5, COM12, ...); prints its name"},
    {"--tcp", "PORT", TakeTcp,
     "on TCP port PORT (0: any free one); prints the port; at\n"
     "most 8 clients, each with its own modem state"},
    {"--bind", "ADDR", TakeText<&Args::bind>,
     "with --tcp: the address to listen on (default 127.0.0.1)"},
    {"--port-per-station", nullptr, TakeFlag<&Args::portPerStation>,
     "with --tcp: station k of the list on PORT+k; prints a\n"
     "line \"NN MODEL tcp:ADDR:PORT\" each (a vpihost stations file)"},
    {"--baud", "N", TakeBaud,
     "line speed, one of the rates a stations file takes: 300, 600,\n"
     "1200, 2400, 4800, 9600 (default), 19200, 38400, 57600, 115200;\n"
     "a frame ends after 3.5 characters of silence at that speed"},
    {"--stations", "FILE", TakeText<&Args::stations>,
     "the stations (the stations file of vpihost, sim lines;\n"
     "default: three built-in stations 01, 02, 03)"},
    {"--control", "PATH", TakeText<&Args::control>,
     "a named pipe for lines \"NN SETTING...\" that change a\n"
     "running station (clear=, overrun=, refuse=, silent=, cut=, ...)"},
    {"--identity", "NN", TakeHex<&Args::identity>,
     "without --modem, the station (hex) that answers an identity\n"
     "exchange before any station was addressed (default: the first)"},
    {"--modem", nullptr, TakeFlag<&Args::modem>,
     "a Hayes modem in front: AT commands, ATDT dials a station\n"
     "by its phone number (default: its number in decimal)"},
    {"--guard", "MS", TakeNumber<20, 5000, uint32_t, &Args::guardMs>,
     "the modem's escape guard time around +++ (20 to 5000,\n"
     "default 1000)"},
    {"--ring-after", "S", TakeNumber<0, 86400, int, &Args::ringAfter>,
     "an alarm call S seconds after the start (SIGUSR1: one now)"},
    {"--ring-station", "NN", TakeHex<&Args::ringStation>,
     "the station (hex) that calls (default: the first)"},
    {"--ring-interval", "MS", TakeNumber<100, 60000, uint32_t, &Args::ringIntervalMs>,
     "time between two RINGs of a call (100 to 60000, default 2000)"},
    {"--max-rings", "N", TakeNumber<1, 1000, int, &Args::maxRings>,
     "at most N RINGs a call, then it gives up (1 to 1000, default 15)"},
    {"--exit-after", "S", TakeNumber<1, 86400 * 365, int, &Args::exitAfter>, "end after S seconds"},
    {"--help", nullptr, TakeFlag<&Args::help>, nullptr},
    {"-h", nullptr, TakeFlag<&Args::help>, nullptr},
    {"--version", nullptr, TakeFlag<&Args::version>, nullptr},
};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: p200sim [--pty | --serial DEVICE | --tcp PORT [--bind ADDR] [--port-per-station]]\n"
      "               [--modem]\n"
      "               [--baud N] [--stations FILE] [--control PATH] [--guard MS]\n"
      "               [--ring-after S] [--ring-station NN] [--ring-interval MS]\n"
      "               [--max-rings N] [--identity NN] [--exit-after S] [--link PATH]\n"
      "       p200sim --help\n"
      "Serves simulated Perax stations in JBUS RTU framing (docs/lines.md).\n");
  for (const Option& o : kOptions) {
    // Such options are parsed like the others but stay out of the list, as -h does.
    if (o.help == nullptr) continue;
    const std::string head = o.value ? std::string(o.name) + " " + o.value : o.name;
    std::string help = o.help;
    // The help text starts in column 22: two spaces, a name padded to 18 and two more spaces. Each
    // further line gets the same indent.
    for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
      help.insert(nl + 1, 22, ' ');
    std::fprintf(out, "  %-18s  %s\n", head.c_str(), help.c_str());
  }
}

// Goes through the arguments from left to right, so an option given twice keeps its last value.
// Stops at the first bad one, having said why on stderr.
bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const Option* option = nullptr;
    for (const Option& o : kOptions) {
      // The whole argument must match, so "--tcp=5000" is an unknown option; the value has to be
      // an argument of its own.
      if (arg == o.name) option = &o;
    }
    if (option == nullptr) {
      std::fprintf(stderr, "p200sim: unknown option '%s'\n", arg.c_str());
      return false;
    }
    // The next argument is the value whatever it looks like: "--link --modem" asks for a link
    // named --modem. At the end of the line value stays nullptr.
    const char* value = option->value && i + 1 < argc ? argv[++i] : nullptr;
    std::string why;
    if (option->take(value, a, why)) continue;
    // The option's own reason comes first, then a missing value, then the general message.
    if (!why.empty())
      std::fprintf(stderr, "p200sim: %s: %s\n", option->name, why.c_str());
    else if (value == nullptr)
      std::fprintf(stderr, "p200sim: %s: a value is missing\n", option->name);
    else
      std::fprintf(stderr, "p200sim: %s: '%s' is not a valid value\n", option->name, value);
    return false;
  }
  return true;
}

// Watches the signals, the ring timer and the exit timer; sets stop.
void Supervise(const Args& args, std::atomic<bool>& stop, std::atomic<int>& rings) {
  // A steady clock, so that setting the system time moves neither the ring timer nor the exit
  // timer.
  const auto start = std::chrono::steady_clock::now();
  bool rang = false;
  int ringsSeen = 0;
  // Ends as well when another thread sets stop, as the serving thread of a pty or serial port does
  // once its stream is over.
  while (!stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (gStop != 0) stop = true;
    if (args.exitAfter > 0 && elapsed >= std::chrono::seconds(args.exitAfter)) stop = true;
    if (args.ringAfter >= 0 && !rang && elapsed >= std::chrono::seconds(args.ringAfter)) {
      // elapsed stays past the limit from here on, so without rang every later round would start
      // another call.
      rang = true;
      rings.fetch_add(1);
      std::fprintf(stderr, "p200sim: alarm call\n");
    }
    const int signalled = gRings;
    // Compares totals, so signals that arrive within one 20 ms round make a single call.
    if (signalled != ringsSeen) {
      ringsSeen = signalled;
      rings.fetch_add(1);
      std::fprintf(stderr, "p200sim: alarm call\n");
    }
  }
}

#if !defined(_WIN32)
// One control line "NN SETTING...": the settings of the stations file,
// applied to the running station. Returns "" or why it was refused.
std::string ApplyControl(const std::string& line,
                         const std::vector<peraxsim::SimStation>& stations) {
  std::vector<std::string> f;
  if (!peraxsim::SplitFields(line, f)) return "unclosed quote";
  // A line without fields asks for nothing and is not an error.
  if (f.empty()) return "";
  uint64_t number = 0;
  // The station is one or two hexadecimal digits: "1F" is station 31, while "01F" is refused for
  // its length.
  if (f.size() < 2 || f[0].size() > 2 || !peraxsim::ReadUnsigned("0x" + f[0], 0xFF, number))
    return "expected: STATION SETTING...";
  std::shared_ptr<peraxsim::Station> station;
  for (const auto& s : stations)
    if (s.station->number() == number) station = s.station;
  if (!station) return "no station " + f[0];
  // The whole line is parsed before anything is applied, so a mistake in the third setting keeps
  // the first two from taking effect.
  std::vector<peraxsim::StationSetting> settings;
  for (size_t i = 1; i < f.size(); ++i) {
    peraxsim::StationSetting setting;
    std::string why;
    if (!peraxsim::ParseStationSetting(f[i], setting, why)) return why;
    using K = peraxsim::StationSetting::Kind;
    // These kinds are refused at run time. The message keeps the text up to the equals sign:
    // "x=12" is named as "x=".
    if (setting.kind == K::Link || setting.kind == K::Phone || setting.kind == K::Answer)
      return f[i].substr(0, f[i].find('=') + 1) + " is read from the stations file at the start";
    settings.push_back(setting);
  }
  // Settings are applied in the order of the line; one that is refused here leaves those before it
  // in effect.
  for (const auto& setting : settings) {
    const std::string why = peraxsim::ApplySetting(*station, setting);
    if (!why.empty()) return why;
  }
  return "";
}

// A simulator started after this one may have put its own pty behind the
// link: only a link that still leads here is removed.
void RemoveOwnLink(const std::string& link, const std::string& pty) {
  char target[512];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // The link is already gone or is no symbolic link, so there is nothing of ours to remove.
  if (n < 0) return;
  // readlink writes no terminating zero, so the string is built from the length it returned.
  if (std::string(target, static_cast<size_t>(n)) == pty) ::unlink(link.c_str());
}

// Reads control lines from the named pipe at path (made when missing)
// until stop. Opened for reading and writing, so that the pipe never reads
// as ended between two writers.
void Control(const std::string& path, const std::vector<peraxsim::SimStation>& stations,
             const std::atomic<bool>& stop) {
  int fd = -1;
  // An open that fails is tried again every 100 ms until it succeeds or stop is set.
  while (!stop.load() && fd < 0) {
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Carries an unfinished line over to the next read, as one read may bring half a line or
  // several.
  std::string pending;
  char buffer[512];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit bounds how long a set stop goes unnoticed while nobody writes. An
    // interrupted poll is treated like a quiet one.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    pending.append(buffer, static_cast<size_t>(n));
    if (pending.size() > 4096 && pending.find('\n') == std::string::npos)
      pending.clear();  // no line end: dropped
    // The erase stands in the loop's step so that it also runs after continue; a blank line would
    // otherwise be found again forever.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      // Lets writers end their lines with CR LF too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      const std::string why = ApplyControl(line, stations);
      std::fprintf(stderr, "p200sim: control '%s': %s\n", line.c_str(),
                   why.empty() ? "done" : why.c_str());
    }
  }
  // Still -1 when stop came before the pipe could be opened.
  if (fd >= 0) ::close(fd);
}

// Serves the stations on a new pseudo-terminal. ServeStream runs on one thread and Control, if
// asked for, on another, while this thread stays in Supervise; they share stop and rings, which
// live here, so both threads are joined before the return.
int ServePty(const Args& args, const std::vector<peraxsim::SimStation>& stations,
             const peraxsim::ServeOptions& options) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    std::perror("p200sim: pty");
    return 2;
  }
  const char* name = ::ptsname(master);
  if (name == nullptr) {
    std::perror("p200sim: ptsname");
    return 2;
  }
  // Copied because ptsname may return a static buffer that a later call overwrites.
  const std::string path = name;
  // Held open so the master never reads as hung up between two clients.
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    std::perror("p200sim: pty slave");
    return 2;
  }
  // Raw mode keeps the terminal layer from echoing the frames or changing bytes in them; a 0x0D in
  // a CRC, for instance, must arrive as it was sent.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // symlink fails on an existing name, so an old link is removed first. A link that cannot be made
  // is only reported, as the printed path works without it.
  if (!args.link.empty()) {
    ::unlink(args.link.c_str());
    if (::symlink(path.c_str(), args.link.c_str()) != 0) std::perror("p200sim: link");
  }
  std::printf("%s\n", path.c_str());
  // Output to a pipe is buffered, so a program waiting for the path would otherwise see nothing
  // until the exit.
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::atomic<int> rings{0};
  std::thread control;
  if (!args.control.empty()) control = std::thread([&] { Control(args.control, stations, stop); });
  std::thread serve([&] {
    // A pty has no hang-up but its end: a cut direct line ends the program
    // (behind the modem a cut drops the call and serving goes on).
    peraxsim::ServeStream(master, stations, options, stop, rings);
    // Reached also when ServeStream returns by itself; without it Supervise and Control would go
    // on running.
    stop = true;
  });
  Supervise(args, stop, rings);
  // The thread uses master, so it must have ended before the descriptors are closed below.
  serve.join();
  if (control.joinable()) control.join();
  if (!args.link.empty()) RemoveOwnLink(args.link, path);
  ::close(slave);
  ::close(master);
  return 0;
}

#endif  // !_WIN32

// The system's sockets: a descriptor on POSIX, a SOCKET on Windows.
#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { ::closesocket(s); }
// Winsock refuses socket calls until WSAStartup has succeeded, so main runs this before ServeTcp.
bool StartSockets() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
void PrintSocketError(const char* what) {
  std::fprintf(stderr, "p200sim: %s: error %d\n", what, ::WSAGetLastError());
}

// Listeners of which a connection is waiting, within ms.
std::vector<size_t> WaitListeners(const std::vector<Socket>& listeners, int ms) {
  fd_set set;
  FD_ZERO(&set);
  for (Socket l : listeners) FD_SET(l, &set);
  // Split into seconds and microseconds: 1500 ms gives 1 and 500000.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  std::vector<size_t> ready;
  // Windows ignores the first argument of select. A timeout and an error both give an empty list,
  // and the caller simply asks again.
  if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return ready;
  for (size_t k = 0; k < listeners.size(); ++k)
    if (FD_ISSET(listeners[k], &set)) ready.push_back(k);
  return ready;
}

Socket AcceptClient(Socket listener) {
  const Socket s = ::accept(listener, nullptr, nullptr);
  if (s == kNoSocket) return s;
  // Non-blocking mode lets SocketStream keep its own time limits; a send to a client that does not
  // read would otherwise hold the thread.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return s;
}

// Gives a socket the byte stream interface. It does not own the socket: the client's thread in
// Clients closes it after ServeSocket has returned.
class SocketStream final : public peraxsim::ByteStream {
 public:
  explicit SocketStream(Socket s) : s_(s) {}
  // Returns the bytes read, 0 when nothing came within waitMs, and -1 when the connection has
  // ended or failed.
  int Read(uint8_t* buffer, size_t size, int waitMs) override {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s_, &set);
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    const int ready = ::select(0, &set, nullptr, nullptr, &tv);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const int r = ::recv(s_, reinterpret_cast<char*>(buffer), static_cast<int>(size), 0);
    if (r > 0) return r;
    // recv reports an orderly close as 0, which to our caller would mean "nothing yet", so it
    // becomes -1.
    if (r == 0) return -1;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  }
  bool Write(const uint8_t* bytes, size_t size) override {
    // One second for the whole write, not for each part. It is looked at only when send takes
    // nothing, so a client that keeps reading is not cut off.
    const ULONGLONG deadline = ::GetTickCount64() + 1000;
    size_t done = 0;
    while (done < size) {
      const int w =
          ::send(s_, reinterpret_cast<const char*>(bytes + done), static_cast<int>(size - done), 0);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK || ::GetTickCount64() >= deadline) return false;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s_, &set);
      // Waits at most 50 ms for room and then tries again, which brings the loop back to the
      // deadline.
      timeval tv{0, 50000};
      ::select(0, nullptr, &set, nullptr, &tv);
    }
    return true;
  }

 private:
  Socket s_;
};

void ServeSocket(Socket s, const std::vector<peraxsim::SimStation>& stations,
                 const peraxsim::ServeOptions& options, const std::atomic<bool>& stop,
                 const std::atomic<int>& rings) {
  SocketStream stream(s);
  peraxsim::ServeStream(stream, stations, options, stop, rings);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
// POSIX sockets need no start; this lets main treat both systems alike.
bool StartSockets() { return true; }
void PrintSocketError(const char* what) {
  std::fprintf(stderr, "p200sim: %s: %s\n", what, std::strerror(errno));
}

std::vector<size_t> WaitListeners(const std::vector<Socket>& listeners, int ms) {
  std::vector<pollfd> polls;
  // Same order as listeners, so that the index returned names the same entry in both lists.
  for (Socket l : listeners) polls.push_back({l, POLLIN, 0});
  std::vector<size_t> ready;
  // A poll interrupted by a signal ends here with an empty list, and the accept loop then gets to
  // look at stop.
  if (::poll(polls.data(), polls.size(), ms) <= 0) return ready;
  for (size_t k = 0; k < polls.size(); ++k)
    if ((polls[k].revents & POLLIN) != 0) ready.push_back(k);
  return ready;
}

Socket AcceptClient(Socket listener) {
  // Sets both flags as the descriptor is made, so there is no moment at which a program started by
  // another thread could inherit it.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void ServeSocket(Socket s, const std::vector<peraxsim::SimStation>& stations,
                 const peraxsim::ServeOptions& options, const std::atomic<bool>& stop,
                 const std::atomic<int>& rings) {
  peraxsim::ServeStream(s, stations, options, stop, rings);
}
#endif

// A TCP listener on the bind address; port 0 takes a free one. kNoSocket
// on failure.
Socket Listen(const std::string& bind, int port, int* bound) {
#if defined(_WIN32)
  // SO_REUSEADDR would let another program take the port from us here.
  const Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener == kNoSocket) return kNoSocket;
  using Length = int;
#else
  const Socket listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return kNoSocket;
  // Lets a restarted simulator bind its port again while old connections to it are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  using Length = socklen_t;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only a numeric IPv4 address; a host name such as localhost fails here.
  if (::inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    CloseSocket(listener);
    return kNoSocket;
  }
  // Asked back from the system because with port 0 only it knows which port was chosen.
  Length size = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  *bound = ntohs(addr.sin_port);
  return listener;
}

// A listening port and the stations its clients reach.
struct Port {
  Socket listener = kNoSocket;
  std::vector<peraxsim::SimStation> stations;
};

// One port for all stations (multi-drop, or dialled by number behind the
// modem), or with --port-per-station one port for each: a line of its own
// per station, as a gateway per station gives it, so that the identity
// exchange of a dial reaches the station dialled. Says on stdout where each
// listens; false, every port closed, when one cannot listen.
bool OpenPorts(const Args& args, const std::vector<peraxsim::SimStation>& stations,
               std::vector<Port>& ports) {
  const size_t count = args.portPerStation ? stations.size() : 1;
  for (size_t k = 0; k < count; ++k) {
    Port port;
    int bound = 0;
    // Port 0 stays 0 for every station, so each gets a free port of its own; otherwise 5000
    // becomes 5000, 5001, 5002.
    const int wanted = args.port == 0 ? 0 : args.port + static_cast<int>(k);
    // A number past 65535 would wrap in the 16-bit port field and listen somewhere else, so it
    // counts as a failure.
    port.listener = wanted > 65535 ? kNoSocket : Listen(args.bind, wanted, &bound);
    if (port.listener == kNoSocket) {
      PrintSocketError("listen");
      // ports holds only the listeners opened in earlier rounds; the one that failed was never
      // added.
      for (Port& p : ports) CloseSocket(p.listener);
      return false;
    }
    if (args.portPerStation) {
      port.stations = {stations[k]};
      // A stations file of vpihost for these stations.
      std::printf("%02X %s tcp:%s:%d\n", static_cast<unsigned>(stations[k].station->number()),
                  peraxsim::ModelName(stations[k].station->model()).c_str(), args.bind.c_str(),
                  bound);
    } else {
      port.stations = stations;
      std::printf("%d\n", bound);
    }
    ports.push_back(std::move(port));
  }
  // Flushed once all ports listen, so whoever reads the lines through a pipe gets them while the
  // program runs.
  std::fflush(stdout);
  return true;
}

// A thread a client, at most kMaxClients at once: a client flood costs no
// thread. The threads of clients gone are joined as new ones come.
class Clients {
 public:
  // Only references are kept, so options, stop and rings must outlive this object and its threads.
  Clients(const peraxsim::ServeOptions& options, const std::atomic<bool>& stop,
          const std::atomic<int>& rings)
      : options_(options), stop_(stop), rings_(rings) {}
  // The threads hold this, so the object must stay where it is.
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  // Waits for every client, so stop has to be set before; otherwise it lasts until the clients
  // leave by themselves.
  ~Clients() {
    for (Client& c : threads_) c.thread.join();
  }

  // Serves the connection fd to the stations of its port, which no longer
  // change; closes it at once when there are too many clients.
  void Serve(Socket fd, const std::vector<peraxsim::SimStation>& stations) {
    // ServeTcp calls Serve from one thread only, so the count cannot rise between this test and
    // the increment below; it can only fall.
    if (count_.load() >= kMaxClients) {
      CloseSocket(fd);
      return;
    }
    // Sends short replies at once instead of holding them back to be joined with later data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    JoinDone();
    // Raised before the thread starts, so that its decrement cannot come first.
    count_.fetch_add(1);
    Client& client = threads_.emplace_back();
    // The thread gets its own share of done and a pointer to the port's stations, and does not
    // touch the list entry. The vector behind served must therefore stay in place until the thread
    // ends.
    client.thread = std::thread([this, fd, served = &stations, done = client.done] {
      ServeSocket(fd, *served, options_, stop_, rings_);
      CloseSocket(fd);
      count_.fetch_sub(1);
      // Set last, so that a join after seeing it has next to nothing to wait for.
      done->store(true);
    });
  }

 private:
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  void JoinDone() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Steps on before the erase, which invalidates the iterator of the removed entry only.
      const auto client = it++;
      // Joining a client still connected would hold up the accept loop until it leaves.
      if (!client->done->load()) continue;
      client->thread.join();
      threads_.erase(client);
    }
  }

  const peraxsim::ServeOptions& options_;
  const std::atomic<bool>& stop_;
  const std::atomic<int>& rings_;
  std::atomic<int> count_{0};
  // A list keeps the other entries in place when one is added or erased. Only the accepting thread
  // uses it, so it has no lock.
  std::list<Client> threads_;
};

int ServeTcp(const Args& args, const std::vector<peraxsim::SimStation>& stations,
             const peraxsim::ServeOptions& options) {
  // Parsed once ahead of the ports, so that a bad address gets a message of its own and not a
  // general listen error.
  in_addr probe{};
  if (::inet_pton(AF_INET, args.bind.c_str(), &probe) != 1) {
    std::fprintf(stderr, "p200sim: bad bind address '%s'\n", args.bind.c_str());
    return 2;
  }
  std::vector<Port> ports;
  if (!OpenPorts(args, stations, ports)) return 2;

  std::atomic<bool> stop{false};
  std::atomic<int> rings{0};
  // Runs on its own thread, as this one is busy accepting connections.
  std::thread supervisor([&] { Supervise(args, stop, rings); });
  std::thread control;
#if !defined(_WIN32)
  if (!args.control.empty()) control = std::thread([&] { Control(args.control, stations, stop); });
#endif
  // Same order as ports, so that index k finds the stations of the listener a client came in on.
  std::vector<Socket> listeners;
  for (const Port& p : ports) listeners.push_back(p.listener);
  {
    // The inner block makes the destructor of clients join the client threads before the listeners
    // are closed and before ports, rings and stop go away.
    Clients clients(options, stop, rings);
    while (!stop.load()) {
      for (const size_t k : WaitListeners(listeners, 100)) {
        const Socket fd = AcceptClient(listeners[k]);
        // A connection that vanished before the accept gives kNoSocket and is passed over.
        if (fd != kNoSocket) clients.Serve(fd, ports[k].stations);
      }
    }
    supervisor.join();
    if (control.joinable()) control.join();
  }
  for (Port& p : ports) CloseSocket(p.listener);
  return 0;
}

#if defined(_WIN32)
BOOL WINAPI OnConsoleStop(DWORD) {
  gStop = 1;
  // Tells Windows that Ctrl+C was handled; its default handler would end the process before the
  // threads are joined.
  return TRUE;
}

// A COM port: reads return as soon as a byte is there, or after the wait.
class PortStream final : public peraxsim::ByteStream {
 public:
  explicit PortStream(HANDLE port) : port_(port) {}
  int Read(uint8_t* buffer, size_t size, int waitMs) override {
    // The wait is a property of the port, not of the read call, so it has to be set before
    // ReadFile.
    if (!Timeouts(static_cast<DWORD>(waitMs))) return -1;
    DWORD r = 0;
    if (!::ReadFile(port_, buffer, static_cast<DWORD>(size), &r, nullptr)) return -1;
    // A read that timed out succeeds with 0 bytes, which means "nothing yet" as in SocketStream.
    return static_cast<int>(r);
  }
  bool Write(const uint8_t* bytes, size_t size) override {
    DWORD w = 0;
    // A write that timed out can also report success with fewer bytes, so the count is compared as
    // well.
    return ::WriteFile(port_, bytes, static_cast<DWORD>(size), &w, nullptr) && w == size;
  }

 private:
  bool Timeouts(DWORD readMs) {
    // Spares a driver call when the wait is unchanged. readMs_ starts at MAXDWORD, so the first
    // ordinary read does set the timeouts.
    if (readMs == readMs_) return true;
    COMMTIMEOUTS t{};
    // With interval and multiplier at MAXDWORD, ReadFile returns what is there or waits up to the
    // constant for a first byte. With a wait of 0 the multiplier is 0 too, and it returns at once.
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = readMs == 0 ? 0 : MAXDWORD;
    t.ReadTotalTimeoutConstant = readMs;
    t.WriteTotalTimeoutConstant = 1000;  // a write within a second
    if (!::SetCommTimeouts(port_, &t)) return false;
    readMs_ = readMs;
    return true;
  }
  HANDLE port_;
  DWORD readMs_ = MAXDWORD;
};

// The stations on a serial port (COMn, or a \\.\ device name), raw at
// --baud, 8 data bits, 1 stop bit, no parity, no flow control.
int ServeSerial(const Args& args, const std::vector<peraxsim::SimStation>& stations,
                const peraxsim::ServeOptions& options) {
  std::string path = args.serial;
  // Windows opens COM10 and above only under the device prefix, so it is added to every name that
  // lacks it.
  if (path.rfind("\\\\.\\", 0) != 0) path = "\\\\.\\" + path;
  HANDLE port = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "p200sim: cannot open %s: error %lu\n", args.serial.c_str(),
                 ::GetLastError());
    return 2;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Fills in the present settings, so that fields not set below keep their values; it also fails
  // on a device that is no serial port.
  if (!::GetCommState(port, &dcb)) {
    std::fprintf(stderr, "p200sim: %s is not a serial port: error %lu\n", args.serial.c_str(),
                 ::GetLastError());
    ::CloseHandle(port);
    return 2;
  }
  dcb.BaudRate = args.baud;
  dcb.ByteSize = 8;
  dcb.StopBits = ONESTOPBIT;
  dcb.Parity = NOPARITY;
  dcb.fParity = FALSE;
  dcb.fBinary = TRUE;
  // With no handshake lines watched, a cable that leaves them unconnected cannot hold up a write.
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = FALSE;
  // XON and XOFF are ordinary byte values in a binary frame and must not be taken as flow control.
  dcb.fOutX = dcb.fInX = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // Otherwise a single framing or parity error would block all further reads and writes until it
  // was cleared.
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(port, &dcb)) {
    std::fprintf(stderr, "p200sim: %s refuses %u baud: error %lu\n", args.serial.c_str(),
                 static_cast<unsigned>(args.baud), ::GetLastError());
    ::CloseHandle(port);
    return 2;
  }
  ::PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
  std::printf("%s\n", args.serial.c_str());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::atomic<int> rings{0};
  std::thread serve([&] {
    // As on a pty: a line that failed or was cut ends the program.
    PortStream stream(port);
    peraxsim::ServeStream(stream, stations, options, stop, rings);
    stop = true;
  });
  Supervise(args, stop, rings);
  // The thread still uses the handle, so it is joined before the port is closed.
  serve.join();
  ::CloseHandle(port);
  return 0;
}
#endif

// What this system cannot serve is refused before anything starts.
bool ArgsServable(const Args& args) {
  // Checked on every system, before the parts that differ.
  if (args.portPerStation && !args.tcp) {
    std::fprintf(stderr, "p200sim: --port-per-station needs --tcp\n");
    return false;
  }
#if defined(_WIN32)
  const char* unavailable = args.ptyAsked           ? "--pty"
                            : !args.link.empty()    ? "--link"
                            : !args.control.empty() ? "--control"
                                                    : nullptr;
  if (unavailable != nullptr) {
    std::fprintf(stderr,
                 "p200sim: %s is not available on Windows (no pseudo-terminals or named pipes of "
                 "this kind); use --tcp PORT or --serial COMn\n",
                 unavailable);
    return false;
  }
  // Windows has no pty to fall back on, so a transport must be named.
  if (!args.tcp && args.serial.empty()) {
    std::fprintf(
        stderr,
        "p200sim: give --tcp PORT or --serial COMn (there are no pseudo-terminals on Windows)\n");
    return false;
  }
#else
  if (!args.serial.empty()) {
    std::fprintf(stderr,
                 "p200sim: --serial is for Windows COM ports; here use --pty (socat joins a pty to "
                 "a device)\n");
    return false;
  }
#endif
  return true;
}

bool LoadStations(const Args& args, std::vector<peraxsim::SimStation>& stations) {
  if (args.stations.empty()) {
    stations = peraxsim::DefaultStations();
    return true;
  }
  // A stream need not set errno when it fails to open, so it is cleared first and used only if
  // something set it.
  errno = 0;
  // Binary mode hands the bytes over unchanged, so the parser sees the same text on both systems.
  std::ifstream in(args.stations, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "p200sim: cannot read stations file '%s': %s\n", args.stations.c_str(),
                 errno != 0 ? std::strerror(errno) : "read error");
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string error;
  if (!peraxsim::ParseSimStations(text.str(), args.stations, &stations, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

// The index of the station an option names by number into *index; false,
// said with what the option wanted it for, when no station has it.
bool IndexOf(const std::vector<peraxsim::SimStation>& stations, int number, const char* wanted,
             int* index) {
  // The first station with the number wins if two share it.
  for (size_t i = 0; i < stations.size(); ++i) {
    if (stations[i].station->number() != number) continue;
    *index = static_cast<int>(i);
    return true;
  }
  std::fprintf(stderr, "p200sim: no station %02X %s\n", static_cast<unsigned>(number), wanted);
  return false;
}

// Copies the arguments and turns station numbers into list positions. An option not given leaves
// the default index in options as it is.
bool MakeServeOptions(const Args& args, const std::vector<peraxsim::SimStation>& stations,
                      peraxsim::ServeOptions& options) {
  options.baud = args.baud;
  options.modem = args.modem;
  options.logCalls = args.modem;
  options.guardMs = args.guardMs;
  options.ringIntervalMs = args.ringIntervalMs;
  options.maxRings = args.maxRings;
  if (args.ringStation >= 0 &&
      !IndexOf(stations, args.ringStation, "to ring", &options.ringStation))
    return false;
  if (args.identity >= 0 &&
      !IndexOf(stations, args.identity, "for --identity", &options.identityStation))
    return false;
  return true;
}

void CatchSignals() {
#if defined(_WIN32)
  ::SetConsoleCtrlHandler(OnConsoleStop, TRUE);
  // Text mode would turn each line end into CR LF, and a program reading the path or port would
  // get a stray CR.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
  // Zeroed, so SA_RESTART is not set: a signal interrupts a waiting poll, and the loops above go
  // on to look at their stop flag.
  struct sigaction action {};
  action.sa_handler = OnStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnRing;
  ::sigaction(SIGUSR1, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
#endif
}

// The control pipe, made when it is not there yet.
bool ControlPipeReady(const Args& args) {
#if !defined(_WIN32)
  if (args.control.empty()) return true;
  struct stat st {};
  // The pipe is made for this user only, and just when the path does not exist yet.
  if (::stat(args.control.c_str(), &st) != 0 && ::mkfifo(args.control.c_str(), 0600) != 0) {
    std::perror("p200sim: control pipe");
    return false;
  }
  // Looks again because an existing path may be something else, such as a plain file, which
  // Control could not wait on.
  if (::stat(args.control.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "p200sim: %s is not a named pipe\n", args.control.c_str());
    return false;
  }
#else
  (void)args;
#endif
  return true;
}

}  // namespace

// Help and version come before any check, and all options and stations are checked before anything
// is opened, so a bad command line leaves no pipe or port behind.
int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    Usage(stderr);
    return 2;
  }
  if (args.help) {
    Usage(stdout);
    return 0;
  }
  if (args.version) {
    std::printf("p200sim %s\n", VPIKTX_VERSION);
    return 0;
  }
  if (!ArgsServable(args)) return 2;
  std::vector<peraxsim::SimStation> stations;
  peraxsim::ServeOptions options;
  if (!LoadStations(args, stations) || !MakeServeOptions(args, stations, options)) return 2;
  // Done before the ports or the pty are announced, as a SIGUSR1 that arrives earlier would end
  // the program.
  CatchSignals();
  // Goes to stderr because the reader of stdout expects the path or port on its first line.
  for (const auto& s : stations) {
    std::fprintf(stderr, "p200sim: station %02X model %d phone %s\n",
                 static_cast<unsigned>(s.station->number()), static_cast<int>(s.station->model()),
                 s.phone.c_str());
  }
  if (!ControlPipeReady(args)) return 2;
  if (args.tcp && !StartSockets()) {
    PrintSocketError("sockets");
    return 2;
  }
  if (args.tcp) return ServeTcp(args, stations, options);
#if defined(_WIN32)
  return ServeSerial(args, stations, options);
#else
  return ServePty(args, stations, options);
#endif
}
