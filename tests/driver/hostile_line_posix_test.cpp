// Collections over a real TCP line from a station that answers late, twice,
// for another function or with another byte count. Whatever it does, every
// record reaches the host exactly once and in order across the collection
// and a clean one after it, or the hostile collection fails its file, keeps
// the stored position and says so; no records-lost event is raised.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mdmlnk/lines.h"
#include "os/os.h"
#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;
constexpr int kBefore = 10;       // records collected before the hostile call
constexpr int kHostile = 72;      // three full chunks of 24 journal lines
constexpr int kTimeoutMs = 1000;  // COMM_TIMEOUT = 1
constexpr int kAnswerMs = 100;    // the station's time to answer a frame

// Start register of chunk k (1..3) of the hostile collection.
uint16_t ChunkAddress(int k) {
  return static_cast<uint16_t>(kJournalAddress + kBefore + 24 * (k - 1));
}

struct Behaviour {
  const char* name;
  int chunk = 0;         // the chunk whose first reply misbehaves (0: every reply)
  double late = 0;       // held back by this many receive time-outs
  bool doubled = false;  // sent twice, 20 ms apart
  int function = 0;      // sent with this function code instead
  int countDelta = 0;    // byte count and data one byte shorter or longer
};

void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

void PutCrc(std::vector<uint8_t>* frame) {
  const uint16_t crc = ComputeCrc16(frame->data(), static_cast<int32_t>(frame->size()));
  frame->push_back(static_cast<uint8_t>(crc & 0xFF));
  frame->push_back(static_cast<uint8_t>(crc >> 8));
}

// A station behind a TCP port, one connection at a time, answering frames
// in the order they arrive (a held reply holds up the ones after it, as a
// real station's would).
class HostileStation {
 public:
  explicit HostileStation(std::shared_ptr<peraxsim::Station> station)
      : station_(std::move(station)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileStation() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  void Arm(const Behaviour& b) {
    std::lock_guard<std::mutex> lock(m_);
    behaviour_ = b;
    armed_ = true;
    used_ = false;
  }
  // Waits until the last call's connection has ended on this side too (a
  // held reply keeps the station busy after the driver hung up).
  bool WaitHungUp(int ms) {
    for (int waited = 0; sessions_.load() != 0; waited += 5) {
      if (waited > ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(m_);
    armed_ = false;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sessions_.fetch_add(1);
      Session(fd);
      close(fd);
      sessions_.fetch_sub(1);
    }
  }

  void Session(int fd) {
    std::vector<uint8_t> in;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) < 0) return;
      if (p.revents & POLLIN) {
        uint8_t b[512];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) return;
        in.insert(in.end(), b, b + n);
      }
      while (!in.empty()) {
        size_t length = 0;
        if (in[0] == peraxsim::kIdentityByte) {
          length = 1;
        } else if (in.size() >= 2 && in[1] != 16) {
          length = 8;
        } else if (in.size() >= 7) {
          length = 9u + in[6];
        }
        if (length == 0 || in.size() < length) break;
        const std::vector<uint8_t> frame(in.begin(), in.begin() + static_cast<long>(length));
        in.erase(in.begin(), in.begin() + static_cast<long>(length));
        Answer(fd, frame);
      }
    }
  }

  void Answer(int fd, const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> reply = station_->Handle(frame.data(), frame.size());
    Behaviour b;
    {
      std::lock_guard<std::mutex> lock(m_);
      const bool chunkRead = frame.size() == 8 && frame[1] == 3 && frame[5] == 120;
      const uint16_t address = chunkRead ? static_cast<uint16_t>((frame[2] << 8) | frame[3]) : 0;
      const bool jbus = frame.size() >= 8;
      const bool hit = armed_ && jbus &&
                       (behaviour_.chunk == 0 ||
                        (chunkRead && !used_ && address == ChunkAddress(behaviour_.chunk)));
      if (!hit) {
        b = Behaviour{"plain"};
      } else {
        b = behaviour_;
        used_ = true;
      }
    }
    if (reply.size() > 5 && b.function != 0) {
      reply[1] = static_cast<uint8_t>(b.function);
      reply.erase(reply.end() - 2, reply.end());
      PutCrc(&reply);
    }
    if (reply.size() > 5 && b.countDelta != 0) {
      reply.erase(reply.end() - 2, reply.end());
      reply[2] = static_cast<uint8_t>(reply[2] + b.countDelta);
      if (b.countDelta < 0) reply.pop_back();
      if (b.countDelta > 0) reply.push_back(0x55);
      PutCrc(&reply);
    }
    if (frame.size() >= 8) {
      const int ms = kAnswerMs + static_cast<int>(b.late * kTimeoutMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    Write(fd, reply);
    if (b.doubled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Write(fd, reply);
    }
  }

  static void Write(int fd, const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  std::shared_ptr<peraxsim::Station> station_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::thread thread_;
  std::mutex m_;
  Behaviour behaviour_{"plain"};
  bool armed_ = false;
  bool used_ = false;
};

class HostileLineTest : public HistoryTest, public ::testing::WithParamInterface<Behaviour> {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (HasFatalFailure()) return;
    os::SetSleepHook(nullptr);  // real retry pauses: the late replies are timed against them
  }

  int32_t CollectOnce() {
    uint16_t buffer[2] = {0, 0};
    GateIoRecord rec = ConnectionGate(kSt, 'I', buffer);
    const int32_t rc = Call(VPI_SINGLE_WRITE, &rec);
    EXPECT_TRUE(WaitIdle(kSt, 60000));
    return rc;
  }

  std::vector<std::string> AlertTexts() {
    std::vector<std::string> out;
    for (const auto& a : orvhost::Alerts()) out.push_back(a.text);
    return out;
  }
};

TEST_P(HostileLineTest, EveryRecordOnceOrTheFileFailedAfterItsProvenRecords) {
  const Behaviour b = GetParam();
  Start("P200X = 0a\nCOMM_TIMEOUT = 1\n");
  const uint32_t gate = AddGate("0A30010");
  auto st = NewStation(peraxsim::Model::P200X, kSt);
  ASSERT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
  for (int k = 0; k < kBefore; ++k) st->AppendLine(kJournalFile, JournalLine(k));
  HostileStation server(st);
  const uint16_t port = server.port();
  mdmlnk::SetStation(kSt, [port](uint16_t, uint32_t* status) {
    return mdmlnk::OpenTcpLine("127.0.0.1", port, status, 2000);
  });

  ASSERT_EQ(CollectOnce(), 0);
  ASSERT_EQ(Logged(gate), Expected(0, kBefore));
  for (int k = kBefore; k < kBefore + kHostile; ++k) st->AppendLine(kJournalFile, JournalLine(k));

  orvhost::ClearLog();
  ASSERT_TRUE(AlertTexts().empty());
  server.Arm(b);
  ASSERT_EQ(CollectOnce(), 0);
  server.Disarm();
  ASSERT_TRUE(server.WaitHungUp(20000));
  const std::vector<std::string> hostileAlerts = AlertTexts();
  const StoredZone afterHostile = Zone(kSt, kJournalFile);
  const bool completed = afterHostile.lastLine == kBefore + kHostile;
  if (!completed) {
    // What was proven before the failure is logged, the position after it.
    EXPECT_GE(afterHostile.lastLine, kBefore);
    EXPECT_EQ(Logged(gate), Expected(0, afterHostile.lastLine))
        << "a failed file logs what was proven before the failure, once";
    EXPECT_EQ(hostileAlerts,
              std::vector<std::string>{"VPIKTX03 0a: OUTCALL (time-stamp data) connection broken"});
  } else {
    EXPECT_TRUE(hostileAlerts.empty());
    EXPECT_EQ(Logged(gate), Expected(0, kBefore + kHostile)) << "each record once, in order";
  }

  orvhost::ClearLog();
  ASSERT_EQ(CollectOnce(), 0);
  EXPECT_EQ(AlertTexts(), hostileAlerts) << "no event on the next collection";
  EXPECT_EQ(Logged(gate), Expected(0, kBefore + kHostile));
  EXPECT_EQ(Zone(kSt, kJournalFile).lastLine, kBefore + kHostile);
  std::printf("[ %s: %s ]\n", b.name, completed ? "logged once" : "failed, proven records kept");
}

const Behaviour kBehaviours[] = {
    {"late_1_5x_first", 1, 1.5},
    {"late_1_5x_middle", 2, 1.5},
    {"late_1_5x_last", 3, 1.5},
    {"late_3x_first", 1, 3},
    {"late_3x_middle", 2, 3},
    {"late_3x_last", 3, 3},
    {"late_10x_first", 1, 10},
    {"late_10x_middle", 2, 10},
    {"late_10x_last", 3, 10},
    {"doubled", 0, 0, true},
    {"doubled_and_late", 2, 1.5, true},
    {"other_function", 2, 0, false, 4},
    {"byte_count_one_short", 2, 0, false, 0, -1},
    {"byte_count_one_long", 2, 0, false, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Stations, HostileLineTest, ::testing::ValuesIn(kBehaviours),
                         [](const ::testing::TestParamInfo<Behaviour>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vpiktx::test
