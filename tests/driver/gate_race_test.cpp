// Connection-gate writes that race: a second request for a station that a
// first one is still dialling or checking, and EndVpi while a write is on
// its way. Each first write is held at one step (the dial, or the identity
// exchange) by a line that waits for the test; the host's block is freed
// right after EndVpi, as the host frees it.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "connect/connect.h"
#include "format/identity.h"
#include "instance/figures.h"
#include "frame/frame.h"
#include "os/os.h"
#include "history_fixture.h"
#include "thread_count.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kStation = 0x21;

// A door the held step waits at; Abort (a hang-up from another thread)
// opens it for that line only.
class Door {
 public:
  void Open() {
    std::lock_guard lock(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until opened or aborted; true when opened.
  bool Pass(const std::atomic<bool>& aborted) {
    std::unique_lock lock(lock_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || aborted.load(); });
    return open_;
  }
  bool WaitUntilReached(int ms) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return waiting_; });
  }
  void Wake() {
    std::lock_guard lock(lock_);
    woken_ = true;
    changed_.notify_all();
  }
  // Until a hang-up has woken the waiter (which a stubborn line ignores).
  bool WaitUntilWoken(int ms) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return woken_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool waiting_ = false;
  bool woken_ = false;
};

// The simulator's line, whose Send number `at` (from 1) waits at the door.
class HeldLine : public mdmlnk::Line {
 public:
  // stubborn: a hang-up does not open the door.
  HeldLine(std::unique_ptr<mdmlnk::Line> inner, Door* door, int at = 1, bool stubborn = false)
      : inner_(std::move(inner)), door_(door), at_(at), stubborn_(stubborn) {}
  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    if (door_ != nullptr && ++sends_ == at_) {
      const std::atomic<bool> never{false};
      if (!door_->Pass(stubborn_ ? never : aborted_)) return mdmlnk::kBroken;
    }
    if (aborted_.load()) return mdmlnk::kBroken;
    return inner_->Send(bytes, length);
  }
  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                   uint32_t timeoutMs) override {
    return inner_->Receive(destination, wanted, received, timeoutMs);
  }
  void Flush() override { inner_->Flush(); }
  uint32_t HangUp() override { return inner_->HangUp(); }
  void Abort() override {
    aborted_.store(true);
    if (door_ != nullptr) door_->Wake();
  }

 private:
  std::unique_ptr<mdmlnk::Line> inner_;
  Door* door_;
  int at_;
  bool stubborn_;
  int sends_ = 0;
  std::atomic<bool> aborted_{false};
};

enum class Hold { None, Dial, Check, Collection, StubbornCollection };

// The pause before a send of the host thread named here waits at the door,
// once: that request has passed every check and not yet reached the line.
std::atomic<std::thread::id> gHeldThread{};
std::atomic<Door*> gPauseDoor{nullptr};
void HoldHostPause(uint32_t) {
  if (std::this_thread::get_id() != gHeldThread.load()) return;
  if (Door* door = gPauseDoor.exchange(nullptr)) {
    const std::atomic<bool> never{false};
    door->Pass(never);
  }
}

// A test thread that points this at a flag of its own has it set when it
// sleeps through the OS layer: a driver call that polls for others to end
// (EndVpi) has come to its wait then.
thread_local std::atomic<bool>* tSlept = nullptr;
void NoteSleep(uint32_t) {
  if (tSlept != nullptr) tSlept->store(true);
}
// Runs call on this thread with its sleeps noted in *slept.
template <typename Call>
void NotingSleeps(std::atomic<bool>* slept, Call call) {
  tSlept = slept;
  call();
  tSlept = nullptr;
}

class GateRaceTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (HasFatalFailure()) return;
    station_ = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, kStation);
    ASSERT_TRUE(station_->AddFile(kJournalFile, 100, kJournalAddress));
    for (int k = 0; k < 5; ++k) station_->AppendLine(kJournalFile, JournalLine(k));
    WriteFile("VPIKTX03.INT", "P200X = 21\n");
    gate_ = AddGate("2130010");
  }

  // The host's own block, cold-started, which it frees after EndVpi.
  void StartOwnBlock() {
    own_ = static_cast<unsigned char*>(std::malloc(block_.size()));
    ASSERT_NE(own_, nullptr);
    std::memset(own_, 0xCD, block_.size());
    instance_ = reinterpret_cast<VpiInstance*>(own_);
    ASSERT_EQ(ColdStart(), 0);
    orvhost::ClearLog();
  }
  void FreeOwnBlock() {
    std::memset(own_, 0xDD, block_.size());
    std::free(own_);
    own_ = nullptr;
    instance_ = reinterpret_cast<VpiInstance*>(block_.data());
    coldStarted_ = false;
  }
  void TearDown() override {
    if (own_ != nullptr) {
      Call(VPI_END_VPI, nullptr);
      FreeOwnBlock();
    }
    HistoryTest::TearDown();
  }

  // Dials of the station: the first one (or its first Send) waits at the door
  void ListStation(Hold hold) {
    mdmlnk::SetStation(
        kStation, [this, hold](uint16_t, uint32_t*) -> std::unique_ptr<mdmlnk::Line> {
          const bool first = dials_.fetch_add(1) == 0;
          if (first && hold == Hold::Dial) {
            std::atomic<bool> never{false};
            door_->Pass(never);
          }
          // A P200X's identity exchange is 30 sends; the 31st is the reader's first frame.
          return std::make_unique<HeldLine>(
              peraxsim::MakeLine(station_), first && hold > Hold::Dial ? door_.get() : nullptr,
              hold >= Hold::Collection ? 31 : 1, hold == Hold::StubbornCollection);
        });
  }

  int32_t WriteGate(char type, uint16_t value = 0) {
    unsigned char data[4] = {};
    PutValueWord(data, value);
    GateIoRecord rec = ConnectionGate(kStation, type, data);
    return Call(VPI_SINGLE_WRITE, &rec);
  }

  int Disconnects() {
    const auto calls = mdmlnk::Calls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [](const mdmlnk::Call& c) { return c.fn == "Disconnect"; }));
  }

  std::shared_ptr<peraxsim::Station> station_;
  unsigned char* own_ = nullptr;
  uint32_t gate_ = 0;
  std::unique_ptr<Door> door_ = std::make_unique<Door>();
  std::atomic<int> dials_{0};
};

// A first I write holds the station from before its dial to the reader's
// start: whatever the second request is, it neither dials nor takes the
// connection, and the one collection logs every record once.
TEST_F(GateRaceTest, SecondRequestForAStationBeingConnectedIsRefused) {
  struct Case {
    char type;
    Hold hold;
    const char* line;
  };
  const Case cases[] = {
      {'I', Hold::Dial, "VPIKTX> plc 21h already connected!!"},
      {'I', Hold::Check, "VPIKTX> plc 21h already connected!!"},
      {'E', Hold::Dial, "VPIKTX> plc 21h already connected!!"},
      {'E', Hold::Check, "VPIKTX> plc 21h already connected!!"},
      {'A', Hold::Dial, "VPIKTX> INCALL but plc 21h already connected!!"},
      {'A', Hold::Check, "VPIKTX> INCALL but plc 21h already connected!!"},
      {'D', Hold::Dial, "VPIKTX> error, plc 21h connection request in progress"},
      {'D', Hold::Check, "VPIKTX> error, plc 21h connection request in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.type << (c.hold == Hold::Dial ? " while dialling" : " while checking"));
    mdmlnk::Reset();
    orvhost::ClearValueLog();
    std::remove("VPIKTX03.DAT");
    door_ = std::make_unique<Door>();
    dials_ = 0;
    StartOwnBlock();
    if (HasFatalFailure()) return;
    ListStation(c.hold);
    auto first = std::async(std::launch::async, [this] { return WriteGate('I'); });
    ASSERT_TRUE(door_->WaitUntilReached(5000));

    int incoming = -1;
    if (c.type == 'A') incoming = mdmlnk::AddIncomingCall(peraxsim::MakeLine(station_));
    EXPECT_EQ(WriteGate(c.type, static_cast<uint16_t>(incoming)), 1);
    EXPECT_TRUE(LoggedLine(64, c.line)) << ::testing::PrintToString(LogTexts());
    EXPECT_EQ(dials_.load(), 1);
    if (incoming >= 0) {
      EXPECT_TRUE(mdmlnk::IsOpen(incoming)) << "the refused call is not the driver's to end";
      MDMLNK_Disconnect(static_cast<uint16_t>(incoming));
    }

    door_->Open();
    EXPECT_EQ(first.get(), 0);
    EXPECT_TRUE(WaitIdle(kStation));
    EXPECT_EQ(Logged(gate_), Expected(0, 5));
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
    Call(VPI_END_VPI, nullptr);
    FreeOwnBlock();
    vpiktx::ended = false;
  }
}

// EndVpi while a write is still dialling or checking: it returns only once
// the write is over, and the write hangs up only the connection it still
// owns, once.
TEST_F(GateRaceTest, EndVpiWaitsForAWriteOnItsWay) {
  os::SetSleepHook(&NoteSleep);
  struct Case {
    char type;
    Hold hold;
  };
  const Case cases[] = {{'I', Hold::Dial},
                        {'I', Hold::Check},
                        {'E', Hold::Dial},
                        {'E', Hold::Check},
                        {'A', Hold::Check}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.type << (c.hold == Hold::Dial ? " while dialling" : " while checking"));
    mdmlnk::Reset();
    door_ = std::make_unique<Door>();
    dials_ = 0;
    StartOwnBlock();
    if (HasFatalFailure()) return;
    ListStation(c.hold);
    int incoming = -1;
    if (c.type == 'A') {
      incoming = mdmlnk::AddIncomingCall(
          std::make_unique<HeldLine>(peraxsim::MakeLine(station_), door_.get()));
    }
    std::atomic<bool> written{false};
    auto write = std::async(std::launch::async, [&] {
      const int32_t rc = WriteGate(c.type, static_cast<uint16_t>(incoming));
      written = true;
      return rc;
    });
    ASSERT_TRUE(door_->WaitUntilReached(5000));

    std::atomic<bool> endReturned{false};
    std::atomic<bool> endWaits{false};
    bool writtenAtEnd = false;
    auto end = std::async(std::launch::async, [&] {
      NotingSleeps(&endWaits, [&] { Call(VPI_END_VPI, nullptr); });
      writtenAtEnd = written.load();
      endReturned = true;
    });
    if (c.hold == Hold::Dial) {
      // Nothing to hang up yet: EndVpi comes to wait for the write.
      EXPECT_TRUE(WaitUntil([&] { return endWaits.load() || endReturned.load(); }));
      EXPECT_FALSE(endReturned.load()) << "EndVpi under a running dial";
    } else {
      EXPECT_TRUE(WaitLogged(64, "VPIKTX> EndVpi() disconnecting all MM connections"));
    }
    door_->Open();
    end.get();
    EXPECT_TRUE(writtenAtEnd) << "EndVpi returned while the write still ran";
    FreeOwnBlock();
    EXPECT_EQ(write.get(), 1);
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
    EXPECT_EQ(Disconnects(), 1) << "one connection, one hang-up";
    vpiktx::ended = false;
  }
}

// A host read already on the line when a D write hands the connection to a
// reader: the reader waits for the read instead of talking over it, the
// read gets its own reply, and the collection logs every record once.
TEST_F(GateRaceTest, ReaderWaitsForAHostReadOnTheLine) {
  WriteFile("VPIKTX03.INT", "P200X = 21\nDISCONNECT_READ_JOURNAL = YES\n");
  station_->SetHolding(kValueAddress, 0x4321);
  std::atomic<int> requests{0};
  station_->SetRequestHook([&](const peraxsim::Request&) { ++requests; });
  os::SetSleepHook(&HoldHostPause);
  StartOwnBlock();
  if (HasFatalFailure()) return;
  ListStation(Hold::None);
  ASSERT_EQ(WriteGate('E'), 0);

  unsigned char value[4] = {};
  GateIoRecord read = WordGate(kStation, '3', kValueAddress, value, "2130010");
  Door pause;
  gPauseDoor = &pause;
  auto reading = std::async(std::launch::async, [&] {
    gHeldThread = std::this_thread::get_id();
    return Call(VPI_SINGLE_READ, &read);
  });
  ASSERT_TRUE(pause.WaitUntilReached(5000));
  const int before = requests.load();
  std::atomic<int> firstAfter{-1};  // 1: the host's read, 0: another request
  station_->SetRequestHook([&](const peraxsim::Request& r) {
    const bool hostRead = r.function == 3 && r.address == kValueAddress && r.quantity == 1;
    int none = -1;
    firstAfter.compare_exchange_strong(none, hostRead ? 1 : 0);
    ++requests;
  });
#if defined(__linux__)
  os::SetStartThreadHook(&NotingThreadStart);
#endif
  ASSERT_EQ(WriteGate('D'), 0);
#if defined(__linux__)
  // The reader has come to its wait: it cannot talk before the read lets it.
  EXPECT_TRUE(WaitUntil(&NotedThreadsBlocked)) << ThreadNames();
#endif
  EXPECT_EQ(requests.load(), before) << "the reader talked while the host's read was on the line";

  pause.Open();
  EXPECT_EQ(reading.get(), 0);
  EXPECT_EQ(firstAfter.load(), 1) << "the reader's request went before the host's read";
  EXPECT_EQ(ValueWord(value), 0x4321);
  EXPECT_TRUE(WaitIdle(kStation));
  EXPECT_EQ(Logged(gate_), Expected(0, 5));
  for (const std::string& line : LogTexts()) {
    EXPECT_EQ(line.find("retry"), std::string::npos) << line;
  }
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  gHeldThread = std::thread::id{};
}

// A host read of a station that an A, I or E write is still checking: the
// station is not the host's yet, so the read answers 1 at once and sends
// nothing; the check passes and the write goes on as without the read.
TEST_F(GateRaceTest, HostReadDuringTheIdentityCheckStaysOffTheLine) {
  for (const char type : {'E', 'I', 'A'}) {
    SCOPED_TRACE(type);
    mdmlnk::Reset();
    orvhost::ClearValueLog();
    std::remove("VPIKTX03.DAT");
    door_ = std::make_unique<Door>();
    dials_ = 0;
    std::atomic<int> valueReads{0};
    station_->SetRequestHook([&](const peraxsim::Request& r) {
      if (r.function == 3 && r.address == kValueAddress && r.quantity == 1) ++valueReads;
    });
    StartOwnBlock();
    if (HasFatalFailure()) return;
    ListStation(Hold::Check);
    int incoming = -1;
    if (type == 'A') {
      incoming = mdmlnk::AddIncomingCall(
          std::make_unique<HeldLine>(peraxsim::MakeLine(station_), door_.get()));
    }
    auto write = std::async(std::launch::async,
                            [&] { return WriteGate(type, static_cast<uint16_t>(incoming)); });
    ASSERT_TRUE(door_->WaitUntilReached(5000));

    unsigned char value[4] = {};
    GateIoRecord read = WordGate(kStation, '3', kValueAddress, value, "2130010");
    auto reading = std::async(std::launch::async, [&] { return Call(VPI_SINGLE_READ, &read); });
    const bool answered =
        reading.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the read waited on the line being checked";
    door_->Open();
    EXPECT_EQ(reading.get(), 1);
    EXPECT_EQ(write.get(), 0);
    EXPECT_TRUE(WaitIdle(kStation));
    EXPECT_EQ(valueReads.load(), 0) << "the read reached the station";
    for (const std::string& line : LogTexts()) {
      EXPECT_EQ(line.find("wrong PLC address"), std::string::npos) << line;
      EXPECT_EQ(line.find("retry"), std::string::npos) << line;
    }
    if (type != 'E') {
      EXPECT_EQ(Logged(gate_), Expected(0, 5));
    }
    Call(VPI_END_VPI, nullptr);
    FreeOwnBlock();
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
    vpiktx::ended = false;
  }
}

// A second cold start of a running instance ends it first, as EndVpi would:
// its reader hangs up and ends, its store is released; then it starts anew.
// The reader's call is held until aborted, as a modem call that hangs: the
// end waits for it one call's time-out at most (the shortest here), then
// hangs up under it.
TEST_F(GateRaceTest, ColdStartOfARunningInstanceEndsItFirst) {
  WriteFile("VPIKTX03.INT", "P200X = 21\nCOMM_TIMEOUT = 1\n");
  StartOwnBlock();
  if (HasFatalFailure()) return;
  ListStation(Hold::Collection);
  ASSERT_EQ(WriteGate('I'), 0);
  ASSERT_TRUE(door_->WaitUntilReached(5000));
  ASSERT_EQ(std::atomic_ref<uint8_t>(instance_->busy[kStation]).load(), 1);

  orvhost::ClearLog();
  ColdStartRecord rec{};
  rec.fullStart = 1;
  EXPECT_EQ(Call(VPI_COLD_START, &rec), 0);
  EXPECT_TRUE(LoggedLine(32, "VPIKTX> ColdStart() instance still running, ended first"))
      << ::testing::PrintToString(LogTexts());
  door_->Open();
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  EXPECT_EQ(std::atomic_ref<uint8_t>(instance_->busy[kStation]).load(), 0);
  EXPECT_TRUE(Logged(gate_).empty());

  // The new start collects as any other.
  ASSERT_EQ(WriteGate('I'), 0);
  EXPECT_TRUE(WaitIdle(kStation));
  EXPECT_EQ(Logged(gate_), Expected(0, 5));
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
}

// Readers started and not yet ended, each on a thread of its own.
std::atomic<int> gReadersRunning{0};
int CountingThreadStart(void (*entry)(void*), void* arg, uint32_t) {
  ++gReadersRunning;
  std::thread([entry, arg] {
    entry(arg);
    --gReadersRunning;
  }).detach();
  return 0;
}

// Outside the host's contract: the host frees the block while its reader
// collects (no EndVpi) and its allocator hands the same address back to a
// new cold start. The block is a new one (its start mark): the old reader
// stops at its next exchange, logs nothing under the new block, and hangs up
// its own connection, which nothing else knows of any more.
TEST_F(GateRaceTest, ReaderOfAFreedBlockStopsAndHangsUpItsOwnCall) {
  os::SetStartThreadHook(&CountingThreadStart);
  StartOwnBlock();
  if (HasFatalFailure()) return;
  ListStation(Hold::Collection);
  ASSERT_EQ(WriteGate('I'), 0);
  ASSERT_TRUE(door_->WaitUntilReached(5000));
  ASSERT_EQ(mdmlnk::OpenConnections(), 1);

  // Freed with what it held, and handed back.
  std::FILE* const lostFile = instance_->datFile;
  uint8_t* const lostZones = instance_->zones;
  void* const lostFigures = instance_->figures;
  std::memset(own_, 0xCD, block_.size());
  orvhost::ClearLog();
  ASSERT_EQ(ColdStart(), 0);
  EXPECT_TRUE(
      LoggedLine(32, "VPIKTX> ColdStart() block not started here, its old start forgotten"));
  orvhost::ClearLog();
  door_->Open();

  EXPECT_TRUE(WaitUntil([] { return gReadersRunning.load() == 0; }));
  EXPECT_TRUE(WaitUntil([] { return mdmlnk::OpenConnections() == 0; }))
      << "the old reader's call is still open";
  EXPECT_TRUE(Logged(gate_).empty());
  EXPECT_TRUE(orvhost::Alerts().empty());
  EXPECT_TRUE(
      LoggedLine(32, "VPIKTX> ReadHoroDataThread() plc 21h: instance block started anew, stopped"))
      << ::testing::PrintToString(LogTexts());
  EXPECT_EQ(std::atomic_ref<uint8_t>(instance_->busy[kStation]).load(), 0);
  EXPECT_EQ(std::atomic_ref<uint8_t>(instance_->connection[kStation]).load(), VPI_NO_CONNECTION);
  if (lostFile != nullptr) std::fclose(lostFile);
  std::free(lostZones);
  FreeFigures(lostFigures);
}

// What the hand-over test holds instance 1's write at, on the thread named
// in gHeldThread.
enum class HandOverHold { IdentitySend, GroupPause, IdentityDrain };

std::atomic<HandOverHold> gHandOverHold{HandOverHold::IdentitySend};
// Sleeps the driver asked for on threads other than the held one: EndVpi
// waiting for something.
std::atomic<int> gOtherSleeps{0};
std::atomic<bool> gReachedHold{false};
std::atomic<bool> gCutShort{false};  // a held call was aborted by a hang-up

// A held step lasts until its reference names another connection, or until
// the driver waits for it, whichever comes first; never for ever.
template <typename Done>
void HoldUntil(Done done) {
  gReachedHold = true;
  for (int i = 0; i < 20000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HandOverSleep(uint32_t ms) {
  if (std::this_thread::get_id() != gHeldThread.load()) {
    ++gOtherSleeps;
    return;
  }
  if (gHandOverHold.load() != HandOverHold::GroupPause || ms != kIdentityPairs.pauseMs ||
      gReachedHold.load()) {
    return;
  }
  // Between two modem calls: until the reference is another connection's.
  const uint64_t from = mdmlnk::ConnectionAt(0);
  HoldUntil([from] { return mdmlnk::ConnectionAt(0) != from; });
}

// The station's line, whose chosen call waits inside the modem library
// until the line is aborted (a hang-up from another thread) or the driver
// is seen waiting for it.
class HandOverLine : public mdmlnk::Line {
 public:
  explicit HandOverLine(std::unique_ptr<mdmlnk::Line> inner) : inner_(std::move(inner)) {}
  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    if (++sends_ == 5 && gHandOverHold.load() == HandOverHold::IdentitySend) Hold();
    return inner_->Send(bytes, length);
  }
  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                   uint32_t timeoutMs) override {
    // The first receive is the identity answer, the second the drain of its tail.
    if (++receives_ == 2 && gHandOverHold.load() == HandOverHold::IdentityDrain) Hold();
    return inner_->Receive(destination, wanted, received, timeoutMs);
  }
  void Flush() override { inner_->Flush(); }
  uint32_t HangUp() override { return inner_->HangUp(); }
  void Abort() override { aborted_ = true; }

 private:
  void Hold() {
    const int sleeps = gOtherSleeps.load();
    HoldUntil([&] { return aborted_.load() || gOtherSleeps.load() > sleeps; });
    if (aborted_.load()) gCutShort = true;
  }
  std::unique_ptr<mdmlnk::Line> inner_;
  int sends_ = 0;
  int receives_ = 0;
  std::atomic<bool> aborted_{false};
};

// EndVpi of instance 1 while its E write is checking the station, and the
// modem library handing the freed reference at once to instance 2's dial
// that was waiting for one: nothing of instance 1's write may reach
// instance 2's connection, whether the write was inside a modem call or
// between two when the reference went.
TEST_F(GateRaceTest, AHungUpReferenceHandedToAnotherInstanceGetsNothingOfTheOldWrite) {
  constexpr uint8_t kOther = 0x22;
  os::SetSleepHook(&HandOverSleep);
  struct Case {
    HandOverHold hold;
    const char* name;
  };
  const Case cases[] = {{HandOverHold::IdentitySend, "an identity byte being sent"},
                        {HandOverHold::GroupPause, "between two identity sends"},
                        {HandOverHold::IdentityDrain, "the identity answer's tail being drained"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdmlnk::Reset();
    gHandOverHold = c.hold;
    gReachedHold = false;
    gCutShort = false;
    gOtherSleeps = 0;
    StartOwnBlock();
    if (HasFatalFailure()) return;
    mdmlnk::SetStation(kStation, [this](uint16_t, uint32_t*) -> std::unique_ptr<mdmlnk::Line> {
      return std::make_unique<HandOverLine>(peraxsim::MakeLine(station_));
    });
    auto other = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, kOther);
    mdmlnk::SetStation(kOther, [other](uint16_t, uint32_t*) { return peraxsim::MakeLine(other); });

    // Instance 2, a generic slave without identity exchange: once dialled it
    // makes no modem call of its own.
    WriteFile("VPIKTX04.INT", "NOCHECK = 22\n");
    std::vector<unsigned char> second(block_.size(), 0xCD);
    auto call2 = [&second](uint32_t command, void* argument) {
      VpiRequest r{};
      r.instance = reinterpret_cast<VpiInstance*>(second.data());
      r.command = command;
      r.vpiNumber = 4;
      r.argument = argument;
      return VpiMain(&r);
    };
    ColdStartRecord start{};
    start.fullStart = 1;
    ASSERT_EQ(call2(VPI_COLD_START, &start), 0);
    mdmlnk::TakeNextReleasedReference(kOther);
    auto dial2 = std::async(std::launch::async, [&] {
      unsigned char data[4] = {};
      GateIoRecord rec = ConnectionGate(kOther, 'E', data);
      return call2(VPI_SINGLE_WRITE, &rec);
    });
    ASSERT_TRUE(WaitUntil([] { return mdmlnk::ConnectsWaitingForRelease() != 0; }));
    ASSERT_EQ(mdmlnk::ConnectsWaitingForRelease(), 1);

    auto write1 = std::async(std::launch::async, [this] {
      gHeldThread = std::this_thread::get_id();
      return WriteGate('E');
    });
    ASSERT_TRUE(WaitUntil([] { return gReachedHold.load(); }));
    const uint64_t first = mdmlnk::ConnectionAt(0);
    ASSERT_NE(first, 0u);

    Call(VPI_END_VPI, nullptr);
    EXPECT_EQ(write1.get(), 1);
    EXPECT_EQ(dial2.get(), 0);
    auto* instance2 = reinterpret_cast<VpiInstance*>(second.data());
    const uint8_t ref2 = std::atomic_ref<uint8_t>(instance2->connection[kOther]).load();
    EXPECT_EQ(ref2, 0) << "the modem library handed instance 1's reference to instance 2";
    const uint64_t taken = mdmlnk::ConnectionAt(ref2);
    EXPECT_NE(taken, first);

    std::vector<std::string> strays;
    for (const mdmlnk::Call& call : mdmlnk::Calls()) {
      if (call.connection == taken && call.fn != "Connect") {
        strays.push_back(call.fn + " " + mdmlnk::ToHex(call.bytes.data(), call.bytes.size()));
      }
    }
    EXPECT_TRUE(strays.empty()) << "instance 1's write reached instance 2's connection: "
                                << ::testing::PrintToString(strays);
    EXPECT_FALSE(gCutShort.load()) << "EndVpi hung up under a modem call on its way";

    call2(VPI_END_VPI, nullptr);
    if (instance2->datFile != nullptr) std::fclose(instance2->datFile);
    FreeOwnBlock();
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
    gHeldThread = std::thread::id{};
    vpiktx::ended = false;
  }
}

// Two shut-downs of one instance at once (two host threads): the second
// waits for the first and releases nothing a second time.
TEST_F(GateRaceTest, SecondEndVpiWaitsForTheFirst) {
  os::SetSleepHook(&NoteSleep);
  StartOwnBlock();
  if (HasFatalFailure()) return;
  ListStation(Hold::StubbornCollection);
  ASSERT_EQ(WriteGate('I'), 0);
  ASSERT_TRUE(door_->WaitUntilReached(5000));
  orvhost::ClearLog();
  std::atomic<int> returned{0};
  std::atomic<bool> secondWaits{false};
  auto first = std::async(std::launch::async, [&] {
    Call(VPI_END_VPI, nullptr);
    ++returned;
  });
  // The first hangs the reader's line up, which holds on.
  EXPECT_TRUE(door_->WaitUntilWoken(kWaitMs));
  auto second = std::async(std::launch::async, [&] {
    NotingSleeps(&secondWaits, [&] { Call(VPI_END_VPI, nullptr); });
    ++returned;
  });
  EXPECT_TRUE(WaitUntil([&] { return secondWaits.load() || returned.load() > 0; }));
  EXPECT_EQ(returned.load(), 0) << "an EndVpi returned under a running reader";
  door_->Open();
  first.get();
  second.get();
  EXPECT_EQ(orvhost::CallCount(orvhost::Fn::RmClient), 1);
  const auto lines = LogTexts(64);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "VPIKTX> EndVpi() disconnecting all MM connections"),
      1);
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  FreeOwnBlock();
}

}  // namespace
}  // namespace vpiktx::test
