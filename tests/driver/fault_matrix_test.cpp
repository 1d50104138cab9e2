// Fault matrix of a collection: one station with a journal and two memo
// files (one of them wrapping), collected once cleanly, then with new lines
// collected again, by an outgoing or an incoming call, while the modem
// library fails the k-th send or receive of the collection in every way it
// can, once or from then on. After each case the connection is hung up, the
// station idle, the event line right, an incoming call acknowledged only
// after a whole collection; after one clean collection that follows, every
// record of the station is in the host's value log exactly once. The dial
// and the hang-up are failed with every status the modem library gives.
#include <algorithm>
#include <map>
#include <tuple>

#include "os/os.h"
#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;
constexpr uint16_t kMemoA = 0x0040;
constexpr uint16_t kMemoB = 0x0041;
const char kBroken[] = "VPIKTX03 0a: OUTCALL (time-stamp data) connection broken";
const char kInBroken[] = "VPIKTX03 0a: IN-CALL (time-stamp data) connection broken";
const char kAckFailed[] = "VPIKTX> ReadHoroDataThread() acknowledge alarm call failed, plc 0Ah";

// Runs the reader thread's body on the calling thread.
int RunInline(void (*entry)(void*), void* arg, uint32_t) {
  entry(arg);
  return 0;
}

// Record k of a file: distinct stamp and value across the station.
struct FileSpec {
  uint16_t number;
  uint16_t lines;    // FileLines
  uint16_t address;  // of line 0
  int base;          // k of the first record
  int before;        // records collected by the first, clean collection
  int after;         // records appended before the faulted collection
};
constexpr FileSpec kFiles[] = {
    {kJournalFile, 100, 0x2000, 0, 30, 40},  // 40 new lines: two chunks
    {kMemoA, 50, 0x3000, 1000, 20, 5},
    {kMemoB, 40, 0x3100, 2000, 35, 10},  // wraps: 35..40 then 0..5
};

std::vector<uint16_t> LineOf(const FileSpec& f, int k) {
  if (f.number == kJournalFile) return JournalLine(f.base + k);
  return MemoLine(f.base + k);
}

struct Faulted {
  const char* name;
  mdmlnk::Op op;
  mdmlnk::FaultKind kind;
  uint32_t status;
  bool fatalOnce;  // the collection fails even when the fault is not repeated
};
constexpr Faulted kKinds[] = {
    {"send status 3", mdmlnk::Op::Send, mdmlnk::FaultKind::Status, 3, false},
    {"send status 6", mdmlnk::Op::Send, mdmlnk::FaultKind::Status, 6, true},
    {"send status 9", mdmlnk::Op::Send, mdmlnk::FaultKind::Status, 9, true},
    {"send short", mdmlnk::Op::Send, mdmlnk::FaultKind::Short, 0, false},
    {"send silence", mdmlnk::Op::Send, mdmlnk::FaultKind::Silence, 0, false},
    {"send corrupt", mdmlnk::Op::Send, mdmlnk::FaultKind::Corrupt, 0, false},
    {"receive status 9", mdmlnk::Op::Receive, mdmlnk::FaultKind::Status, 9, false},
    {"receive status 4", mdmlnk::Op::Receive, mdmlnk::FaultKind::Status, 4, true},
    {"receive short", mdmlnk::Op::Receive, mdmlnk::FaultKind::Short, 0, false},
    {"receive silence", mdmlnk::Op::Receive, mdmlnk::FaultKind::Silence, 0, false},
    {"receive corrupt", mdmlnk::Op::Receive, mdmlnk::FaultKind::Corrupt, 0, false},
};

// (gate, value, stamp) of a logged or expected record.
using Entry = std::tuple<uint32_t, double, uint32_t>;

// What the clean run tells about the modem calls of one collection.
struct CallShape {
  int identitySends = 0;  // the identity exchange before the collection
  int identityReceives = 0;
  std::vector<size_t> sendLengths;     // collection sends, in order
  std::vector<size_t> receiveLengths;  // bytes each collection receive delivered
};

class FaultMatrixTest : public HistoryTest {
 protected:
  void Build() {
    Start("P200X = 0a\nMODEM_WAIT = 0\n");
    station_ = NewStation(peraxsim::Model::P200X, kSt);
    for (const FileSpec& f : kFiles) {
      ASSERT_TRUE(station_->AddFile(f.number, f.lines, f.address));
      char text[16];
      const uint16_t jbus = f.number == kJournalFile ? kValueAddress : f.number;
      std::snprintf(text, sizeof text, "%02X3%04X", kSt, jbus);
      gate_[f.number] = AddGate(text);
      for (int k = 0; k < f.before; ++k) station_->AppendLine(f.number, LineOf(f, k));
    }
  }

  void AppendNew() {
    for (const FileSpec& f : kFiles) {
      for (int k = f.before; k < f.before + f.after; ++k)
        station_->AppendLine(f.number, LineOf(f, k));
    }
  }

  std::vector<Entry> ExpectedEntries() {
    std::vector<Entry> out;
    for (const FileSpec& f : kFiles) {
      for (int k = 0; k < f.before + f.after; ++k) {
        out.emplace_back(gate_[f.number], f.base + k, StampOf(f.base + k));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<Entry> LoggedEntries() {
    std::vector<Entry> out;
    for (const auto& v : orvhost::ValueLog()) out.emplace_back(v.gateId, v.value, v.timestamp);
    std::sort(out.begin(), out.end());
    return out;
  }

  int32_t WriteI() {
    uint16_t buffer[2] = {};
    GateIoRecord rec = ConnectionGate(kSt, 'I', buffer);
    return Call(VPI_SINGLE_WRITE, &rec);
  }

  // The station calls in; the host hands the call to the A gate.
  int32_t AnswerCall(int ref) {
    uint16_t buffer[2] = {0, static_cast<uint16_t>(ref)};
    GateIoRecord rec = ConnectionGate(kSt, 'A', buffer);
    return Call(VPI_SINGLE_WRITE, &rec);
  }

  // A clean collection of the prepared state, by an outgoing or incoming call.
  void Collection(bool incoming) {
    if (incoming) {
      const int ref = peraxsim::PlaceAlarmCall(station_);
      ASSERT_GE(ref, 0);
      ASSERT_EQ(AnswerCall(ref), 0);
    } else {
      ASSERT_EQ(WriteI(), 0);
    }
    ASSERT_TRUE(WaitIdle(kSt, 10000));
  }

  uint8_t ConnectionOf() { return std::atomic_ref<uint8_t>(instance_->connection[kSt]).load(); }
  uint8_t BusyOf() { return std::atomic_ref<uint8_t>(instance_->busy[kSt]).load(); }

  std::vector<std::string> AlertTexts() {
    std::vector<std::string> out;
    for (const auto& a : orvhost::Alerts()) out.push_back(a.text);
    return out;
  }

  // The station's state after the clean collection, ready for the faulted one.
  void Prepare(bool threads) {
    Build();
    os::SetStartThreadHook(threads ? nullptr : &RunInline);
    ASSERT_EQ(WriteI(), 0);
    ASSERT_TRUE(WaitIdle(kSt, 10000));
    ASSERT_TRUE(AlertTexts().empty());
    AppendNew();
    mdmlnk::ClearCalls();
  }

  // Calls of the faulted collection in a clean run.
  CallShape Shape() {
    CallShape shape;
    bool identity = true;
    for (const auto& c : mdmlnk::Calls()) {
      if (c.fn == "Send") {
        if (identity && c.bytes == std::vector<uint8_t>{0x93}) {
          ++shape.identitySends;
          continue;
        }
        identity = false;
        shape.sendLengths.push_back(c.bytes.size());
      } else if (c.fn == "Receive") {
        if (identity) {
          ++shape.identityReceives;
        } else {
          shape.receiveLengths.push_back(c.bytes.size());
        }
      }
    }
    return shape;
  }

  // One case: the fault at collection call k (from 1), the checks after the
  // faulted collection and after the clean one that follows.
  // An incoming call ends with the alarm acknowledgement: its send and its
  // two receives are the last calls of the shape.
  void RunCase(const CallShape& shape, const Faulted& kind, int k, bool always, bool threads,
               bool incoming = false) {
    SCOPED_TRACE(::testing::Message()
                 << kind.name << " at call " << k << (always ? " from then on" : " once")
                 << (threads ? " (thread)" : "") << (incoming ? " (incoming call)" : ""));
    TearDown();
    SetUp();
    Prepare(threads);
    if (HasFatalFailure()) return;

    const bool send = kind.op == mdmlnk::Op::Send;
    mdmlnk::Fault fault;
    fault.op = kind.op;
    fault.nth = (send ? shape.identitySends : shape.identityReceives) + k;
    fault.kind = kind.kind;
    fault.status = kind.status;
    fault.count = 1;
    const size_t length = send ? shape.sendLengths[k - 1] : shape.receiveLengths[k - 1];
    fault.byteIndex = length == 0 ? 0 : static_cast<uint32_t>(k) % length;
    fault.mask = 0x5A;
    fault.always = always;
    const int sends = static_cast<int>(shape.sendLengths.size());
    const int receives = static_cast<int>(shape.receiveLengths.size());
    const bool atAck = incoming && (send ? k == sends : k > receives - 2);
    const bool fatal = always || kind.fatalOnce;
    const bool fails = fatal && !atAck;
    const char* broken = incoming ? kInBroken : kBroken;
    if (incoming) {
      const int ref = peraxsim::PlaceAlarmCall(station_);
      ASSERT_GE(ref, 0);
      mdmlnk::InjectFault(ref, fault);
      ASSERT_EQ(AnswerCall(ref), 0);
    } else {
      mdmlnk::InjectFault(mdmlnk::kNextConnection, fault);
      ASSERT_EQ(WriteI(), 0);
    }
    ASSERT_TRUE(WaitIdle(kSt, 10000));
    EXPECT_EQ(ConnectionOf(), VPI_NO_CONNECTION);
    EXPECT_EQ(BusyOf(), 0);
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
    EXPECT_EQ(AlertTexts(), fails ? std::vector<std::string>{broken} : std::vector<std::string>{});
    EXPECT_EQ(LoggedLine(32, broken), fails);
    if (incoming) {
      // Only a collection that succeeded is acknowledged; a failed
      // acknowledgement is logged, not reported as an event. A write whose
      // reply was lost has still reached the station.
      EXPECT_EQ(station_->AlarmAcknowledged(), !fails && !(atAck && fatal && send));
      EXPECT_EQ(LoggedLine(64, kAckFailed), fatal && atAck);
    }

    mdmlnk::ClearFaults();
    ASSERT_EQ(WriteI(), 0);
    ASSERT_TRUE(WaitIdle(kSt, 10000));
    EXPECT_EQ(ConnectionOf(), VPI_NO_CONNECTION);
    EXPECT_EQ(mdmlnk::OpenConnections(), 0);
    // No second event: neither a broken connection nor a lost position.
    EXPECT_EQ(AlertTexts(), fails ? std::vector<std::string>{broken} : std::vector<std::string>{});
    EXPECT_EQ(LoggedEntries(), ExpectedEntries());
    for (const FileSpec& f : kFiles) {
      const int n = f.before + f.after;
      const int last = n > f.lines ? n - f.lines : n;
      ExpectZone(kSt, f.number, static_cast<uint16_t>(last),
                 CopyOf(LineOf(f, n - 1), f.number == kJournalFile));
    }
  }

  std::shared_ptr<peraxsim::Station> station_;
  std::map<uint16_t, uint32_t> gate_;
};

// Counts the calls of a clean faulted-to-be collection and checks it.
TEST_F(FaultMatrixTest, CleanCollectionShape) {
  Prepare(false);
  ASSERT_EQ(WriteI(), 0);
  const CallShape shape = Shape();
  EXPECT_EQ(shape.identitySends, 30);
  EXPECT_EQ(shape.identityReceives, 2);  // the ten compared, then the tail
  // Table, then per file selection, header and chunks, the first one
  // beginning with the previous line: the journal's 40 lines in two chunks,
  // the wrapped memo in two ranges with the file's last line read again
  // after the first chunk past its end.
  EXPECT_EQ(shape.sendLengths.size(), 13u);
  EXPECT_EQ(shape.receiveLengths.size(), 36u);
  EXPECT_EQ(LoggedEntries(), ExpectedEntries());
  EXPECT_TRUE(AlertTexts().empty());
}

TEST_F(FaultMatrixTest, CleanIncomingCallShape) {
  Prepare(false);
  Collection(true);
  const CallShape shape = Shape();
  EXPECT_EQ(shape.identitySends, 30);
  EXPECT_EQ(shape.identityReceives, 2);  // the ten compared, then the tail
  // The outgoing call's, and the acknowledgement.
  EXPECT_EQ(shape.sendLengths.size(), 14u);
  EXPECT_EQ(shape.receiveLengths.size(), 38u);
  EXPECT_EQ(LoggedEntries(), ExpectedEntries());
  EXPECT_TRUE(station_->AlarmAcknowledged());
  EXPECT_TRUE(AlertTexts().empty());
}

TEST_F(FaultMatrixTest, EveryFaultAtEveryCall) {
  Prepare(false);
  ASSERT_EQ(WriteI(), 0);
  const CallShape shape = Shape();
  ASSERT_FALSE(shape.sendLengths.empty());
  ASSERT_FALSE(shape.receiveLengths.empty());
  for (const Faulted& kind : kKinds) {
    const size_t calls =
        kind.op == mdmlnk::Op::Send ? shape.sendLengths.size() : shape.receiveLengths.size();
    for (bool always : {false, true}) {
      for (size_t k = 1; k <= calls; ++k) {
        RunCase(shape, kind, static_cast<int>(k), always, false);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// An incoming call: every fault at every call, the acknowledgement's included.
TEST_F(FaultMatrixTest, EveryFaultAtEveryCallOfAnIncomingCall) {
  Prepare(false);
  Collection(true);
  const CallShape shape = Shape();
  ASSERT_FALSE(shape.sendLengths.empty());
  ASSERT_FALSE(shape.receiveLengths.empty());
  for (const Faulted& kind : kKinds) {
    const size_t calls =
        kind.op == mdmlnk::Op::Send ? shape.sendLengths.size() : shape.receiveLengths.size();
    for (bool always : {false, true}) {
      for (size_t k = 1; k <= calls; ++k) {
        RunCase(shape, kind, static_cast<int>(k), always, false, true);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The identity exchange before an outgoing collection: 30 sends of the
// identification byte, each answered by two bytes, and one receive of 10.
// Only the last send's status counts; a lost byte costs one answer of 30.
TEST_F(FaultMatrixTest, FaultsInTheIdentityExchange) {
  constexpr int kIdentitySends = 30;
  const char kWrongPlc[] = "VPIKTX03 0a: OUTCALL (time-stamp data) wrong PLC address";
  enum class Outcome { Collected, CheckFailed, CollectionFailed };
  for (const Faulted& kind : kKinds) {
    const bool send = kind.op == mdmlnk::Op::Send;
    const int calls = send ? kIdentitySends : 1;
    for (bool always : {false, true}) {
      for (int k = 1; k <= calls; ++k) {
        SCOPED_TRACE(::testing::Message() << kind.name << " at identity call " << k
                                          << (always ? " from then on" : " once"));
        Outcome expected = Outcome::CheckFailed;
        if (send && kind.kind == mdmlnk::FaultKind::Status) {
          expected = always || k == kIdentitySends ? Outcome::CheckFailed : Outcome::Collected;
        } else if (send) {
          // From send k on nothing reaches the station: 2 (k - 1) answer bytes.
          expected = !always            ? Outcome::Collected
                     : 2 * (k - 1) < 10 ? Outcome::CheckFailed
                                        : Outcome::CollectionFailed;
        }
        TearDown();
        SetUp();
        Prepare(false);
        if (HasFatalFailure()) return;
        mdmlnk::Fault fault;
        fault.op = kind.op;
        fault.nth = k;
        fault.kind = kind.kind;
        fault.status = kind.status;
        fault.byteIndex = send ? 0 : 1;
        fault.mask = 0x5A;
        fault.always = always;
        mdmlnk::InjectFault(mdmlnk::kNextConnection, fault);
        EXPECT_EQ(WriteI(), expected == Outcome::CheckFailed ? 1 : 0);
        ASSERT_TRUE(WaitIdle(kSt, 10000));
        EXPECT_EQ(ConnectionOf(), VPI_NO_CONNECTION);
        EXPECT_EQ(BusyOf(), 0);
        EXPECT_EQ(mdmlnk::OpenConnections(), 0);
        const std::vector<std::string> none;
        EXPECT_EQ(AlertTexts(), expected == Outcome::Collected ? none
                                : expected == Outcome::CheckFailed
                                    ? std::vector<std::string>{kWrongPlc}
                                    : std::vector<std::string>{kBroken});
        mdmlnk::ClearFaults();
        ASSERT_EQ(WriteI(), 0);
        ASSERT_TRUE(WaitIdle(kSt, 10000));
        EXPECT_EQ(LoggedEntries(), ExpectedEntries());
        EXPECT_EQ(mdmlnk::OpenConnections(), 0);
      }
    }
  }
}

// The dial and the hang-up: a dial the modem library refuses is an event
// and leaves nothing open; a hang-up it fails after a whole collection
// loses nothing and frees the station; either way the next call collects.
TEST_F(FaultMatrixTest, FaultsOnDialAndHangUp) {
  const char kFailed[] = "VPIKTX03 0a: OUTCALL (time-stamp data) connection failed";
  struct Case {
    mdmlnk::Op op;
    uint32_t status;
    const char* line;  // level 64
  };
  const Case cases[] = {
      {mdmlnk::Op::Connect, 1, "VPIKTX> error MDMLNK_Connect() TEMP_ERROR"},
      {mdmlnk::Op::Connect, 4, "VPIKTX> error MDMLNK_Connect() modem not responding"},
      // With MODEM_WAIT = 0 (Build): a dial that finds no free modem fails at once.
      {mdmlnk::Op::Connect, 11, "VPIKTX> error MDMLNK_Connect() no free modem"},
      {mdmlnk::Op::Connect, 12, "VPIKTX> error MDMLNK_Connect() connection timeout"},
      {mdmlnk::Op::Connect, 13, "VPIKTX> error MDMLNK_Connect() no free connection"},
      {mdmlnk::Op::Disconnect, 4,
       "VPIKTX> ReadHoroDataThread() error MDMLNK_Disconnect() modem not responding"},
      {mdmlnk::Op::Disconnect, 6,
       "VPIKTX> ReadHoroDataThread() error MDMLNK_Disconnect() conn. broken"},
  };
  for (const Case& c : cases) {
    for (bool threads : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (c.op == mdmlnk::Op::Connect ? "dial" : "hang-up")
                                        << " status " << c.status << (threads ? " (thread)" : ""));
      TearDown();
      SetUp();
      Prepare(threads);
      if (HasFatalFailure()) return;
      mdmlnk::Fault fault;
      fault.op = c.op;
      fault.nth = 1;
      fault.kind = mdmlnk::FaultKind::Status;
      fault.status = c.status;
      mdmlnk::InjectFault(mdmlnk::kNextConnection, fault);
      const bool dial = c.op == mdmlnk::Op::Connect;
      EXPECT_EQ(WriteI(), dial ? 1 : 0);
      ASSERT_TRUE(WaitIdle(kSt, 10000));
      EXPECT_EQ(ConnectionOf(), VPI_NO_CONNECTION);
      EXPECT_EQ(BusyOf(), 0);
      EXPECT_EQ(mdmlnk::OpenConnections(), 0);
      EXPECT_EQ(AlertTexts(),
                dial ? std::vector<std::string>{kFailed} : std::vector<std::string>{});
      EXPECT_TRUE(LoggedLine(64, c.line));
      if (!dial) {
        EXPECT_EQ(LoggedEntries(), ExpectedEntries());
      }

      mdmlnk::ClearFaults();
      ASSERT_EQ(WriteI(), 0);
      ASSERT_TRUE(WaitIdle(kSt, 10000));
      EXPECT_EQ(ConnectionOf(), VPI_NO_CONNECTION);
      EXPECT_EQ(mdmlnk::OpenConnections(), 0);
      EXPECT_EQ(LoggedEntries(), ExpectedEntries());
    }
  }
}

// The same through real reader threads, at the first, a middle and the last
// call of each kind.
TEST_F(FaultMatrixTest, FaultsOnTheReaderThread) {
  Prepare(true);
  ASSERT_EQ(WriteI(), 0);
  ASSERT_TRUE(WaitIdle(kSt, 10000));
  const CallShape shape = Shape();
  ASSERT_FALSE(shape.sendLengths.empty());
  for (const Faulted& kind : kKinds) {
    const int calls = static_cast<int>(kind.op == mdmlnk::Op::Send ? shape.sendLengths.size()
                                                                   : shape.receiveLengths.size());
    for (bool always : {false, true}) {
      for (int k : {1, (calls + 1) / 2, calls}) {
        RunCase(shape, kind, k, always, true);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace vpiktx::test
