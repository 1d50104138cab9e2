// VpiMain: the command table, the shut-down flag, the busy-station guard,
// the driver description and the shut-down of an instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "frame/frame.h"
#include "instance/instance.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

// Each test sends commands through VpiMain to an instance that SetUp has started, then checks the
// status, the log, the bytes of value_ and the instance block. Busy marks and connection entries
// are written straight into the block, so no station has to be simulated. Tests that end the
// instance and need it again must call ColdStart themselves.
class DispatchTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(ColdStart(1), 0);
    // The tests compare the log with exact lists, so the lines of the start itself must be gone
    // first.
    orvhost::ClearLog();
  }

  // No reader really runs: EndVpi in the fixture would wait for it forever.
  void TearDown() override {
    // Must come before the fixture's tear-down. The whole table is cleared, so a test may leave
    // whichever station it likes busy.
    for (uint8_t& b : instance_->busy) std::atomic_ref<uint8_t>(b).store(0);
    DriverTest::TearDown();
  }

  // The address does not come from the text: type H gets the letter 'O' as its address, the others
  // 0x000A, even for a text such as "12E0000". The text counts where a log line quotes it. All
  // gates share value_ as their buffer.
  GateIoRecord Gate(uint8_t station, char type, const char* text) {
    return WordGate(station, type, type == 'H' ? 'O' : 0x000A, value_, text);
  }

  // The entry is a plain byte that reader threads also access, hence the atomic_ref.
  void SetBusy(uint8_t station, uint8_t value) {
    std::atomic_ref<uint8_t>(instance_->busy[station]).store(value);
  }

  // Takes bytes 2 and 3 of the buffer, the second 16-bit word. It reads 0xA5A5 as long as nothing
  // was written there.
  uint16_t ValueWord() const {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(value_) + 2, 2);
    return v;
  }

  // The fill pattern makes a write visible: a test that still finds 0xA5A5A5A5 in value_[0] knows
  // that no handler stored a value there.
  alignas(8) uint32_t value_[4] = {0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u};
};

// Record and block are copied before the call and compared after it, and disconnectOnBreak starts
// at 7, a value no command here sets, so a write to it would show. The large codes must be refused
// just like the unused small ones.
TEST_F(DispatchTest, CodesWithoutHandlerAnswer2AndTouchNothing) {
  for (uint32_t code : {0u, 8u, 9u, 16u, 17u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    GateIoRecord record = Gate(0x12, '3', "123000A");
    const GateIoRecord before = record;
    const std::vector<unsigned char> block = block_;
    VpiRequest req = Request(code, &record);
    req.disconnectOnBreak = 7;
    EXPECT_EQ(VpiMain(&req), 2);
    EXPECT_EQ(req.disconnectOnBreak, 7);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
    EXPECT_EQ(block_, block);
    EXPECT_TRUE(orvhost::Log().empty());
  }
}

// Records the host failed to give: refused before any handler runs.
TEST_F(DispatchTest, MissingRecordsAnswer2) {
  EXPECT_EQ(VpiMain(nullptr), 2);
  GateIoRecord record = Gate(0x12, '3', "123000A");
  struct Case {
    uint32_t command;
    bool instance;
    bool argument;
  };
  // Each case lacks something its command needs. EndVpi and WarmStart take no argument, so for
  // them the missing instance alone is the reason; GetVpiInfo needs no instance, so for it the
  // missing argument is.
  const std::vector<Case> cases = {
      {VPI_SINGLE_READ, true, false},          {VPI_BLOCK_WRITE, true, false},
      {VPI_COLD_START, true, false},           {VPI_GET_VPI_INFO, true, false},
      {VPI_SINGLE_READ, false, true},          {VPI_END_VPI, false, false},
      {VPI_WARM_START, false, false},          {VPI_SINGLE_ADDRESS_PARSER, true, false},
      {VPI_BLOCK_ADDRESS_PARSER, true, false}, {VPI_BLOCK_READ, true, false},
      {VPI_SINGLE_WRITE, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    VpiRequest req = Request(c.command, c.argument ? &record : nullptr);
    if (!c.instance) req.instance = nullptr;
    req.disconnectOnBreak = 7;
    EXPECT_EQ(VpiMain(&req), 2);
    EXPECT_EQ(req.disconnectOnBreak, 7);
  }
  EXPECT_TRUE(orvhost::Log().empty());
  // The refused EndVpi above must not have set the shut-down flag, or every later command would be
  // turned away.
  EXPECT_FALSE(ended.load());

  // A station number outside the tables reaches no table and no handler.
  record.gate.station = 256;
  // The answer is 1 here, not 2: the record is present, only its station is out of range. 256 is
  // the first number above an 8-bit station and -1 the first below.
  EXPECT_EQ(Call(VPI_SINGLE_READ, &record), 1);
  record.gate.station = -1;
  EXPECT_EQ(Call(VPI_SINGLE_WRITE, &record), 1);
  EXPECT_EQ(value_[0], 0xA5A5A5A5u);
}

// The start value 7 shows who writes the field: WarmStart and the three unsupported commands turn
// it into 1 although the latter fail with status 1, while GetVpiInfo keeps the 7.
TEST_F(DispatchTest, FrameCommandsAndDisconnectOnBreak) {
  struct Case {
    uint32_t command;
    int32_t status;
    int32_t disconnectOnBreak;
    const char* line;  // level 32, or nullptr for none
  };
  const std::vector<Case> cases = {
      {VPI_WARM_START, 0, 1, nullptr},
      {VPI_CLOSE_COM, 1, 1, "VPIKTX> CloseCom() not supported"},
      {VPI_REOPEN_COM, 1, 1, "VPIKTX> ReOpenCom() not supported"},
      {VPI_CHANGE_VPI_PARAMS, 1, 1, "VPIKTX> ChangeVpiParams() not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    orvhost::ClearLog();
    VpiRequest req = Request(c.command, nullptr);
    req.disconnectOnBreak = 7;
    EXPECT_EQ(VpiMain(&req), c.status);
    EXPECT_EQ(req.disconnectOnBreak, c.disconnectOnBreak);
    std::vector<std::string> expected;
    if (c.line != nullptr) expected.push_back(c.line);
    EXPECT_EQ(LogTexts(), expected);
  }

  VpiInfoRecord info{};
  VpiRequest req = Request(VPI_GET_VPI_INFO, &info);
  req.disconnectOnBreak = 7;
  EXPECT_EQ(VpiMain(&req), 0);
  EXPECT_EQ(req.disconnectOnBreak, 7) << "GetVpiInfo leaves it alone";
}

TEST_F(DispatchTest, GetVpiInfoDescribesTheDriver) {
  VpiInfoRecord info{};
  // Filled in beforehand so that the checks below notice if the handler clears or overwrites the
  // reserved fields.
  info.reserved6 = 66;
  info.reserved7 = 77;
  VpiRequest req{};  // no instance needed
  req.command = VPI_GET_VPI_INFO;
  req.argument = &info;
  EXPECT_EQ(VpiMain(&req), 0);
  EXPECT_EQ(info.infoCode, 80);
  EXPECT_STREQ(info.driverName, "KTX - PERAX DRIVER");
  EXPECT_EQ(info.instanceSize, sizeof(VpiInstance));
  EXPECT_EQ(info.infoValue, 4);
  EXPECT_EQ(info.infoFlag, 1);
  EXPECT_EQ(info.reserved6, 66);
  EXPECT_EQ(info.reserved7, 77);
  EXPECT_EQ(LogTexts(0), (std::vector<std::string>{"VPIKTX: Entering GetVpiInfo()",
                                                   "VPIKTX: Returning from GetVpiInfo()"}));

  const std::string cd77(77, '\xCD');
  // The length adds up as 1 for the backspace, 80 for each of the first two lines with their line
  // feed, and 79 for the last. The middle line is 1 + 54 characters of text + 23 blanks + 1 = 79.
  const std::string expected = std::string("\x08") + "\xC9" + cd77 + "\xBB\n" + "\xBA" +
                               " VPIKTX:  PERAX  P200, P200X using MULTI MODEM Driver." +
                               std::string(23, ' ') + "\xBA\n" + "\xC8" + cd77 + "\xBC";
  ASSERT_EQ(expected.size(), 240u);
  ASSERT_NE(info.banner, nullptr);
  EXPECT_EQ(std::strlen(info.banner), 240u);
  EXPECT_EQ(std::string(info.banner), expected);
  // Three box lines of 79 characters after the backspace.
  std::string body(info.banner + 1);
  size_t start = 0;
  for (int line = 0; line < 3; ++line) {
    size_t end = body.find('\n', start);
    // The last box line has no line feed, so it ends where the string ends.
    if (end == std::string::npos) end = body.size();
    EXPECT_EQ(end - start, 79u) << "line " << line + 1;
    start = end + 1;
  }
}

TEST_F(DispatchTest, BusyStationGuard) {
  struct Case {
    uint32_t command;
    uint8_t station;
    char type;
    const char* text;
    const char* refusedAs;  // command name in the busy line, nullptr when it passes
  };
  const std::vector<Case> cases = {
      {VPI_SINGLE_READ, 0x12, '3', "123000A", "SingleRead"},
      {VPI_BLOCK_READ, 0x12, '4', "124000A", "BlockRead"},
      {VPI_SINGLE_WRITE, 0x12, 'E', "12E0000", "SingleWrite"},
      {VPI_SINGLE_WRITE, 0x12, 'D', "12D0000", "SingleWrite"},
      {VPI_SINGLE_WRITE, 0x12, 'I', "12I0000", "SingleWrite"},
      {VPI_SINGLE_WRITE, 0x12, '3', "123000A", "SingleWrite"},
      {VPI_BLOCK_WRITE, 0x12, '3', "123000A", "BlockWrite"},
      {VPI_SINGLE_READ, 0x12, 'I', "12I0000", nullptr},
      {VPI_SINGLE_READ, 0x12, 'E', "12E0000", nullptr},
      {VPI_SINGLE_READ, 0x12, 'H', "12HO", nullptr},
      {VPI_SINGLE_WRITE, 0x12, 'H', "12HO", nullptr},
      {VPI_SINGLE_READ, 0x13, 'E', "13E0000", nullptr},
  };
  SetBusy(0x12, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << " " << c.text);
    orvhost::ClearLog();
    std::fill(std::begin(value_), std::end(value_), 0xA5A5A5A5u);
    GateIoRecord record = Gate(c.station, c.type, c.text);
    VpiRequest req = Request(c.command, &record);
    req.disconnectOnBreak = 0;
    const int32_t status = VpiMain(&req);
    bool busyLine = false;
    // A command that passes may log lines of its own, so only the busy text is searched for.
    for (const std::string& line : LogTexts()) {
      busyLine |= line.find("busy reading time-stamp data") != std::string::npos;
    }
    if (c.refusedAs != nullptr) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(LogTexts(),
                std::vector<std::string>{std::string("VPIKTX> ") + c.refusedAs + "('" + c.text +
                                         "') failed, plc " + (c.station == 0x12 ? "12" : "13") +
                                         "h busy reading time-stamp data"});
      EXPECT_EQ(LogTexts(64).size(), 1u);
      EXPECT_EQ(req.disconnectOnBreak, 1) << "set before the guard";
      EXPECT_EQ(value_[0], 0xA5A5A5A5u) << "handler not called";
    } else {
      EXPECT_FALSE(busyLine);
    }
    // A missing busy line alone would not prove that the handler ran. Here the word must have
    // changed from 0xA5A5 to VPI_NO_CONNECTION, since no station is connected.
    if (c.refusedAs == nullptr && c.command == VPI_SINGLE_READ && c.type != 'H') {
      EXPECT_EQ(ValueWord(), VPI_NO_CONNECTION) << "the connection gate's handler answered";
    }
  }
}

// Parsing only splits the address text, so a busy station is no obstacle: "123000A" gives station
// 0x12, type '3' and address 0x000A, both numbers read as hexadecimal.
TEST_F(DispatchTest, ParserCommandsPassABusyStation) {
  SetBusy(0x12, 1);
  GateParseRecord record{};
  record.addressText = "123000A";
  record.hostGateType = 0;
  record.count = 1;
  EXPECT_EQ(Call(VPI_SINGLE_ADDRESS_PARSER, &record), 0);
  EXPECT_EQ(record.gate.station, 0x12);
  EXPECT_EQ(record.gate.memoryType, '3');
  EXPECT_EQ(record.gate.address, 0x000A);
  EXPECT_TRUE(LogTexts(64).empty());
}

// The flag holds for the whole driver, not for one instance. While it is set even code 9,
// otherwise answered with 2, and CloseCom, otherwise 1, return 0 without a log line.
TEST_F(DispatchTest, NothingPassesAfterEndVpiUntilColdStart) {
  EXPECT_EQ(Call(VPI_END_VPI, nullptr), 0);
  EXPECT_TRUE(ended.load());

  // Another instance, whose block was never started: still nothing happens.
  std::vector<unsigned char> other(sizeof(VpiInstance), 0xCD);
  orvhost::ClearLog();
  for (uint32_t code : std::vector<uint32_t>{VPI_SINGLE_READ, VPI_SINGLE_WRITE, VPI_CLOSE_COM,
                                             VPI_END_VPI, 9, 99}) {
    SCOPED_TRACE(code);
    GateIoRecord record = Gate(0x01, '3', "013000A");
    VpiRequest req{};
    req.instance = reinterpret_cast<VpiInstance*>(other.data());
    req.command = code;
    req.vpiNumber = 4;
    req.disconnectOnBreak = 7;
    req.argument = &record;
    EXPECT_EQ(VpiMain(&req), 0);
    EXPECT_EQ(req.disconnectOnBreak, 7);
    EXPECT_EQ(value_[0], 0xA5A5A5A5u);
    // The block holds only 0xCD bytes, so its pointers are garbage; it must come back unchanged.
    EXPECT_EQ(other, std::vector<unsigned char>(sizeof(VpiInstance), 0xCD));
    EXPECT_EQ(Call(code, &record), 0);
  }
  EXPECT_TRUE(orvhost::Log().empty());

  // The driver description stays available to a host that starts anew.
  VpiInfoRecord info{};
  EXPECT_EQ(Call(VPI_GET_VPI_INFO, &info), 0);
  EXPECT_EQ(info.instanceSize, sizeof(VpiInstance));

  EXPECT_EQ(ColdStart(1), 0);
  EXPECT_FALSE(ended.load());
  // Status 1 is CloseCom's ordinary answer, which shows that commands reach their handlers again.
  EXPECT_EQ(Call(VPI_CLOSE_COM, nullptr), 1);
}

TEST_F(DispatchTest, EndVpiHangsUpAndReleases) {
  auto result = std::make_shared<mdmlnk::ScriptResult>();
  const int call = mdmlnk::AddIncomingCall(mdmlnk::MakeScriptedLine({}, result));
  ASSERT_GE(call, 0);
  std::atomic_ref<uint8_t>(instance_->connection[5]).store(static_cast<uint8_t>(call));
  // A bad reference must be logged and must not stop the shut-down: the real call is closed and
  // every entry is reset all the same.
  std::atomic_ref<uint8_t>(instance_->connection[0x10]).store(200);  // not a connection
  // Read before the shut-down, because the check at the end needs the id the instance had while it
  // was running.
  const uint8_t clientId = instance_->clientId;

  EXPECT_EQ(Call(VPI_END_VPI, nullptr), 0);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "VPIKTX> EndVpi() disconnecting all MM connections",
                            "VPIKTX> EndVpi() MDMLNK_Disconnect(200), ill. conn. reference"}));
  EXPECT_FALSE(mdmlnk::IsOpen(call));
  for (uint8_t entry : instance_->connection) ASSERT_EQ(entry, VPI_NO_CONNECTION);
  EXPECT_EQ(instance_->zones, nullptr);
  EXPECT_EQ(instance_->zoneCount, 0);
  EXPECT_EQ(instance_->zoneCapacity, 0);
  bool removed = false;
  for (const auto& client : orvhost::Clients()) removed |= client.id == clientId && client.removed;
  EXPECT_TRUE(removed);
}

TEST_F(DispatchTest, EndVpiWithNothingToReleaseLogsOneLine) {
  // Ends the instance from SetUp first, so that the second EndVpi meets one that has just been
  // started and has no connections.
  Call(VPI_END_VPI, nullptr);
  ASSERT_EQ(ColdStart(0), 0);
  orvhost::ClearLog();
  EXPECT_EQ(Call(VPI_END_VPI, nullptr), 0);
  EXPECT_EQ(LogTexts(),
            std::vector<std::string>{"VPIKTX> EndVpi() disconnecting all MM connections"});
}

// The host frees the block once EndVpi returns: a reader still running must
// have finished with the block and the zone list by then.
TEST_F(DispatchTest, EndVpiWaitsForRunningReaders) {
  instance_->commTimeout = 1;  // report the wait after 30 ms
  // A reader as the driver starts one: counted as a use of the instance
  // from before its station is busy until after it is not.
  InstanceUse use;
  // Entered here and not in the thread: otherwise EndVpi could look before the reader was counted
  // and return without waiting.
  ASSERT_TRUE(EnterInstance(instance_, &use, true));
  SetBusy(0x21, 1);
  std::atomic<bool> readerDone{false};
  std::thread reader([this, &readerDone, &use] {
    // Ends only once EndVpi has waited for it long enough to say so.
    EXPECT_TRUE(WaitLogged(32, "VPIKTX> EndVpi() waiting for time-stamp data readers to end"));
    // Still allowed: the list exists until the reader has ended.
    volatile uint8_t first = instance_->zones[0];
    (void)first;
    // Set before the busy entry is cleared and the use is given back, so an EndVpi that returns
    // too early finds it still false.
    readerDone.store(true);
    std::atomic_ref<uint8_t>(instance_->busy[0x21]).store(0, std::memory_order_release);
    LeaveInstance(&use);
  });
  // Blocks this thread while the reader waits for the log line that EndVpi writes after its
  // time-out; that line releases the reader, whose leaving releases EndVpi.
  EXPECT_EQ(Call(VPI_END_VPI, nullptr), 0);
  // Checked before the join, since after it the flag would be true however early EndVpi had
  // returned.
  EXPECT_TRUE(readerDone.load());
  reader.join();
  EXPECT_EQ(instance_->zones, nullptr);
  const auto lines = LogTexts(32);
  // The wait is reported once, however long it goes on.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "VPIKTX> EndVpi() waiting for time-stamp data readers to end"),
            1);
}

}  // namespace
}  // namespace vpiktx::test
