// Frame transport: the CRC and inter-frame gap on the way out, the reply
// read in parts sized from its header, and the class of every failure.
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace vpiktx::test {
namespace {

// Each test opens a simulated line with Connect, which returns the connection reference, builds a
// host request by hand and calls Send or Receive directly. Results are judged by the returned link
// status, the log texts and the calls the simulated MDMLNK recorded.
class TransportTest : public LinkTest {};

// Send is given a length of 6 but writes the CRC into bytes 6 and 7 of the same buffer, so a
// caller must leave two bytes of room after the frame. The 0xEE there shows that Send filled them:
// 84, the low byte, then 0A.
TEST_F(TransportTest, SendAppendsCrcLowByteFirstAfterTheGap) {
  const uint8_t ref = Connect(0x01, {{"", ""}, {"", ""}});
  GateIoRecord rec = IoRecord(0x01, '3', 0, -1, 16, 1, nullptr);
  VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
  uint8_t frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xEE, 0xEE};

  EXPECT_EQ(Send(&req, frame, 6, 0x01), kLinkOk);
  EXPECT_EQ(frame[6], 0x84);
  EXPECT_EQ(frame[7], 0x0A);
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10}));

  instance_->interFrameGap = 0;
  // The frame already carries its CRC from the first send. With the length still 6 the CRC is
  // taken over the same six bytes and overwrites itself, so both frames on the line are equal.
  EXPECT_EQ(Send(&req, frame, 6, 0x01), kLinkOk);
  // Sleeps() still holds the one entry of the first send, so the second added none, not even a
  // sleep of 0.
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10})) << "a gap of 0 sleeps not at all";
  EXPECT_EQ(Sent(ref),
            (std::vector<std::string>{"01 03 00 00 00 01 84 0A", "01 03 00 00 00 01 84 0A"}));
  EXPECT_TRUE(LogTexts().empty());
}

// modemStatus is what MDMLNK_Send is made to answer; status and line are the class and the single
// log text Send must make of it.
struct SendCase {
  const char* what;
  uint32_t modemStatus;
  int32_t disconnectOnBreak;
  int status;
  const char* line;
};

// Of these statuses only the writing error, 3, may be retried. A comm. error is fatal here, while
// the same text from Receive is a retry. A status without a text of its own is logged by number,
// as with rc 40.
TEST_F(TransportTest, SendFailuresAreClassed) {
  const SendCase cases[] = {
      {"write error may be retried", 3, 1, kLinkRetry,
       "VPIKTX> Send() error send: MDMLNK_Send() writing error"},
      {"broken without disconnect", 6, 0, kLinkFatal,
       "VPIKTX> Send() error send: MDMLNK_Send() conn. broken"},
      {"not responding", 4, 1, kLinkFatal,
       "VPIKTX> Send() error send: MDMLNK_Send() modem not responding"},
      {"comm. error on a send is not retried", 9, 1, kLinkFatal,
       "VPIKTX> Send() error send: MDMLNK_Send() comm. error"},
      {"unknown status", 40, 1, kLinkFatal, "VPIKTX> Send() error send: MDMLNK_Send() rc 40"},
  };
  for (const auto& c : cases) {
    orvhost::ClearLog();
    const uint8_t ref = Connect(0x01, {{"", ""}});
    mdmlnk::InjectFault(ref, {mdmlnk::Op::Send, 1, mdmlnk::FaultKind::Status, c.modemStatus});
    GateIoRecord rec = IoRecord(0x01, '3', 0, -1, 16, 1, nullptr);
    VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
    req.disconnectOnBreak = c.disconnectOnBreak;
    uint8_t frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Send(&req, frame, 6, 0x01), c.status) << c.what;
    EXPECT_EQ(LogTexts(64), (std::vector<std::string>{c.line})) << c.what;
    // The failure is only reported: the station keeps its reference and the line stays open, also
    // in the rows where disconnectOnBreak is 1.
    EXPECT_EQ(instance_->connection[0x01], ref) << c.what << ": no disconnect";
    EXPECT_TRUE(mdmlnk::IsOpen(ref)) << c.what;
    EXPECT_TRUE(orvhost::Alerts().empty()) << c.what;
    // Send left the line open, so the test closes it before the next row connects the same
    // station.
    MDMLNK_Disconnect(ref);
  }
}

// count is the number of bytes in complete parts: the whole reply on success, otherwise what came
// before the part that failed.
struct ReceiveCase {
  const char* what;
  std::string reply;  // what the station sends
  uint8_t writeReply;
  int faultOnReceive;  // the n-th MDMLNK_Receive answers faultStatus; 0 = none
  uint32_t faultStatus;
  int status;
  uint32_t count;
  std::vector<std::string> lines;
};

// The first part is 2 bytes, station and function. An exception (function with bit 0x80, as 83)
// has 3 more, also when a write reply is expected. A write reply has 6 more. A read reply has a
// byte count, then that many bytes and 2 of CRC: a count of 255 gives 2 + 1 + 257 = 260. In "data
// cut short" the count 4 asks for 6 bytes and 2 come, so the log says 2/6 and count stays at 3.
TEST_F(TransportTest, ReceiveReadsThePartsTheHeaderAnnounces) {
  std::string data255;
  for (int i = 0; i < 255; ++i) data255 += " 5A";
  const ReceiveCase cases[] = {
      {"read reply", WithCrc("01 03 02 12 34"), 0, 0, 0, kLinkOk, 7, {}},
      {"byte count 0", WithCrc("01 03 00"), 0, 0, 0, kLinkOk, 5, {}},
      {"byte count 255", WithCrc("01 03 FF" + data255), 0, 0, 0, kLinkOk, 260, {}},
      {"write reply", WithCrc("01 06 00 10 12 34"), 1, 0, 0, kLinkOk, 8, {}},
      {"exception to a read", "01 83 02 C0 F1", 0, 0, 0, kLinkOk, 5, {}},
      {"exception to a write", "01 86 03 02 61", 1, 0, 0, kLinkOk, 5, {}},
      {"1-byte header",
       "01",
       0,
       0,
       0,
       kLinkRetry,
       0,
       {"VPIKTX> Receive() wrong length reading header (1/2)"}},
      {"silence", "", 0, 0, 0, kLinkRetry, 0, {"VPIKTX> Receive() 1st part msg, comm. error"}},
      {"header broken",
       WithCrc("01 03 02 12 34"),
       0,
       1,
       6,
       kLinkFatal,
       0,
       {"VPIKTX> Receive() 1st part msg, conn. broken"}},
      {"exception cut short",
       "01 83 02",
       0,
       0,
       0,
       kLinkRetry,
       2,
       {"VPIKTX> Receive() wrong length 2nd part message (1/3)"}},
      {"exception part lost",
       "01 83",
       0,
       0,
       0,
       kLinkRetry,
       2,
       {"VPIKTX> Receive() 2nd part msg, comm. error"}},
      {"exception part broken",
       "01 83 02 C0 F1",
       0,
       2,
       4,
       kLinkFatal,
       2,
       {"VPIKTX> Receive() 2nd part msg, modem not responding"}},
      {"byte count lost",
       "01 03",
       0,
       0,
       0,
       kLinkRetry,
       2,
       {"VPIKTX> Receive() data part msg, comm. error"}},
      {"byte count broken",
       WithCrc("01 03 02 12 34"),
       0,
       2,
       6,
       kLinkFatal,
       2,
       {"VPIKTX> Receive() data part msg, conn. broken"}},
      {"data cut short",
       "01 03 04 00 01",
       0,
       0,
       0,
       kLinkRetry,
       3,
       {"VPIKTX> Receive() wrong length last data part message (2/6)"}},
      {"data lost",
       "01 03 04",
       0,
       0,
       0,
       kLinkRetry,
       3,
       {"VPIKTX> Receive() last data part msg, comm. error"}},
      {"data broken",
       WithCrc("01 03 02 12 34"),
       0,
       3,
       6,
       kLinkFatal,
       3,
       {"VPIKTX> Receive() last data part msg, conn. broken"}},
      {"write reply cut short",
       "01 06 00 10",
       1,
       0,
       0,
       kLinkRetry,
       2,
       {"VPIKTX> Receive() wrong length last data part message (2/6)"}},
      {"write reply lost",
       "01 06",
       1,
       0,
       0,
       kLinkRetry,
       2,
       {"VPIKTX> Receive() last data part msg, comm. error"}},
  };
  for (const auto& c : cases) {
    orvhost::ClearLog();
    const uint8_t ref = Connect(0x01, {{"", c.reply}});
    // The number picks the part that fails: in "data broken" the third read is the data part, so
    // the header and byte count, 3 bytes, are already counted.
    if (c.faultOnReceive != 0) {
      mdmlnk::InjectFault(
          ref, {mdmlnk::Op::Receive, c.faultOnReceive, mdmlnk::FaultKind::Status, c.faultStatus});
    }
    // The write rows send this same read request too; what differs for them is the reply and the
    // writeReply flag given to Receive.
    GateIoRecord rec = IoRecord(0x01, '3', 0, -1, 16, 1, nullptr);
    VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
    uint8_t frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(Send(&req, frame, 6, 0x01), kLinkOk) << c.what;

    uint8_t buffer[kMaxReply];
    std::memset(buffer, 0xEE, sizeof buffer);
    // A start value no row expects: the rows that end with 0 prove that Receive sets the count
    // even when nothing arrived.
    uint32_t count = 12345;
    EXPECT_EQ(Receive(&req, buffer, &count, 0x01, c.writeReply), c.status) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(LogTexts(64), c.lines) << c.what;
    if (c.status == kLinkOk) {
      const auto want = mdmlnk::FromHex(c.reply);
      EXPECT_EQ(mdmlnk::ToHex(buffer, count), mdmlnk::ToHex(want.data(), want.size())) << c.what;
    }
    // At most three reads, each for the part the header announced.
    int receives = 0;
    for (const auto& call : mdmlnk::Calls()) receives += call.fn == "Receive";
    EXPECT_LE(receives, 3) << c.what;
    MDMLNK_Disconnect(ref);
  }
}

// The data part is the announced 4 bytes plus 2 of CRC, so the sizes asked for are 2, 1 and 6,
// together the 9 bytes of the reply.
TEST_F(TransportTest, ReceiveAsksForTheAnnouncedSizes) {
  const uint8_t ref = Connect(0x07, {{"", WithCrc("07 04 04 00 01 00 02")}});
  GateIoRecord rec = IoRecord(0x07, '4', 0, -1, 16, 2, nullptr);
  VpiRequest req = HostRequest(VPI_BLOCK_READ, &rec);
  uint8_t frame[8] = {0x07, 0x04, 0x00, 0x00, 0x00, 0x02};
  ASSERT_EQ(Send(&req, frame, 6, 0x07), kLinkOk);
  uint8_t buffer[kMaxReply];
  uint32_t count = 0;
  ASSERT_EQ(Receive(&req, buffer, &count, 0x07, 0), kLinkOk);
  std::vector<uint32_t> wanted;
  for (const auto& call : mdmlnk::Calls()) {
    if (call.fn == "Receive") wanted.push_back(call.wanted);
  }
  EXPECT_EQ(wanted, (std::vector<uint32_t>{2, 1, 6}));
  EXPECT_EQ(ref, instance_->connection[0x07]);
}

// No Connect is made here. Send does not stop at the missing connection itself: it passes 255 on,
// and the refusal by MDMLNK_Send becomes a fatal status.
TEST_F(TransportTest, UnconnectedStationGoesOutOnReference255AndFails) {
  GateIoRecord rec = IoRecord(0x01, '3', 0, -1, 16, 1, nullptr);
  VpiRequest req = HostRequest(VPI_BLOCK_WRITE, &rec);
  uint8_t frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(Send(&req, frame, 6, 0x01), kLinkFatal);
  EXPECT_EQ(
      LogTexts(64),
      (std::vector<std::string>{"VPIKTX> Send() error send: MDMLNK_Send() ill. conn. reference"}));
  // back() on an empty list is undefined, so the test must stop here if no call was recorded.
  ASSERT_FALSE(mdmlnk::Calls().empty());
  EXPECT_EQ(mdmlnk::Calls().back().ref, 255);
}

}  // namespace
}  // namespace vpiktx::test
