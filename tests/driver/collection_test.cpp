// Collections: the file table walk, clock setting, and the reader thread
// started by the I, A and D gates through VpiMain, with its events, the
// alarm acknowledgement, the hang-up and the busy station; eight stations of
// one instance collected at once while the host reads their time gates.
#include <algorithm>
#include <cerrno>

#include "instance/accessors.h"
#include "jbus/jbus.h"
#include "jbus/owned_link.h"
#include "os/os.h"
#include "history_fixture.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;

std::string R(unsigned address, unsigned count, uint8_t st = kSt) {
  return ReadHex(st, address, count);
}

int FailThreadStart(void (*)(void*), void*, uint32_t) { return EAGAIN; }

// Keeps the thread's entry and block instead of starting it.
void (*gHeldEntry)(void*) = nullptr;
void* gHeldArg = nullptr;
int HoldThread(void (*entry)(void*), void* arg, uint32_t) {
  gHeldEntry = entry;
  gHeldArg = arg;
  return 0;
}

class CollectionTest : public HistoryTest {
 protected:
  // A station with a journal of 100 lines holding k = 0..n-1 and its word gate.
  std::shared_ptr<peraxsim::Station> JournalStation(peraxsim::Model model, uint8_t number, int n) {
    auto st = NewStation(model, number);
    EXPECT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
    for (int k = 0; k < n; ++k) st->AppendLine(kJournalFile, JournalLine(k));
    char text[16];
    std::snprintf(text, sizeof text, "%02X30010", number);
    gates_[number] = AddGate(text);
    return st;
  }

  // Writes the station's connection gate through VpiMain.
  int32_t WriteGate(uint8_t station, char type, uint16_t value = 0) {
    uint16_t buffer[2] = {0, value};
    GateIoRecord rec = ConnectionGate(station, type, buffer);
    return Call(VPI_SINGLE_WRITE, &rec);
  }

  int AlarmCall(std::shared_ptr<peraxsim::Station> st) {
    const int ref = peraxsim::PlaceAlarmCall(st);
    EXPECT_GE(ref, 0);
    return ref;
  }

  uint8_t ConnectionOf(uint8_t st) {
    return std::atomic_ref<uint8_t>(instance_->connection[st]).load();
  }
  uint8_t BusyOf(uint8_t st) { return std::atomic_ref<uint8_t>(instance_->busy[st]).load(); }

  std::vector<std::string> AlertTexts() {
    std::vector<std::string> out;
    for (const auto& a : orvhost::Alerts()) out.push_back(a.text);
    return out;
  }

  uint32_t gates_[256] = {};
};

TEST_F(CollectionTest, WalksTheFileTable) {
  struct Case {
    const char* what;
    peraxsim::Model model;
    std::vector<std::pair<int, uint16_t>> entries;  // table changes after the journal was added
    bool clearTable;
    std::vector<std::string> opened;
    bool collected;
  };
  const Case cases[] = {
      {"P200X entry 0 is 3", peraxsim::Model::P200X, {{0, 3}, {1, 1}}, false, {}, false},
      {"P200 with 3 at position 5",
       peraxsim::Model::P200,
       {{0, 0xFFFF}, {5, 3}, {6, 1}},
       false,
       {"VPIKTX: OPENED FILE   6 : 0x0001"},
       true},
      {"P200X with 3 at position 5",
       peraxsim::Model::P200X,
       {{0, 0xFFFF}, {5, 3}, {6, 1}},
       false,
       {},
       false},
      {"P200 V2 skips 2 and 3",
       peraxsim::Model::P200V2,
       {{0, 2}, {1, 3}, {51, 1}},
       false,
       {"VPIKTX: OPENED FILE  51 : 0x0001"},
       true},
      {"P200X table of 0xFFFF only", peraxsim::Model::P200X, {}, true, {}, false},
      {"P200 table of 0xFFFF only", peraxsim::Model::P200, {}, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const bool x = c.model == peraxsim::Model::P200X;
    Start(x ? "P200X = 0a\n" : c.model == peraxsim::Model::P200 ? "P200 = 0a\n" : "P200V2 = 0a\n");
    auto st = JournalStation(c.model, kSt, 10);
    const int words = x ? 120 : 52;
    if (c.clearTable) {
      for (int p = 0; p < words; ++p) st->SetFileTableEntry(p, 0xFFFF);
    }
    for (const auto& [position, value] : c.entries) st->SetFileTableEntry(position, value);
    orvhost::ClearLog();
    EXPECT_EQ(Collect(kSt), 0);
    std::vector<std::string> opened;
    for (const auto& line : LogTexts(32)) {
      if (line.rfind("VPIKTX: OPENED FILE", 0) == 0) opened.push_back(line);
    }
    EXPECT_EQ(opened, c.opened);
    std::vector<std::string> frames = {R(0x0900, static_cast<unsigned>(words))};
    if (c.collected) {
      frames.insert(frames.end(),
                    {SelectHex(kSt, 1), R(0x0102, 16), R(kJournalAddress, 50), R(0x0102, 16)});
    }
    EXPECT_EQ(Frames(), frames);
    EXPECT_EQ(orvhost::ValueLog().size(), c.collected ? 10u : 0u);
  }
}

TEST_F(CollectionTest, ClockIsSetFirstWhenConfigured) {
  struct Case {
    peraxsim::Model model;
    const char* config;
    int clockWrites;
    bool refusedLine;
  };
  const Case cases[] = {
      {peraxsim::Model::P200X, "P200X = 0a\nCLOCKSYNC = YES\n", 1, false},
      {peraxsim::Model::P200, "CLOCKSYNC = YES\n", 0, true},
      {peraxsim::Model::P200X, "P200X = 0a\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TearDown();
    SetUp();
    Start(c.config);
    auto st = JournalStation(c.model, kSt, 10);
    EXPECT_EQ(Collect(kSt), 0);
    EXPECT_EQ(st->ClockWrites(), c.clockWrites);
    EXPECT_EQ(LoggedLine(64, "VPIKTX> SyncClocks() only supported on P200-X"), c.refusedLine);
    const auto frames = Frames();
    ASSERT_FALSE(frames.empty());
    if (c.clockWrites == 1) {
      // Sunday 5 March 2006, 09:05:30 by the fixture's clock.
      EXPECT_EQ(frames[0], FrameHex({kSt, 0x10, 0x00, 0x01, 0x00, 0x04, 0x08, 0x05, 0x03, 0x06,
                                     0x09, 0x05, 0x1E, 0x00, 0x00}));
    } else {
      EXPECT_EQ(frames[0], R(0x0900, c.model == peraxsim::Model::P200X ? 120 : 52));
    }
    EXPECT_EQ(orvhost::ValueLog().size(), 10u);  // collected whether or not the clock was set
  }
}

TEST_F(CollectionTest, OutgoingCallCollectsAndHangsUp) {
  Start("P200X = 0a\n");
  auto st = JournalStation(peraxsim::Model::P200X, kSt, 140);
  EXPECT_EQ(WriteGate(kSt, 'I'), 0);
  ASSERT_TRUE(WaitIdle(kSt));
  EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
  EXPECT_EQ(Logged(gates_[kSt]), Expected(40, 140));
  ExpectZone(kSt, kJournalFile, 40, CopyOf(JournalLine(139), true));
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  EXPECT_FALSE(st->AlarmAcknowledged());
  EXPECT_TRUE(AlertTexts().empty());
  // The newest record logged is the station's last-query time.
  const std::tm t = [] {
    std::tm x{};
    const time_t s = StampOf(139);
    gmtime_r(&s, &x);
    return x;
  }();
  EXPECT_EQ(instance_->lastQuery[kSt][3], t.tm_hour);
  EXPECT_EQ(instance_->lastQuery[kSt][4], t.tm_min);
  EXPECT_EQ(instance_->lastQuery[kSt][5], t.tm_sec);
}

TEST_F(CollectionTest, RecordsStampedByTheStationClockCarryItsDate) {
  Start("P200X = 0a\n");
  auto st = NewStation(peraxsim::Model::P200X, kSt);
  ASSERT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
  peraxsim::Clock clock;
  clock.year = 2006;
  clock.month = 3;
  clock.day = 4;
  clock.hour = 22;
  clock.minute = 15;
  clock.second = 10;
  st->SetClock(clock);
  const uint32_t gate = AddGate("0A30010");
  ASSERT_TRUE(st->AppendJournal(0x0010, 0, 7));
  ASSERT_EQ(Collect(kSt), 0);
  // 2006-03-04 22:15:10 UTC
  EXPECT_EQ(Logged(gate), (std::vector<std::pair<double, uint32_t>>{{7, 1141510510u}}));
}

TEST_F(CollectionTest, IncomingCallIsAcknowledgedAfterCollecting) {
  struct Case {
    const char* what;
    bool tableEndsAtOnce;
  };
  for (const Case& c : {Case{"journal collected", false}, Case{"P200X entry 0 is 3", true}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start("P200X = 0a\n");
    auto st = JournalStation(peraxsim::Model::P200X, kSt, 10);
    if (c.tableEndsAtOnce) st->SetFileTableEntry(0, 3);
    const int ref = AlarmCall(st);
    EXPECT_EQ(WriteGate(kSt, 'A', static_cast<uint16_t>(ref)), 0);
    ASSERT_TRUE(WaitIdle(kSt));
    EXPECT_TRUE(st->AlarmAcknowledged());
    const auto frames = Frames(ref);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), AckHex(kSt));
    EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
    EXPECT_FALSE(mdmlnk::IsOpen(ref));
    EXPECT_EQ(orvhost::ValueLog().size(), c.tableEndsAtOnce ? 0u : 10u);
    EXPECT_TRUE(AlertTexts().empty());
  }
}

// A store holding as many zones as a 16-bit count can: an alarm call from a
// station it has no zone for is still collected and acknowledged, with one
// warning; the position is not kept, so the next call logs the records again.
TEST_F(CollectionTest, FullStoreStillCollectsAndAcknowledges) {
  std::string dat(1536, '\0');
  dat.reserve(1536 + 65535 * 15);
  for (uint32_t i = 0; i < 65535; ++i) {  // stations 00 to 0F, files 2 to 4097: keys in order
    char zone[15] = {};
    zone[0] = static_cast<char>(i / 4096);
    zone[1] = static_cast<char>((2 + i % 4096) & 0xFF);
    zone[2] = static_cast<char>((2 + i % 4096) >> 8);
    zone[3] = 1;
    dat.append(zone, sizeof zone);
  }
  WriteFile("VPIKTX03.DAT", dat);
  Start("P200X = 21\n");
  ASSERT_EQ(instance_->zoneCount, 65535);
  auto st = JournalStation(peraxsim::Model::P200X, 0x21, 4);
  const std::string warning =
      "VPIKTX> PutLastHoro() WARNING last horo store full, plc 21h file 0001h position not kept";
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(::testing::Message() << "call " << call);
    orvhost::ClearLog();
    st->SetCoil(1034, false);
    const int ref = AlarmCall(st);
    EXPECT_EQ(WriteGate(0x21, 'A', static_cast<uint16_t>(ref)), 0);
    ASSERT_TRUE(WaitIdle(0x21));
    EXPECT_TRUE(st->AlarmAcknowledged());
    const auto lines = LogTexts(32);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(AlertTexts().empty());
    EXPECT_EQ(Logged(gates_[0x21]).size(), 4u * call);
  }
  EXPECT_EQ(instance_->zoneCount, 65535);
}

TEST_F(CollectionTest, FailedAcknowledgementIsLoggedAndTheCallEnded) {
  // A first call shows how many frames a collection sends; the second call
  // breaks the last of them, the acknowledgement.
  size_t sends = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TearDown();
    SetUp();
    Start("P200X = 0a\n");
    auto st = JournalStation(peraxsim::Model::P200X, kSt, 10);
    if (run == 1) {
      mdmlnk::Fault fault;
      fault.op = mdmlnk::Op::Send;
      fault.nth = static_cast<int>(sends);
      fault.status = mdmlnk::kBroken;
      mdmlnk::InjectFault(mdmlnk::kNextConnection, fault);
    }
    const int ref = AlarmCall(st);
    EXPECT_EQ(WriteGate(kSt, 'A', static_cast<uint16_t>(ref)), 0);
    ASSERT_TRUE(WaitIdle(kSt));
    EXPECT_EQ(orvhost::ValueLog().size(), 10u);
    EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
    EXPECT_FALSE(mdmlnk::IsOpen(ref));
    EXPECT_TRUE(AlertTexts().empty());
    if (run == 0) {
      sends = mdmlnk::SentFrames(ref).size();
      EXPECT_EQ(mdmlnk::SentFrames(ref).back(), AckHex(kSt));
      EXPECT_TRUE(st->AlarmAcknowledged());
    } else {
      EXPECT_FALSE(st->AlarmAcknowledged());
      EXPECT_TRUE(
          LoggedLine(64, "VPIKTX> ReadHoroDataThread() acknowledge alarm call failed, plc 0Ah"));
    }
  }
}

TEST_F(CollectionTest, IncomingCallFromTheWrongStationIsRefused) {
  Start("P200X = 0a\n");
  auto st = JournalStation(peraxsim::Model::P200X, kSt, 10);
  st->SetIdentity(0x0B);
  const int ref = AlarmCall(st);
  EXPECT_EQ(WriteGate(kSt, 'A', static_cast<uint16_t>(ref)), 1);
  EXPECT_EQ(BusyOf(kSt), 0);
  EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
  EXPECT_FALSE(st->AlarmAcknowledged());
  EXPECT_EQ(AlertTexts(),
            std::vector<std::string>{"VPIKTX03 0a: IN-CALL (time-stamp data) wrong PLC address"});
  EXPECT_TRUE(orvhost::ValueLog().empty());
}

// The third listed file fails: the first two keep their new positions, the
// collection is reported broken, an alarm call is not acknowledged.
TEST_F(CollectionTest, FailureInTheThirdFileStopsTheWalk) {
  struct Case {
    char gate;
    const char* event;
  };
  const Case cases[] = {
      {'I', "VPIKTX03 0a: OUTCALL (time-stamp data) connection broken"},
      {'A', "VPIKTX03 0a: IN-CALL (time-stamp data) connection broken"},
      {'D', "VPIKTX03 0a: OUTCALL (time-stamp data) connection broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate);
    TearDown();
    SetUp();
    Start("P200X = 0a\nDISCONNECT_READ_JOURNAL = YES\n");
    auto st = JournalStation(peraxsim::Model::P200X, kSt, 10);
    ASSERT_TRUE(st->AddFile(0x0040, 50, 0x3000));
    ASSERT_TRUE(st->AddFile(0x0041, 50, 0x3100));
    for (int k = 0; k < 5; ++k) st->AppendLine(0x0040, MemoLine(k));
    for (int k = 0; k < 5; ++k) st->AppendLine(0x0041, MemoLine(k));
    st->SetHeaderWord(0x0041, 3, 3601);
    int ref = -1;
    if (c.gate == 'A') {
      ref = AlarmCall(st);
      EXPECT_EQ(WriteGate(kSt, 'A', static_cast<uint16_t>(ref)), 0);
    } else if (c.gate == 'I') {
      EXPECT_EQ(WriteGate(kSt, 'I'), 0);
    } else {
      EXPECT_EQ(WriteGate(kSt, 'E'), 0);
      ref = ConnectionOf(kSt);
      EXPECT_EQ(WriteGate(kSt, 'D'), 0);
    }
    ASSERT_TRUE(WaitIdle(kSt));
    EXPECT_EQ(AlertTexts(), std::vector<std::string>{c.event});
    EXPECT_FALSE(st->AlarmAcknowledged());
    if (ref >= 0) {
      for (const auto& f : Frames(ref)) EXPECT_NE(f, AckHex(kSt));
    }
    ExpectZone(kSt, kJournalFile, 10, CopyOf(JournalLine(9), true));
    ExpectZone(kSt, 0x0040, 5, CopyOf(MemoLine(4), false));
    EXPECT_FALSE(Zone(kSt, 0x0041).found);
    EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  }
}

TEST_F(CollectionTest, DisconnectGateCollectsBeforeHangingUp) {
  Start("P200X = 0a\nDISCONNECT_READ_JOURNAL = YES\n");
  auto st = JournalStation(peraxsim::Model::P200X, kSt, 10);
  ASSERT_EQ(WriteGate(kSt, 'E'), 0);
  const uint8_t ref = ConnectionOf(kSt);
  ASSERT_NE(ref, VPI_NO_CONNECTION);
  EXPECT_EQ(WriteGate(kSt, 'D'), 0);
  ASSERT_TRUE(WaitIdle(kSt));
  EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
  EXPECT_EQ(Logged(gates_[kSt]), Expected(0, 10));
  EXPECT_TRUE(AlertTexts().empty());
}

TEST_F(CollectionTest, HangUpFailureIsLoggedAndTheEntryCleared) {
  struct Case {
    uint32_t status;
    const char* line;
  };
  const Case cases[] = {
      {mdmlnk::kCommError, "VPIKTX> ReadHoroDataThread() error MDMLNK_Disconnect() comm. error"},
      {mdmlnk::kIllegalRef,
       "VPIKTX> ReadHoroDataThread() error MDMLNK_Disconnect() ill. conn. reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TearDown();
    SetUp();
    Start("P200X = 0a\n");
    JournalStation(peraxsim::Model::P200X, kSt, 10);
    mdmlnk::Fault fault;
    fault.op = mdmlnk::Op::Disconnect;
    fault.status = c.status;
    mdmlnk::InjectFault(mdmlnk::kNextConnection, fault);
    EXPECT_EQ(WriteGate(kSt, 'I'), 0);
    ASSERT_TRUE(WaitIdle(kSt));
    EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
    EXPECT_TRUE(LoggedLine(64, c.line));
    EXPECT_EQ(orvhost::ValueLog().size(), 10u);
  }
}

TEST_F(CollectionTest, ThreadThatCannotStartLeavesTheStationIdle) {
  Start("P200X = 0a\n");
  JournalStation(peraxsim::Model::P200X, kSt, 10);
  os::SetStartThreadHook(&FailThreadStart);

  uint16_t value[2] = {};
  GateIoRecord gate = ConnectionGate(kSt, 'I', value);
  VpiRequest req = Request(VPI_SINGLE_WRITE, &gate);
  EXPECT_EQ(StartReadHoroDataThread(&req), -1);
  EXPECT_EQ(BusyOf(kSt), 0);
  EXPECT_TRUE(LoggedLine(32, "VPIKTX> StartReadHoroDataThread() _beginthread err 11"));

  orvhost::ClearLog();
  EXPECT_EQ(WriteGate(kSt, 'I'), -1);
  EXPECT_EQ(BusyOf(kSt), 0);
  EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  EXPECT_EQ(AlertTexts(),
            std::vector<std::string>{"VPIKTX03 0a: OUTCALL (time-stamp data) start thread error"});
  EXPECT_TRUE(orvhost::ValueLog().empty());
}

// EndVpi hangs up every connection while readers still run; a reader that
// finds its entry cleared must not hand the reference back a second time
// (by then it may name another station's call).
TEST_F(CollectionTest, ReaderDoesNotHangUpAReferenceTakenByEndVpi) {
  Start("P200X = 0a\n");
  auto st = JournalStation(peraxsim::Model::P200X, kSt, 10);
  auto other = JournalStation(peraxsim::Model::P200X, 0x0B, 0);
  os::SetStartThreadHook(&HoldThread);
  ASSERT_EQ(WriteGate(kSt, 'I'), 0);
  ASSERT_NE(gHeldEntry, nullptr);
  const uint8_t ref = ConnectionOf(kSt);
  EXPECT_EQ(BusyOf(kSt), 1);
  // What EndVpi does to the entry, then the reference is given to a new call.
  std::atomic_ref<uint8_t>(instance_->connection[kSt]).store(VPI_NO_CONNECTION);
  MDMLNK_Disconnect(ref);
  uint16_t reused = 0;
  ASSERT_EQ(MDMLNK_Connect(0x0B, instance_->commTimeout, &reused), 0u);
  ASSERT_EQ(reused, ref);
  orvhost::ClearLog();
  gHeldEntry(gHeldArg);
  EXPECT_TRUE(mdmlnk::IsOpen(reused));
  EXPECT_EQ(BusyOf(kSt), 0);
  EXPECT_EQ(ConnectionOf(kSt), VPI_NO_CONNECTION);
  EXPECT_EQ(AlertTexts(),
            std::vector<std::string>{"VPIKTX03 0a: OUTCALL (time-stamp data) connection broken"});
  for (const auto& line : LogTexts(64)) {
    EXPECT_EQ(line.find("ReadHoroDataThread() error MDMLNK_Disconnect()"), std::string::npos);
  }
  MDMLNK_Disconnect(reused);
}

// The reader's call hung up and the same station dialled again, the modem
// library handing back the same reference: the entry then holds what the
// reader started with, but it is another call. The reader of the old call
// stops at its first exchange; the new call is neither used nor hung up.
// (The dispatcher refuses a D write to a busy station, so the hang-up and
// the redial are made here with the procedures those writes use.)
TEST_F(CollectionTest, ReaderOfAHungUpCallStaysOffTheRedialledOne) {
  Start("P200X = 0a\n");
  auto st = JournalStation(peraxsim::Model::P200X, kSt, 10);
  os::SetStartThreadHook(&HoldThread);
  ASSERT_EQ(WriteGate(kSt, 'I'), 0);
  ASSERT_NE(gHeldEntry, nullptr);
  const uint8_t ref = ConnectionOf(kSt);
  const int requestsBefore = st->Requests();

  const uint8_t taken = ExchangeStationConnection(instance_, kSt, VPI_NO_CONNECTION);
  ASSERT_EQ(taken, ref);
  ASSERT_EQ(HangUpTaken(instance_, taken), 0u);
  uint16_t redialled = 0;
  ASSERT_EQ(MDMLNK_Connect(kSt, instance_->commTimeout, &redialled), 0u);
  ASSERT_EQ(redialled, ref);
  SetStationConnection(instance_, kSt, static_cast<uint8_t>(redialled));

  orvhost::ClearLog();
  gHeldEntry(gHeldArg);
  EXPECT_EQ(st->Requests(), requestsBefore) << "the reader talked on the new call";
  EXPECT_TRUE(orvhost::ValueLog().empty());
  EXPECT_TRUE(mdmlnk::IsOpen(redialled));
  EXPECT_EQ(ConnectionOf(kSt), redialled);
  EXPECT_EQ(BusyOf(kSt), 0);
  EXPECT_EQ(AlertTexts(),
            std::vector<std::string>{"VPIKTX03 0a: OUTCALL (time-stamp data) connection broken"});
  MDMLNK_Disconnect(redialled);
  SetStationConnection(instance_, kSt, VPI_NO_CONNECTION);
}

// Eight stations of one instance collected at once while the host reads
// their time gates: every record logged once, every zone right.
TEST_F(CollectionTest, EightStationsAtOnce) {
  std::string config;
  for (int s = 0x10; s < 0x18; ++s) {
    char line[32];
    std::snprintf(line, sizeof line, "P200X = %02x\n", s);
    config += line;
  }
  Start(config);
  std::vector<std::shared_ptr<peraxsim::Station>> stations;
  for (uint8_t s = 0x10; s < 0x18; ++s) {
    stations.push_back(JournalStation(peraxsim::Model::P200X, s, 140));
    char text[16];
    std::snprintf(text, sizeof text, "%02XH0001", s);
    AddGate(text);
    for (const char* l = "AOJHMS"; *l; ++l) {
      std::snprintf(text, sizeof text, "%02XH%c", s, *l);
      AddGate(text);
    }
  }
  for (uint8_t s = 0x10; s < 0x18; ++s) ASSERT_EQ(WriteGate(s, 'I'), 0) << int(s);

  auto anyBusy = [&] {
    for (uint8_t s = 0x10; s < 0x18; ++s) {
      if (BusyOf(s) != 0) return true;
    }
    return false;
  };
  // The host reads the time gates between its looks at the stations, at the
  // pace of the wait's polls: a read loop without pause would keep millions
  // of values while a loaded machine collects, more than a 32-bit host holds.
  int reads = 0;
  WaitUntil(
      [&] {
        for (uint8_t s = 0x10; s < 0x18; ++s) {
          uint16_t buffer[2] = {};
          GateIoRecord rec = ConnectionGate(s, 'H', buffer);
          rec.gate.address = reads % 2 == 0 ? 'S' : 1;
          EXPECT_EQ(Call(VPI_SINGLE_READ, &rec), 0);
        }
        ++reads;
        return !anyBusy();
      },
      60000);
  ASSERT_FALSE(anyBusy());
  for (uint8_t s = 0x10; s < 0x18; ++s) {
    SCOPED_TRACE(int(s));
    EXPECT_EQ(Logged(gates_[s]), Expected(40, 140));
    ExpectZone(s, kJournalFile, 40, CopyOf(JournalLine(139), true));
    EXPECT_EQ(ConnectionOf(s), VPI_NO_CONNECTION);
    const auto bytes = ReadFileBytes("VPIKTX03.DAT");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + s * 6, bytes.begin() + s * 6 + 6),
              std::vector<uint8_t>(instance_->lastQuery[s], instance_->lastQuery[s] + 6));
    EXPECT_EQ(instance_->lastQuery[s][0], 106);
  }
  EXPECT_EQ(Zone(0x10, kJournalFile).found, true);
  EXPECT_EQ((ReadFileBytes("VPIKTX03.DAT").size() - 1536) / 15, 8u);
  EXPECT_TRUE(AlertTexts().empty());
}

}  // namespace
}  // namespace vpiktx::test
