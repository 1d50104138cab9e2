// Bytes left on the line by the identity exchange (the station answers every
// 0x93 with a pair 0x93, station; the check reads ten of sixty) reach the
// first read after a dial on a slow link. Cut after an odd byte they start
// with the station number and 0x93, which has the exception bit: the read
// must take them for a corrupt reply and try again, not for a refusal.
#include <cstring>

#include "link_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;

class StrayBytesTest : public LinkTest {};

TEST_F(StrayBytesTest, LeftoverBytesCostARetryAndARefusalStillEndsTheRead) {
  const std::string request = WithCrc("0A 03 09 00 00 01");
  const std::string good = WithCrc("0A 03 02 12 34");
  struct Case {
    const char* what;
    std::string first;  // what the first attempt receives
    int32_t result;
    std::vector<std::string> lines;
    size_t frames;
  };
  const Case cases[] = {
      {"identity answer cut after an odd byte",
       "0A 93 0A 93 0A 93 0A 93",
       0,
       {"VPIKTX> DoRead() crc error, retry 1"},
       2},
      {"identity answer cut after an even byte",
       "93 0A 93 0A 93 0A 93 0A",
       0,
       {"VPIKTX> Receive() wrong length last data part message (5/149)",
        "VPIKTX> DoRead() error reading reply, retry 1"},
       2},
      {"refusal with a spoilt CRC",
       WithBadCrc("0A 83 02"),
       0,
       {"VPIKTX> DoRead() crc error, retry 1"},
       2},
      {"refusal with its CRC",
       WithCrc("0A 83 02"),
       1,
       {"VPIKTX> DoRead() received 0x80 error code, 02h", "VPIKTX> BlockRead() , ret val is 1"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mdmlnk::Reset();
    orvhost::ClearLog();
    const uint8_t ref = Connect(kSt, {{request, c.first}, {request, good}});
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    GateIoRecord rec = IoRecord(kSt, '3', 0x0900, -1, 16, 1, buffer);
    VpiRequest req = HostRequest(VPI_BLOCK_READ, &rec);
    EXPECT_EQ(BlockRead(&req), c.result);
    EXPECT_EQ(LogTexts(64), c.lines);
    EXPECT_EQ(Sent(ref).size(), c.frames);
    if (c.result == 0) {
      uint16_t value = 0;
      std::memcpy(&value, buffer + 2, sizeof value);
      EXPECT_EQ(value, 0x1234);
    } else {
      EXPECT_EQ(buffer[2], 0xEE);  // a failed read leaves the buffer alone
    }
    EXPECT_TRUE(script_->mismatches.empty());
  }
}

// The same for a write: a refusal that fails its CRC is stray bytes, tried
// again; one that passes it ends the write.
TEST_F(StrayBytesTest, WriteTakesARefusalWithABadCrcForACorruptReply) {
  const std::string request = WithCrc("0A 06 01 00 00 01");
  const std::string good = WithCrc("0A 06 01 00 00 01");
  struct Case {
    const char* what;
    std::string first;
    int32_t result;
    std::vector<std::string> lines;
    size_t frames;
  };
  const Case cases[] = {
      {"refusal with a spoilt CRC",
       WithBadCrc("0A 86 02"),
       0,
       {"VPIKTX> DoWrite() error in crc, retry 1"},
       2},
      {"refusal with its CRC",
       WithCrc("0A 86 02"),
       1,
       {"VPIKTX> DoWrite() plc sent 0x80 error code 02h", "VPIKTX> SingleWrite() exited, rc= 1"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mdmlnk::Reset();
    orvhost::ClearLog();
    const uint8_t ref = Connect(kSt, {{request, c.first}, {request, good}});
    uint8_t buffer[4] = {0, 0, 0x01, 0x00};  // value word 1 (native order)
    const uint16_t one = 1;
    std::memcpy(buffer + 2, &one, sizeof one);
    GateIoRecord rec = IoRecord(kSt, '3', 0x0100, -1, 16, 1, buffer);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    EXPECT_EQ(SingleWrite(&req), c.result);
    EXPECT_EQ(LogTexts(64), c.lines);
    EXPECT_EQ(Sent(ref).size(), c.frames);
    EXPECT_TRUE(script_->mismatches.empty());
  }
}

}  // namespace
}  // namespace vpiktx::test
