// The driver and libmodbus side by side: the same reads of 120 holding
// registers from the same libmodbus RTU server over the same pseudo-terminal
// pair (socat), once by the driver (BlockRead through libmdmlnk's serial
// line, inter-frame gap 0) and once by modbus_read_registers, alternating
// read by read so that drift of the machine hits both alike. Prints both
// wall times and their ratio, for each round of N reads and as the median
// of the rounds: one preemption of a few milliseconds moves a round of
// 120 ms by some percent, and the median of the rounds sets it aside.
//
// Usage: modbus_side_by_side [--reads N] [--rounds R] [--ifg MS]
// (--ifg: the driver's inter-frame gap, default 0)
// Exit status 0 when every read of both was right, 1 when not, 2 on set-up errors.
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "host/host.h"
#include "jbus/jbus.h"
#include "mdmlnk/mdmlnk_control.h"
#include "mdmlnk/lines.h"
#include "bench/pty_line.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"
#include "vpiktx/vpi.h"

namespace {

constexpr uint8_t kSlave = 0x21;
constexpr int kStart = 0x2000;
constexpr int kCount = 120;
constexpr uint32_t kBaud =
    9600;  // a pty ignores it; the serial line sizes its write time-out by it

// CPU seconds of the calling thread.
double ThreadCpuS() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint16_t Expected(int i) { return static_cast<uint16_t>(0x5A00 + i * 3); }

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "modbus_side_by_side: %s\n", what);
  std::exit(2);
}

// socat joining two pseudo-terminals whose names are links in dir.
struct PtyPair {
  pid_t pid = -1;
  std::string a, b;

  explicit PtyPair(const std::filesystem::path& dir) {
    a = (dir / "client").string();
    b = (dir / "server").string();
    pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      const std::string l = "pty,raw,echo=0,link=" + a;
      const std::string r = "pty,raw,echo=0,link=" + b;
      execlp("socat", "socat", l.c_str(), r.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (stat(a.c_str(), &st) == 0 && stat(b.c_str(), &st) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die("socat did not make the pty pair (is socat installed?)");
  }
  ~PtyPair() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A libmodbus RTU server for one slave with the registers the reads ask for.
class Server {
 public:
  explicit Server(const std::string& device) {
    ctx_ = modbus_new_rtu(device.c_str(), kBaud, 'N', 8, 1);
    if (ctx_ == nullptr) Die("modbus_new_rtu (server)");
    modbus_set_slave(ctx_, kSlave);
    map_ = modbus_mapping_new_start_address(0, 0, 0, 0, kStart, kCount, 0, 0);
    if (map_ == nullptr) Die("modbus_mapping_new_start_address");
    for (int i = 0; i < kCount; ++i) map_->tab_registers[i] = Expected(i);
    if (modbus_connect(ctx_) != 0) Die("modbus_connect (server)");
    // Wakes now and then to see whether it is to stop.
    modbus_set_indication_timeout(ctx_, 0, 200000);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    modbus_close(ctx_);
    modbus_free(ctx_);
    modbus_mapping_free(map_);
  }
  int Served() const { return served_.load(); }

 private:
  void Run() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      const int n = modbus_receive(ctx_, query);
      if (n > 0) {
        modbus_reply(ctx_, query, n, map_);
        served_.fetch_add(1);
      }
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

struct Options {
  int reads = 1000;
  int rounds = 15;
  int ifg = 0;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reads") == 0) o.reads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) o.rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ifg") == 0) o.ifg = std::atoi(argv[i + 1]);
  }
  if (o.reads < 1 || o.rounds < 1 || o.ifg < 0 || o.ifg > 1000) Die("bad arguments");
  return o;
}

// What the reads measured.
struct Results {
  int failures = 0;
  std::vector<double> driverUs, leanUs, modbusUs;  // wall time of each read
  std::vector<double> roundRatios;                 // driver / libmodbus of each round
  double driverCpu = 0, leanCpu = 0, modbusCpu = 0, flushUs = 0;
  int served = 0;
};

bool Matches(const uint16_t* got) {
  for (int i = 0; i < kCount; ++i) {
    if (got[i] != Expected(i)) return false;
  }
  return true;
}

// The driver: an instance as the host leaves it, the station listed on the
// serial line, dialled once; and the same pty once more behind the lean
// line, to tell the driver's cost from the serial line's. Filled in place:
// the request points into it.
struct DriverSide {
  std::vector<unsigned char> blockMem = std::vector<unsigned char>(sizeof(VpiInstance), 0);
  VpiInstance* instance = nullptr;
  uint16_t ref = 0, leanRef = 0;
  uint16_t values[kCount] = {};
  GateIoRecord record{};
  VpiRequest request{};
};

void OpenDriver(DriverSide& d, const std::string& device, int ifg) {
  orvhost::Reset();
  orvhost::SetPrintLevel(-1);
  mdmlnk::Reset();
  mdmlnk::SetCallRecording(false);  // the library's call record is for tests
  d.instance = reinterpret_cast<VpiInstance*>(d.blockMem.data());
  d.instance->commTimeout = 500;
  d.instance->interFrameGap = static_cast<decltype(d.instance->interFrameGap)>(ifg);
  std::memset(d.instance->connection, VPI_NO_CONNECTION, sizeof d.instance->connection);
  mdmlnk::LineSpec spec;
  std::string error;
  if (!mdmlnk::ParseLineSpec("serial:" + device + ":9600", &spec, &error)) Die(error.c_str());
  mdmlnk::SetStation(kSlave, mdmlnk::MakeFactory(spec));
  if (MDMLNK_Connect(kSlave, 500, &d.ref) != 0) Die("MDMLNK_Connect on the pty");
  mdmlnk::SetStation(kSlave, [device](uint16_t, uint32_t* status) -> std::unique_ptr<mdmlnk::Line> {
    auto line = bench::PtyLine::Open(device);
    *status = line ? mdmlnk::kOk : mdmlnk::kNotResponding;
    return line;
  });
  if (MDMLNK_Connect(kSlave, 500, &d.leanRef) != 0) Die("MDMLNK_Connect on the lean line");
  d.record.gate = {kSlave, '3', kStart, -1, 16};
  d.record.count = kCount;
  d.record.data = d.values;
  d.request.instance = d.instance;
  d.request.command = VPI_BLOCK_READ;
  d.request.vpiNumber = 1;
  d.request.disconnectOnBreak = 1;
  d.request.argument = &d.record;
}

// One read each; returns its wall time in microseconds.
double DriverRead(DriverSide& d, uint16_t on, Results& r) {
  d.instance->connection[kSlave] = static_cast<uint8_t>(on);
  std::memset(d.values, 0, sizeof d.values);
  const double c0 = ThreadCpuS();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = vpiktx::BlockRead(&d.request) == 0;
  const auto t1 = std::chrono::steady_clock::now();
  (on == d.ref ? r.driverCpu : r.leanCpu) += ThreadCpuS() - c0;
  if (!ok || !Matches(d.values)) ++r.failures;
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double ModbusRead(modbus_t* client, Results& r) {
  uint16_t mb[kCount] = {};
  const double c0 = ThreadCpuS();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = modbus_read_registers(client, kStart, kCount, mb) == kCount;
  const auto t1 = std::chrono::steady_clock::now();
  r.modbusCpu += ThreadCpuS() - c0;
  if (!ok || !Matches(mb)) ++r.failures;
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Read by read in turn, the order rotated every read, so that the
// machine's drift and the server's state hit all alike.
void RunRounds(DriverSide& d, modbus_t* client, const Options& opt, Results& r) {
  for (int i = 0; i < 20; ++i) {  // warm-up, not counted
    DriverRead(d, d.ref, r);
    DriverRead(d, d.leanRef, r);
    ModbusRead(client, r);
  }
  r.failures = 0;
  r.driverCpu = r.leanCpu = r.modbusCpu = 0;
  for (int round = 0; round < opt.rounds; ++round) {
    double driver = 0, modbus = 0;
    for (int i = 0; i < opt.reads; ++i) {
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0:
            r.driverUs.push_back(DriverRead(d, d.ref, r));
            driver += r.driverUs.back();
            break;
          case 1: r.leanUs.push_back(DriverRead(d, d.leanRef, r)); break;
          default:
            r.modbusUs.push_back(ModbusRead(client, r));
            modbus += r.modbusUs.back();
            break;
        }
      }
    }
    r.roundRatios.push_back(modbus > 0 ? driver / modbus : 0.0);
    std::printf("modbus_side_by_side: round %d: driver %.1f ms, libmodbus %.1f ms, ratio %.4f\n",
                round + 1, driver / 1e3, modbus / 1e3, r.roundRatios.back());
  }
}

// What the flush before every attempt costs on this line, in microseconds.
double FlushUs(uint16_t ref) {
  const auto f0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) MDMLNK_Flush(ref);
  mdmlnk::ClearCalls();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - f0).count() /
         1000;
}

// The server, the driver and libmodbus on one pty pair in dir, all closed
// again on return.
void MeasureOnPty(const std::filesystem::path& dir, const Options& opt, Results& r) {
  PtyPair pty(dir);
  Server server(pty.b);
  DriverSide d;
  OpenDriver(d, pty.a, opt.ifg);
  modbus_t* client = modbus_new_rtu(pty.a.c_str(), kBaud, 'N', 8, 1);
  if (client == nullptr) Die("modbus_new_rtu (client)");
  modbus_set_slave(client, kSlave);
  modbus_set_response_timeout(client, 5, 0);
  if (modbus_connect(client) != 0) Die("modbus_connect (client)");
  RunRounds(d, client, opt, r);
  r.flushUs = FlushUs(d.ref);
  modbus_close(client);
  modbus_free(client);
  MDMLNK_Disconnect(d.ref);
  MDMLNK_Disconnect(d.leanRef);
  mdmlnk::Reset();
  r.served = server.Served();
}

double Total(const std::vector<double>& v) {
  double t = 0;
  for (double x : v) t += x;
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void PrintTail(const char* who, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  std::printf("modbus_side_by_side: %s us/read p10 %.1f p50 %.1f p90 %.1f p99 %.1f max %.1f\n", who,
              at(0.10), at(0.50), at(0.90), at(0.99), v.back());
}

void Report(const Options& opt, const Results& r) {
  PrintTail("driver   ", r.driverUs);
  PrintTail("lean line", r.leanUs);
  PrintTail("libmodbus", r.modbusUs);
  const double all = static_cast<double>(opt.reads) * opt.rounds;
  const double dT = Total(r.driverUs), mT = Total(r.modbusUs);
  const double dM = Median(r.driverUs), mM = Median(r.modbusUs);
  const double lT = Total(r.leanUs), lM = Median(r.leanUs);
  std::printf(
      "modbus_side_by_side: %d rounds of %d reads of %d registers each way, server "
      "answered %d\n",
      opt.rounds, opt.reads, kCount, r.served);
  std::printf(
      "modbus_side_by_side: driver %.3f s (median %.1f us/read), libmodbus %.3f s "
      "(median %.1f us/read)\n",
      dT / 1e6, dM, mT / 1e6, mM);
  std::printf("modbus_side_by_side: driver on the lean line %.3f s (median %.1f us/read)\n",
              lT / 1e6, lM);
  std::printf(
      "modbus_side_by_side: CPU of the calling thread: driver %.1f us/read (lean line "
      "%.1f), libmodbus %.1f us/read; MDMLNK_Flush %.2f us a call\n",
      r.driverCpu * 1e6 / all, r.leanCpu * 1e6 / all, r.modbusCpu * 1e6 / all, r.flushUs);
  std::printf(
      "modbus_side_by_side: median read driver/libmodbus %.4f, lean line: total %.4f, "
      "median read %.4f\n",
      mM > 0 ? dM / mM : 0.0, mT > 0 ? lT / mT : 0.0, mM > 0 ? lM / mM : 0.0);
  std::printf("modbus_side_by_side: all rounds together driver/libmodbus %.4f\n",
              mT > 0 ? dT / mT : 0.0);
  std::printf(
      "modbus_side_by_side: driver/libmodbus %.4f, median of %d rounds (target <= 1.0), "
      "failed reads %d\n",
      Median(r.roundRatios), opt.rounds, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vpiktx-pty-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  Results r;
  MeasureOnPty(dir, opt, r);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  Report(opt, r);
  return r.failures == 0 ? 0 : 1;
}
