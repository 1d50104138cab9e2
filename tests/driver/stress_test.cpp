// Stress on real threads: four instances with sixteen stations each. In
// every round the host's threads start collections, connect other stations
// on line, read and write them, read time gates, while the stations gain new
// records; then, at a random moment, every instance is ended while its
// readers may still run, and its block is poisoned and freed as the host
// frees it. No reader may touch a block after EndVpi returned, no thread may
// outlive the round, and over all rounds and a last clean collection every
// record reaches the host's value log exactly once.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "history_fixture.h"
#include "instance/instance.h"
#include "stress_fixture.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

constexpr int kInstances = 4;
constexpr int kStationsEach = 16;
constexpr int kRounds = 20;
constexpr int kFirstRecords = 10;  // in every journal before the first round
constexpr int kMaxRecords = 90;    // fewer than the journal's 100 lines: no wrap
constexpr uint16_t kOnlineRegister = 0x0200;

uint8_t StationOf(int instance, int j) {
  return static_cast<uint8_t>(1 + instance * kStationsEach + j);
}

GateIoRecord Gate(uint8_t station, char type, int32_t address, void* data, const char* text) {
  return WordGate(station, type, address, data, text);
}

class StressTest : public StressFixture {
 protected:
  void End(HostBlock& h) {
    StressFixture::End(h, StationOf(static_cast<int>(h.vpi) - 1, 0), kStationsEach);
  }

  // Connection work on random stations of the instance until stop.
  void Operations(HostBlock& h, unsigned seed, const std::atomic<bool>& stop) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      const uint8_t s =
          StationOf(static_cast<int>(h.vpi) - 1, static_cast<int>(random() % kStationsEach));
      uint16_t value[4] = {};
      int32_t rc = 0;
      if (random() % 2 == 0) {
        GateIoRecord i = Gate(s, 'I', 0, value, "I gate");
        rc = Call(h, VPI_SINGLE_WRITE, &i);
        if (rc == 0) started_.fetch_add(1);
      } else {
        GateIoRecord e = Gate(s, 'E', 0, value, "E gate");
        rc = Call(h, VPI_SINGLE_WRITE, &e);
        if (rc == 0) {
          for (int n = 0; n < 3; ++n) {
            uint16_t data[4] = {};
            GateIoRecord read = Gate(s, '3', kOnlineRegister, data, "word");
            if (Call(h, VPI_SINGLE_READ, &read) == 0) onlineReads_.fetch_add(1);
            uint16_t out[4] = {0, static_cast<uint16_t>(random())};
            GateIoRecord write = Gate(s, '3', kOnlineRegister, out, "word");
            if (Call(h, VPI_SINGLE_WRITE, &write) == 0) onlineWrites_.fetch_add(1);
          }
          GateIoRecord d = Gate(s, 'D', 0, value, "D gate");
          EXPECT_EQ(Call(h, VPI_SINGLE_WRITE, &d), 0);
        }
      }
      EXPECT_TRUE(rc == 0 || rc == 1) << rc;
      std::this_thread::yield();
    }
  }

  // Time-gate reads of random stations of the instance until stop.
  void TimeGates(HostBlock& h, unsigned seed, const std::atomic<bool>& stop) {
    std::mt19937 random(seed);
    static constexpr int32_t kAddresses[] = {'A', 'O', 'J', 'H', 'M', 'S', 1};
    while (!stop.load()) {
      const uint8_t s =
          StationOf(static_cast<int>(h.vpi) - 1, static_cast<int>(random() % kStationsEach));
      uint16_t data[4] = {};
      GateIoRecord rec = Gate(s, 'H', kAddresses[random() % 7], data, "time gate");
      const int32_t rc = Call(h, VPI_SINGLE_READ, &rec);
      EXPECT_EQ(rc, 0);
      timeReads_.fetch_add(1);
    }
  }

  // New journal lines on random stations, at most kMaxRecords per station.
  void Feed(unsigned seed, const std::atomic<bool>& stop) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      const int n = static_cast<int>(random() % (kInstances * kStationsEach));
      {
        std::lock_guard lock(feedLock_);
        if (records_[n] < kMaxRecords) {
          stations_[n]->AppendLine(kJournalFile, JournalLine(records_[n]));
          ++records_[n];
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void Build() {
    VpiInfoRecord info{};
    VpiRequest req{};
    req.command = VPI_GET_VPI_INFO;
    req.argument = &info;
    ASSERT_EQ(VpiMain(&req), 0);
    size_ = info.instanceSize;
    for (int i = 0; i < kInstances; ++i) {
      hosts_[i].vpi = static_cast<uint32_t>(i + 1);
      std::string config;
      for (int j = 0; j < kStationsEach; ++j) {
        const uint8_t s = StationOf(i, j);
        char line[32];
        std::snprintf(line, sizeof line, "P200X = %02x\n", s);
        config += line;
        auto st = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, s);
        ASSERT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
        for (int k = 0; k < kFirstRecords; ++k) st->AppendLine(kJournalFile, JournalLine(k));
        peraxsim::Attach(st);
        stations_[i * kStationsEach + j] = st;
        records_[i * kStationsEach + j] = kFirstRecords;
        orvhost::Gate g;
        g.vpiIndex = i;
        char text[16];
        std::snprintf(text, sizeof text, "%02X30010", s);
        g.name = g.addressText = text;
        gateStation_[orvhost::AddGate(g)] = s;
        for (const char* l = "AOJHMS"; *l; ++l) {
          std::snprintf(text, sizeof text, "%02XH%c", s, *l);
          g.name = g.addressText = text;
          orvhost::AddGate(g);
        }
        std::snprintf(text, sizeof text, "%02XH0001", s);
        g.name = g.addressText = text;
        orvhost::AddGate(g);
      }
      char name[32];
      std::snprintf(name, sizeof name, "VPIKTX%02d.INT", i + 1);
      WriteFile(name, config);
    }
  }

  size_t size_ = 0;
  std::array<HostBlock, kInstances> hosts_;
  std::array<std::shared_ptr<peraxsim::Station>, kInstances * kStationsEach> stations_;
  std::mutex feedLock_;
  std::array<int, kInstances * kStationsEach> records_{};
  std::map<uint32_t, uint8_t> gateStation_;  // journal gate -> station
  std::atomic<int> started_{0};
  std::atomic<int> onlineReads_{0};
  std::atomic<int> onlineWrites_{0};
  std::atomic<int> timeReads_{0};
};

// The shut-down flag of the first EndVpi must not turn the others into
// no-ops: each instance still waits for its own reader and releases its
// store before its block is freed.
TEST_F(StressTest, EveryInstanceEndsAfterTheFirst) {
  Build();
  if (HasFatalFailure()) return;
  Begin(hosts_[0]);
  Begin(hosts_[1]);
  if (HasFatalFailure()) return;
  const uint8_t s = StationOf(1, 0);
  End(hosts_[0]);
  // A reader as the driver starts one: a use of the instance while its station is busy.
  InstanceUse use;
  ASSERT_TRUE(EnterInstance(hosts_[1].instance, &use, true));
  std::atomic_ref<uint8_t>(hosts_[1].instance->busy[s]).store(1);
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    // Leaves only once the EndVpi has begun: it must wait for this use.
    EXPECT_TRUE(WaitUntil([&] { return InstanceEnding(hosts_[1].instance); }));
    readerDone.store(true);
    std::atomic_ref<uint8_t>(hosts_[1].instance->busy[s]).store(0);
    LeaveInstance(&use);
  });
  End(hosts_[1]);
  EXPECT_TRUE(readerDone.load());
  reader.join();
  // A block that was never started is still not touched.
  std::vector<unsigned char> other(size_, 0xCD);
  VpiRequest req{};
  req.instance = reinterpret_cast<VpiInstance*>(other.data());
  req.command = VPI_END_VPI;
  req.vpiNumber = 9;
  EXPECT_EQ(VpiMain(&req), 0);
  EXPECT_EQ(other, std::vector<unsigned char>(size_, 0xCD));
}

TEST_F(StressTest, FourInstancesEndedWhileReadersRun) {
  Build();
  if (HasFatalFailure()) return;
  orvhost::SetPrintLevel(-1);
  std::mt19937 random(20061214);
  // Runtimes keep helper threads from their first use on (a sanitizer's from
  // the first thread created, Windows' own): a round of one collection per
  // instance before the count is taken, so that only threads the rounds
  // leave behind are counted.
  for (HostBlock& h : hosts_) {
    Begin(h);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < kInstances; ++i) {
    const uint8_t s = StationOf(i, 0);
    uint16_t value[4] = {};
    GateIoRecord gate = Gate(s, 'I', 0, value, "I gate");
    ASSERT_EQ(Call(hosts_[i], VPI_SINGLE_WRITE, &gate), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::atomic_ref<uint8_t>(hosts_[i].instance->busy[s]).load() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (HostBlock& h : hosts_) End(h);
#if defined(_WIN32)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
#else
  ASSERT_TRUE(NotedThreadsGone(30000)) << ThreadNames();  // the readers have left
#endif
  int baseline = ThreadCount();
  ASSERT_GT(baseline, 0) << "threads cannot be counted";

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    for (HostBlock& h : hosts_) {
      Begin(h);
      if (HasFatalFailure()) return;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (HostBlock& h : hosts_) {
      const unsigned a = static_cast<unsigned>(random());
      const unsigned b = static_cast<unsigned>(random());
      threads.emplace_back([this, &h, a, &stop] { Operations(h, a, stop); });
      threads.emplace_back([this, &h, b, &stop] { TimeGates(h, b, stop); });
    }
    const unsigned feedSeed = static_cast<unsigned>(random());
    threads.emplace_back([this, feedSeed, &stop] { Feed(feedSeed, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    stop.store(true);
    for (auto& t : threads) t.join();

    // Readers run: collections on every idle station of some instances, and
    // the instances ended at once, in a random order.
    for (HostBlock& h : hosts_) {
      if (random() % 4 == 0) continue;
      for (int j = 0; j < kStationsEach; ++j) {
        uint16_t value[4] = {};
        GateIoRecord gate =
            Gate(StationOf(static_cast<int>(h.vpi) - 1, j), 'I', 0, value, "I gate");
        if (Call(h, VPI_SINGLE_WRITE, &gate) == 0) started_.fetch_add(1);
      }
    }
    std::array<int, kInstances> order = {0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), random);
    for (int i : order) End(hosts_[i]);
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
#if defined(_WIN32)
    // The system's thread pool keeps a worker from a first use of its own
    // choosing: there the count after the first round is the one every
    // later round must come back to.
    if (round == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      baseline = std::max(baseline, ThreadCount());
    }
#endif
    EXPECT_TRUE(ThreadsBackTo(baseline, 10000))
        << ThreadCount() << " threads, " << baseline << " before: " << ThreadNames();
  }

  // One clean collection of every station, one at a time.
  for (HostBlock& h : hosts_) {
    Begin(h);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < kInstances; ++i) {
    for (int j = 0; j < kStationsEach; ++j) {
      const uint8_t s = StationOf(i, j);
      uint16_t value[4] = {};
      GateIoRecord gate = Gate(s, 'I', 0, value, "I gate");
      ASSERT_EQ(Call(hosts_[i], VPI_SINGLE_WRITE, &gate), 0) << int(s);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::atomic_ref<uint8_t>(hosts_[i].instance->busy[s]).load() != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << int(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  for (HostBlock& h : hosts_) End(h);
  EXPECT_TRUE(ThreadsBackTo(baseline, 10000));

  // Every record exactly once.
  std::map<std::tuple<uint8_t, double, uint32_t>, int> logged;
  for (const auto& v : orvhost::ValueLog()) {
    auto it = gateStation_.find(v.gateId);
    if (it == gateStation_.end()) continue;  // a time gate
    ++logged[{it->second, v.value, v.timestamp}];
  }
  std::map<std::tuple<uint8_t, double, uint32_t>, int> expected;
  for (int n = 0; n < kInstances * kStationsEach; ++n) {
    for (int k = 0; k < records_[n]; ++k) expected[{stations_[n]->number(), k, StampOf(k)}] = 1;
  }
  EXPECT_EQ(logged, expected);
  // The rounds did what they are for.
  EXPECT_GT(started_.load(), 0);
  EXPECT_GT(onlineReads_.load(), 0);
  EXPECT_GT(onlineWrites_.load(), 0);
  EXPECT_GT(timeReads_.load(), 0);
  EXPECT_GT(busyAtEnd_.load(), 0);
  std::printf(
      "stress: %d rounds, %d collections started, %d on-line reads, %d writes, %d "
      "time-gate reads, %d readers running at EndVpi\n",
      kRounds, started_.load(), onlineReads_.load(), onlineWrites_.load(), timeReads_.load(),
      busyAtEnd_.load());
}

}  // namespace
}  // namespace vpiktx::test
