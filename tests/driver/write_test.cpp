// Write transactions: frames of bit, word and block writes on the wire, the
// clock block from a fixed clock, refusals before any traffic, and the six
// attempts with their pauses.
#include <gtest/gtest.h>

#include <atomic>

#include "address/address.h"
#include "history/history.h"
#include "os/os.h"
#include "link_fixture.h"

namespace vpiktx::test {
namespace {

// Replaces the first "%d" in a line with the number, so one expected text serves each attempt:
// "retry %d" with 3 becomes "retry 3". Text without the mark comes back unchanged.
std::string Numbered(std::string line, int n) {
  const size_t at = line.find("%d");
  if (at != std::string::npos) line.replace(at, 2, std::to_string(n));
  return line;
}

class WriteTest : public LinkTest {
 protected:
  // Bytes 2 and 3 start at zero and the rest at 0xAA, so a test can tell whether the driver has
  // written into the caller's buffer. gtest builds a new fixture for each test, but the rounds of
  // a loop inside one test share the same bytes.
  uint8_t buffer_[16] = {0xAA, 0xAA, 0,    0,    0xAA, 0xAA, 0xAA, 0xAA,
                         0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  void SetValue(uint16_t v) { PutValueWord(buffer_, v); }
};

struct FrameCase {
  const char* what;
  uint8_t station;
  char type;
  int address;
  int width;
  uint16_t value;
  std::string frame;  // without CRC; the station echoes it
};

TEST_F(WriteTest, SingleWriteFrames) {
  // Type '1' gives function 05 and type '3' function 06, with address and value sent high byte
  // first: 0x040A goes out as 04 0A. A bit travels as FF 00 or 00 00, never as its raw value. The
  // value 0x8000 has a zero low byte, so a check of that byte alone would wrongly clear the bit.
  const FrameCase cases[] = {
      {"word", 0x01, '3', 0x0010, 16, 0x1234, "01 06 00 10 12 34"},
      {"bit set", 0x02, '1', 0x040A, 1, 1, "02 05 04 0A FF 00"},
      {"any non-zero value sets the bit", 0x02, '1', 0x040A, 1, 0x8000, "02 05 04 0A FF 00"},
      {"bit clear", 0x02, '1', 0x040A, 1, 0, "02 05 04 0A 00 00"},
      {"file selection", 0x7F, '3', 0x0100, 16, 0x0003, "7F 06 01 00 00 03"},
  };
  for (const auto& c : cases) {
    // The first string of a step is the frame expected from the driver and the second is the
    // answer it receives. For a single write both are the same, because the station echoes the
    // request.
    const uint8_t ref = Connect(c.station, {{WithCrc(c.frame), WithCrc(c.frame)}});
    SetValue(c.value);
    GateIoRecord rec = IoRecord(c.station, c.type, c.address, -1, c.width, 1, buffer_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    EXPECT_EQ(SingleWrite(&req), 0) << c.what;
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(script_->mismatches.empty()) << c.what << ": " << script_->mismatches.front();
    EXPECT_EQ(Sent(ref), (std::vector<std::string>{WithCrc(c.frame)})) << c.what;
    EXPECT_EQ(CountCalls("Flush"), 1) << c.what;
    EXPECT_TRUE(LogTexts().empty()) << c.what;
    // Several cases use the same station, so the link is closed before the next round connects it
    // again.
    MDMLNK_Disconnect(ref);
  }
}

// The reply to a block write repeats only station, function, address and word count, not the data,
// so request and reply differ here, unlike the single writes.
TEST_F(WriteTest, BlockOfFourWordsGoesOutAsItLies) {
  const std::string frame = "01 10 00 20 00 04 08 11 22 33 44 55 66 77 88";
  const uint8_t ref = Connect(0x01, {{WithCrc(frame), WithCrc("01 10 00 20 00 04")}});
  const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // The bytes are copied raw instead of through SetValue(), so the frame shows that the block is
  // sent in buffer order with no swapping: 4 words of 2 bytes make the 8 data bytes.
  std::memcpy(buffer_, data, 8);
  GateIoRecord rec = IoRecord(0x01, '3', 0x0020, -1, 16, 4, buffer_);
  VpiRequest req = HostRequest(VPI_BLOCK_WRITE, &rec);
  EXPECT_EQ(BlockWrite(&req), 0);
  EXPECT_EQ(Sent(ref), (std::vector<std::string>{WithCrc(frame)}));
  // Station 1, function 1, address 2, word count 2, byte count 1, data 8 and CRC 2 add up to 17
  // bytes.
  EXPECT_EQ(mdmlnk::FromHex(Sent(ref)[0]).size(), 17u);
}

struct RefusalCase {
  const char* what;
  uint32_t command;
  char type;
  int bit;
  int width;
  int count;
  std::string line;
};

TEST_F(WriteTest, RefusedBeforeAnyTraffic) {
  // Three and five words sit on either side of the accepted block of four, and four words of type
  // '4' show that the right length is not enough: the type counts too.
  const RefusalCase cases[] = {
      {"input bit", VPI_SINGLE_WRITE, '2', -1, 1, 1,
       "VPIKTX> SingleWrite() not allowed for types '2', '4', 'C', 'F' and 'I'"},
      {"input word", VPI_SINGLE_WRITE, '4', -1, 16, 1,
       "VPIKTX> SingleWrite() not allowed for types '2', '4', 'C', 'F' and 'I'"},
      {"counter", VPI_SINGLE_WRITE, 'C', -1, 32, 1,
       "VPIKTX> SingleWrite() not allowed for types '2', '4', 'C', 'F' and 'I'"},
      {"float", VPI_SINGLE_WRITE, 'F', -1, 32, 1,
       "VPIKTX> SingleWrite() not allowed for types '2', '4', 'C', 'F' and 'I'"},
      {"bit of a word", VPI_SINGLE_WRITE, '3', 4, 16, 1,
       "VPIKTX> SingleWrite() not allowed for spec. dig gates"},
      {"three words", VPI_BLOCK_WRITE, '3', -1, 16, 3, "VPIKTX> BlockWrite() not supported"},
      {"five words", VPI_BLOCK_WRITE, '3', -1, 16, 5, "VPIKTX> BlockWrite() not supported"},
      {"four input words", VPI_BLOCK_WRITE, '4', -1, 16, 4, "VPIKTX> BlockWrite() not supported"},
  };
  // The station must be connected here. On an unconnected one SingleWrite() also returns 1, but
  // with a flag call and no log line, so the refusals could not be told apart from a missing link.
  Connect(0x01, {});
  for (const auto& c : cases) {
    orvhost::ClearLog();
    GateIoRecord rec = IoRecord(0x01, c.type, 0x10, c.bit, c.width, c.count, buffer_);
    VpiRequest req = HostRequest(c.command, &rec);
    const int rc = c.command == VPI_SINGLE_WRITE ? SingleWrite(&req) : BlockWrite(&req);
    EXPECT_EQ(rc, 1) << c.what;
    EXPECT_EQ(LogTexts(64), (std::vector<std::string>{c.line})) << c.what;
  }
  // Checked after the loop, so it covers all the cases together: a refusal neither touches the
  // modem link nor flags the gate.
  EXPECT_TRUE(mdmlnk::Calls().empty());
  EXPECT_TRUE(orvhost::FlagCalls().empty());
}

TEST_F(WriteTest, UnconnectedStationFailsWithTheFlagCallOnly) {
  orvhost::Gate g;
  g.name = "G";
  for (int i = 0; i < 4; ++i) orvhost::AddGate(g);
  // Type '4' would get the not-allowed line on a connected station. Its silence here shows that
  // the connection is tested before the type.
  for (char type : {'1', '3', '4', 'S'}) {
    orvhost::ClearLog();
    GateIoRecord rec = IoRecord(0x09, type, 0x10, -1, type == '1' ? 1 : 16, 1, buffer_, 3);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    // The count is taken just before the call, so each round proves exactly one new flag call,
    // whatever earlier rounds have left.
    const size_t before = orvhost::FlagCalls().size();
    EXPECT_EQ(SingleWrite(&req), 1) << type;
    ASSERT_EQ(orvhost::FlagCalls().size(), before + 1) << type;
    EXPECT_EQ(orvhost::FlagCalls().back().gateId, 3u);
    EXPECT_EQ(orvhost::FlagCalls().back().flag, 16);
    EXPECT_TRUE(LogTexts().empty()) << type << ": not even the not-allowed line";
  }
  // A failing flag call adds a log line with its status, here rc2, but the write still returns 1.
  orvhost::InjectStatus(orvhost::Fn::SetGateFlag, 2);
  GateIoRecord rec = IoRecord(0x09, '3', 0x10, -1, 16, 1, buffer_, 3);
  VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
  EXPECT_EQ(SingleWrite(&req), 1);
  EXPECT_EQ(LogTexts(64), (std::vector<std::string>{"VPIKTX> SingleWrite() SetGateFlag(id3) rc2"}));
  EXPECT_TRUE(mdmlnk::Calls().empty());
}

// Unlike SingleWrite(), BlockWrite() does not stop at the missing connection: it gets as far as
// the send, which rejects the reference. That error ends the write after the first attempt, and no
// gate is flagged.
TEST_F(WriteTest, BlockWriteOnUnconnectedStationFailsOnTheModem) {
  GateIoRecord rec = IoRecord(0x09, '3', 0x20, -1, 16, 4, buffer_);
  VpiRequest req = HostRequest(VPI_BLOCK_WRITE, &rec);
  EXPECT_EQ(BlockWrite(&req), 1);
  EXPECT_EQ(LogTexts(64), (std::vector<std::string>{
                              "VPIKTX> Send() error send: MDMLNK_Send() ill. conn. reference",
                              "VPIKTX> DoWrite() send error, retry 1"}));
  EXPECT_TRUE(orvhost::FlagCalls().empty());
}

// One attempt logs the perAttempt lines first and then line, whose "%d" is replaced by the attempt
// number.
struct WriteRetryCase {
  const char* what;
  std::string reply;
  std::vector<std::string> perAttempt;
  std::string line;
};

TEST_F(WriteTest, SixFailedAttemptsWithFivePauses) {
  // With no gap between frames, the recorded sleeps are the retry pauses alone. Otherwise a 10
  // would appear before each send, as in WrongStationThenGoodReply.
  instance_->interFrameGap = 0;
  const std::string frame = "01 06 00 10 12 34";
  // The station is compared before the function byte is judged: 05 86 02 is an exception reply,
  // yet it is logged as a wrong station and retried, while an exception from the right station
  // ends the write at once. In the last case function byte 10 is hexadecimal, hence 16 in the log.
  const WriteRetryCase cases[] = {
      {"crc error", WithBadCrc(frame), {}, "VPIKTX> DoWrite() error in crc, retry %d"},
      {"silence",
       "",
       {"VPIKTX> Receive() 1st part msg, comm. error"},
       "VPIKTX> DoWrite() receive error, retry %d"},
      {"reply of another station",
       WithCrc("05 06 00 10 12 34"),
       {},
       "VPIKTX> DoWrite() wrong plcaddr 5 of rcv. mess., retry %d"},
      {"exception of another station",
       WithCrc("05 86 02"),
       {},
       "VPIKTX> DoWrite() wrong plcaddr 5 of rcv. mess., retry %d"},
      {"reply to another function",
       WithCrc("01 10 00 10 00 01"),
       {},
       "VPIKTX> DoWrite() function 16 of rcv. mess. not 6, retry %d"},
  };
  for (const auto& c : cases) {
    orvhost::ClearLog();
    const uint8_t ref =
        Connect(0x01, std::vector<mdmlnk::ScriptStep>(6, {WithCrc(frame), c.reply}));
    SetValue(0x1234);
    GateIoRecord rec = IoRecord(0x01, '3', 0x10, -1, 16, 1, buffer_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    EXPECT_EQ(SingleWrite(&req), 1) << c.what;
    std::vector<std::string> want;
    // For the silent station this builds 6 times 2 lines plus the closing one, 13 in all; the
    // other cases give 7.
    for (int attempt = 1; attempt <= 6; ++attempt) {
      want.insert(want.end(), c.perAttempt.begin(), c.perAttempt.end());
      want.push_back(Numbered(c.line, attempt));
    }
    want.push_back("VPIKTX> SingleWrite() exited, rc= 1");
    EXPECT_EQ(LogTexts(64), want) << c.what;
    // The parentheses matter: they make five elements of 500, where braces would make the two
    // elements 5 and 500. Five pauses for six attempts means that none follows the last failure.
    EXPECT_EQ(Sleeps(), std::vector<uint32_t>(5, 500)) << c.what;
    EXPECT_EQ(Sent(ref).size(), 6u) << c.what;
    EXPECT_EQ(CountCalls("Flush"), 6) << c.what;
    MDMLNK_Disconnect(ref);
  }
}

// A good reply on the second attempt makes the whole write succeed: the result is 0 and the
// "exited" line is absent, leaving only the note of the first retry.
TEST_F(WriteTest, WrongStationThenGoodReply) {
  const std::string frame = "01 06 00 10 12 34";
  const uint8_t ref = Connect(0x01, {{"", WithCrc("03 06 00 10 12 34")}, {"", WithCrc(frame)}});
  SetValue(0x1234);
  GateIoRecord rec = IoRecord(0x01, '3', 0x10, -1, 16, 1, buffer_);
  VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
  EXPECT_EQ(SingleWrite(&req), 0);
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> DoWrite() wrong plcaddr 3 of rcv. mess., retry 1"}));
  // Gap before the first send, pause after the bad reply, gap before the second send.
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10, 500, 10}));
  EXPECT_EQ(Sent(ref).size(), 2u);
}

struct WriteEndCase {
  const char* what;
  std::string reply;
  mdmlnk::Fault fault;
  std::vector<std::string> lines;
};

TEST_F(WriteTest, FailuresThatEndTheWriteAtOnce) {
  // A fault set for the 99th send never strikes, as the case sends only once.
  const mdmlnk::Fault none{mdmlnk::Op::Send, 99};
  // In the exception reply 86 is function 06 with the top bit 0x80 set, 03 is the error code and
  // the last two bytes are the CRC. The receive fault strikes the second receive call, so the
  // error is reported for the last part of the message and not the first.
  const WriteEndCase cases[] = {
      {"exception",
       "01 86 03 02 61",
       none,
       {"VPIKTX> DoWrite() plc sent 0x80 error code 03h", "VPIKTX> SingleWrite() exited, rc= 1"}},
      {"send broken",
       WithCrc("01 06 00 10 12 34"),
       {mdmlnk::Op::Send, 1, mdmlnk::FaultKind::Status, 6},
       {"VPIKTX> Send() error send: MDMLNK_Send() conn. broken",
        "VPIKTX> DoWrite() send error, retry 1", "VPIKTX> SingleWrite() exited, rc= 1"}},
      {"receive broken",
       WithCrc("01 06 00 10 12 34"),
       {mdmlnk::Op::Receive, 2, mdmlnk::FaultKind::Status, 6},
       {"VPIKTX> Receive() last data part msg, conn. broken",
        "VPIKTX> DoWrite() receive error, retry 1", "VPIKTX> SingleWrite() exited, rc= 1"}},
  };
  for (const auto& c : cases) {
    orvhost::ClearLog();
    // Six answers are scripted although one send is allowed, so a wrong retry would find a reply
    // and show up in the send count.
    const uint8_t ref = Connect(0x01, std::vector<mdmlnk::ScriptStep>(6, {"", c.reply}));
    mdmlnk::InjectFault(ref, c.fault);
    SetValue(0x1234);
    GateIoRecord rec = IoRecord(0x01, '3', 0x10, -1, 16, 1, buffer_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    req.disconnectOnBreak = 0;  // as a reader's copy: no emergency disconnect here
    EXPECT_EQ(SingleWrite(&req), 1) << c.what;
    EXPECT_EQ(LogTexts(64), c.lines) << c.what;
    EXPECT_EQ(CountCalls("Send"), 1) << c.what;
    EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10})) << c.what;
    EXPECT_EQ(instance_->connection[0x01], ref) << c.what;
    MDMLNK_Disconnect(ref);
  }
}

TEST_F(WriteTest, ClockBlockFromTheLocalTime) {
  instance_->stationModel[0x01] = 1;
  // After the byte count 08 come day 5, month 3, year 6, hour 9, minute 5, second 30 (1E), a zero
  // and weekday 0, matching the numbers in the log line.
  const std::string frame = "01 10 00 01 00 04 08 05 03 06 09 05 1E 00 00";
  // For type 'S' a read does the same as a write: both send the clock to the station.
  for (uint32_t command : {VPI_SINGLE_READ, VPI_SINGLE_WRITE}) {
    orvhost::ClearLog();
    const uint8_t ref = Connect(0x01, {{WithCrc(frame), WithCrc("01 10 00 01 00 04")}});
    GateIoRecord rec = IoRecord(0x01, 'S', 0, -1, 16, 1, buffer_);
    VpiRequest req = HostRequest(command, &rec);
    const int rc = command == VPI_SINGLE_READ ? SingleRead(&req) : SingleWrite(&req);
    EXPECT_EQ(rc, 0) << command;
    EXPECT_EQ(Sent(ref), (std::vector<std::string>{WithCrc(frame)})) << command;
    EXPECT_EQ(LogTexts(32), (std::vector<std::string>{
                                "VPIKTX: SyncClocks() Writing 5/3/6 9:5:30 Weekday: 0 to Perax"}));
    EXPECT_EQ(req.argument, &rec);
    // Had the clock block been built in this buffer, byte 2 would hold the year 06 and byte 4 the
    // minute 05.
    EXPECT_EQ(buffer_[2], 0) << "the host's buffer is not written";
    EXPECT_EQ(buffer_[4], 0xAA);
    MDMLNK_Disconnect(ref);
  }
}

struct ClockCase {
  std::tm now;
  std::string data;
};

TEST_F(WriteTest, ClockYearOfTheCentury) {
  instance_->stationModel[0x01] = 1;
  // The year byte is the year modulo 100: 1999 gives 63 (99), 2000 gives 00 and 2026 gives 1A
  // (26). The last byte is the weekday counted from Sunday as 0, so Friday is 5 and Saturday 6.
  const ClockCase cases[] = {
      {MakeTm(1999, 12, 31, 23, 59, 58), "1F 0C 63 17 3B 3A 00 05"},
      {MakeTm(2000, 1, 1, 0, 0, 0), "01 01 00 00 00 00 00 06"},
      {MakeTm(2026, 12, 18, 9, 13, 0), "12 0C 1A 09 0D 00 00 05"},
  };
  for (const auto& c : cases) {
    SetLocalNow(c.now);
    const uint8_t ref = Connect(0x01, {{"", WithCrc("01 10 00 01 00 04")}});
    GateIoRecord rec = IoRecord(0x01, 'S', 0, -1, 16, 1, buffer_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    EXPECT_EQ(SyncClocks(&req), 0) << c.data;
    EXPECT_EQ(Sent(ref), (std::vector<std::string>{WithCrc("01 10 00 01 00 04 08 " + c.data)}));
    MDMLNK_Disconnect(ref);
  }
}

// The clock hook is a plain function without arguments, so the test hands it the wanted time
// through this global.
int64_t gClockSeconds = 0;
int64_t ClockSeconds() { return gClockSeconds; }

// The clock past 2038-01-19 03:14:07 UTC, where a 32-bit time_t ends: the
// clock block and the year rule follow the real date in 2038 and 2040.
TEST_F(WriteTest, ClockAndYearRulePast2038) {
  instance_->stationModel[0x01] = 1;
  os::SetNowHook(nullptr);
  os::SetClockHook(&ClockSeconds);
  // The first value is 2 to the power 31, one more than a signed 32-bit number holds; the second
  // falls on 1 April 2040. Both still fit an unsigned 32-bit stamp.
  for (const int64_t seconds : {int64_t{2147483648}, int64_t{2216892600}}) {
    SCOPED_TRACE(seconds);
    gClockSeconds = seconds;
    std::tm now{};
    ASSERT_TRUE(os::EpochToLocal(seconds, &now));
    ASSERT_GE(now.tm_year, 138);
    char data[40];
    // tm_mon counts from 0 and tm_year from 1900, hence the +1 and the -100: 138 becomes 38, sent
    // as 26. In UTC the first time gives 13 01 26 03 0E 08 00 02.
    std::snprintf(data, sizeof data, "%02X %02X %02X %02X %02X %02X 00 %02X", now.tm_mday,
                  now.tm_mon + 1, now.tm_year - 100, now.tm_hour, now.tm_min, now.tm_sec,
                  now.tm_wday);
    const uint8_t ref = Connect(0x01, {{"", WithCrc("01 10 00 01 00 04")}});
    GateIoRecord rec = IoRecord(0x01, 'S', 0, -1, 16, 1, buffer_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    EXPECT_EQ(SyncClocks(&req), 0);
    EXPECT_EQ(Sent(ref),
              (std::vector<std::string>{WithCrc(std::string("01 10 00 01 00 04 08 ") + data)}));
    MDMLNK_Disconnect(ref);

    // A record of this year's 1 January, noon: its 4-bit year field is
    // completed to this year.
    const int year = now.tm_year + 1900;
    // The year is kept as years since 1990 modulo 16, so 2038 gives 48 % 16 = 0 and 2040 gives 2.
    // A 0 could equally mean 1990, 2006 or 2022, so the driver must pick the year from the current
    // clock. The second word holds the hour in its top five bits.
    const uint16_t record[2] = {static_cast<uint16_t>((1 << 8) | (1 << 4) | ((year - 1990) % 16)),
                                static_cast<uint16_t>(12 << 11)};
    std::tm stamped{};
    const uint32_t stamp = Horo2SecSince1970(record, &stamped);
    std::tm noon = MakeTm(year, 1, 1, 12, 0, 0);
    int64_t earlier = 0;
    int64_t later = 0;
    // A local time can occur twice when clocks are set back, so the conversion yields two results;
    // the stamp is compared with the earlier one.
    ASSERT_TRUE(os::LocalToEpochs(noon, &earlier, &later));
    EXPECT_EQ(stamp, static_cast<uint32_t>(earlier));
    EXPECT_EQ(stamped.tm_year, now.tm_year);
  }
  os::SetClockHook(nullptr);
}

TEST_F(WriteTest, ClockOnlyOnP200X) {
  // The clock is sent only for model 1, the value the other clock tests set; the neighbours 0 and
  // 2 are refused before any modem call.
  for (uint8_t model : {uint8_t{0}, uint8_t{2}}) {
    orvhost::ClearLog();
    instance_->stationModel[0x01] = model;
    Connect(0x01, {});
    GateIoRecord rec = IoRecord(0x01, 'S', 0, -1, 16, 1, buffer_);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    EXPECT_EQ(SyncClocks(&req), 1);
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{"VPIKTX> SyncClocks() only supported on P200-X"}));
    EXPECT_EQ(LogTexts(64).size(), 1u);
    EXPECT_TRUE(mdmlnk::Calls().empty());
  }
}

TEST_F(WriteTest, ClockFailureIsReportedAndTheArgumentRestored) {
  instance_->stationModel[0x3C] = 1;
  instance_->interFrameGap = 0;
  // Function byte 90 is the block write 10 with 0x80 set, and 04 is the error code. Both the write
  // and SyncClocks() log the failure, the latter with the station in hexadecimal.
  Connect(0x3C, {{"", "3C 90 04 DC 0F"}});
  GateIoRecord rec = IoRecord(0x3C, 'S', 0, -1, 16, 1, buffer_);
  VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
  EXPECT_EQ(SyncClocks(&req), 1);
  // The request must point at the caller's own record again even after a failed clock write, since
  // the caller goes on using it.
  EXPECT_EQ(req.argument, &rec);
  EXPECT_TRUE(Logged(64, "VPIKTX> DoWrite() plc sent 0x80 error code 04h"));
  EXPECT_TRUE(Logged(32, "VPIKTX> SyncClocks() plc 3c failed, rc 1"));
}

// A time gate is the driver's own record of the last collection: a write
// must never reach the station, whether the line is free, taken by a reader
// or down.
TEST_F(WriteTest, TimeGateWritesAreRefusedWithoutTraffic) {
  const char* texts[] = {"12HA", "12HO", "12HJ", "12HH", "12HM", "12HS", "12H0001"};
  enum class Line { kBusy, kOnLine, kOffLine };
  for (const char* text : texts) {
    for (Line line : {Line::kBusy, Line::kOnLine, Line::kOffLine}) {
      SCOPED_TRACE(testing::Message() << text << " line " << static_cast<int>(line));
      GateParseRecord parsed{};
      parsed.addressText = text;
      parsed.count = 1;
      // The gate address comes from the driver's own parser, so the write uses the same value a
      // configured gate would have. The leading "12" is hexadecimal and selects station 0x12.
      ASSERT_EQ(Parse(instance_, &parsed, nullptr), 0);
      // Connect() returns an unsigned byte, so -1 can stand for "no connection" without clashing
      // with a real reference.
      int ref = -1;
      if (line != Line::kOffLine) ref = Connect(0x12, {});
      std::atomic_ref<uint8_t>(instance_->busy[0x12]).store(line == Line::kBusy ? 1 : 0);
      // Log and call record are emptied after parsing and connecting, so the checks below see only
      // what the write itself causes.
      orvhost::ClearLog();
      mdmlnk::ClearCalls();
      SetValue(0x0101);
      GateIoRecord rec = IoRecord(0x12, 'H', parsed.gate.address, -1, 16, 1, buffer_);
      rec.text = text;
      VpiRequest req = Request(VPI_SINGLE_WRITE, &rec);
      EXPECT_EQ(VpiMain(&req), 1);
      // The refusal is the same in all three line states. Even off line it logs this line, where
      // other types on an unconnected station log nothing.
      EXPECT_EQ(LogTexts(), (std::vector<std::string>{std::string("VPIKTX> SingleWrite('") + text +
                                                      "') time gates are read only"}));
      EXPECT_EQ(LogTexts(64).size(), 1u);
      EXPECT_EQ(CountCalls("Send"), 0);
      EXPECT_EQ(CountCalls("Flush"), 0);
      if (ref >= 0) {
        EXPECT_TRUE(Sent(ref).empty());
        EXPECT_EQ(instance_->connection[0x12], ref) << "no emergency disconnect";
        MDMLNK_Disconnect(static_cast<uint16_t>(ref));
      }
      std::atomic_ref<uint8_t>(instance_->busy[0x12]).store(0);
      // The off-line round follows a connected one, so the table entry must be emptied here or
      // that round would start with a stale reference.
      instance_->connection[0x12] = VPI_NO_CONNECTION;
    }
  }
}

}  // namespace
}  // namespace vpiktx::test
