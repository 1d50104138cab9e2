// Connection gates and the station identity exchange: dialling, checking,
// answering and hanging up, the state each leaves in the connection table,
// the sampling switches, and every line and event line on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connect/connect.h"
#include "link_fixture.h"
#include "os/os.h"

namespace vpiktx::test {
namespace {

// In decimal this is 18, so the same station appears as 12h in some expected log lines and as 18
// in those that list the received numbers.
constexpr uint8_t kStation = 0x12;

// Script of an identity exchange: `sends` bytes 0x93, then `reply`.
std::vector<mdmlnk::ScriptStep> Identity(int sends, const std::string& reply) {
  // The first sends - 1 steps have an empty reply, so Identity(30, ...) stays silent for 29 bytes
  // and answers after the thirtieth. `sends` must be at least 1, because back() on an empty vector
  // is undefined.
  std::vector<mdmlnk::ScriptStep> steps(static_cast<size_t>(sends), {"93", ""});
  steps.back().reply = reply;
  return steps;
}
// Ten bytes, with the station number at indexes 1, 3, 5 and 7. The last pair is not compared, so
// its zeros do not count as another station.
const std::string kP200Ok = "00 12 00 12 00 12 00 12 00 00";
const std::string kV2Ok = "12 12 12 12 12 12";

// Reader start, replaced by the tests: counts the starts, sees the station's
// entry as the reader would find it, then runs or refuses the reader.
std::atomic<int> gStarts{0};
// Table entries are bytes, so -1 can match none of them and means that the hook has not run yet.
std::atomic<int> gEntryAtStart{-1};
// Zero lets StartHook run the reader; another value is handed back as the start error and the
// reader is not run.
std::atomic<int> gStartResult{0};
// StartHook is a plain function and cannot reach the fixture's members, so SetUp() publishes the
// instance here before it installs the hook.
VpiInstance* gInstance = nullptr;

// Count and table entry are taken before the result is looked at, so a refused start is recorded
// too. The reader runs on the calling thread, which means that a gate write returns after the
// reader has finished.
int StartHook(void (*entry)(void*), void* arg, uint32_t) {
  ++gStarts;
  gEntryAtStart = gInstance->connection[kStation];
  if (gStartResult != 0) return gStartResult;
  // Run the reader here so that its block is released; what it does with
  // the line is the reader's own business.
  entry(arg);
  return 0;
}

// Fixture for gate writes against scripted lines. The reader is refused unless a test sets
// gStartResult to 0, so by default a test sees how the driver cleans up after a failed start.
class ConnectionTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // These globals outlive the fixture object, so values from an earlier test would leak into
    // this one without the reset.
    gStarts = 0;
    gEntryAtStart = -1;
    gStartResult = 11;
    gInstance = instance_;
    os::SetStartThreadHook(&StartHook);
    // The station's data gates, one of its clock gates and a gate of
    // another station.
    const char* texts[] = {"1230010", "1210001", "124000A", "12S0001", "1330010"};
    // The order matters: gates get their ids in the order they are added, and kDataGatesTo()
    // counts on the three data gates being 0 to 2. The clock gate and the other station's gate
    // follow, so a flag sent to either shows up as an extra entry.
    for (const char* t : texts) {
      orvhost::Gate g;
      g.name = t;
      g.vpiIndex = static_cast<int32_t>(vpiNumber_ - 1);
      g.addressText = t;
      orvhost::AddGate(g);
    }
  }

  // A connection-gate write as the host makes it.
  int32_t WriteGate(char type, uint8_t station = kStation, uint16_t value = 0) {
    // The value goes into the buffer first, then the record is built around the buffer and the
    // request around the record. req_ is rebuilt on each write, so what a test reads from it
    // belongs to the latest write.
    PutValueWord(value_, value);
    rec_ = IoRecord(station, type, 0, -1, 16, 1, value_);
    req_ = HostRequest(VPI_SINGLE_WRITE, &rec_);
    return SingleWrite(&req_);
  }

  using Flag = std::pair<uint32_t, uint16_t>;
  // Keeps the order of the calls, so comparing with kDataGatesTo() checks sequence and number as
  // well as content. The list covers the whole test so far, since ClearLog() does not empty it.
  static std::vector<Flag> Flags() {
    std::vector<Flag> out;
    for (const auto& f : orvhost::FlagCalls()) out.emplace_back(f.gateId, f.flag);
    return out;
  }

  // Members instead of locals, because the request is built from the addresses of the record and
  // the buffer, and tests still look at req_ after WriteGate() has returned.
  uint8_t value_[8] = {};
  GateIoRecord rec_{};
  VpiRequest req_{};
};

// Flag calls that reach the station's data gates, ids 0 to 2, and no other.
std::vector<std::pair<uint32_t, uint16_t>> kDataGatesTo(uint16_t flag) {
  return {{0, flag}, {1, flag}, {2, flag}};
}

TEST_F(ConnectionTest, OnlineCallDialsChecksAndSwitchesSamplingOn) {
  ListScripted(kStation, Identity(30, kP200Ok));
  EXPECT_EQ(WriteGate('E'), 0);
  // Copied now because the disconnect below resets the table entry, while the checks after it
  // still need the number of the closed connection.
  const uint8_t ref = instance_->connection[kStation];
  EXPECT_NE(ref, VPI_NO_CONNECTION);
  EXPECT_TRUE(mdmlnk::IsOpen(ref));
  EXPECT_EQ(req_.disconnectOnBreak, 0);
  EXPECT_TRUE(script_->mismatches.empty()) << script_->mismatches.front();
  EXPECT_EQ(script_->stepsUsed, 30u);
  // The time-out must be back at its normal value after the exchange; one left short would affect
  // later reads on this connection.
  EXPECT_EQ(mdmlnk::LastTimeout(ref), 500u);
  // The settle pause, then a pause after each group of ten.
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{150, 50, 50, 50}));
  // 4 is the flag in use when a test leaves sampleFlag alone. Ids 3 and 4, the clock gate and the
  // other station's gate, must not appear.
  EXPECT_EQ(Flags(), kDataGatesTo(4));
  EXPECT_TRUE(LogTexts().empty());
  EXPECT_TRUE(orvhost::Alerts().empty());

  // The connection serves reads until the disconnect gate is written.
  std::vector<uint32_t> calls;
  for (const auto& c : mdmlnk::Calls()) {
    if (c.fn == "Receive") calls.push_back(c.wanted);
  }
  // The ten bytes the check compares, then the rest of the answer, dropped.
  EXPECT_EQ(calls, (std::vector<uint32_t>{10, 50}));

  orvhost::ClearLog();
  EXPECT_EQ(WriteGate('D'), 0);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
  EXPECT_TRUE(script_->hungUp);
  // The three calls from going on-line are still in the list, so the expected sequence is 4 for
  // gates 0 to 2, then 16 for the same gates.
  auto want = kDataGatesTo(4);
  for (const auto& f : kDataGatesTo(16)) want.push_back(f);
  EXPECT_EQ(Flags(), want);
  EXPECT_TRUE(LogTexts().empty());
}

TEST_F(ConnectionTest, OnlineCallSetsTheConfiguredFlag) {
  instance_->sampleFlag = 8;
  ListScripted(kStation, Identity(30, kP200Ok));
  EXPECT_EQ(WriteGate('E'), 0);
  EXPECT_EQ(Flags(), kDataGatesTo(8));
}

TEST_F(ConnectionTest, V2StationAnswersSixBytesWithoutPauses) {
  instance_->stationModel[kStation] = 2;
  // The sixth byte is 77 and the check still passes, so just the first five bytes are compared for
  // this model.
  ListScripted(kStation, Identity(6, "12 12 12 12 12 77"));
  EXPECT_EQ(WriteGate('E'), 0);
  EXPECT_EQ(script_->stepsUsed, 6u);
  // Only the settle pause is left: the 50s of the thirty-byte exchange do not occur with six
  // bytes.
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{150}));
  EXPECT_NE(instance_->connection[kStation], VPI_NO_CONNECTION);
}

TEST_F(ConnectionTest, P200ReplyIsJudgedByItsOddBytesOnly) {
  // Indexes 1, 3, 5 and 7 all hold 12. The even bytes and the last one, AA, are arbitrary and must
  // not influence the result.
  ListScripted(kStation, Identity(30, "93 12 00 12 FF 12 01 12 55 AA"));
  EXPECT_EQ(WriteGate('E'), 0);
  EXPECT_TRUE(LogTexts().empty());
}

// One bad answer and the single log line it must produce. `what` labels the failure messages,
// since all cases run inside one test.
struct IdentityCase {
  const char* what;
  uint8_t model;
  std::string reply;
  std::string line;
};

TEST_F(ConnectionTest, WrongIdentityHangsUp) {
  // Two kinds of mismatch are told apart. Numbers that disagree among themselves are listed in
  // decimal, so 12 12 13 12 becomes 18, 18, 19, 18. Numbers that agree on another station are
  // reported once in hex, such as 13h. An answer that is too short is reported as received/wanted,
  // such as 4/10.
  const IdentityCase cases[] = {
      {"P200 numbers differ", 0, "00 12 00 12 00 13 00 12 00 00",
       "VPIKTX> CheckStation() received different station numbers (18, 18, 19, 18)"},
      {"P200X another station", 1, "00 13 00 13 00 13 00 13 00 00",
       "VPIKTX> CheckStation() received station number 13h different from 12h"},
      {"V2 numbers differ", 2, "12 12 12 12 11 12",
       "VPIKTX> CheckStation() received different station numbers (18, 18, 18, 18, 17)"},
      {"V2 another station", 2, "0A 0A 0A 0A 0A 12",
       "VPIKTX> CheckStation() received station number 0Ah different from 12h"},
      {"short answer", 0, "00 12 00 12", "VPIKTX> CheckStation() MDMLNK_Receive() no error (4/10)"},
      {"no answer", 2, "", "VPIKTX> CheckStation() MDMLNK_Receive() comm. error (0/6)"},
  };
  for (const auto& c : cases) {
    // Both dialling gates must fail alike; the wording of the event is what differs between them.
    for (char gate : {'E', 'I'}) {
      // The cases share one fixture, so log, injected faults and recorded calls are emptied before
      // each write. Alerts are not emptied by ClearLog(), which is why only the last one is
      // compared below.
      orvhost::ClearLog();
      orvhost::ClearInjections();
      mdmlnk::ClearCalls();
      instance_->stationModel[kStation] = c.model;
      ListScripted(kStation, Identity(c.model == 2 ? 6 : 30, c.reply));
      EXPECT_EQ(WriteGate(gate), 1) << c.what;
      EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION) << c.what;
      EXPECT_EQ(mdmlnk::OpenConnections(), 0) << c.what;
      const std::string event = gate == 'E'
                                    ? "VPIKTX03 12: OUTCALL (on-line) wrong PLC address"
                                    : "VPIKTX03 12: OUTCALL (time-stamp data) wrong PLC address";
      // Comparing the whole list also proves that the hang-up added no error line of its own.
      EXPECT_EQ(LogTexts(64), (std::vector<std::string>{c.line})) << c.what;
      EXPECT_EQ(LogTexts(32), (std::vector<std::string>{event})) << c.what;
      ASSERT_FALSE(orvhost::Alerts().empty()) << c.what;
      EXPECT_EQ(orvhost::Alerts().back().text, event) << c.what;
    }
  }
  // gStarts is not reset inside the loops, so this covers all twelve writes, six cases through two
  // gates.
  EXPECT_EQ(gStarts, 0) << "no reader for a station that failed the check";
}

TEST_F(ConnectionTest, IdentitySendFailure) {
  ListScripted(kStation, Identity(30, kP200Ok));
  // The connection has no number before the dial, so the fault is attached to the next one. It
  // hits the thirtieth send, the byte that would have triggered the answer, so the driver must
  // give up without trying to receive.
  mdmlnk::InjectFault(mdmlnk::kNextConnection,
                      {mdmlnk::Op::Send, 30, mdmlnk::FaultKind::Status, 3});
  EXPECT_EQ(WriteGate('E'), 1);
  EXPECT_TRUE(Logged(64, "VPIKTX> CheckStation() MDMLNK_Send() writing error"));
  EXPECT_EQ(CountCalls("Receive"), 0);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
}

TEST_F(ConnectionTest, AlreadyConnectedIsRefusedWithoutDialling) {
  // The entry is planted without a real connection behind it. A refused write must leave the 7 in
  // place and make no modem call, neither a dial nor a hang-up.
  instance_->connection[kStation] = 7;
  for (char gate : {'E', 'I'}) {
    orvhost::ClearLog();
    EXPECT_EQ(WriteGate(gate), 1);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"VPIKTX> plc 12h already connected!!"}));
  }
  orvhost::ClearLog();
  // The value 3 names a different connection, so adopting it by mistake would change the entry
  // checked below.
  EXPECT_EQ(WriteGate('A', kStation, 3), 1);
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"VPIKTX> INCALL but plc 12h already connected!!"}));
  EXPECT_EQ(instance_->connection[kStation], 7);
  EXPECT_TRUE(mdmlnk::Calls().empty());
  EXPECT_TRUE(Flags().empty());
  EXPECT_EQ(gStarts, 0);
}

TEST_F(ConnectionTest, DialFailureLeavesTheStationFree) {
  struct Case {
    char gate;
    const char* event;
  };
  const Case cases[] = {{'E', "VPIKTX03 12: OUTCALL (on-line) connection failed"},
                        {'I', "VPIKTX03 12: OUTCALL (time-stamp data) connection failed"}};
  for (const auto& c : cases) {
    orvhost::ClearLog();
    EXPECT_EQ(WriteGate(c.gate), 1);  // no station listed: the modem does not answer
    EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
    EXPECT_EQ(LogTexts(32), (std::vector<std::string>{c.event}));
    EXPECT_EQ(LogTexts(64),
              (std::vector<std::string>{"VPIKTX> error MDMLNK_Connect() modem not responding"}));
    EXPECT_EQ(req_.disconnectOnBreak, 0);
  }
  // One alert for each gate: they add up across the loop although the log is cleared at the start
  // of each pass.
  EXPECT_EQ(orvhost::Alerts().size(), 2u);
  EXPECT_TRUE(Flags().empty());
  EXPECT_EQ(gStarts, 0);
}

TEST_F(ConnectionTest, FailingHangUpStillFreesTheStation) {
  // Wrong identity on an on-line call, then a hang-up the modem refuses.
  ListScripted(kStation, Identity(30, "00 13 00 13 00 13 00 13 00 00"));
  // Queued before the dial, because the driver connects, checks and hangs up within a single write
  // and leaves no moment to inject it in between.
  mdmlnk::InjectFault(mdmlnk::kNextConnection,
                      {mdmlnk::Op::Disconnect, 1, mdmlnk::FaultKind::Status, 4});
  EXPECT_EQ(WriteGate('E'), 1);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  // The order is part of the check: first the reason for hanging up, then the failure of the
  // hang-up itself.
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{
                "VPIKTX> CheckStation() received station number 13h different from 12h",
                "VPIKTX> error MDMLNK_Disconnect() modem not responding"}));

  // A disconnect-gate write whose hang-up fails.
  orvhost::ClearLog();
  ListScripted(kStation, Identity(30, kP200Ok));
  ASSERT_EQ(WriteGate('E'), 0);
  // The call is up now, so the fault can be tied to its actual connection number.
  mdmlnk::InjectFault(instance_->connection[kStation],
                      {mdmlnk::Op::Disconnect, 1, mdmlnk::FaultKind::Status, 13});
  // The write reports the failed hang-up with 1, yet the entry must be free; otherwise the next
  // dial would be refused as already connected.
  EXPECT_EQ(WriteGate('D'), 1);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> error MDMLNK_Disconnect() no free connection"}));
}

TEST_F(ConnectionTest, DisconnectOfAnUnconnectedStationStillSwitchesSamplingOff) {
  // The write fails because there is nothing to hang up, but the data gates still get 16, so
  // sampling cannot stay on for a station without a connection.
  EXPECT_EQ(WriteGate('D'), 1);
  EXPECT_EQ(Flags(), kDataGatesTo(16));
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"VPIKTX> error, station 12h was not connected on-line"}));
  EXPECT_EQ(req_.disconnectOnBreak, 0);

  orvhost::ClearLog();
  // A station below 10h shows the format of this line: Ah without a leading zero, whereas the
  // identity check prints 0Ah.
  EXPECT_EQ(WriteGate('D', 0x0A), 1);
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"VPIKTX> error, station Ah was not connected on-line"}));
  EXPECT_TRUE(mdmlnk::Calls().empty());
}

TEST_F(ConnectionTest, DisconnectWithJournalReadingHandsTheConnectionOver) {
  // With this switch on, the disconnect gate starts the reader on the open connection instead of
  // hanging up at once.
  instance_->disconnectReadJournal = 1;
  ListScripted(kStation, Identity(30, kP200Ok));
  ASSERT_EQ(WriteGate('E'), 0);
  const uint8_t ref = instance_->connection[kStation];

  // The reader does not start: the event, and the connection stays up.
  orvhost::ClearLog();
  // The write returns 0 even though the hook refused with 11. The failure is visible through the
  // event and its alert, and the entry still holds the old connection, so the second write below
  // needs no new dial.
  EXPECT_EQ(WriteGate('D'), 0);
  EXPECT_EQ(gStarts, 1);
  EXPECT_EQ(gEntryAtStart, ref);
  EXPECT_EQ(instance_->connection[kStation], ref);
  EXPECT_TRUE(mdmlnk::IsOpen(ref));
  EXPECT_TRUE(Logged(32, "VPIKTX03 12: DISCONNECT (read time-stamp data) error"));
  EXPECT_EQ(orvhost::Alerts().size(), 1u);

  // The reader starts: the write is done, the reader ends the connection.
  gStartResult = 0;
  orvhost::ClearLog();
  EXPECT_EQ(WriteGate('D'), 0);
  EXPECT_EQ(gStarts, 2);
  EXPECT_FALSE(Logged(32, "VPIKTX03 12: DISCONNECT (read time-stamp data) error"));
}

TEST_F(ConnectionTest, HistoryCallCheckedBeforeTheReaderStarts) {
  ListScripted(kStation, Identity(30, kP200Ok));
  // The hook's 11 is not passed through. The caller gets -1, distinct from the 1 returned when the
  // dial or the identity check fails.
  EXPECT_EQ(WriteGate('I'), -1);  // the reader's start status
  EXPECT_EQ(gStarts, 1);
  // Together with the next check this pins the order: the entry is filled before the reader is
  // started, and it is taken back when the start is refused.
  EXPECT_NE(gEntryAtStart, VPI_NO_CONNECTION);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  EXPECT_EQ(LogTexts(32).back(), "VPIKTX03 12: OUTCALL (time-stamp data) start thread error");
  ASSERT_EQ(orvhost::Alerts().size(), 1u);
  EXPECT_TRUE(Flags().empty()) << "a history call does not switch sampling";

  // A running reader owns the connection from then on.
  gStartResult = 0;
  orvhost::ClearLog();
  // The first call used up its script and was hung up, so the second dial needs a fresh one.
  ListScripted(kStation, Identity(30, kP200Ok));
  EXPECT_EQ(WriteGate('I'), 0);
  EXPECT_EQ(gStarts, 2);
  EXPECT_NE(gEntryAtStart, VPI_NO_CONNECTION);
  EXPECT_FALSE(Logged(32, "VPIKTX03 12: OUTCALL (time-stamp data) start thread error"));
}

TEST_F(ConnectionTest, IncomingCallIsCheckedThenHandedToTheReader) {
  auto result = std::make_shared<mdmlnk::ScriptResult>();
  // The script's result is held through a shared pointer, so steps and hang-up can be examined
  // after the line is gone.
  const int ref = mdmlnk::AddIncomingCall(
      mdmlnk::MakeScriptedLine(mdmlnk::Script{Identity(30, kP200Ok)}, result));
  ASSERT_GE(ref, 0);
  // The high byte is set to 3 on purpose. For a connection number 2 the value would be 0302h, and
  // the driver must still store 2.
  EXPECT_EQ(WriteGate('A', kStation, static_cast<uint16_t>(0x0300 | ref)), -1);
  EXPECT_EQ(req_.disconnectOnBreak, 0);
  EXPECT_EQ(result->stepsUsed, 30u) << "the identity exchange ran on the incoming call";
  EXPECT_EQ(gStarts, 1);
  EXPECT_EQ(gEntryAtStart, ref) << "the low byte of the written value";
  std::vector<uint32_t> timeouts;
  for (const auto& call : mdmlnk::Calls()) {
    // Filtering on connection and status keeps just the time-outs that took effect on this call,
    // in the order they were set.
    if (call.fn == "Timeout" && call.ref == ref && call.status == 0) timeouts.push_back(call.arg);
  }
  // The incoming call gets the instance's time-out, and has it again after
  // the identity answer's tail was drained with a short one.
  EXPECT_EQ(timeouts, (std::vector<uint32_t>{500, kQuietHundredths, 500}));
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
  EXPECT_EQ(LogTexts(32).back(), "VPIKTX03 12: IN-CALL (time-stamp data) start thread error");
}

TEST_F(ConnectionTest, IncomingCallFromTheWrongStationIsHungUp) {
  auto result = std::make_shared<mdmlnk::ScriptResult>();
  const int ref = mdmlnk::AddIncomingCall(mdmlnk::MakeScriptedLine(
      mdmlnk::Script{Identity(30, "00 21 00 21 00 21 00 21 00 00")}, result));
  ASSERT_GE(ref, 0);
  EXPECT_EQ(WriteGate('A', kStation, static_cast<uint16_t>(ref)), 1);
  EXPECT_EQ(gStarts, 0);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  EXPECT_TRUE(result->hungUp);
  EXPECT_EQ(LogTexts(32),
            (std::vector<std::string>{"VPIKTX03 12: IN-CALL (time-stamp data) wrong PLC address"}));
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{
                "VPIKTX> CheckStation() received station number 21h different from 12h"}));
  // Nothing was written to the station: no alarm acknowledged.
  for (const auto& call : mdmlnk::Calls()) {
    // Each send must be the single byte 93 of the identity exchange; anything else would mean the
    // driver talked to the wrong station.
    if (call.fn == "Send") {
      EXPECT_EQ(call.bytes, (std::vector<uint8_t>{0x93}));
    }
  }
}

TEST_F(ConnectionTest, IncomingCallWithoutTheCheck) {
  instance_->inCallCheck = 0;
  auto result = std::make_shared<mdmlnk::ScriptResult>();
  // An empty script has no steps to offer, which fits a call on which no identity exchange may
  // take place.
  const int ref = mdmlnk::AddIncomingCall(mdmlnk::MakeScriptedLine(mdmlnk::Script{}, result));
  ASSERT_GE(ref, 0);
  // The refused start leads to a hang-up, and that is made to fail as well, so both error paths
  // run in one write.
  mdmlnk::InjectFault(ref, {mdmlnk::Op::Disconnect, 1, mdmlnk::FaultKind::Status, 6});
  // The failed hang-up decides the result: 1 here, against the -1 of the checked incoming call,
  // whose hang-up succeeds after the same refused start.
  EXPECT_EQ(WriteGate('A', kStation, static_cast<uint16_t>(ref)), 1);
  EXPECT_EQ(result->stepsUsed, 0u) << "no identity exchange";
  EXPECT_EQ(gStarts, 1);
  EXPECT_EQ(gEntryAtStart, ref);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  EXPECT_TRUE(Logged(32, "VPIKTX03 12: IN-CALL (time-stamp data) start thread error"));
  EXPECT_TRUE(Logged(64, "VPIKTX> INCALL error MDMLNK_Disconnect() conn. broken"));
}

TEST_F(ConnectionTest, RealReaderThreadTakesOverTheOnlineConnection) {
  // A disconnect write with journal reading on a real thread: the host's
  // thread keeps reading the station's E gate while the reader runs, and the
  // reader, finding nothing on the line, hangs up and frees the station.
  os::SetStartThreadHook(nullptr);
  instance_->disconnectReadJournal = 1;
  ListScripted(kStation, Identity(30, kP200Ok));
  ASSERT_EQ(WriteGate('E'), 0);
  // Read before the disconnect write, because from then on the reader thread may free the entry at
  // any moment.
  const uint8_t ref = instance_->connection[kStation];
  ASSERT_EQ(WriteGate('D'), 0);

  // A separate buffer, record and request, so polling does not overwrite the members used for the
  // writes.
  uint8_t buffer[4] = {};
  GateIoRecord gate = IoRecord(kStation, 'E', 0, -1, 16, 1, buffer);
  VpiRequest read = HostRequest(VPI_SINGLE_READ, &gate);
  // A limit of ten seconds turns a reader that never ends into a failed test instead of an endless
  // loop.
  const uint64_t until = os::MonotonicMs() + 10000;
  bool freed = false;
  while (os::MonotonicMs() < until) {
    ASSERT_EQ(SingleRead(&read), 0);
    const uint16_t seen = ValueWord(buffer);
    // While the threads overlap, the host may see the old connection or none. A third value would
    // mean the entry passes through a state that other code could take for a connection.
    ASSERT_TRUE(seen == ref || seen == VPI_NO_CONNECTION) << seen;
    // Both conditions must hold in the same pass: the entry read as free and the station no longer
    // busy. The load is atomic because the reader runs on another thread.
    if (std::atomic_ref<uint8_t>(instance_->busy[kStation]).load() == 0 &&
        seen == VPI_NO_CONNECTION) {
      freed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(freed) << "the reader did not end";
  EXPECT_EQ(std::atomic_ref<uint8_t>(instance_->connection[kStation]).load(), VPI_NO_CONNECTION);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
}

}  // namespace
}  // namespace vpiktx::test
