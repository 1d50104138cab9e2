// libmdmlnk: reference table, statuses for bad references, every fault kind,
// the scripted line, and a Disconnect racing a blocked Receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/host.h"
#include "mdmlnk/mdmlnk_control.h"

namespace {

using mdmlnk::FromHex;
using mdmlnk::ToHex;

// A line that hands out fixed bytes on every Receive and remembers what it saw.
struct Seen {
  // Held in every FixedLine method. The tests read the other fields without it, after the calls
  // that fill them have returned.
  std::mutex lock;
  std::vector<std::string> sent;
  // In milliseconds as the line gets them, one entry for each Receive, including a Receive that
  // fails.
  std::vector<uint32_t> timeouts;
  int flushes = 0;
  bool hungUp = false;
};

// The library owns the line through a unique_ptr, so whatever a test wants to look at after a
// Disconnect is kept in the shared Seen and not in the line itself. The reply and the hang-up
// status stay as they were constructed.
class FixedLine : public mdmlnk::Line {
 public:
  FixedLine(std::vector<uint8_t> reply, std::shared_ptr<Seen> seen, uint32_t hangUpStatus = 0)
      : reply_(std::move(reply)), seen_(std::move(seen)), hangUpStatus_(hangUpStatus) {}
  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    std::lock_guard l(seen_->lock);
    seen_->sent.push_back(ToHex(bytes, length));
    return 0;
  }
  uint32_t Receive(uint8_t* dst, uint32_t wanted, uint32_t* got, uint32_t timeoutMs) override {
    std::lock_guard l(seen_->lock);
    seen_->timeouts.push_back(timeoutMs);
    // Copying starts at the front of the reply on each call, so nothing is used up: a reply of 01
    // 02 03 04 read with wanted = 2 gives 01 02 again and again.
    uint32_t n = std::min<uint32_t>(wanted, static_cast<uint32_t>(reply_.size()));
    std::copy_n(reply_.begin(), n, dst);
    *got = n;
    // Only a count of zero is an error. A reply shorter than wanted is a success with a smaller
    // count, so one byte for wanted = 3 gives status 0 and *got = 1.
    return n == 0 ? uint32_t{mdmlnk::kCommError} : 0u;
  }
  void Flush() override {
    std::lock_guard l(seen_->lock);
    seen_->flushes++;
  }
  uint32_t HangUp() override {
    std::lock_guard l(seen_->lock);
    seen_->hungUp = true;
    return hangUpStatus_;
  }

 private:
  std::vector<uint8_t> reply_;
  std::shared_ptr<Seen> seen_;
  uint32_t hangUpStatus_;
};

// Stations, references and recorded calls belong to the process, not to an object. The Reset on
// both sides lets a test count on references starting at 0 and leaves nothing behind for the next
// one.
class MdmlnkTest : public ::testing::Test {
 protected:
  void SetUp() override { mdmlnk::Reset(); }
  void TearDown() override { mdmlnk::Reset(); }

  // Station 1 answers with lines that give `reply` to every Receive.
  std::shared_ptr<Seen> DirectStation(uint16_t station, const std::string& reply,
                                      uint32_t hangUpStatus = 0) {
    auto seen = std::make_shared<Seen>();
    // The factory runs for each Connect and builds a new line, but all lines of the station write
    // to the same Seen. The reply is captured by value because the factory is still called after
    // this function has returned.
    mdmlnk::SetStation(station, [seen, reply, hangUpStatus](uint16_t, uint32_t*) {
      return std::make_unique<FixedLine>(FromHex(reply), seen, hangUpStatus);
    });
    return seen;
  }

  uint16_t Connect(uint16_t station, uint32_t timeout = 500) {
    // The table hands out 0 to 254, so 0xFFFF cannot be mistaken for a real reference if Connect
    // fails. The check below is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    uint16_t ref = 0xFFFF;
    EXPECT_EQ(MDMLNK_Connect(station, timeout, &ref), 0u);
    return ref;
  }

  // Receives up to `wanted` bytes; returns {status, hex of the bytes delivered}.
  std::pair<uint32_t, std::string> Receive(uint16_t ref, uint32_t wanted) {
    // The four spare bytes keep data() valid for wanted = 0 and give a small overrun room inside
    // the buffer.
    std::vector<uint8_t> buf(wanted + 4, 0xEE);
    // Starts far above the sizes used here, so a Receive that leaves the count unset fails the
    // check against wanted.
    uint32_t got = 12345;
    uint32_t status = MDMLNK_Receive(ref, buf.data(), wanted, &got);
    EXPECT_LE(got, wanted);
    // The smaller of the two counts keeps ToHex inside the buffer even when the check above has
    // failed.
    return {status, ToHex(buf.data(), std::min(got, wanted))};
  }
};

TEST_F(MdmlnkTest, ReferencesAreTheLowestFreeUpTo254ThenNoFreeConnection) {
  DirectStation(1, "00");
  // The references come out as 0, 1, 2 up to 254, which makes 255 connections and fills the table.
  for (int i = 0; i < 255; i++) ASSERT_EQ(Connect(1), i);
  EXPECT_EQ(mdmlnk::OpenConnections(), 255);
  uint16_t ref = 77;
  // A full table answers 13 and leaves the caller's variable alone, which is why ref still holds
  // 77 below.
  EXPECT_EQ(MDMLNK_Connect(1, 500, &ref), 13u);
  EXPECT_EQ(ref, 77);
  // Incoming calls draw from the same table as Connect, but report a full one as -1 instead of a
  // status.
  EXPECT_EQ(
      mdmlnk::AddIncomingCall(std::make_unique<FixedLine>(FromHex(""), std::make_shared<Seen>())),
      -1);
  // 40 is released before 3 so that the two possible orders differ: reuse in order of release
  // would give 40 next, while the lowest free reference is 3. The incoming call then gets the 40
  // that is left.
  EXPECT_EQ(MDMLNK_Disconnect(40), 0u);
  EXPECT_EQ(MDMLNK_Disconnect(3), 0u);
  EXPECT_FALSE(mdmlnk::IsOpen(3));
  EXPECT_EQ(Connect(1), 3);
  EXPECT_EQ(
      mdmlnk::AddIncomingCall(std::make_unique<FixedLine>(FromHex(""), std::make_shared<Seen>())),
      40);
}

TEST_F(MdmlnkTest, NoConnectionBehindAReferenceAnswers7) {
  DirectStation(1, "00");
  uint16_t open = Connect(1);
  uint16_t closed = Connect(1);
  ASSERT_EQ(MDMLNK_Disconnect(closed), 0u);
  uint8_t buf[4] = {};
  // Starts nonzero so that the first refused Receive is seen to set the count to 0.
  uint32_t got = 9;
  // One past the highest reference, one that was open and closed, one not yet handed out, and the
  // largest value the type holds.
  for (uint16_t ref : {uint16_t{255}, closed, uint16_t{100}, uint16_t{0xFFFF}}) {
    EXPECT_EQ(MDMLNK_Send(ref, buf, 4), 7u) << ref;
    EXPECT_EQ(MDMLNK_Receive(ref, buf, 4, &got), 7u) << ref;
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(MDMLNK_Flush(ref), 7u) << ref;
    EXPECT_EQ(MDMLNK_Timeout(ref, 500), 7u) << ref;
    EXPECT_EQ(MDMLNK_Disconnect(ref), 7u) << ref;
  }
  // None of the refused calls may have touched the connection that is really open.
  EXPECT_TRUE(mdmlnk::IsOpen(open));
}

TEST_F(MdmlnkTest, ConnectRefusals) {
  // The factory reports its own reason through the pointer, and Connect passes that on as 12.
  mdmlnk::SetStation(2, [](uint16_t, uint32_t* status) {
    *status = mdmlnk::kConnectionTimeout;
    return std::unique_ptr<mdmlnk::Line>();
  });
  // The status is left unset here, so Connect has to fall back on 4, the same answer as for a
  // station it does not know.
  mdmlnk::SetStation(3, [](uint16_t, uint32_t*) { return std::unique_ptr<mdmlnk::Line>(); });
  DirectStation(1, "00");
  uint16_t ref = 0;
  EXPECT_EQ(MDMLNK_Connect(9, 500, &ref), 4u);   // not in the directory
  EXPECT_EQ(MDMLNK_Connect(2, 500, &ref), 12u);  // the factory's status
  EXPECT_EQ(MDMLNK_Connect(3, 500, &ref), 4u);   // refused without one
  // Station 1 answers 11 for the next two Connects. Both are used up below, before the fault that
  // counts Connects is set.
  mdmlnk::InjectConnectStatus(1, 11, 2);
  EXPECT_EQ(MDMLNK_Connect(1, 500, &ref), 11u);
  EXPECT_EQ(MDMLNK_Connect(1, 500, &ref), 11u);
  mdmlnk::Fault f;
  f.op = mdmlnk::Op::Connect;
  f.nth = 2;
  f.status = 6;
  // The Connect to fail has no reference yet, so the fault is set for kNextConnection. With nth =
  // 2 the first Connect passes, the second gets 6 and the third passes again.
  mdmlnk::InjectFault(mdmlnk::kNextConnection, f);
  EXPECT_EQ(MDMLNK_Connect(1, 500, &ref), 0u);
  EXPECT_EQ(MDMLNK_Connect(1, 500, &ref), 6u);
  EXPECT_EQ(MDMLNK_Connect(1, 500, &ref), 0u);
  // Only the two successful Connects count; the refused ones hold no reference.
  EXPECT_EQ(mdmlnk::OpenConnections(), 2);
  mdmlnk::RemoveStation(1);
  EXPECT_EQ(MDMLNK_Connect(1, 500, &ref), 4u);
}

TEST_F(MdmlnkTest, DisconnectGivesTheHangUpStatusAndAlwaysFrees) {
  auto seen = DirectStation(1, "00", 6);
  uint16_t ref = Connect(1);
  // The line's HangUp answers 6 and Disconnect hands that on, yet the reference is gone
  // afterwards. A caller must not try again on a nonzero status, since the second Disconnect would
  // answer 7.
  EXPECT_EQ(MDMLNK_Disconnect(ref), 6u);
  EXPECT_TRUE(seen->hungUp);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));

  DirectStation(2, "00");
  mdmlnk::Fault f;
  f.op = mdmlnk::Op::Disconnect;
  f.status = 8;
  ref = Connect(2);
  // The line itself would hang up with 0, so the 8 can only come from the fault. nth keeps its
  // default, which hits the first Disconnect.
  mdmlnk::InjectFault(ref, f);
  EXPECT_EQ(MDMLNK_Disconnect(ref), 8u);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
}

TEST_F(MdmlnkTest, ReceiveTimeoutIsTenTimesCommTimeout) {
  auto seen = DirectStation(1, "01 02");
  uint16_t ref = Connect(1, 300);
  EXPECT_EQ(mdmlnk::LastTimeout(ref), 300u);
  Receive(ref, 2);
  EXPECT_EQ(MDMLNK_Timeout(ref, 700), 0u);
  EXPECT_EQ(mdmlnk::LastTimeout(ref), 700u);
  Receive(ref, 2);
  // The incoming line writes to the same Seen as station 1, so all three timeouts end up in one
  // list in call order.
  int incoming = mdmlnk::AddIncomingCall(std::make_unique<FixedLine>(FromHex("01"), seen));
  ASSERT_GE(incoming, 0);
  // Nobody passed a timeout for an incoming call; it starts with 500.
  EXPECT_EQ(mdmlnk::LastTimeout(incoming), 500u);
  Receive(static_cast<uint16_t>(incoming), 1);
  // 300 * 10, then 700 * 10 after MDMLNK_Timeout, then the incoming call's 500 * 10.
  EXPECT_EQ(seen->timeouts, (std::vector<uint32_t>{3000, 7000, 5000}));
}

// Each case makes three Receives on a line that gives 01 02 03 04 every time. The fault sits on
// the second, so the first shows that it does not strike early and the third whether it stays.
TEST_F(MdmlnkTest, ReceiveFaults) {
  mdmlnk::Fault base;
  base.op = mdmlnk::Op::Receive;
  base.nth = 2;
  struct Case {
    const char* name;
    mdmlnk::FaultKind kind;
    // For Short, count is the number of bytes cut from the end: 3 of 4 leaves 01, and 9 of 4
    // leaves nothing, still with status 0. byteIndex is used by Corrupt; an index past the end
    // changes nothing.
    uint32_t status = 0, count = 1, byteIndex = 0;
    // XORed into the chosen byte: 0x04 ^ 0x81 = 0x85 in the corrupt case.
    uint8_t mask = 0xFF;
    // When set, the fault also hits the calls after the nth, so the third Receive gives the same
    // as the second.
    bool always = false;
    uint32_t second;          // status of the 2nd receive
    const char* secondBytes;  // bytes it delivered
    uint32_t third;           // 3rd receive
    const char* thirdBytes;
  } cases[] = {
      {"status", mdmlnk::FaultKind::Status, 3, 1, 0, 0xFF, false, 3, "", 0, "01 02 03 04"},
      {"status always", mdmlnk::FaultKind::Status, 9, 1, 0, 0xFF, true, 9, "", 9, ""},
      {"short", mdmlnk::FaultKind::Short, 0, 3, 0, 0xFF, false, 0, "01", 0, "01 02 03 04"},
      {"short past all", mdmlnk::FaultKind::Short, 0, 9, 0, 0xFF, false, 0, "", 0, "01 02 03 04"},
      {"silence", mdmlnk::FaultKind::Silence, 0, 1, 0, 0xFF, false, 9, "", 0, "01 02 03 04"},
      {"corrupt", mdmlnk::FaultKind::Corrupt, 0, 1, 3, 0x81, true, 0, "01 02 03 85", 0,
       "01 02 03 85"},
      {"corrupt past end", mdmlnk::FaultKind::Corrupt, 0, 1, 9, 0x81, false, 0, "01 02 03 04", 0,
       "01 02 03 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdmlnk::Reset();
    DirectStation(1, "01 02 03 04");
    mdmlnk::Fault f = base;
    f.kind = c.kind;
    f.status = c.status;
    f.count = c.count;
    f.byteIndex = c.byteIndex;
    f.mask = c.mask;
    f.always = c.always;
    // Set before Connect, because the reference is not known yet; the next connection takes the
    // fault with it.
    mdmlnk::InjectFault(mdmlnk::kNextConnection, f);
    uint16_t ref = Connect(1);
    EXPECT_EQ(Receive(ref, 4), std::make_pair(0u, std::string("01 02 03 04")));
    EXPECT_EQ(Receive(ref, 4), std::make_pair(c.second, std::string(c.secondBytes)));
    EXPECT_EQ(Receive(ref, 4), std::make_pair(c.third, std::string(c.thirdBytes)));
    // Faults of a connection do not outlive it.
    uint16_t other = Connect(1);
    EXPECT_EQ(Receive(other, 4), std::make_pair(0u, std::string("01 02 03 04")));
    // This is the second Receive of the new connection, the one an inherited fault with nth = 2
    // would hit.
    EXPECT_EQ(Receive(other, 4), std::make_pair(0u, std::string("01 02 03 04")));
  }
}

// The caller's view and the line's view are checked apart. Status and Silence both keep the frame
// from the line, but Silence answers 0, so the sender cannot tell. Short and Corrupt answer 0 as
// well and change what arrives.
TEST_F(MdmlnkTest, SendFaults) {
  struct Case {
    const char* name;
    mdmlnk::FaultKind kind;
    uint32_t status;
    uint32_t answered;
    std::vector<std::string> lineGot;
  } cases[] = {
      {"status 3", mdmlnk::FaultKind::Status, 3, 3, {"01 03"}},
      {"status 6", mdmlnk::FaultKind::Status, 6, 6, {"01 03"}},
      {"silence", mdmlnk::FaultKind::Silence, 0, 0, {"01 03"}},
      {"short", mdmlnk::FaultKind::Short, 0, 0, {"01 03", "0A"}},
      {"corrupt", mdmlnk::FaultKind::Corrupt, 0, 0, {"01 03", "F5 0B"}},
  };
  const uint8_t first[] = {0x01, 0x03}, second[] = {0x0A, 0x0B};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdmlnk::Reset();
    auto seen = DirectStation(1, "00");
    uint16_t ref = Connect(1);
    mdmlnk::Fault f;
    f.op = mdmlnk::Op::Send;
    f.nth = 2;
    f.kind = c.kind;
    f.status = c.status;
    // Count, index and mask keep their defaults: Short drops one byte, so 0A 0B arrives as 0A, and
    // Corrupt flips all bits of the first byte, 0x0A ^ 0xFF = 0xF5.
    mdmlnk::InjectFault(ref, f);
    EXPECT_EQ(MDMLNK_Send(ref, first, 2), 0u);
    EXPECT_EQ(MDMLNK_Send(ref, second, 2), c.answered);
    EXPECT_EQ(seen->sent, c.lineGot);
    // The record shows what the driver sent.
    EXPECT_EQ(mdmlnk::SentFrames(ref), (std::vector<std::string>{"01 03", "0A 0B"}));
  }
}

TEST_F(MdmlnkTest, CallsAreRecorded) {
  DirectStation(5, "AA BB");
  uint16_t ref = Connect(5, 400);
  const uint8_t frame[] = {0x05, 0x93};
  MDMLNK_Flush(ref);
  MDMLNK_Send(ref, frame, 2);
  // Asks for three bytes of a two-byte reply, so that the record's wanted (3) and its delivered
  // bytes (AA BB) differ.
  Receive(ref, 3);
  MDMLNK_Timeout(ref, 600);
  MDMLNK_Disconnect(ref);
  auto calls = mdmlnk::Calls();
  ASSERT_EQ(calls.size(), 6u);
  // The records name the functions without their MDMLNK_ prefix.
  const char* fns[] = {"Connect", "Flush", "Send", "Receive", "Timeout", "Disconnect"};
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i].fn, fns[i]);
    EXPECT_EQ(calls[i].ref, ref);
    EXPECT_EQ(calls[i].status, 0u);
  }
  // What arg means depends on the function: the station for Connect, the new timeout for Timeout.
  EXPECT_EQ(calls[0].arg, 5u);
  EXPECT_EQ(calls[2].bytes, FromHex("05 93"));
  EXPECT_EQ(calls[3].bytes, FromHex("AA BB"));
  EXPECT_EQ(calls[3].wanted, 3u);
  EXPECT_EQ(calls[4].arg, 600u);
  mdmlnk::ClearCalls();
  EXPECT_TRUE(mdmlnk::Calls().empty());
}

// A Connect told to take the next released reference gets the one a
// Disconnect frees, before it reads as free to anyone; every call is
// recorded with the connection it reached, so the two connections behind
// one reference are told apart. With no release it gives up.
TEST_F(MdmlnkTest, AConnectCanTakeTheNextReleasedReferenceAtOnce) {
  DirectStation(1, "AA");
  DirectStation(2, "BB");
  const uint16_t first = Connect(1);
  const uint16_t other = Connect(1);
  // The number identifies the connection and not the reference: it is 0 when nothing is open
  // there, and differs between two connections that use the same reference in turn.
  const uint64_t firstConnection = mdmlnk::ConnectionAt(first);
  ASSERT_NE(firstConnection, 0u);
  EXPECT_NE(mdmlnk::ConnectionAt(other), firstConnection);

  // Applies to station 2 only, which is why the Connect to station 1 further down goes through
  // without waiting.
  mdmlnk::TakeNextReleasedReference(2);
  uint16_t taken = 0xFFFF;
  std::atomic<uint32_t> status{99};
  // This Connect blocks until a reference is released, so it needs a thread of its own while the
  // test does the releasing.
  std::thread dial([&] { status = MDMLNK_Connect(2, 500, &taken); });
  // Waits about five seconds at most. The Disconnect must not come before the dial is waiting, or
  // there would be no one to hand the reference to.
  for (int i = 0; i < 5000 && mdmlnk::ConnectsWaitingForRelease() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(mdmlnk::ConnectsWaitingForRelease(), 1);
  EXPECT_EQ(mdmlnk::OpenConnections(), 2) << "the waiting dial holds no reference yet";
  const uint16_t free = Connect(1);  // an ordinary dial meanwhile takes the lowest free
  EXPECT_EQ(free, 2);
  ASSERT_EQ(MDMLNK_Disconnect(first), 0u);
  // Checked before the join, so the new connection must already be in place when Disconnect
  // returns.
  EXPECT_NE(mdmlnk::ConnectionAt(first), 0u) << "the freed reference was handed over in one step";
  dial.join();
  EXPECT_EQ(status.load(), 0u);
  EXPECT_EQ(taken, first);
  const uint64_t secondConnection = mdmlnk::ConnectionAt(first);
  EXPECT_NE(secondConnection, firstConnection);
  // BB is station 2's reply, so the old reference now leads to the new line.
  EXPECT_EQ(Receive(first, 1).second, "BB");

  std::vector<std::string> reached;
  for (const mdmlnk::Call& c : mdmlnk::Calls()) {
    if (c.ref == first)
      reached.push_back(c.fn + (c.connection == firstConnection    ? " 1"
                                : c.connection == secondConnection ? " 2"
                                                                   : " ?"));
  }
  std::sort(reached.begin(), reached.end());  // the two threads record in either order
  EXPECT_EQ(reached,
            (std::vector<std::string>{"Connect 1", "Connect 2", "Disconnect 1", "Receive 2"}));

  // No one disconnects this time. The limit of 20 runs out, Connect answers kConnectionTimeout,
  // and the dial no longer counts as waiting.
  mdmlnk::TakeNextReleasedReference(2, 20);
  EXPECT_EQ(MDMLNK_Connect(2, 500, &taken), uint32_t{mdmlnk::kConnectionTimeout});
  EXPECT_EQ(mdmlnk::ConnectsWaitingForRelease(), 0);
}

TEST_F(MdmlnkTest, ScriptedLineChecksEachSendAndQueuesReplies) {
  // Shared with the line, so hungUp can still be read after the Disconnect has ended the
  // connection.
  auto result = std::make_shared<mdmlnk::ScriptResult>();
  // Each step pairs the bytes expected in one Send with the reply it queues. An empty expectation
  // accepts anything, which is how step 2 takes the single byte 42.
  mdmlnk::Script script{{
      {"01 03 00 10 00 01 84 0F", "01 03 02 12 34 B5 33"},
      {"", "01 06"},
      {"01 06 00 01 00 02 59 CB", "01 86 02"},
  }};
  int ref = mdmlnk::AddIncomingCall(mdmlnk::MakeScriptedLine(script, result));
  ASSERT_EQ(ref, 0);
  const uint8_t read[] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x01, 0x84, 0x0F};
  const uint8_t any[] = {0x42};
  const uint8_t wrong[] = {0x01, 0x06, 0x00, 0x01, 0x00, 0x03};
  EXPECT_EQ(MDMLNK_Send(0, read, sizeof read), 0u);
  // The seven-byte reply is read in pieces: three bytes here, the other four in the next Receive,
  // and then 9 because the queue is empty.
  EXPECT_EQ(Receive(0, 3), std::make_pair(0u, std::string("01 03 02")));
  EXPECT_EQ(Receive(0, 10), std::make_pair(0u, std::string("12 34 B5 33")));  // fewer than wanted
  EXPECT_EQ(Receive(0, 1), std::make_pair(9u, std::string("")));              // none left
  EXPECT_EQ(MDMLNK_Send(0, any, 1), 0u);
  MDMLNK_Flush(0);  // drops the unread reply
  EXPECT_EQ(Receive(0, 2).first, 9u);
  // Differs from step 3 in its last byte and lacks the two bytes after it. The Send still answers
  // 0; the difference shows up only in result->mismatches.
  EXPECT_EQ(MDMLNK_Send(0, wrong, sizeof wrong), 0u);
  EXPECT_EQ(Receive(0, 3), std::make_pair(0u, std::string("01 86 02")));  // queued all the same
  // A fourth Send with no step left. It is noted as a mismatch, while stepsUsed stays at 3.
  EXPECT_EQ(MDMLNK_Send(0, any, 1), 0u);
  EXPECT_EQ(result->stepsUsed, 3u);
  EXPECT_FALSE(result->hungUp);
  EXPECT_EQ(
      result->mismatches,
      (std::vector<std::string>{"step 3: expected 01 06 00 01 00 02 59 CB, got 01 06 00 01 00 03",
                                "step 4: expected nothing, got 42"}));
  MDMLNK_Disconnect(0);
  EXPECT_TRUE(result->hungUp);
}

TEST(Hex, ParsesEitherCaseWithOrWithoutSpaces) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"01 03 0A", true, {0x01, 0x03, 0x0A}},
      {"01030a", true, {0x01, 0x03, 0x0A}},
      {" fF  00 ", true, {0xFF, 0x00}},
      {"", true, {}},
      {"0", false, {}},
      {"0 1", false, {}},
      {"0G", false, {}},
      {"01 03 0", false, {}},
  };
  for (const Case& c : cases) {
    // The leftover 0x99 shows that ParseHex replaces the contents instead of appending, and that
    // it empties them on bad text, even for 01 03 0, where two whole bytes come before the bad
    // one.
    std::vector<uint8_t> out{0x99};
    EXPECT_EQ(mdmlnk::ParseHex(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
    // FromHex has no way to report bad text; it gives an empty vector, the same as for empty text.
    EXPECT_EQ(FromHex(c.text), c.bytes) << c.text;
  }
  const uint8_t bytes[] = {0x01, 0xAB, 0x0F};
  EXPECT_EQ(ToHex(bytes, 3), "01 AB 0F");
  EXPECT_EQ(ToHex(bytes, 0), "");
}

TEST_F(MdmlnkTest, ConnectionsOnSeveralThreadsKeepTheirOwnBytes) {
  constexpr int kThreads = 4, kRounds = 50;
  for (uint16_t st = 1; st <= kThreads; st++) {
    // Station 3, for example, answers 03 03, so the first byte of a reply tells whose line it came
    // from.
    DirectStation(st, ToHex(std::vector<uint8_t>{static_cast<uint8_t>(st), 0x03}.data(), 2));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint16_t st = 1; st <= kThreads; st++) {
    // st is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([st, &wrong] {
      for (int i = 0; i < kRounds; i++) {
        uint16_t ref = 0;
        if (MDMLNK_Connect(st, 100, &ref) != 0) {
          wrong++;
          continue;
        }
        const uint8_t frame[] = {static_cast<uint8_t>(st), 0x03};
        uint8_t reply[2] = {};
        uint32_t got = 0;
        MDMLNK_Flush(ref);
        if (MDMLNK_Send(ref, frame, 2) != 0 || MDMLNK_Receive(ref, reply, 2, &got) != 0 ||
            got != 2 || reply[0] != st) {
          wrong++;
        }
        MDMLNK_Disconnect(ref);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  // Connect, Flush, Send, Receive and Disconnect in each round: 4 * 50 * 5 = 1000 records, none
  // lost between threads.
  EXPECT_EQ(mdmlnk::Calls().size(), size_t{kThreads * kRounds * 5});
}

// A line whose Receive blocks until the test releases it, or until aborted
// when `abortable`.
class BlockingLine : public mdmlnk::Line {
 public:
  // Held by the test as well as by the line, so the flags can be read after the library has
  // dropped the line. The lock guards them all.
  struct Shared {
    std::mutex lock;
    std::condition_variable cv;
    bool waiting = false;
    bool aborted = false;
    bool released = false;
    bool hungUp = false;
    bool receiveAfterHangUp = false;
  };
  BlockingLine(std::shared_ptr<Shared> s, bool abortable)
      : s_(std::move(s)), abortable_(abortable) {}
  uint32_t Send(const uint8_t*, uint32_t) override { return 0; }
  uint32_t Receive(uint8_t* dst, uint32_t wanted, uint32_t* got, uint32_t timeoutMs) override {
    std::unique_lock l(s_->lock);
    // Notes a Receive that starts on a line already hung up; the test requires that this does not
    // happen.
    if (s_->hungUp) s_->receiveAfterHangUp = true;
    // Set under the lock and before the wait, so a test that sees it knows the reader is inside
    // Receive.
    s_->waiting = true;
    s_->cv.notify_all();
    // The wait gives up the lock, which lets Abort, HangUp and the test set their flags meanwhile.
    // It ends on abort, on release or after timeoutMs.
    s_->cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                    [&] { return s_->aborted || s_->released; });
    // Bytes "arrive" as the wait ends: the library must not deliver them.
    for (uint32_t i = 0; i < wanted; i++) dst[i] = 0x55;
    *got = wanted;
    return 0;
  }
  void Flush() override {}
  uint32_t HangUp() override {
    std::lock_guard l(s_->lock);
    s_->hungUp = true;
    return 0;
  }
  void Abort() override {
    // Returning without waking anyone leaves the Receive running, as on a line that cannot be
    // interrupted.
    if (!abortable_) return;
    std::lock_guard l(s_->lock);
    s_->aborted = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
  bool abortable_;
};

TEST_F(MdmlnkTest, DisconnectDuringABlockedReceiveEndsItWithAnError) {
  for (bool abortable : {true, false}) {
    SCOPED_TRACE(abortable ? "line with abort" : "line without abort");
    mdmlnk::Reset();
    auto shared = std::make_shared<BlockingLine::Shared>();
    int ref = mdmlnk::AddIncomingCall(std::make_unique<BlockingLine>(shared, abortable));
    ASSERT_EQ(ref, 0);
    MDMLNK_Timeout(0, 6000);  // 60 s: far longer than the test
    DirectStation(1, "01 02");
    uint16_t other = Connect(1);

    std::atomic<uint32_t> status{99}, got{99};
    std::thread reader([&] {
      uint8_t buf[8] = {};
      uint32_t n = 99;
      status = MDMLNK_Receive(0, buf, 8, &n);
      got = n;
    });
    {
      std::unique_lock l(shared->lock);
      // The predicate covers a reader that got there first: its notify is already past, but
      // waiting is true, so the wait returns at once.
      shared->cv.wait(l, [&] { return shared->waiting; });
    }
    // Another connection is not held up by the blocked one.
    uint64_t start = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch() /
                                           std::chrono::milliseconds(1));
    EXPECT_EQ(Receive(other, 2), std::make_pair(0u, std::string("01 02")));
    uint64_t took = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch() /
                                          std::chrono::milliseconds(1)) -
                    start;
    EXPECT_LT(took, 1000u);

    if (abortable) {
      // Abort ends the wait, so this returns long before the 60 s are over.
      EXPECT_EQ(MDMLNK_Disconnect(0), 0u);
    } else {
      // The Disconnect waits for the running Receive; once the reference is
      // gone the bytes arrive, too late to be delivered.
      std::thread hangUp([] { EXPECT_EQ(MDMLNK_Disconnect(0), 0u); });
      while (mdmlnk::IsOpen(0)) std::this_thread::yield();
      {
        std::lock_guard l(shared->lock);
        shared->released = true;
        shared->cv.notify_all();
      }
      hangUp.join();
    }
    reader.join();
    // The line itself returned 0 and eight bytes; the library has to turn that into kBroken and a
    // count of 0.
    EXPECT_EQ(status.load(), uint32_t{mdmlnk::kBroken});
    EXPECT_EQ(got.load(), 0u);
    EXPECT_TRUE(shared->hungUp);
    EXPECT_FALSE(shared->receiveAfterHangUp);
    EXPECT_FALSE(mdmlnk::IsOpen(0));
    uint8_t buf[2];
    uint32_t n;
    EXPECT_EQ(MDMLNK_Receive(0, buf, 2, &n), 7u);
  }
}

}  // namespace
