// p200sim: simulated Perax stations on a pseudo-terminal or a TCP port, in
// JBUS RTU framing, optionally behind a simulated Hayes modem that can place
// an alarm call. The first line on stdout is the pty path or the TCP port;
// everything else goes to stderr. Runs until SIGINT/SIGTERM or --exit-after.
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
  bool help = false;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: p200sim [--pty | --tcp PORT [--bind ADDR]] [--modem] [--baud N]\n"
               "               [--stations FILE] [--guard MS] [--ring-after S] [--ring-station NN]\n"
               "               [--ring-interval MS] [--max-rings N] [--identity NN] [--exit-after S]\n"
               "               [--link PATH]\n");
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
    if (arg == "--help" || arg == "-h") {
      a->help = true;
    } else if (arg == "--pty") {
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
    } else {
      std::fprintf(stderr, "p200sim: bad argument '%s'\n", arg.c_str());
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

int ServePty(const Args& args, std::vector<peraxsim::SimStation> stations,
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
  std::thread serve([&] {
    peraxsim::ServeStream(master, std::move(stations), options, stop, rings);
    stop = true;
  });
  Supervise(args, stop, rings);
  serve.join();
  if (!args.link.empty()) RemoveOwnLink(args.link, path);
  ::close(slave);
  ::close(master);
  return 0;
}

int ServeTcp(const Args& args, const std::vector<peraxsim::SimStation>& stations,
             const peraxsim::ServeOptions& options) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(args.port));
  if (::inet_pton(AF_INET, args.bind.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "p200sim: bad bind address '%s'\n", args.bind.c_str());
    return 2;
  }
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    std::perror("p200sim: listen");
    return 2;
  }
  socklen_t size = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  std::printf("%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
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
  while (!stop.load()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
    client.thread = std::thread([&, fd, done = client.done] {
      peraxsim::ServeStream(fd, stations, options, stop, rings);
      ::close(fd);
      clients.fetch_sub(1);
      done->store(true);
    });
  }
  supervisor.join();
  for (auto& c : threads) c.thread.join();
  ::close(listener);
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
  std::vector<peraxsim::SimStation> stations;
  if (args.stations.empty()) {
    stations = peraxsim::DefaultStations();
  } else {
    std::ifstream in(args.stations, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "p200sim: %s: cannot read the stations file\n", args.stations.c_str());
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
  return args.tcp ? ServeTcp(args, stations, options) : ServePty(args, std::move(stations), options);
}

#endif
