// The frame trace: with TRACE_FRAMES = YES every frame of a transaction is
// logged at its own level, in hex, named by its exchange and attempt; with
// it off nothing is logged at that level.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "instance/figures.h"
#include "link_fixture.h"

namespace vpiktx::test {
namespace {

// Scripts the replies of station 1 and looks for the expected frames among the lines logged at the
// trace level, then cold-starts the instance on several VPIKTX03.INT texts to see which turn the
// trace on. The first test sets the flag through SetFramesTraced, so it does not rest on the key
// that the second one covers.
class FrameTraceTest : public LinkTest {
 protected:
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(520, 0);
};

TEST_F(FrameTraceTest, EveryFrameOfEveryAttemptWithItsExchange) {
  struct Case {
    const char* what;
    bool traced;
    std::vector<mdmlnk::ScriptStep> steps;
    char type;
    std::vector<std::string> lines;
  };
  const std::string request = WithCrc("01 03 00 10 00 01");
  const std::string bad = WithBadCrc("01 03 02 12 34");
  const std::string good = WithCrc("01 03 02 43 21");
  // A function 06 reply echoes its request, so this one string is the scripted answer and both
  // expected frames.
  const std::string write = WithCrc("01 06 00 10 00 00");
  const Case cases[] = {
      {"a retry after a bad CRC",
       true,
       {{"", bad}, {"", good}},
       '3',
       {"VPIKTX: TRACE plc 01 read sent " + request, "VPIKTX: TRACE plc 01 read received " + bad,
        "VPIKTX: TRACE plc 01 read retry 2 sent " + request,
        "VPIKTX: TRACE plc 01 read retry 2 received " + good}},
      {"a write",
       true,
       {{"", write}},
       'w',
       {"VPIKTX: TRACE plc 01 write sent " + write,
        "VPIKTX: TRACE plc 01 write received " + write}},
      {"a reply cut short",
       true,
       {{"", "01 03"}, {"", good}},
       '3',
       {"VPIKTX: TRACE plc 01 read sent " + request,
        "VPIKTX: TRACE plc 01 read received 01 03 (cut short)",
        "VPIKTX: TRACE plc 01 read retry 2 sent " + request,
        "VPIKTX: TRACE plc 01 read retry 2 received " + good}},
      {"the trace off", false, {{"", bad}, {"", good}}, '3', {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connect(0x01, c.steps);
    SetFramesTraced(instance_, c.traced);
    // Cleared after connecting, so that only the exchange below counts; the case with the trace
    // off needs an empty list.
    orvhost::ClearLog();
    if (c.type == 'w') {
      // The reads use this buffer too, and the expected write frame carries the value 00 00.
      std::fill(buffer_.begin(), buffer_.end(), 0);
      GateIoRecord rec = WordGate(0x01, '3', 0x0010, buffer_.data());
      VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
      EXPECT_EQ(SingleWrite(&req), 0);
    } else {
      GateIoRecord rec = IoRecord(0x01, '3', 0x0010, -1, 16, 1, buffer_.data());
      VpiRequest req = HostRequest(VPI_SINGLE_READ, &rec);
      EXPECT_EQ(SingleRead(&req), 0);
    }
    // What drains and retries add comes between, never instead.
    std::vector<std::string> traced = LogTexts(kTraceLevel);
    // Kept from one expected line to the next, so the order is checked too. A match leaves it on
    // the entry found, which suffices as no case lists the same line twice running.
    size_t at = 0;
    for (const std::string& line : c.lines) {
      while (at < traced.size() && traced[at] != line) ++at;
      EXPECT_LT(at, traced.size()) << line;
    }
    // With no lines expected the loop above checks nothing.
    if (c.lines.empty()) {
      EXPECT_TRUE(traced.empty());
    }
    MDMLNK_Disconnect(instance_->connection[0x01]);
    // The cases share one instance, and the next one connects station 1 again.
    instance_->connection[0x01] = VPI_NO_CONNECTION;
  }
}

TEST_F(FrameTraceTest, TheKeyOfTheIntFile) {
  const std::pair<const char*, bool> cases[] = {
      {"TRACE_FRAMES = YES\n", true},
      {"TRACE_FRAMES = NO\n", false},
      {"TRACE_FRAMES = X\n", false},
      {"", false},
  };
  for (const auto& [text, on] : cases) {
    SCOPED_TRACE(text);
    WriteFile("VPIKTX03.INT", text);
    orvhost::ClearLog();
    ASSERT_EQ(ColdStart(0), 0);
    EXPECT_EQ(FramesTraced(instance_), on);
    // The enable message must be absent whenever the trace stays off.
    EXPECT_EQ(Logged(32, "VPIKTX: TRACE_FRAMES enable for VPI 3"), on);
  }
  // The loop shows only that X leaves the trace off; here it must also be reported.
  WriteFile("VPIKTX03.INT", "TRACE_FRAMES = X\n");
  orvhost::ClearLog();
  ASSERT_EQ(ColdStart(0), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX> Check for TRACE_FRAMES = in your int file. Assuming no trace"));
}

}  // namespace
}  // namespace vpiktx::test
