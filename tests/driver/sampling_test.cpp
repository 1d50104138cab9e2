// Sampling control over the host's gate table, connection event reporting
// in the five alert modes, and the emergency disconnect after a connection
// broke during a host request.
#include <gtest/gtest.h>

#include "connect/connect.h"
#include "link_fixture.h"

namespace vpiktx::test {
namespace {

using Flag = std::pair<uint32_t, uint16_t>;

// Reduces the host's record of flag calls to id and flag pairs in call order. The record keeps
// growing when ClearLog runs, so a test with several passes sees the earlier pairs too.
std::vector<Flag> Flags() {
  std::vector<Flag> out;
  for (const auto& f : orvhost::FlagCalls()) out.emplace_back(f.gateId, f.flag);
  return out;
}

// Adds gates to the host's table and calls the driver's functions directly with a hand-built
// request. The record and its value bytes are fixture members, so they outlive the request that
// points at them.
class SamplingTest : public LinkTest {
 protected:
  // One gate; its id is its position.
  static uint32_t Add(const std::string& text, int32_t vpiIndex = 2, uint8_t sourceKind = 1,
                      bool hole = false) {
    orvhost::Gate g;
    // The name is built from the address so that a log line quoting it, such as 'N0530010', can be
    // traced to its gate.
    g.name = "N" + text;
    g.addressText = text;
    g.vpiIndex = vpiIndex;
    g.sourceKind = sourceKind;
    g.hole = hole;
    return orvhost::AddGate(g);
  }

  // Runs one walk over the gate table. The station in the record selects the gates and the flag is
  // what those gates receive.
  void Switch(uint8_t station, uint16_t flag) {
    rec_ = IoRecord(station, 'E', 0, -1, 16, 1, value_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec_);
    EnableSampling(&req, flag);
  }

  uint8_t value_[4] = {};
  GateIoRecord rec_{};
};

TEST_F(SamplingTest, SwitchesOnlyTheStationsDataGatesOfThisInstance) {
  // vpiNumber_ is 3: this instance's gates carry vpiIndex 2.
  const uint32_t hole1 = Add("0A30010", 2, 1, true);
  const uint32_t word = Add("0A30010");
  const uint32_t bit = Add("0A10001");
  const uint32_t inBit = Add("0A20001");
  const uint32_t inWord = Add("0A40002");
  const uint32_t counter = Add("0AC0100");
  const uint32_t hole2 = Add("0AF0100", 2, 1, true);
  const uint32_t fl = Add("0AF0200");
  const uint32_t lower = Add("0a30011");  // hex digits in either case
  Add("0AS0001");                         // clock gate
  Add("0AHA");                            // time gate
  Add("0AH0001");                         // all-parts time gate
  Add("0AE");
  Add("0AD");
  Add("0AI");
  Add("$A03010");        // auto-answer gate
  Add("0A30010", 1);     // another instance
  Add("0A30010", 2, 0);  // not a source of this kind
  Add("0B30010");        // another station
  Add("A030010");        // another station, same digits turned
  Add("A30010");         // station 0xA3 read from "A3"
  Add("");               // no address
  Add("0A");             // no memory type
  // With 23 gates before them, these holes take ids 23 to 70 and the gate behind them gets 71. A
  // walk that took a long run of holes for the end of the table would miss it.
  for (int i = 0; i < 48; ++i) Add("0A30100", 2, 1, true);
  const uint32_t behind = Add("0A30100");  // after a run of holes

  // Switching off must pick the same gates as switching on, so the expected list is the same for
  // the three flags.
  for (uint16_t flag : {uint16_t{4}, uint16_t{8}, kSamplingOff}) {
    orvhost::ClearLog();
    // Remembers how many calls earlier passes left behind. With eight matching gates, the third
    // pass starts at 16.
    const size_t before = orvhost::FlagCalls().size();
    Switch(0x0A, flag);
    std::vector<Flag> got = Flags();
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    // The order counts as well: the flags are set in table order, once per gate.
    EXPECT_EQ(got, (std::vector<Flag>{{word, flag},
                                      {bit, flag},
                                      {inBit, flag},
                                      {inWord, flag},
                                      {counter, flag},
                                      {fl, flag},
                                      {lower, flag},
                                      {behind, flag}}))
        << flag;
    EXPECT_TRUE(LogTexts().empty()) << "holes are skipped silently";
  }
  EXPECT_EQ(orvhost::GetGate(hole1).flag, 0);
  EXPECT_EQ(orvhost::GetGate(hole2).flag, 0);
}

TEST_F(SamplingTest, HostFailuresAreLoggedAndTheWalkGoesOn) {
  const uint32_t a = Add("0530010");
  Add("0530011");
  const uint32_t c = Add("0530012");

  // Definition of the second gate refused: it alone is skipped.
  orvhost::InjectStatus(orvhost::Fn::GetGateDef, 0x10021, 1, 1);
  // The injected status 0x10021 shows up in the log as rc33: the low 16 bits are 0x21, which is
  // 33.
  Switch(0x05, 4);
  EXPECT_EQ(Flags(), (std::vector<Flag>{{a, 4}, {c, 4}}));
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> EnableSampling() GetGateDef(id1) rc33"}));

  // The flag of the first gate refused: logged with the gate's name.
  orvhost::ClearLog();
  orvhost::InjectStatus(orvhost::Fn::SetGateFlag, 9, 1);
  Switch(0x05, 16);
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> EnableSampling() SetGateFlag('N0530010') rc9"}));
  // The last gate received 16 although the first one was refused, so a failed flag call does not
  // end the walk.
  EXPECT_EQ(orvhost::GetGate(c).flag, 16);

  // No gate count: one line, nothing changed.
  orvhost::ClearLog();
  const size_t calls = orvhost::FlagCalls().size();
  orvhost::InjectStatus(orvhost::Fn::GetGateCount, 3);
  Switch(0x05, 4);
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> EnableSampling() GetGateCount() rc3"}));
  EXPECT_EQ(orvhost::FlagCalls().size(), calls);
  // Two walks over three gates make six calls, the refused one included. The third walk stopped at
  // the gate count and asked for no definition.
  EXPECT_EQ(orvhost::CallCount(orvhost::Fn::GetGateDef), 6);
}

// What a mode must produce: whether an alert is raised, the flags it carries and the level of the
// log line.
struct AlertCase {
  uint32_t mode;
  bool alert;
  uint32_t flags;
  int level;
};

TEST_F(SamplingTest, EventReportingByAlertMode) {
  const AlertCase cases[] = {
      {0, false, 0, 64},          {1, false, 0, 32},          {2, true, 0x40000000u, 32},
      {3, true, 0xC0000000u, 32}, {4, true, 0x60000000u, 32},
  };
  // A line that would go wrong if it were used as a format.
  const std::string line = "VPIKTX03 0a: 100% %s %n done";
  for (const auto& c : cases) {
    // Drops the previous mode's log and alerts, so that index 0 below belongs to this mode.
    orvhost::Reset();
    instance_->alertMode = c.mode;
    rec_ = IoRecord(0x0A, 'E', 0, -1, 16, 1, value_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec_);
    ReportConnectionEvent(&req, line.c_str());
    const auto log = orvhost::Log();
    // Must be fatal, because the checks below index the first entry.
    ASSERT_EQ(log.size(), 1u) << c.mode;
    EXPECT_EQ(log[0].level, c.level) << c.mode;
    EXPECT_EQ(log[0].text, line) << c.mode;
    const auto alerts = orvhost::Alerts();
    ASSERT_EQ(alerts.size(), c.alert ? 1u : 0u) << c.mode;
    if (!c.alert) continue;
    const auto& a = alerts[0];
    EXPECT_EQ(a.a1, 0);
    EXPECT_EQ(a.source, "VPIKTX");
    EXPECT_EQ(a.text, line);
    EXPECT_EQ(a.a4, 1000);
    EXPECT_EQ(a.flags, c.flags) << c.mode;
    EXPECT_EQ(a.a6, 1000);
    EXPECT_EQ(a.a7, 0);
    EXPECT_EQ(a.options, 0x0014);
    EXPECT_EQ(a.a9, 0);
    EXPECT_EQ(a.a10, 0);
    EXPECT_EQ(a.a11, 1);
    EXPECT_EQ(a.a12, 0xFFFFu);
  }

  // A failing alert changes nothing for the line.
  orvhost::Reset();
  instance_->alertMode = 2;
  orvhost::InjectStatus(orvhost::Fn::StartAlert, 1);
  VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec_);
  ReportConnectionEvent(&req, line.c_str());
  EXPECT_EQ(LogTexts(32), (std::vector<std::string>{line}));
  // The refused alert is not tried a second time.
  EXPECT_EQ(orvhost::CallCount(orvhost::Fn::StartAlert), 1);
}

// Gives the broken station a data gate and a clock gate, and another station a data gate. The last
// two are there to show up as extra pairs if the switch-off reaches too far.
class EmergencyTest : public SamplingTest {
 protected:
  void SetUp() override {
    SamplingTest::SetUp();
    data_ = Add("1230010");
    clock_ = Add("12S0001");
    other_ = Add("1330010");
  }
  uint32_t data_ = 0, clock_ = 0, other_ = 0;
};

TEST_F(EmergencyTest, BrokenConnectionDuringAHostRead) {
  const uint8_t ref = Connect(0x12, {{"", WithCrc("12 03 02 00 01")}});
  // The first send fails with status 6, which the driver logs as a broken connection.
  mdmlnk::InjectFault(ref, {mdmlnk::Op::Send, 1, mdmlnk::FaultKind::Status, 6});
  uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  GateIoRecord rec = IoRecord(0x12, '3', 0x10, -1, 16, 1, buffer, data_);
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);

  EXPECT_EQ(SingleRead(&req), 1);
  // The disconnect clears the request's flag, so one request does not trigger it twice.
  EXPECT_EQ(req.disconnectOnBreak, 0);
  // Both sides are released: the driver's table entry and the link's own handle.
  EXPECT_EQ(instance_->connection[0x12], VPI_NO_CONNECTION);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
  EXPECT_EQ(Flags(), (std::vector<Flag>{{data_, 16}}));
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> Send() error send: MDMLNK_Send() conn. broken",
                                      "VPIKTX> DoRead() error sending request, retry 1",
                                      "VPIKTX> SingleRead() , ret val is 1"}));
  EXPECT_EQ(LogTexts(32),
            (std::vector<std::string>{"VPIKTX03 12:modem connection with plc broken"}));
  ASSERT_EQ(orvhost::Alerts().size(), 1u);
  EXPECT_EQ(orvhost::Alerts()[0].text, "VPIKTX03 12:modem connection with plc broken");
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10})) << "one attempt, no retry pause";
  EXPECT_EQ(buffer[2], 0xAA);

  // The next read fails at once, without traffic; its single read takes the
  // gate out of sampling.
  mdmlnk::ClearCalls();
  orvhost::ClearLog();
  // Arms the flag again. With no connection left there is nothing to hang up, so the log holds
  // just the read's own line.
  req.disconnectOnBreak = 1;
  EXPECT_EQ(SingleRead(&req), 1);
  EXPECT_TRUE(mdmlnk::Calls().empty());
  // The first pair is left from the broken read, since ClearLog keeps flag calls; the second is
  // new.
  EXPECT_EQ(Flags(), (std::vector<Flag>{{data_, 16}, {data_, 16}}));
  EXPECT_EQ(LogTexts(64), (std::vector<std::string>{"VPIKTX> SingleRead() , ret val is 1"}));
}

TEST_F(EmergencyTest, BrokenConnectionDuringAHostWriteWithFailingHangUp) {
  const uint8_t ref = Connect(0x12, {});
  mdmlnk::InjectFault(ref, {mdmlnk::Op::Send, 1, mdmlnk::FaultKind::Status, 6});
  // The hang-up fails too, yet the table entry must still be freed, or the station would stay tied
  // to a dead link.
  mdmlnk::InjectFault(ref, {mdmlnk::Op::Disconnect, 1, mdmlnk::FaultKind::Status, 9});
  instance_->alertMode = 0;
  uint8_t buffer[4] = {};
  GateIoRecord rec = IoRecord(0x12, '3', 0x10, -1, 16, 1, buffer, data_);
  VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
  EXPECT_EQ(SingleWrite(&req), 1);
  EXPECT_EQ(instance_->connection[0x12], VPI_NO_CONNECTION);
  // In alert mode 0 the event line is logged at level 64 and so appears in this list. Its place
  // before the DoWrite line shows that the disconnect runs within the failed send, before the
  // write handles the error.
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{
                "VPIKTX> Send() error send: MDMLNK_Send() conn. broken",
                "VPIKTX> EmergencyDisconnect() error MDMLNK_Disconnect() comm. error",
                "VPIKTX03 12:modem connection with plc broken",
                "VPIKTX> DoWrite() send error, retry 1", "VPIKTX> SingleWrite() exited, rc= 1"}));
  EXPECT_TRUE(orvhost::Alerts().empty());
}

TEST_F(EmergencyTest, NoEmergencyDisconnectWithoutTheFlag) {
  const uint8_t ref = Connect(0x12, {});
  mdmlnk::InjectFault(ref, {mdmlnk::Op::Send, 1, mdmlnk::FaultKind::Status, 6});
  uint8_t buffer[4] = {};
  GateIoRecord rec = IoRecord(0x12, '3', 0x10, -1, 16, 1, buffer, data_);
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
  // The same fault with the flag cleared: the read still fails, but the connection, the gate's
  // sampling and the event report stay untouched.
  req.disconnectOnBreak = 0;
  EXPECT_EQ(SingleRead(&req), 1);
  EXPECT_EQ(instance_->connection[0x12], ref);
  EXPECT_TRUE(mdmlnk::IsOpen(ref));
  EXPECT_TRUE(Flags().empty());
  EXPECT_TRUE(orvhost::Alerts().empty());
  EXPECT_TRUE(LogTexts(32).empty());
}

}  // namespace
}  // namespace vpiktx::test
