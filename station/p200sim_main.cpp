// p200sim: simulated Perax stations on a pseudo-terminal or TCP ports, in
// JBUS RTU framing, optionally behind a simulated Hayes modem that can place
// an alarm call. The first line on stdout is the pty path or the TCP port
// (with --port-per-station a line "NN MODEL tcp:ADDR:PORT" per station, a
// stations file for vpihost); everything else
// goes to stderr. Runs until SIGINT/SIGTERM or --exit-after.
#if defined(_WIN32)
#include <cstdio>
int main() {
  std::fprintf(stderr, "p200sim: not available on this system\n");
  return 2;
}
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

volatile std::sig_atomic_t gStop = 0;
volatile std::sig_atomic_t gRings = 0;

void OnStop(int) { gStop = 1; }
void OnRing(int) { gRings = gRings + 1; }

constexpr int kMaxClients = 8;

struct Args {
  bool tcp = false;
  int port = 0;
  std::string bind = "127.0.0.1";
  bool modem = false;
  uint32_t baud = 9600;
  std::string stations;
  uint32_t guardMs = 1000;
  uint32_t ringIntervalMs = 2000;
  int maxRings = 15;
  int ringAfter = -1;
  int ringStation = -1;
  int identity = -1;
  int exitAfter = -1;
  std::string link;
  std::string control;
  bool portPerStation = false;
  bool help = false;
  bool version = false;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: p200sim [--pty | --tcp PORT [--bind ADDR] [--port-per-station]] [--modem]\n"
               "               [--baud N] [--stations FILE] [--control PATH] [--guard MS]\n"
               "               [--ring-after S] [--ring-station NN] [--ring-interval MS]\n"
               "               [--max-rings N] [--identity NN] [--exit-after S] [--link PATH]\n"
               "       p200sim --help\n"
               "Serves simulated Perax stations in JBUS RTU framing (docs/lines.md).\n"
               "  --pty               on a new pseudo-terminal (default); prints its path\n"
               "  --tcp PORT          on TCP port PORT (0: any free one); prints the port\n"
               "  --port-per-station  with --tcp: station k of the list on PORT+k; prints a\n"
               "                      line \"NN MODEL tcp:ADDR:PORT\" each (a vpihost stations file)\n"
               "  --stations FILE     the stations (the stations file of vpihost, sim lines)\n"
               "  --control PATH      a named pipe for lines \"NN SETTING...\" that change a\n"
               "                      running station (clear=, overrun=, refuse=, silent=, cut=, ...)\n"
               "  --modem             a Hayes modem in front; --guard MS its escape guard time\n"
               "  --ring-after S, SIGUSR1  an alarm call from --ring-station NN\n"
               "  --exit-after S      end after S seconds\n");
}

bool Number(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](long min, long max, long* out) {
      return i + 1 < argc && Number(argv[++i], min, max, out);
    };
    long v = 0;
    if (arg == "--pty") {
      a->tcp = false;
    } else if (arg == "--tcp" && value(0, 65535, &v)) {
      a->tcp = true;
      a->port = static_cast<int>(v);
    } else if (arg == "--bind" && i + 1 < argc) {
      a->bind = argv[++i];
    } else if (arg == "--modem") {
      a->modem = true;
    } else if (arg == "--baud" && value(300, 115200, &v)) {
      a->baud = static_cast<uint32_t>(v);
    } else if (arg == "--stations" && i + 1 < argc) {
      a->stations = argv[++i];
    } else if (arg == "--guard" && value(20, 5000, &v)) {
      a->guardMs = static_cast<uint32_t>(v);
    } else if (arg == "--ring-after" && value(0, 86400, &v)) {
      a->ringAfter = static_cast<int>(v);
    } else if (arg == "--ring-station" && i + 1 < argc && Number((std::string("0x") + argv[i + 1]).c_str(), 0, 255, &v)) {
      ++i;
      a->ringStation = static_cast<int>(v);
    } else if (arg == "--identity" && i + 1 < argc && Number((std::string("0x") + argv[i + 1]).c_str(), 0, 255, &v)) {
      ++i;
      a->identity = static_cast<int>(v);
    } else if (arg == "--ring-interval" && value(100, 60000, &v)) {
      a->ringIntervalMs = static_cast<uint32_t>(v);
    } else if (arg == "--max-rings" && value(1, 1000, &v)) {
      a->maxRings = static_cast<int>(v);
    } else if (arg == "--exit-after" && value(1, 86400 * 365, &v)) {
      a->exitAfter = static_cast<int>(v);
    } else if (arg == "--link" && i + 1 < argc) {
      a->link = argv[++i];
    } else if (arg == "--control" && i + 1 < argc) {
      a->control = argv[++i];
    } else if (arg == "--port-per-station") {
      a->portPerStation = true;
    } else if (arg == "--help" || arg == "-h") {
      a->help = true;
    } else if (arg == "--version") {
      a->version = true;
    } else {
      // The fault first: an option whose value is missing or out of range
      // (the value was taken), else a word that is no option.
      static const char* const kWithValue[] = {"--tcp", "--bind", "--baud", "--stations", "--guard", "--ring-after",
                                               "--ring-station", "--identity", "--ring-interval", "--max-rings",
                                               "--exit-after", "--link", "--control"};
      for (const char* known : kWithValue) {
        if (arg != known) continue;
        // value() took the bad value already; the hexadecimal ones did not.
        const bool taken = std::string(argv[i]) != arg;
        if (!taken && i + 1 >= argc) {
          std::fprintf(stderr, "p200sim: %s: a value is missing\n", arg.c_str());
        } else {
          std::fprintf(stderr, "p200sim: %s: '%s' is not a valid value\n", arg.c_str(), argv[taken ? i : i + 1]);
        }
        return false;
      }
      std::fprintf(stderr, "p200sim: unknown option '%s'\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// Watches the signals, the ring timer and the exit timer; sets stop.
void Supervise(const Args& args, std::atomic<bool>& stop, std::atomic<int>& rings) {
  const auto start = std::chrono::steady_clock::now();
  bool rang = false;
  int ringsSeen = 0;
  while (!stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (gStop != 0) stop = true;
    if (args.exitAfter > 0 && elapsed >= std::chrono::seconds(args.exitAfter)) stop = true;
    if (args.ringAfter >= 0 && !rang && elapsed >= std::chrono::seconds(args.ringAfter)) {
      rang = true;
      rings.fetch_add(1);
      std::fprintf(stderr, "p200sim: alarm call\n");
    }
    const int signalled = gRings;
    if (signalled != ringsSeen) {
      ringsSeen = signalled;
      rings.fetch_add(1);
      std::fprintf(stderr, "p200sim: alarm call\n");
    }
  }
}

// A simulator started after this one may have put its own pty behind the
// link: only a link that still leads here is removed.
void RemoveOwnLink(const std::string& link, const std::string& pty) {
  char target[512];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return;
  if (std::string(target, static_cast<size_t>(n)) == pty) ::unlink(link.c_str());
}

// One control line "NN SETTING...": the settings of the stations file,
// applied to the running station. Returns "" or why it was refused.
std::string ApplyControl(const std::string& line, const std::vector<peraxsim::SimStation>& stations) {
  std::vector<std::string> f;
  if (!peraxsim::SplitFields(line, f)) return "unclosed quote";
  if (f.empty()) return "";
  uint64_t number = 0;
  if (f.size() < 2 || f[0].size() > 2 || !peraxsim::ReadUnsigned("0x" + f[0], 0xFF, number))
    return "expected: STATION SETTING...";
  std::shared_ptr<peraxsim::Station> station;
  for (const auto& s : stations)
    if (s.station->number() == number) station = s.station;
  if (!station) return "no station " + f[0];
  std::vector<peraxsim::StationSetting> settings;
  for (size_t i = 1; i < f.size(); ++i) {
    peraxsim::StationSetting setting;
    std::string why;
    if (!peraxsim::ParseStationSetting(f[i], setting, why)) return why;
    using K = peraxsim::StationSetting::Kind;
    if (setting.kind == K::Link || setting.kind == K::Phone || setting.kind == K::Answer)
      return f[i].substr(0, f[i].find('=') + 1) + " is read from the stations file at the start";
    settings.push_back(setting);
  }
  for (const auto& setting : settings) {
    const std::string why = peraxsim::ApplySetting(*station, setting);
    if (!why.empty()) return why;
  }
  return "";
}

// Reads control lines from the named pipe at path (made when missing)
// until stop. Opened for reading and writing, so that the pipe never reads
// as ended between two writers.
void Control(const std::string& path, const std::vector<peraxsim::SimStation>& stations,
             const std::atomic<bool>& stop) {
  int fd = -1;
  while (!stop.load() && fd < 0) {
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string pending;
  char buffer[512];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    pending.append(buffer, static_cast<size_t>(n));
    if (pending.size() > 4096 && pending.find('\n') == std::string::npos) pending.clear();  // no line end: dropped
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      const std::string why = ApplyControl(line, stations);
      std::fprintf(stderr, "p200sim: control '%s': %s\n", line.c_str(), why.empty() ? "done" : why.c_str());
    }
  }
  if (fd >= 0) ::close(fd);
}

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
  const std::string path = name;
  // Held open so the master never reads as hung up between two clients.
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    std::perror("p200sim: pty slave");
    return 2;
  }
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  if (!args.link.empty()) {
    ::unlink(args.link.c_str());
    if (::symlink(path.c_str(), args.link.c_str()) != 0) std::perror("p200sim: link");
  }
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::atomic<int> rings{0};
  std::thread control;
  if (!args.control.empty()) control = std::thread([&] { Control(args.control, stations, stop); });
  std::thread serve([&] {
    // A pty has no hang-up but its end: a cut line ends the program.
    peraxsim::ServeStream(master, stations, options, stop, rings);
    stop = true;
  });
  Supervise(args, stop, rings);
  serve.join();
  if (control.joinable()) control.join();
  if (!args.link.empty()) RemoveOwnLink(args.link, path);
  ::close(slave);
  ::close(master);
  return 0;
}

// A TCP listener on the bind address; port 0 takes a free one. -1 on failure.
int Listen(const std::string& bind, int port, int* bound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
    ::close(listener);
    return -1;
  }
  socklen_t size = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  *bound = ntohs(addr.sin_port);
  return listener;
}

// One port for all stations (multi-drop, or dialled by number behind the
// modem), or with --port-per-station one port for each: a line of its own
// per station, as a gateway per station gives it, so that the identity
// exchange of a dial reaches the station dialled.
int ServeTcp(const Args& args, const std::vector<peraxsim::SimStation>& stations,
             const peraxsim::ServeOptions& options) {
  in_addr probe{};
  if (::inet_pton(AF_INET, args.bind.c_str(), &probe) != 1) {
    std::fprintf(stderr, "p200sim: bad bind address '%s'\n", args.bind.c_str());
    return 2;
  }
  struct Port {
    int listener = -1;
    std::vector<peraxsim::SimStation> stations;
  };
  std::vector<Port> ports;
  const size_t count = args.portPerStation ? stations.size() : 1;
  for (size_t k = 0; k < count; ++k) {
    Port port;
    int bound = 0;
    const int wanted = args.port == 0 ? 0 : args.port + static_cast<int>(k);
    port.listener = wanted > 65535 ? -1 : Listen(args.bind, wanted, &bound);
    if (port.listener < 0) {
      std::perror("p200sim: listen");
      for (Port& p : ports) ::close(p.listener);
      return 2;
    }
    if (args.portPerStation) {
      port.stations = {stations[k]};
      // A stations file of vpihost for these stations.
      std::printf("%02X %s tcp:%s:%d\n", static_cast<unsigned>(stations[k].station->number()),
                  peraxsim::ModelName(stations[k].station->model()).c_str(), args.bind.c_str(), bound);
    } else {
      port.stations = stations;
      std::printf("%d\n", bound);
    }
    ports.push_back(std::move(port));
  }
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::atomic<int> rings{0};
  std::atomic<int> clients{0};
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Client> threads;
  std::thread supervisor([&] { Supervise(args, stop, rings); });
  std::thread control;
  if (!args.control.empty()) control = std::thread([&] { Control(args.control, stations, stop); });
  std::vector<pollfd> polls;
  for (const Port& p : ports) polls.push_back({p.listener, POLLIN, 0});
  const int one = 1;
  while (!stop.load()) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (size_t k = 0; k < polls.size(); ++k) {
      if ((polls[k].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(polls[k].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      if (clients.load() >= kMaxClients) {
        ::close(fd);  // bounded: a client flood costs no thread
        continue;
      }
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      clients.fetch_add(1);
      Client& client = threads.emplace_back();
      const std::vector<peraxsim::SimStation>* served = &ports[k].stations;  // ports no longer change
      client.thread = std::thread([&, fd, served, done = client.done] {
        peraxsim::ServeStream(fd, *served, options, stop, rings);
        ::close(fd);
        clients.fetch_sub(1);
        done->store(true);
      });
    }
  }
  supervisor.join();
  if (control.joinable()) control.join();
  for (auto& c : threads) c.thread.join();
  for (Port& p : ports) ::close(p.listener);
  return 0;
}

}  // namespace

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
  if (args.portPerStation && !args.tcp) {
    std::fprintf(stderr, "p200sim: --port-per-station needs --tcp\n");
    return 2;
  }
  std::vector<peraxsim::SimStation> stations;
  if (args.stations.empty()) {
    stations = peraxsim::DefaultStations();
  } else {
    errno = 0;
    std::ifstream in(args.stations, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "p200sim: cannot read stations file '%s': %s\n", args.stations.c_str(),
                   errno != 0 ? std::strerror(errno) : "read error");
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    if (!peraxsim::ParseSimStations(text.str(), args.stations, &stations, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }
  peraxsim::ServeOptions options;
  options.baud = args.baud;
  options.modem = args.modem;
  options.guardMs = args.guardMs;
  options.ringIntervalMs = args.ringIntervalMs;
  options.maxRings = args.maxRings;
  if (args.ringStation >= 0) {
    options.ringStation = -1;
    for (size_t i = 0; i < stations.size(); ++i) {
      if (stations[i].station->number() == args.ringStation) options.ringStation = static_cast<int>(i);
    }
    if (options.ringStation < 0) {
      std::fprintf(stderr, "p200sim: no station %02X to ring\n", static_cast<unsigned>(args.ringStation));
      return 2;
    }
  }
  // Index of a station given by number; -1 when there is none.
  auto indexOf = [&](int number) {
    for (size_t i = 0; i < stations.size(); ++i) {
      if (stations[i].station->number() == number) return static_cast<int>(i);
    }
    return -1;
  };
  if (args.identity >= 0) {
    options.identityStation = indexOf(args.identity);
    if (options.identityStation < 0) {
      std::fprintf(stderr, "p200sim: no station %02X for --identity\n", static_cast<unsigned>(args.identity));
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = OnStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnRing;
  ::sigaction(SIGUSR1, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& s : stations) {
    std::fprintf(stderr, "p200sim: station %02X model %d phone %s\n",
                 static_cast<unsigned>(s.station->number()), static_cast<int>(s.station->model()),
                 s.phone.c_str());
  }
  if (!args.control.empty()) {
    struct stat st {};
    if (::stat(args.control.c_str(), &st) != 0 && ::mkfifo(args.control.c_str(), 0600) != 0) {
      std::perror("p200sim: control pipe");
      return 2;
    }
    if (::stat(args.control.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      std::fprintf(stderr, "p200sim: %s is not a named pipe\n", args.control.c_str());
      return 2;
    }
  }
  return args.tcp ? ServeTcp(args, stations, options) : ServePty(args, stations, options);
}

#endif
