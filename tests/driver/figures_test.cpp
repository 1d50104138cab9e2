// Station figures ('L' gates): their addresses as the parser commands take
// them, and the figures of whole calls over clean and faulted lines, read
// back through VpiMain and checked against the modem library's own record
// of what went over the line.
#include <atomic>
#include <thread>

#include "format/station_figures.h"
#include "os/os.h"
#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;
constexpr int kLines = 30;  // journal lines: two chunks of 24 and 6

// The driver's clock for call durations: the sleeps it asked for, as if
// each had been waited.
uint64_t SleptMs() {
  uint64_t total = 0;
  for (uint32_t ms : Sleeps()) total += ms;
  return total;
}

// What the modem library recorded: JBUS frames and bytes both ways.
struct LineRecord {
  uint32_t frames = 0;  // sends other than the identity byte
  uint32_t sent = 0;
  uint32_t received = 0;
};
LineRecord Recorded() {
  LineRecord r;
  for (const auto& c : mdmlnk::Calls()) {
    if (c.fn == "Send" && c.status == 0) {
      r.sent += static_cast<uint32_t>(c.bytes.size());
      if (c.bytes != std::vector<uint8_t>{0x93}) ++r.frames;
    } else if (c.fn == "Receive") {
      r.received += static_cast<uint32_t>(c.bytes.size());
    }
  }
  return r;
}

class FiguresTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    os::SetMonotonicHook(&SleptMs);
  }
  void TearDown() override {
    os::SetMonotonicHook(nullptr);
    HistoryTest::TearDown();
  }

  void Build(peraxsim::Model model = peraxsim::Model::P200) {
    Start("COMM_TIMEOUT = 1\nIFG = 250\n");
    SetLocalNow(MakeTm(2006, 3, 14, 10, 0, 0));
    station_ = NewStation(model, kSt);
    ASSERT_TRUE(station_->AddFile(kJournalFile, 100, kJournalAddress));
    AddGate("0A30010");
    Append(kLines);
  }
  void Append(int n) {
    for (int k = 0; k < n; ++k) station_->AppendLine(kJournalFile, JournalLine(next_++));
  }

  // Parses the figure's gate through VpiMain as the host would, then reads it.
  // Returns the parse status in *parsed when given.
  uint32_t Read(int address, uint8_t station = kSt, int32_t* readStatus = nullptr) {
    char text[16];
    std::snprintf(text, sizeof text, "%02XL%04X", station, address);
    GateParseRecord parse{};
    parse.addressText = text;
    parse.hostGateType = FigureWidth(address) == 32 ? VPI_GATE_32BIT_4 : VPI_GATE_16BIT_0;
    parse.count = 1;
    EXPECT_EQ(Call(VPI_SINGLE_ADDRESS_PARSER, &parse), 0) << text;
    uint32_t buffer[2] = {0xDEADBEEF, 0xDEADBEEF};
    GateIoRecord rec{};
    rec.text = text;
    rec.gate = parse.gate;
    rec.hostGateType = parse.hostGateType;
    rec.count = 1;
    rec.data = buffer;
    const int32_t rc = Call(VPI_SINGLE_READ, &rec);
    if (readStatus != nullptr) *readStatus = rc;
    EXPECT_EQ(rc, 0) << text;
    if (parse.gate.width == 32) return buffer[0];
    uint16_t word;
    std::memcpy(&word, reinterpret_cast<unsigned char*>(buffer) + 2, 2);
    return word;
  }
  std::vector<uint32_t> All(uint8_t station = kSt) {
    std::vector<uint32_t> out;
    for (int a = 0; a < kFigureCount; ++a) out.push_back(Read(a, station));
    return out;
  }

  int32_t WriteGate(char type, int address = 0, uint16_t value = 0) {
    uint16_t buffer[2] = {0, value};
    GateIoRecord rec = WordGate(kSt, type, address, buffer, "0AL....");
    return Call(VPI_SINGLE_WRITE, &rec);
  }
  // An I-gate collection, to its end.
  void CollectOut() {
    ASSERT_EQ(WriteGate('I'), 0);
    ASSERT_TRUE(WaitIdle(kSt));
  }

  // The figures a call should show, from the line's record; the link faults
  // and the result are the case's.
  struct Want {
    uint32_t retries = 0, crc = 0, timeouts = 0, foreign = 0;
    uint32_t logged = 0, lost = 0;
    CallResult result = kCallCollected;
    bool incoming = false;
    bool failed = false;
  };
  void ExpectCall(const Want& w, const std::vector<uint32_t>& before) {
    const LineRecord line = Recorded();
    const std::vector<uint32_t> got = All();
    std::vector<uint32_t> want = before;
    want[w.incoming ? kCallsIn : kCallsOut] += 1;
    if (w.failed) want[w.incoming ? kCallsInFailed : kCallsOutFailed] += 1;
    want[kLastResult] = w.result;
    want[kLastDuration] = static_cast<uint32_t>(SleptMs() / 1000);
    if (w.result == kCallCollected || w.result == kCallBroken) {
      want[kLastRecordsLogged] = w.logged;
      want[kLastRecordsLost] = w.lost;
    }
    const uint32_t link[5] = {line.frames - w.retries, w.retries, w.crc, w.timeouts, w.foreign};
    for (int k = 0; k < 5; ++k) {
      want[kRequests + k] += link[k];
      want[kLastRequests + k] = link[k];
    }
    want[kBytesSent] += line.sent;
    want[kBytesReceived] += line.received;
    if (w.result == kCallCollected) {
      // The fixture's clock: 2006-03-14 10:00:00, in UTC.
      want[kLastGoodCollection] = 1142330400;
      const uint32_t fields[6] = {2006, 3, 14, 10, 0, 0};
      for (int k = 0; k < 6; ++k) want[kLastGoodYear + k] = fields[k];
    }
    for (int a = 0; a < kFigureCount; ++a) EXPECT_EQ(got[a], want[a]) << "figure " << a;
    if (got != want)
      ADD_FAILURE() << "the driver's lines:\n" << testing::PrintToString(LogTexts(64));
  }
  // Clears what the next call is measured against.
  void Mark() {
    mdmlnk::ClearCalls();
    ClearSleeps();
    orvhost::ClearValueLog();
  }

  std::shared_ptr<peraxsim::Station> station_;
  int next_ = 0;
};

// Sends of the identity exchange and its two receives come first on a
// dialled connection; these count JBUS receives from there.
constexpr int kIdentityReceives = 2;

TEST_F(FiguresTest, AddressesAsTheParserCommandsTakeThem) {
  Start();
  struct Case {
    const char* text;
    int32_t hostType;
    int command;
    int result;
    int32_t width;     // when accepted
    const char* line;  // when refused
  };
  const Case cases[] = {
      {"05L0000", 4, 3, 0, 32, nullptr},
      {"05L0004", 0, 3, 0, 16, nullptr},
      {"05L0007", 2, 3, 0, 16, nullptr},
      {"05L0013", 5, 3, 0, 32, nullptr},
      {"05L0014", 4, 3, 0, 32, nullptr},
      {"05L0015", 1, 3, 0, 16, nullptr},
      {"05L001A", 0, 3, 0, 16, nullptr},
      {"FFL1D 3", 0, 3, 1, 0, "VPIKTX> Parse() illegal gate addr for L gate, 'FFL1D 3'"},
      {"05L1 23", 4, 3, 0, 32, nullptr},
      {"05L001B", 4, 3, 0, 32, nullptr},
      {"05L001C", 0, 3, 0, 16, nullptr},
      {"05L001D", 0, 3, 1, 0, "VPIKTX> Parse() illegal gate addr for L gate, '05L001D'"},
      {"05LFFFF", 4, 3, 1, 0, "VPIKTX> Parse() illegal gate addr for L gate, '05LFFFF'"},
      {"05L00040", 6, 3, 1, 0, "VPIKTX> Parse() no bit number on L gates, '05L00040'"},
      {"05L0008", 0, 3, 1, 0, "VPIKTX> SingleParse() gate type should be 32 bit, '05L0008'"},
      {"05L0004", 4, 3, 1, 0, "VPIKTX> SingleParse() gate type should be 16 bit, '05L0004'"},
      {"05L0008", 4, 4, 1, 0, "VPIKTX> BlockParse() illegal memtype for blocks"},
      {"05L00", 0, 3, 1, 0, "VPIKTX> Parse() illegal gate address string length, '05L00'"},
      {"05l0000", 4, 3, 1, 0, "VPIKTX> Parse() illegal char #3 in 05l0000"},
      {"0L50000", 4, 3, 1, 0, "VPIKTX> Parse() illegal char #2 in 0L50000"},
      {"05CL000", 0, 3, 1, 0, "VPIKTX> Parse() illegal char #4 in 05CL000"},
      {"$AL3-005", 0, 3, 1, 0, "VPIKTX> Parse() illegal char #3 in $AL3-005"},
      {"$A03-005", 0, 3, 0, 16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    orvhost::ClearLog();
    GateParseRecord rec{};
    rec.addressText = c.text;
    rec.hostGateType = c.hostType;
    rec.count = c.command == 4 ? 2 : 1;
    EXPECT_EQ(Call(static_cast<uint32_t>(c.command), &rec), c.result);
    if (c.result == 0) {
      EXPECT_EQ(rec.gate.width, c.width);
      EXPECT_EQ(rec.gate.bitNumber, -1);
      EXPECT_TRUE(LogTexts().empty());
    } else {
      EXPECT_EQ(LogTexts(), std::vector<std::string>{c.line});
    }
  }
  // Untied to the on-line connection: no host sampling call at the parse.
  GateParseRecord rec{};
  rec.addressText = "05L0012";
  rec.hostGateType = 4;
  rec.count = 1;
  orvhost::ClearLog();
  ASSERT_EQ(Call(VPI_SINGLE_ADDRESS_PARSER, &rec), 0);
  EXPECT_EQ(rec.gate.memoryType, 'L');
  EXPECT_EQ(rec.gate.address, 0x12);
}

TEST_F(FiguresTest, ZeroAtColdStartAndOnlyAddressZeroWrites) {
  Build();
  EXPECT_EQ(All(), std::vector<uint32_t>(kFigureCount, 0));
  CollectOut();
  EXPECT_EQ(Read(kCallsOut), 1u);

  orvhost::ClearLog();
  for (int address : {0x01, 0x08, 0x1A}) {
    EXPECT_EQ(WriteGate('L', address), 1);
    EXPECT_TRUE(LoggedLine(
        64,
        "VPIKTX> SingleWrite('0AL....') station figures are read only, write 0000 to reset them"));
  }
  uint16_t four[4] = {};
  GateIoRecord block = IoRecord(kSt, 'L', 0, -1, 32, 4, four);
  EXPECT_EQ(Call(VPI_BLOCK_WRITE, &block), 1);
  EXPECT_EQ(Read(kCallsOut), 1u);
  EXPECT_NE(Read(kRequests), 0u);

  // Another station's figures stay; this one's all go back to 0.
  EXPECT_EQ(WriteGate('L', 0, 1234), 0);
  EXPECT_EQ(All(), std::vector<uint32_t>(kFigureCount, 0));

  // A cold start of the running instance starts them at 0 again.
  CollectOut();
  EXPECT_EQ(Read(kCallsOut), 1u);
  ASSERT_EQ(ColdStart(), 0);
  EXPECT_EQ(All(), std::vector<uint32_t>(kFigureCount, 0));
}

mdmlnk::Fault ReceiveFault(int nth, mdmlnk::FaultKind kind, uint32_t byteIndex = 0,
                           uint32_t status = 0) {
  mdmlnk::Fault f;
  f.op = mdmlnk::Op::Receive;
  f.nth = nth;
  f.kind = kind;
  f.byteIndex = byteIndex;
  f.mask = 0x5A;
  f.status = status;
  return f;
}

// The first JBUS reply (the file table) comes in three receives: station
// and function, byte count, then data and CRC.
TEST_F(FiguresTest, EachFigureOfACallOverAFaultedLine) {
  struct Case {
    const char* name;
    mdmlnk::Fault fault;
    bool injected;
    Want want;
    uint8_t identity = kSt;  // the number the station answers the call with
  };
  const Case cases[] = {
      {"clean", {}, false, {}},
      {"dropped reply",
       ReceiveFault(kIdentityReceives + 1, mdmlnk::FaultKind::Silence),
       true,
       {.retries = 1, .timeouts = 1}},
      {"crc error",
       ReceiveFault(kIdentityReceives + 3, mdmlnk::FaultKind::Corrupt, 4),
       true,
       {.retries = 1, .crc = 1}},
      {"reply of another station",
       ReceiveFault(kIdentityReceives + 1, mdmlnk::FaultKind::Corrupt, 0),
       true,
       {.retries = 1, .foreign = 1}},
      {"cut",
       ReceiveFault(kIdentityReceives + 4, mdmlnk::FaultKind::Status, 0, mdmlnk::kBroken),
       true,
       {.result = kCallBroken, .failed = true}},
      {"another station answers the call",
       {},
       false,
       {.result = kCallWrongPlc, .failed = true},
       0x0B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    next_ = 0;
    Build();
    // A first collection, so that the faulted one finds figures to add to.
    CollectOut();
    Append(5);
    const std::vector<uint32_t> before = All();
    Mark();
    if (c.injected) mdmlnk::InjectFault(mdmlnk::kNextConnection, c.fault);
    station_->SetIdentity(c.identity);
    if (c.want.result == kCallWrongPlc) {
      EXPECT_EQ(WriteGate('I'), 1);
    } else {
      CollectOut();
    }
    Want w = c.want;
    if (w.result == kCallCollected) w.logged = 5;
    ExpectCall(w, before);
    mdmlnk::ClearFaults();
  }
}

TEST_F(FiguresTest, RefusedDialCallInOnlineCallAndRecordsLost) {
  Build();
  {
    SCOPED_TRACE("refused dial");
    const std::vector<uint32_t> before = All();
    Mark();
    mdmlnk::InjectConnectStatus(kSt, 3);
    EXPECT_EQ(WriteGate('I'), 1);
    ExpectCall({.result = kCallRefused, .failed = true}, before);
    EXPECT_EQ(Read(kLastRequests), 0u);
  }
  {
    SCOPED_TRACE("call-in");
    const std::vector<uint32_t> before = All();
    Mark();
    const int ref = peraxsim::PlaceAlarmCall(station_);
    ASSERT_GE(ref, 0);
    ASSERT_EQ(WriteGate('A', 0, static_cast<uint16_t>(ref)), 0);
    ASSERT_TRUE(WaitIdle(kSt));
    ExpectCall({.logged = kLines, .incoming = true}, before);
  }
  {
    SCOPED_TRACE("on-line call, one read, hung up");
    const std::vector<uint32_t> before = All();
    Mark();
    ASSERT_EQ(WriteGate('E'), 0);
    EXPECT_EQ(Read(kLastResult), static_cast<uint32_t>(kCallOnline));
    uint16_t value[2] = {};
    GateIoRecord word = WordGate(kSt, '3', 0x0010, value);
    EXPECT_EQ(Call(VPI_SINGLE_READ, &word), 0);
    ASSERT_EQ(WriteGate('D'), 0);
    const std::vector<uint32_t> got = All();
    ExpectCall({.result = kCallOnline}, before);
    // An on-line call is no collection: the records of the last one stay.
    EXPECT_EQ(got[kLastRecordsLogged], static_cast<uint32_t>(kLines));
  }
  {
    SCOPED_TRACE("file cleared since the last collection");
    station_->ClearFile(kJournalFile);
    Append(3);
    const std::vector<uint32_t> before = All();
    Mark();
    CollectOut();
    ExpectCall({.logged = 3, .lost = 1}, before);
  }
}

// Host threads read every figure while collections run; each total only
// grows, and at the end they equal the line's record.
TEST_F(FiguresTest, ReadsFromHostThreadsWhileCollectionsRun) {
  Build();
  Mark();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::vector<uint32_t> last(kFigureCount, 0);
      while (!done.load()) {
        for (int a : {int{kCallsOut}, int{kRequests}, int{kBytesSent}, int{kBytesReceived}}) {
          const uint32_t v = Read(a);
          EXPECT_GE(v, last[a]) << "figure " << a;
          last[a] = v;
        }
        Read(kLastResult);
        reads.fetch_add(1);
      }
    });
  }
  constexpr int kCollections = 4;
  for (int n = 0; n < kCollections; ++n) {
    Append(3);
    CollectOut();
  }
  // At least one round of reads after the last collection.
  const int seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  const LineRecord line = Recorded();
  EXPECT_EQ(Read(kCallsOut), static_cast<uint32_t>(kCollections));
  EXPECT_EQ(Read(kRequests), line.frames);
  EXPECT_EQ(Read(kBytesSent), line.sent);
  EXPECT_EQ(Read(kBytesReceived), line.received);
  EXPECT_EQ(Read(kLastRecordsLogged), 3u);
}

}  // namespace
}  // namespace vpiktx::test
