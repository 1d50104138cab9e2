// Cost of a recovered fault on a real TCP line: a P200X simulated by the
// station server (p200sim's, in this process) behind a loopback TCP port,
// reached through libmdmlnk's TCP line, connected by an E-gate write; the
// host reads one word gate through VpiMain. First some clean reads (one
// reply time, their median), then reads whose first reply the station
// drops. Each is timed against the least the retry rules allow:
// the receive time-out, the 500 ms pause and one reply time.
//
// Usage: retry_cost [--reads N] [--timeouts LIST]   (LIST: seconds, "1,3,5")
// Exit status 0 when every read returned the right value, 1 when not, 2 on
// set-up errors.
#if defined(_WIN32)
#include <cstdio>
int main() {
  std::fprintf(stderr, "retry_cost: not available on this system\n");
  return 2;
}
#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "mdmlnk/mdmlnk_control.h"
#include "mdmlnk/lines.h"
#include "orvhost/orvhost_control.h"
#include "station/rtu_server.h"
#include "station/station.h"

namespace {

constexpr uint8_t kStation = 0x0A;
constexpr uint32_t kVpi = 3;
constexpr uint16_t kRegister = 0x0020;
constexpr uint16_t kValue = 0x1234;
constexpr double kPauseS = 0.5;
constexpr double kTarget = 1.10;

// The station served on a loopback port, one stream per connection.
class TcpStation {
 public:
  explicit TcpStation(std::shared_ptr<peraxsim::Station> station) : station_(std::move(station)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      bench::Host::Die("listening socket");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpStation() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : serving_) t.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      peraxsim::ServeOptions options;
      options.baud = 115200;  // a frame ends after 1.75 ms of silence
      std::vector<peraxsim::SimStation> one{{station_, "", peraxsim::DialAnswer::Connect}};
      serving_.emplace_back([this, fd, one, options] {
        peraxsim::ServeStream(fd, one, options, stop_, rings_);
        ::close(fd);
      });
    }
  }

  std::shared_ptr<peraxsim::Station> station_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> rings_{0};
  std::thread acceptor_;
  std::list<std::thread> serving_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One SingleRead of the word gate through VpiMain; its time in seconds, or
// a negative time when it failed or read a wrong value.
double TimedRead(bench::Host& host) {
  uint16_t buffer[2] = {0, 0};
  GateIoRecord rec{};
  rec.text = "0A30020";
  rec.gate.station = kStation;
  rec.gate.memoryType = '3';
  rec.gate.address = kRegister;
  rec.gate.bitNumber = -1;
  rec.gate.width = 16;
  rec.count = 1;
  rec.data = buffer;
  VpiRequest req = host.Request(VPI_SINGLE_READ, &rec);
  req.disconnectOnBreak = 1;
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t rc = VpiMain(&req);
  const auto t1 = std::chrono::steady_clock::now();
  if (rc != 0 || buffer[1] != kValue) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != 0;) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < 1 || v > 25) bench::Host::Die("time-out list");
    out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int reads = 3;
  std::vector<int> timeouts = {1, 3, 5};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reads" && i + 1 < argc) {
      reads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--timeouts" && i + 1 < argc) {
      timeouts = ParseList(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: retry_cost [--reads N] [--timeouts LIST]\n");
      return 2;
    }
  }

  auto station = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, kStation);
  station->SetHolding(kRegister, kValue);
  TcpStation server(station);
  int status = 0;
  bool allMet = true;
  for (const int timeout : timeouts) {
    bench::Host host(kVpi);
    orvhost::Reset();
    orvhost::SetPrintLevel(-1);
    mdmlnk::Reset();
    const uint16_t port = server.port();
    mdmlnk::SetStation(kStation, [port](uint16_t, uint32_t* st) {
      return mdmlnk::OpenTcpLine("127.0.0.1", port, st, 2000);
    });
    char config[64];
    std::snprintf(config, sizeof config, "P200X = 0a\nCOMM_TIMEOUT = %d\n", timeout);
    host.WriteConfig(config);
    host.Start();
    if (host.WriteConnectionGate(kStation, 'E') != 0) bench::Host::Die("E-gate dial");

    std::vector<double> clean;
    for (int i = 0; i < 5; ++i) clean.push_back(TimedRead(host));
    if (*std::min_element(clean.begin(), clean.end()) < 0) {
      std::printf("retry_cost: COMM_TIMEOUT %d: a clean read failed\n", timeout);
      status = 1;
      continue;
    }
    const double reply = Median(clean);
    const double least = timeout + kPauseS + reply;
    std::vector<double> faulted;
    for (int i = 0; i < reads; ++i) {
      station->SetFault(peraxsim::Fault::Silence);
      const double t = TimedRead(host);
      if (t < 0) {
        std::printf("retry_cost: COMM_TIMEOUT %d: a read with its first reply dropped failed\n",
                    timeout);
        status = 1;
        break;
      }
      faulted.push_back(t);
      // A clean read between two faulted ones, as a host's sampling makes.
      if (TimedRead(host) < 0) status = 1;
    }
    station->ClearFault();
    if (faulted.empty()) continue;
    const double worst = *std::max_element(faulted.begin(), faulted.end());
    const double ratio = worst / least;
    allMet = allMet && ratio <= kTarget;
    std::printf(
        "retry_cost: COMM_TIMEOUT %d: one reply %.1f ms; first reply dropped: "
        "median %.3f s, worst %.3f s of %zu; least %.3f s; worst/least %.3f (target "
        "<= %.2f: %s)\n",
        timeout, reply * 1000, Median(faulted), worst, faulted.size(), least, ratio, kTarget,
        ratio <= kTarget ? "met" : "NOT met");
    host.WriteConnectionGate(kStation, 'D');
    host.Stop();
    mdmlnk::Reset();
  }
  std::printf("retry_cost: target %s\n", allMet ? "met" : "NOT met");
  return status;
}

#endif
