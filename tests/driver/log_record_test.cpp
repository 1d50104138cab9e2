// Record logging: gate lookup order, values by station model and memory
// type, time stamps, and the lines of every path that skips a record.
#include "history_fixture.h"

namespace vpiktx::test {
namespace {

// Feeds hand-built history records straight to LogRecord(), without a station or a call, and
// checks what reaches the host. A test starts the driver with a station model line, adds gates
// whose address text LogRecord() must find, and passes one record through Log(). The outcome is
// then read from the host's value log, the driver's log lines and the station's last-query entry.
// Gates are added after Start() and before the record, since the lookup happens while the record
// is handled.
constexpr uint8_t kStation = 0x0A;

class LogRecordTest : public HistoryTest {
 protected:
  // Returns LogRecord()'s own result. The connection gate has no buffer because the tests read
  // values from the host's value log instead.
  int Log(const std::vector<uint16_t>& line, uint16_t file = kJournalFile) {
    GateIoRecord gate = ConnectionGate(kStation, '3', nullptr);
    VpiRequest req = Request(VPI_SINGLE_WRITE, &gate);
    return LogRecord(&req, line.data(), file);
  }
  // Journal layout: date, time, address, then two value words. The date and time are fixed so that
  // they match kStamp; tests that need another time overwrite element 1.
  std::vector<uint16_t> Line(uint16_t jbus, uint16_t wa, uint16_t wb) {
    return {DateOf(0, 3, 14), TimeOf(10, 20, 30), jbus, wa, wb};
  }
  static constexpr uint32_t kStamp = 1142331630;  // 2006-03-14 10:20:30 UTC
};

// The number of lookups proves the order 1, 2, 3, 4, C and that the search stops at the first hit.
// In the last case both C and 3 exist, and 3 wins after three lookups.
TEST_F(LogRecordTest, LooksUpTheMemoryTypesInOrder) {
  struct Case {
    const char* present;  // gate texts that exist
    int lookups;
    const char* found;
  };
  const Case cases[] = {
      {"0A10123", 1, "0A10123"}, {"0A20123", 2, "0A20123"}, {"0A30123", 3, "0A30123"},
      {"0A40123", 4, "0A40123"}, {"0AC0123", 5, "0AC0123"}, {"0AC0123 0A30123", 3, "0A30123"},
  };
  Start("P200X = 0a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present);
    // Clears gates, values and call counts but leaves the driver running. The record's time
    // therefore repeats from case to case, and it must still be logged although it is not newer
    // than the last-query entry.
    orvhost::Reset();
    std::string texts = c.present;
    uint32_t foundId = 0;
    // Gate texts are seven characters plus a separating space, hence steps of 8.
    for (size_t at = 0; at < texts.size(); at += 8) {
      const std::string text = texts.substr(at, 7);
      const uint32_t id = AddGate(text, text[2] == 'C' ? 4 : text[2] <= '2' ? 6 : 0);
      if (text == c.found) foundId = id;
    }
    EXPECT_EQ(Log(Line(0x0123, 0, 1)), 0);
    EXPECT_EQ(orvhost::CallCount(orvhost::Fn::GetGateIdByAddressStr), c.lookups);
    ASSERT_EQ(orvhost::ValueLog().size(), 1u);
    EXPECT_EQ(orvhost::ValueLog()[0].gateId, foundId);
  }
}

// On a P200X a counter is wa * 65536 + wb, and words and bits use all of wb or its lowest bit. The
// P200 and P200 V2 cases take wb from its high byte: 0x0012, 0x3456 gives 0x1234 = 4660, and
// 0xAB12 gives 0xAB. Bit 0x0100 therefore reads 1 on a P200 and 0 on a P200X.
TEST_F(LogRecordTest, TakesTheValueByStationModel) {
  struct Case {
    const char* what;
    const char* model;  // configuration line
    char type;
    uint16_t file;
    uint16_t wa, wb;
    double value;
  };
  const Case cases[] = {
      {"counter on a P200X", "P200X = 0a\n", 'C', 1, 0x0012, 0x3456, 0x12 * 65536.0 + 0x3456},
      {"counter on a P200", "P200 = 0a\n", 'C', 1, 0x0012, 0x3456, 0x12 * 256.0 + 0x34},
      {"counter on a P200 V2", "P200V2 = 0a\n", 'C', 1, 0x0012, 0x3456, 0x12 * 256.0 + 0x34},
      {"word on a P200X", "P200X = 0a\n", '3', 1, 0x7777, 0xAB12, 0xAB12},
      {"word on a P200", "P200 = 0a\n", '3', 1, 0x7777, 0xAB12, 0xAB},
      {"input word on a P200 V2", "P200V2 = 0a\n", '4', 1, 0, 0x1200, 0x12},
      {"bit 0x0100 on a P200X", "P200X = 0a\n", '1', 1, 0, 0x0100, 0},
      {"bit 0x0100 on a P200", "P200 = 0a\n", '1', 1, 0, 0x0100, 1},
      {"input bit 0x0001 on a P200X", "P200X = 0a\n", '2', 1, 0, 0x0001, 1},
      {"input bit 0x0001 on a P200", "P200 = 0a\n", '2', 1, 0, 0x0001, 0},
      {"memo file 0x0040 word on a P200", "P200 = 0a\n", '3', 0x0040, 0x1111, 0x5A01, 0x5A},
      {"memo file 0x0040 counter on a P200X", "P200X = 0a\n", 'C', 0x0040, 0x0001, 0x0002, 65538},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start(c.model);
    // A memo file's gate is addressed by the file number, so file 0x0040 is looked up as
    // '0A30040'.
    const uint16_t jbus = c.file == kJournalFile ? 0x0123 : c.file;
    char text[16];
    std::snprintf(text, sizeof text, "0A%c%04X", c.type, jbus);
    const uint32_t id = AddGate(text, c.type == 'C' ? 4 : c.type <= '2' ? 6 : 0);
    std::vector<uint16_t> line = Line(0x0123, c.wa, c.wb);
    // Memo records carry no address word, so the values move up to elements 2 and 3.
    if (c.file != kJournalFile) line = {line[0], line[1], c.wa, c.wb};
    EXPECT_EQ(Log(line, c.file), 0);
    const auto values = orvhost::ValueLog();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].gateId, id);
    EXPECT_EQ(values[0].value, c.value);
    EXPECT_EQ(values[0].timestamp, kStamp);
    EXPECT_EQ(values[0].kind, 2);
    EXPECT_EQ(values[0].clientId, instance_->clientId);
  }
}

// The dump shows the value words low byte first, the address is printed in decimal (0x0123 = 291),
// and 1193046 is shortened to six digits.
TEST_F(LogRecordTest, LogsWhatItStores) {
  Start("P200X = 0a\n");
  AddGate("0AC0123", 4);
  EXPECT_EQ(Log(Line(0x0123, 0x0012, 0x3456)), 0);
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: GetLastHoro:  mem: C   12 00 56 34"));
  EXPECT_TRUE(
      LoggedLine(32,
                 "VPIKTX: LogRecord() Jbus Addr: 291 Tag '0AC0123' Stroing 1.19305e+06 Timestamp: "
                 "06/03/14 10:20:30"));
  const uint8_t expected[6] = {106, 3, 14, 10, 20, 30};
  EXPECT_EQ(
      std::vector<uint8_t>(instance_->lastQuery[kStation], instance_->lastQuery[kStation] + 6),
      std::vector<uint8_t>(expected, expected + 6));
}

// A record that cannot be stored still returns 0; only a failing lookup call returns 1. The
// last-query entry is raised even when conversion or value logging fails, but not when the gate is
// missing or the time is invalid.
TEST_F(LogRecordTest, SkippedRecordsAreLoggedAndCountAsHandled) {
  struct Case {
    const char* what;
    bool gate;
    // 0xC000 holds hour 24 in its top five bits, which the time check refuses.
    uint16_t time;
    orvhost::Fn inject;
    uint32_t status;
    int skip;
    int result;
    bool lastQueryRaised;
    std::vector<std::string> lines;  // level 32 unless noted in the text
  };
  const Case cases[] = {
      {"no gate in any memory type",
       false,
       TimeOf(10, 20, 30),
       orvhost::Fn::Count_,
       0,
       0,
       0,
       false,
       {"VPIKTX> LogRecord() No tag was found for JBUS Address '123' "}},
      {"invalid time",
       true,
       0xC000,
       orvhost::Fn::Count_,
       0,
       0,
       0,
       false,
       {"VPIKTX> Horo2SecSince1970() illgeal time 14/03/00 24:00:02u received (1)",
        "VPIKTX: LogRecord() Invalid timestamp  received, not logged"}},
      {"conversion fails",
       true,
       TimeOf(10, 20, 30),
       orvhost::Fn::Cook,
       3,
       0,
       0,
       true,
       {"VPIKTX> LogRecord() error Orv5Cook(), rc 3"}},
      {"value logging fails",
       true,
       TimeOf(10, 20, 30),
       orvhost::Fn::PutGateVal,
       4,
       0,
       0,
       true,
       {"VPIKTX> LogRecord() error Orv5GateForceLogEx(), rc 4"}},
      {"lookup fails at the second type",
       true,
       TimeOf(10, 20, 30),
       orvhost::Fn::GetGateIdByAddressStr,
       7,
       1,
       1,
       false,
       {"VPIKTX> LogRecord() Tag '0A20123' GetGateIdByAddressStr() error. rc 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start("P200X = 0a\n");
    if (c.gate) AddGate("0A30123");
    // Count_ marks a case without an injected failure. Otherwise one call fails after `skip` calls
    // have gone through.
    if (c.inject != orvhost::Fn::Count_) orvhost::InjectStatus(c.inject, c.status, 1, c.skip);
    orvhost::ClearLog();
    std::vector<uint16_t> line = Line(0x0123, 0, 5);
    line[1] = c.time;
    EXPECT_EQ(Log(line), c.result);
    for (const auto& text : c.lines) EXPECT_TRUE(LoggedLine(32, text)) << text;
    // The second lookup fails, so the existing gate '0A30123' is never tried.
    if (c.inject == orvhost::Fn::GetGateIdByAddressStr) {
      EXPECT_EQ(orvhost::CallCount(orvhost::Fn::GetGateIdByAddressStr), 2);
    }
    if (c.inject != orvhost::Fn::PutGateVal) {
      EXPECT_TRUE(orvhost::ValueLog().empty());
    }
    // Byte 0 is the year since 1900: 106 for 2006, 0 while the entry is untouched.
    EXPECT_EQ(instance_->lastQuery[kStation][0], c.lastQueryRaised ? 106 : 0);
  }
}

}  // namespace
}  // namespace vpiktx::test
