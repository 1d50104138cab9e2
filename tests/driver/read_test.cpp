// Read transaction: request frames on the wire, decoding through the single
// and block commands, the six attempts with their pauses, the replies that
// end a read at once, and the reads that need no traffic.
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace vpiktx::test {
namespace {

// Fill value of the read buffer. It differs from the data in the scripted replies, so a byte that
// was written can be told from one that was not.
constexpr uint8_t kUntouched = 0xAA;

// line with its "%d" replaced by n.
std::string Numbered(const std::string& line, int n) {
  // A line without "%d" is returned as it is, so a table row may leave the attempt number out.
  const size_t at = line.find("%d");
  if (at == std::string::npos) return line;
  // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict) on replace.
  std::string out = line.substr(0, at);
  out += std::to_string(n);
  // Copies the rest of the line from behind the two characters of "%d". Only the first one is
  // replaced.
  out.append(line, at + 2);
  return out;
}

// Reads run against a scripted line: each step names the request expected and the reply to give.
// The result is judged by the buffer, the log, the recorded modem calls and the pauses.
class ReadTest : public LinkTest {
 protected:
  // Much longer than the largest read here, 52 words or 104 bytes, so that bytes written past the
  // end of a value are seen as changed.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(520, kUntouched);

  // The same step for several attempts. The tests pass an empty expect where the request bytes are
  // not their concern.
  static std::vector<mdmlnk::ScriptStep> Repeat(const std::string& expect, const std::string& reply,
                                                int times) {
    return std::vector<mdmlnk::ScriptStep>(static_cast<size_t>(times), {expect, reply});
  }
  uint16_t Word(size_t at) const {
    uint16_t v;
    std::memcpy(&v, buffer_.data() + at, 2);
    return v;
  }
  uint32_t Dword(size_t at) const {
    uint32_t v;
    std::memcpy(&v, buffer_.data() + at, 4);
    return v;
  }
  // True if no byte of the buffer was changed. This is the rule for failed reads: the host's
  // buffer stays exactly as it was.
  bool Untouched() const {
    for (uint8_t b : buffer_) {
      if (b != kUntouched) return false;
    }
    return true;
  }
};

TEST_F(ReadTest, SingleWordGoesOutAndLandsInTheValueWord) {
  // The request is station 01, function 03, address 0010, count 0001 and the CRC, low byte first.
  // The CRC is written out here, so the frame is checked against fixed bytes and not against the
  // WithCrc() helper.
  const uint8_t ref = Connect(0x01, {{"01 03 00 10 00 01 85 CF", WithCrc("01 03 02 12 34")}});
  GateIoRecord rec = IoRecord(0x01, '3', 0x0010, -1, 16, 1, buffer_.data());
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
  EXPECT_EQ(SingleRead(&req), 0);
  EXPECT_EQ(Word(2), 0x1234);
  // The value word is bytes 2 and 3. The neighbours on both sides must keep their fill, so a value
  // stored at the wrong offset or too wide is caught.
  EXPECT_EQ(buffer_[0], kUntouched);
  EXPECT_EQ(buffer_[1], kUntouched);
  EXPECT_EQ(buffer_[4], kUntouched);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(script_->mismatches.empty()) << script_->mismatches.front();
  EXPECT_EQ(Sent(ref).size(), 1u);
  EXPECT_EQ(CountCalls("Flush"), 1);
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10}));
  EXPECT_TRUE(LogTexts().empty());
}

// One read with its frames on the wire. `at` is the offset at which `expected` should appear in
// the buffer. The record has no data pointer yet; the loop sets it.
struct WireCase {
  const char* what;
  uint32_t command;
  GateIoRecord record;
  std::string request;  // without CRC
  std::string reply;    // without CRC
  size_t at;
  std::vector<uint8_t> expected;
};

// The bytes of a word as they lie in this machine's memory, so the comparison does not depend on
// its byte order.
std::vector<uint8_t> N16(uint16_t v) {
  std::vector<uint8_t> b(2);
  std::memcpy(b.data(), &v, 2);
  return b;
}
std::vector<uint8_t> N32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST_F(ReadTest, CommandsDecodeByCountNotByCommand) {
  // The byte count 68h is 104, two bytes for each of the 52 words.
  std::string words52 = "01 03 68";
  std::vector<uint8_t> decoded52;
  for (int i = 0; i < 52; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " %02X %02X", i, 0xF0 + (i & 0x0F));
    words52 += hex;
    // Every word is different, so a shifted or swapped one is noticed. For i = 17 the wire carries
    // 11 F1 and the decoded word is 0x11F1.
    const auto w = N16(static_cast<uint16_t>(i << 8 | (0xF0 + (i & 0x0F))));
    decoded52.insert(decoded52.end(), w.begin(), w.end());
  }
  // A count of 1 gives the single layout and a larger count the block layout, whichever command
  // was used. Counter and float gates at 0x80 ask for two registers from 0100, twice the gate
  // address. The counter 12 34 56 78 loses its top byte. Bit 15 of the input word 80 00 comes out
  // as the value 1. The nine bits A5 01 are copied as received.
  const WireCase cases[] = {
      {"counter", VPI_SINGLE_READ, IoRecord(0x01, 'C', 0x80, -1, 32, 1, nullptr),
       "01 03 01 00 00 02", "01 03 04 12 34 56 78", 0, N32(0x00345678)},
      {"float", VPI_SINGLE_READ, IoRecord(0x01, 'F', 0x80, -1, 32, 1, nullptr), "01 03 01 00 00 02",
       "01 03 04 3F 80 00 00", 0, N32(0x3F800000)},
      {"bit", VPI_SINGLE_READ, IoRecord(0x01, '1', 0x040A, -1, 1, 1, nullptr), "01 01 04 0A 00 01",
       "01 01 01 01", 2, N16(1)},
      {"bit of input word", VPI_SINGLE_READ, IoRecord(0x01, '4', 0x0005, 15, 16, 1, nullptr),
       "01 04 00 05 00 01", "01 04 02 80 00", 2, N16(1)},
      {"block gate of count 1 gets the single layout", VPI_BLOCK_READ,
       IoRecord(0x01, '3', 0x0020, -1, 16, 1, nullptr), "01 03 00 20 00 01", "01 03 02 BE EF", 2,
       N16(0xBEEF)},
      {"bit block of 9",
       VPI_BLOCK_READ,
       IoRecord(0x01, '2', 0x0000, -1, 1, 9, nullptr),
       "01 02 00 00 00 09",
       "01 02 02 A5 01",
       0,
       {0xA5, 0x01}},
      {"count 52 through the single command gets the block layout", VPI_SINGLE_READ,
       IoRecord(0x01, '3', 0x0900, -1, 16, 52, nullptr), "01 03 09 00 00 34", words52, 0,
       decoded52},
  };
  for (const auto& c : cases) {
    std::fill(buffer_.begin(), buffer_.end(), kUntouched);
    const uint8_t ref = Connect(0x01, {{WithCrc(c.request), WithCrc(c.reply)}});
    // The table is const, so the record is copied before it is pointed at this test's buffer.
    GateIoRecord rec = c.record;
    rec.data = buffer_.data();
    VpiRequest req = HostRequest(c.command, &rec);
    const int rc = c.command == VPI_SINGLE_READ ? SingleRead(&req) : BlockRead(&req);
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_TRUE(script_->mismatches.empty()) << c.what << ": " << script_->mismatches.front();
    // The whole buffer is compared, fill included. A correct value with extra bytes written around
    // it still fails.
    std::vector<uint8_t> want(buffer_.size(), kUntouched);
    std::copy(c.expected.begin(), c.expected.end(), want.begin() + static_cast<long>(c.at));
    EXPECT_EQ(buffer_, want) << c.what;
    MDMLNK_Disconnect(ref);
  }
}

struct RetryCase {
  const char* what;
  std::string reply;                    // the answer to every attempt
  std::vector<mdmlnk::Fault> faults;    // injected on the connection
  std::string line;                     // %d: attempt number
  std::vector<std::string> perAttempt;  // further lines of each attempt, before `line`
};

TEST_F(ReadTest, SixFailedAttemptsWithFivePauses) {
  // Without the frame gap the list of sleeps holds the retry pauses and nothing else.
  instance_->interFrameGap = 0;
  const std::string good = WithCrc("01 03 02 12 34");
  // A reply is accepted only if CRC, station, function and byte count all fit the request. One
  // word needs a byte count of 2, so both 1 and 3 are refused, even though the longer reply
  // contains enough data.
  const RetryCase cases[] = {
      {"crc error", WithBadCrc("01 03 02 12 34"), {}, "VPIKTX> DoRead() crc error, retry %d", {}},
      {"wrong station",
       WithCrc("02 03 02 12 34"),
       {},
       "VPIKTX> DoRead() wrong plcaddr 2 of rcv. mess., retry %d",
       {}},
      {"silence",
       "",
       {},
       "VPIKTX> DoRead() error reading reply, retry %d",
       {"VPIKTX> Receive() 1st part msg, comm. error"}},
      {"write error",
       good,
       {{mdmlnk::Op::Send, 1, mdmlnk::FaultKind::Status, 3, 1, 0, 0xFF, true}},
       "VPIKTX> DoRead() error sending request, retry %d",
       {"VPIKTX> Send() error send: MDMLNK_Send() writing error"}},
      {"reply shorter than the gate",
       WithCrc("01 03 01 12"),
       {},
       "VPIKTX> DoRead() byte count 1 of rcv. mess. less than 2, retry %d",
       {}},
      {"reply longer than the gate",
       WithCrc("01 03 03 12 34 56"),
       {},
       "VPIKTX> DoRead() byte count 3 of rcv. mess. more than 2, retry %d",
       {}},
      {"reply to another function",
       WithCrc("01 04 02 12 34"),
       {},
       "VPIKTX> DoRead() function 4 of rcv. mess. not 3, retry %d",
       {}},
  };
  for (const auto& c : cases) {
    orvhost::ClearLog();
    std::fill(buffer_.begin(), buffer_.end(), kUntouched);
    // One step for each of the six attempts, all alike, so no attempt can succeed.
    const uint8_t ref = Connect(0x01, Repeat(WithCrc("01 03 00 10 00 01"), c.reply, 6));
    // Faults belong to a connection, so they are injected once Connect() has returned its
    // reference.
    for (const auto& f : c.faults) mdmlnk::InjectFault(ref, f);
    GateIoRecord rec = IoRecord(0x01, '3', 0x0010, -1, 16, 1, buffer_.data());
    VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);

    EXPECT_EQ(SingleRead(&req), 1) << c.what;
    std::vector<std::string> want;
    // The attempt numbers in the log run from 1 to 6. The line with the final status comes once,
    // after the last of them.
    for (int attempt = 1; attempt <= 6; ++attempt) {
      want.insert(want.end(), c.perAttempt.begin(), c.perAttempt.end());
      want.push_back(Numbered(c.line, attempt));
    }
    want.push_back("VPIKTX> SingleRead() , ret val is 1");
    EXPECT_EQ(LogTexts(64), want) << c.what;
    // Pauses of 500 lie between attempts. None follows the sixth, so there are five.
    EXPECT_EQ(Sleeps(), std::vector<uint32_t>(5, 500)) << c.what;
    // The line is flushed before each attempt, so that leftovers of a spoilt reply are not taken
    // for the start of the next one.
    EXPECT_EQ(CountCalls("Flush"), 6) << c.what;
    EXPECT_EQ(CountCalls("Send"), 6) << c.what;
    EXPECT_TRUE(Untouched()) << c.what << ": a failed read left bytes in the buffer";
    MDMLNK_Disconnect(ref);
  }
}

TEST_F(ReadTest, ShortCounterReplyNeverHandsOverStaleBytes) {
  // First a good reply fills the reply buffer, then a reply of 2 data bytes
  // for a gate that takes 4: the stale bytes must not come through.
  instance_->interFrameGap = 0;
  // One good step for the first read, then six short replies to use up every attempt of the
  // second.
  std::vector<mdmlnk::ScriptStep> steps = {{"", WithCrc("01 03 04 11 22 33 44")}};
  for (int i = 0; i < 6; ++i) steps.push_back({"", WithCrc("01 03 02 55 66")});
  const uint8_t ref = Connect(0x01, steps);
  GateIoRecord rec = IoRecord(0x01, 'C', 0x80, -1, 32, 1, buffer_.data());
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
  ASSERT_EQ(SingleRead(&req), 0);
  EXPECT_EQ(Dword(0), 0x00223344u);
  // The buffer is refilled after the good read. If the 2 new bytes were joined with the 2 old
  // ones, the reply would read 55 66 33 44 and the counter 0x00663344, which Untouched() would
  // catch.
  std::fill(buffer_.begin(), buffer_.end(), kUntouched);
  orvhost::ClearLog();
  EXPECT_EQ(SingleRead(&req), 1);
  EXPECT_TRUE(Untouched());
  EXPECT_TRUE(Logged(64, "VPIKTX> DoRead() byte count 2 of rcv. mess. less than 4, retry 1"));
  EXPECT_TRUE(Logged(64, "VPIKTX> DoRead() byte count 2 of rcv. mess. less than 4, retry 6"));
  // One request for the good read and six for the failed one.
  EXPECT_EQ(Sent(ref).size(), 7u);
}

TEST_F(ReadTest, FailedAttemptThenGoodOne) {
  const uint8_t ref =
      Connect(0x01, {{"", WithBadCrc("01 03 02 12 34")}, {"", WithCrc("01 03 02 43 21")}});
  // The first scripted reply has a bad CRC and different data, so the value 0x4321 can only have
  // come from the second attempt.
  GateIoRecord rec = IoRecord(0x01, '3', 0x0010, -1, 16, 1, buffer_.data());
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
  EXPECT_EQ(SingleRead(&req), 0);
  EXPECT_EQ(Word(2), 0x4321);
  EXPECT_EQ(LogTexts(64), (std::vector<std::string>{"VPIKTX> DoRead() crc error, retry 1"}));
  // The gap before each frame, the pause before the second attempt.
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10, 500, 10}));
  EXPECT_EQ(Sent(ref).size(), 2u);
}

// One reply or fault after which a second attempt would be pointless, with the complete log
// expected.
struct EndCase {
  const char* what;
  std::string reply;
  mdmlnk::Fault fault;
  std::vector<std::string> lines;
};

TEST_F(ReadTest, RepliesThatEndTheReadAtOnce) {
  // A placeholder set on Send number 99. A read makes at most six, so it does not strike, and each
  // row can go through the same InjectFault() call.
  const mdmlnk::Fault none{mdmlnk::Op::Send, 99};
  const EndCase cases[] = {
      {"exception",
       WithCrc("01 83 02"),
       none,
       {"VPIKTX> DoRead() received 0x80 error code, 02h", "VPIKTX> BlockRead() , ret val is 1"}},
      {"receive not retryable",
       WithCrc("01 03 02 12 34"),
       {mdmlnk::Op::Receive, 1, mdmlnk::FaultKind::Status, 4},
       {"VPIKTX> Receive() 1st part msg, modem not responding",
        "VPIKTX> DoRead() error reading reply, retry 1", "VPIKTX> BlockRead() , ret val is 1"}},
      {"send not retryable",
       WithCrc("01 03 02 12 34"),
       {mdmlnk::Op::Send, 1, mdmlnk::FaultKind::Status, 12},
       {"VPIKTX> Send() error send: MDMLNK_Send() connection timeout",
        "VPIKTX> DoRead() error sending request, retry 1", "VPIKTX> BlockRead() , ret val is 1"}},
  };
  for (const auto& c : cases) {
    orvhost::ClearLog();
    // Six replies are prepared although one attempt is expected. A wrong retry would get its
    // answer and show up in the Send count.
    const uint8_t ref = Connect(0x01, Repeat("", c.reply, 6));
    mdmlnk::InjectFault(ref, c.fault);
    // Four words are asked for while the good replies carry one. That does not matter, as the
    // injected faults end the read before the byte count is looked at.
    GateIoRecord rec = IoRecord(0x01, '3', 0x0010, -1, 16, 4, buffer_.data());
    VpiRequest req = HostRequest(VPI_BLOCK_READ, &rec);
    EXPECT_EQ(BlockRead(&req), 1) << c.what;
    EXPECT_EQ(LogTexts(64), c.lines) << c.what;
    EXPECT_EQ(CountCalls("Send"), 1) << c.what;
    EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10})) << c.what << ": no retry pause";
    EXPECT_TRUE(Untouched()) << c.what;
    MDMLNK_Disconnect(ref);
  }
}

TEST_F(ReadTest, ConnectionGatesReadTheTableWithoutTraffic) {
  // The script is empty, because reading a connection gate must not send anything.
  const uint8_t ref = Connect(0x21, {});
  for (char type : {'I', 'E', 'D'}) {
    for (uint8_t station : {uint8_t{0x20}, uint8_t{0x21}}) {
      std::fill(buffer_.begin(), buffer_.end(), kUntouched);
      GateIoRecord rec = IoRecord(station, type, 0, -1, 16, 1, buffer_.data());
      VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
      EXPECT_EQ(SingleRead(&req), 0) << type;
      // The value is the connection reference from the table. Station 0x20 has no connection and
      // reads as 255. It goes into the value word, with the bytes on both sides left alone.
      EXPECT_EQ(Word(2), station == 0x21 ? ref : 255) << type << int{station};
      EXPECT_EQ(buffer_[0], kUntouched);
      EXPECT_EQ(buffer_[4], kUntouched);
    }
  }
  EXPECT_TRUE(mdmlnk::Calls().empty());
  EXPECT_TRUE(orvhost::FlagCalls().empty());
  EXPECT_TRUE(LogTexts().empty());
}

TEST_F(ReadTest, AutoAnswerGateIsNotRead) {
  GateIoRecord rec = IoRecord(0x05, 'A', 0, -1, 16, 1, buffer_.data());
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
  // The read is refused with status 1 and a line of its own, before the usual closing line.
  EXPECT_EQ(SingleRead(&req), 1);
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> AUTO ANSWER GATE should not be read/written",
                                      "VPIKTX> SingleRead() , ret val is 1"}));
  EXPECT_TRUE(Untouched());
}

TEST_F(ReadTest, UnconnectedStationTakesSingleGatesOutOfSampling) {
  orvhost::Gate g;
  g.name = "G";
  // Eight gates give the ids 0 to 7, so that ids 6 and 7 used below exist in the host table.
  for (int i = 0; i < 8; ++i) orvhost::AddGate(g);
  for (char type : {'1', '2', '3', '4', 'C', 'F'}) {
    orvhost::ClearLog();
    // Bits are 1 wide, counters and floats 32, words 16, so each record is a valid one for its
    // type and fails only for the missing connection.
    const int width = type == '1' || type == '2' ? 1 : (type == 'C' || type == 'F' ? 32 : 16);
    GateIoRecord rec = IoRecord(0x04, type, 0x10, -1, width, 1, buffer_.data(), 6);
    VpiRequest single = HostRequest(VPI_SINGLE_READ, &rec);
    // The list of flag calls keeps growing through the loop, so each round compares with its own
    // starting size.
    const size_t before = orvhost::FlagCalls().size();
    EXPECT_EQ(SingleRead(&single), 1) << type;
    // Flag 16 takes the gate out of sampling, so the host does not go on asking for a station that
    // is not connected. The check is fatal because back() follows.
    ASSERT_EQ(orvhost::FlagCalls().size(), before + 1) << type;
    EXPECT_EQ(orvhost::FlagCalls().back().gateId, 6u);
    EXPECT_EQ(orvhost::FlagCalls().back().flag, 16);
    VpiRequest block = HostRequest(VPI_BLOCK_READ, &rec);
    EXPECT_EQ(BlockRead(&block), 1) << type;
    EXPECT_EQ(orvhost::FlagCalls().size(), before + 1) << type << ": no flag from a block read";
    EXPECT_EQ(LogTexts(64), (std::vector<std::string>{"VPIKTX> SingleRead() , ret val is 1",
                                                      "VPIKTX> BlockRead() , ret val is 1"}));
  }
  EXPECT_TRUE(mdmlnk::Calls().empty());
  EXPECT_TRUE(Untouched());

  orvhost::ClearLog();
  // A status is cut to 16 bits, so 0x10007 is logged as rc7. The failure adds a line, but the read
  // returns 1 either way.
  orvhost::InjectStatus(orvhost::Fn::SetGateFlag, 0x10007);
  GateIoRecord rec = IoRecord(0x04, '4', 0x10, -1, 16, 1, buffer_.data(), 7);
  VpiRequest single = HostRequest(VPI_SINGLE_READ, &rec);
  EXPECT_EQ(SingleRead(&single), 1);
  EXPECT_EQ(LogTexts(64), (std::vector<std::string>{"VPIKTX> SingleRead() SetGateFlag(id7) rc7",
                                                    "VPIKTX> SingleRead() , ret val is 1"}));
}

TEST_F(ReadTest, ClockGateReadSetsTheClockAndLeavesTheBuffer) {
  // The model is set by hand, as no init file names one for this station here.
  instance_->stationModel[0x01] = 1;
  // A read of the clock gate goes out as a write: function 10 to four registers from 0001, 8 data
  // bytes. The seconds byte 1E is 30. The reply repeats address and count, which confirms the
  // write.
  const uint8_t ref = Connect(0x01, {{WithCrc("01 10 00 01 00 04 08 05 03 06 09 05 1E 00 00"),
                                      WithCrc("01 10 00 01 00 04")}});
  GateIoRecord rec = IoRecord(0x01, 'S', 0, -1, 16, 1, buffer_.data());
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
  EXPECT_EQ(SingleRead(&req), 0);
  EXPECT_TRUE(script_->mismatches.empty()) << script_->mismatches.front();
  EXPECT_EQ(Sent(ref).size(), 1u);
  // There is no value to hand back, so status 0 comes with an unchanged buffer.
  EXPECT_TRUE(Untouched());
  // The read is carried out as a write, but the caller's request must still point to the caller's
  // own record afterwards.
  EXPECT_EQ(req.argument, &rec);
}

}  // namespace
}  // namespace vpiktx::test
