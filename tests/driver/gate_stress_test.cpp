// Host threads racing on the connection gates over real sockets: four
// instances with sixteen stations each, every station behind its own TCP
// port served in process by the simulator's RTU server. Per round, three
// host threads per instance write I, E, D and A gates of random stations
// (the same station from two threads at once included) while other
// threads end each instance at a random moment, poison and free its block.
// Afterwards no connection the driver made is open, no thread is left, and
// every record was either logged once with its position stored, or its
// position stayed where it was.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "history_fixture.h"
#include "os/os.h"
#include "stress_fixture.h"
#include "mdmlnk/lines.h"
#include "station/rtu_server.h"

namespace vpiktx::test {
namespace {

constexpr int kInstances = 4;
constexpr int kStationsEach = 16;
constexpr int kWritersEach = 3;
constexpr int kRounds = 10;
constexpr int kFirstRecords = 8;
constexpr int kNewPerRound = 3;  // kFirstRecords + kRounds * kNewPerRound < 100: no wrap

uint8_t StationOf(int instance, int j) {
  return static_cast<uint8_t>(1 + instance * kStationsEach + j);
}

// One listening port per station; every accepted stream is served by the
// simulator on a thread of its own until its client hangs up.
class TcpStations {
 public:
  ~TcpStations() { Stop(); }

  bool Listen(const std::vector<std::shared_ptr<peraxsim::Station>>& stations) {
    for (const auto& st : stations) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        return false;
      }
      listeners_.push_back({fd, st, ntohs(addr.sin_port)});
    }
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }

  uint16_t PortOf(size_t index) const { return listeners_[index].port; }

  // Joins the serving threads whose stream has ended; true when none is left.
  bool Idle(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      {
        std::lock_guard lock(lock_);
        for (auto it = serving_.begin(); it != serving_.end();) {
          if (it->done->load()) {
            it->thread.join();
            it = serving_.erase(it);
          } else {
            ++it;
          }
        }
        if (serving_.empty()) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(lock_);
    for (auto& s : serving_) s.thread.join();
    serving_.clear();
    for (auto& l : listeners_) ::close(l.fd);
    listeners_.clear();
  }

 private:
  struct Listener {
    int fd;
    std::shared_ptr<peraxsim::Station> station;
    uint16_t port;
  };
  struct Serving {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  void Accept() {
    std::vector<pollfd> fds;
    for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    while (!stop_.load()) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        peraxsim::ServeOptions options;
        options.baud = 9600;  // frames end after 4 ms of silence: collections overlap the ends
        std::vector<peraxsim::SimStation> one{
            {listeners_[i].station, "", peraxsim::DialAnswer::Connect}};
        std::lock_guard lock(lock_);
        Serving& s = serving_.emplace_back();
        s.thread = std::thread([this, fd, one, options, done = s.done] {
          peraxsim::ServeStream(fd, one, options, stop_, rings_);
          ::close(fd);
          done->store(true);
        });
      }
    }
  }

  std::vector<Listener> listeners_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rings_{0};
  std::mutex lock_;
  std::list<Serving> serving_;
};

// An incoming call's line that tells whether the driver hung it up.
class CallLine : public mdmlnk::Line {
 public:
  CallLine(std::unique_ptr<mdmlnk::Line> inner, std::shared_ptr<std::atomic<bool>> hungUp)
      : inner_(std::move(inner)), hungUp_(std::move(hungUp)) {}
  uint32_t Send(const uint8_t* b, uint32_t n) override { return inner_->Send(b, n); }
  uint32_t Receive(uint8_t* d, uint32_t w, uint32_t* r, uint32_t t) override {
    return inner_->Receive(d, w, r, t);
  }
  void Flush() override { inner_->Flush(); }
  uint32_t HangUp() override {
    hungUp_->store(true);
    return inner_->HangUp();
  }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<mdmlnk::Line> inner_;
  std::shared_ptr<std::atomic<bool>> hungUp_;
};

struct IncomingCall {
  int ref;
  std::shared_ptr<std::atomic<bool>> hungUp;
};

class GateStressTest : public StressFixture {
 protected:
  void TearDown() override {
    servers_.Stop();
    StressFixture::TearDown();
  }

  void End(HostBlock& h) {
    StressFixture::End(h, StationOf(static_cast<int>(h.vpi) - 1, 0), kStationsEach);
  }

  // Random connection-gate writes on the instance's stations until stop;
  // half of them on its first three stations, so that writes collide.
  void Writer(HostBlock& h, int index, unsigned seed, const std::atomic<bool>& stop) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      const int j = random() % 2 == 0 ? static_cast<int>(random() % 3)
                                      : static_cast<int>(random() % kStationsEach);
      const uint8_t s = StationOf(index, j);
      const unsigned pick = random() % 20;
      const char type = pick < 7 ? 'I' : pick < 11 ? 'E' : pick < 16 ? 'D' : 'A';
      unsigned char data[4] = {};
      IncomingCall call{-1, nullptr};
      if (type == 'A') {
        uint32_t status = 0;
        auto line =
            mdmlnk::OpenTcpLine("127.0.0.1", servers_.PortOf(static_cast<size_t>(s - 1)), &status);
        if (line == nullptr) continue;
        call.hungUp = std::make_shared<std::atomic<bool>>(false);
        call.ref =
            mdmlnk::AddIncomingCall(std::make_unique<CallLine>(std::move(line), call.hungUp));
        if (call.ref < 0) continue;
        PutValueWord(data, static_cast<uint16_t>(call.ref));
      }
      GateIoRecord rec = WordGate(s, type, 0, data);
      const bool before = h.ending.load();
      const int32_t rc = Call(h, VPI_SINGLE_WRITE, &rec);
      EXPECT_TRUE(rc == 0 || rc == 1) << rc;
      writes_.fetch_add(1);
      if (!before) {
        liveWrites_.fetch_add(1);
        if (h.ending.load()) writesAtEnd_.fetch_add(1);
      }
      if (call.ref >= 0) {
        // Refused without being taken: the call is still the host's to end.
        if (rc != 0 && !call.hungUp->load()) {
          MDMLNK_Disconnect(static_cast<uint16_t>(call.ref));
        } else {
          std::lock_guard lock(callsLock_);
          calls_.push_back(call);
        }
      }
      if (random() % 4 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  }

  // The last record of each journal zone in an instance's .DAT (-1: none).
  std::map<uint8_t, int> StoredLast(int index) {
    std::map<uint8_t, int> out;
    char name[32];
    std::snprintf(name, sizeof name, "VPIKTX%02d.DAT", index + 1);
    const auto bytes = ReadFileBytes(name);
    for (size_t at = 1536; at + 15 <= bytes.size(); at += 15) {
      if ((bytes[at + 1] | (bytes[at + 2] << 8)) != kJournalFile) continue;
      // The zone's copy of the last line read; its fifth word is the record's k.
      out[bytes[at]] = bytes[at + 5 + 8] | (bytes[at + 5 + 9] << 8);
    }
    return out;
  }

  TcpStations servers_;
  std::array<HostBlock, kInstances> hosts_;
  std::vector<std::shared_ptr<peraxsim::Station>> stations_;
  std::array<int, kInstances * kStationsEach> records_{};
  std::map<uint32_t, uint8_t> gateStation_;
  std::mutex callsLock_;
  std::vector<IncomingCall> calls_;
  std::atomic<int> writes_{0};
  std::atomic<int> liveWrites_{0};   // begun before their instance's EndVpi
  std::atomic<int> writesAtEnd_{0};  // begun before it and ended after it began
};

TEST_F(GateStressTest, HostThreadsRaceOnConnectionGatesWhileInstancesEnd) {
  const auto started = std::chrono::steady_clock::now();
  orvhost::SetPrintLevel(-1);
  mdmlnk::SetCallRecording(false);
  for (int i = 0; i < kInstances; ++i) {
    hosts_[i].vpi = static_cast<uint32_t>(i + 1);
    std::string config = "COMM_TIMEOUT = 1\n";
    for (int j = 0; j < kStationsEach; ++j) {
      const uint8_t s = StationOf(i, j);
      char line[32];
      std::snprintf(line, sizeof line, "P200X = %02x\n", s);
      config += line;
      auto st = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, s);
      ASSERT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
      for (int k = 0; k < kFirstRecords; ++k) st->AppendLine(kJournalFile, JournalLine(k));
      stations_.push_back(st);
      records_[s - 1] = kFirstRecords;
      orvhost::Gate g;
      g.vpiIndex = i;
      char text[16];
      std::snprintf(text, sizeof text, "%02X30010", s);
      g.name = g.addressText = text;
      gateStation_[orvhost::AddGate(g)] = s;
    }
    char name[32];
    std::snprintf(name, sizeof name, "VPIKTX%02d.INT", i + 1);
    WriteFile(name, config);
  }
  ASSERT_TRUE(servers_.Listen(stations_));
  std::string directory;
  for (size_t n = 0; n < stations_.size(); ++n) {
    char line[64];
    std::snprintf(line, sizeof line, "%02X tcp:127.0.0.1:%u\n", static_cast<unsigned>(n + 1),
                  static_cast<unsigned>(servers_.PortOf(n)));
    directory += line;
  }
  std::string error;
  ASSERT_TRUE(mdmlnk::ParseStationDirectory(directory, "stations", &error)) << error;

  std::mt19937 random(20061218);
  std::map<uint8_t, int> last;  // last record stored per station, over all rounds
  for (int n = 0; n < kInstances * kStationsEach; ++n) last[static_cast<uint8_t>(n + 1)] = -1;
  int baseline = -1;
  int refused = 0;
  int stored = 0;
  int interrupted = 0;
  for (int round = 0; round <= kRounds; ++round) {
    // Round 0 warms the runtimes' helper threads up before the count.
    SCOPED_TRACE(::testing::Message() << "round " << round);
    orvhost::ClearValueLog();
    orvhost::ClearLog();
    for (HostBlock& h : hosts_) {
      Begin(h);
      if (HasFatalFailure()) return;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < kInstances; ++i) {
      for (int w = 0; w < kWritersEach; ++w) {
        const unsigned seed = static_cast<unsigned>(random());
        writers.emplace_back([this, i, seed, &stop] { Writer(hosts_[i], i, seed, stop); });
      }
    }
    // The first EndVpi stops every instance's new requests: the four come
    // within a few milliseconds, so that each finds writes of its own on
    // their way.
    std::vector<std::thread> enders;
    const int moment = 30 + static_cast<int>(random() % 200);
    for (int i = 0; i < kInstances; ++i) {
      const int us = moment * 1000 + static_cast<int>(random() % 4000);
      enders.emplace_back([this, i, us] {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        End(hosts_[i]);
      });
    }
    for (auto& t : enders) t.join();
    stop = true;
    for (auto& t : writers) t.join();

    // Calls the driver was handed after its EndVpi had begun were never
    // taken: the host ends them. Every other connection is gone.
    int untaken = 0;
    for (const IncomingCall& c : calls_) {
      if (c.hungUp->load()) continue;
      ++untaken;
      MDMLNK_Disconnect(static_cast<uint16_t>(c.ref));
    }
    calls_.clear();
    EXPECT_EQ(mdmlnk::OpenConnections(), 0) << untaken << " calls the driver never took";
    EXPECT_TRUE(servers_.Idle(5000)) << "a simulator stream is still open";
    if (round == 0) {
      ASSERT_TRUE(NotedThreadsGone(30000)) << ThreadNames();  // the readers have left
      baseline = ThreadCount();
      ASSERT_GT(baseline, 0);
    } else {
      EXPECT_TRUE(ThreadsBackTo(baseline, 5000))
          << ThreadCount() << " threads, " << baseline << " before";
    }

    for (const auto& line : orvhost::Log()) {
      if (line.text.find("already connected!!") != std::string::npos ||
          line.text.find("connection request in progress") != std::string::npos ||
          line.text.find("busy reading time-stamp data") != std::string::npos) {
        ++refused;
      }
    }
    // Records: those up to the newly stored position exactly once, none
    // before it, those after it at most once (a collection ended early).
    std::map<std::pair<uint8_t, int>, int> logged;
    for (const auto& v : orvhost::ValueLog()) {
      auto it = gateStation_.find(v.gateId);
      ASSERT_NE(it, gateStation_.end());
      const int k = static_cast<int>(v.value);
      EXPECT_EQ(v.timestamp, StampOf(k));
      ++logged[{it->second, k}];
    }
    std::map<uint8_t, int> now;
    for (int i = 0; i < kInstances; ++i) {
      for (const auto& [s, k] : StoredLast(i)) now[s] = k;
    }
    for (int n = 0; n < kInstances * kStationsEach; ++n) {
      const uint8_t s = static_cast<uint8_t>(n + 1);
      const int before = last[s];
      const int after = now.count(s) != 0 ? now[s] : -1;
      EXPECT_GE(after, before) << int(s);
      for (int k = 0; k < records_[n]; ++k) {
        const int count = logged.count({s, k}) != 0 ? logged[{s, k}] : 0;
        if (k <= before) {
          EXPECT_EQ(count, 0) << "station " << int(s) << " record " << k << " logged again";
        } else if (k <= after) {
          EXPECT_EQ(count, 1) << "station " << int(s) << " record " << k;
        } else {
          EXPECT_LE(count, 1) << "station " << int(s) << " record " << k;
          if (count == 1) ++interrupted;
        }
      }
      if (after > before) ++stored;
      last[s] = after;
      // New records for the next round.
      for (int k = 0; k < kNewPerRound; ++k) {
        stations_[static_cast<size_t>(n)]->AppendLine(kJournalFile, JournalLine(records_[n]));
        ++records_[n];
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0);
  std::printf(
      "gate stress: %d instances x %d stations, %d rounds, %d gate writes (%d before their "
      "instance's EndVpi, %d of them still running when it began), %d collections stored, %d "
      "readers running at EndVpi, %d records logged by collections ended early, %d requests "
      "refused as claimed, connected or busy, %.1f s\n",
      kInstances, kStationsEach, kRounds + 1, writes_.load(), liveWrites_.load(),
      writesAtEnd_.load(), stored, busyAtEnd_.load(), interrupted, refused, seconds);
}

}  // namespace
}  // namespace vpiktx::test

#else

TEST(GateStressTest, HostThreadsRaceOnConnectionGatesWhileInstancesEnd) {
  GTEST_SKIP() << "TCP lines and the RTU server are POSIX only";
}

#endif
