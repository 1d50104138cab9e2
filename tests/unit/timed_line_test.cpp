// The timed line: bytes take their wire time and each direction its latency
// in real time; flush drops only what has arrived; time-outs, the record of
// exchanges, and an abort from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "mdmlnk/timed_line.h"

namespace mdmlnk {
namespace {

using Clock = std::chrono::steady_clock;

// Answers every Send with `answer` bytes 0xA0, 0xA1, ... at once.
class EchoLine final : public Line {
 public:
  explicit EchoLine(uint32_t answer) : answer_(answer) {}
  uint32_t Send(const uint8_t*, uint32_t) override {
    for (uint32_t i = 0; i < answer_; ++i) queue_.push_back(static_cast<uint8_t>(0xA0 + i));
    return kOk;
  }
  uint32_t Receive(uint8_t* out, uint32_t wanted, uint32_t* received, uint32_t) override {
    uint32_t n = 0;
    while (n < wanted && !queue_.empty()) {
      out[n++] = queue_.front();
      queue_.pop_front();
    }
    *received = n;
    return n == 0 ? kCommError : kOk;
  }
  void Flush() override {}
  uint32_t HangUp() override { return kOk; }

 private:
  uint32_t answer_;
  std::deque<uint8_t> queue_;
};

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 100 us a byte, 20 ms each way.
LinkModel Model() {
  LinkModel m;
  m.bitsPerSecond = 100000;
  m.bitsPerByte = 10;
  m.latencyMs = 20;
  return m;
}

// Scheduling may make a wait longer, never shorter.
constexpr double kSlackMs = 30;

TEST(TimedLineTest, BytesArriveAfterWireTimeAndTwoLatencies) {
  EXPECT_EQ(ByteTimeNs(Model()), 100000);
  struct Case {
    const char* what;
    std::vector<uint32_t> receives;  // bytes asked for, in turn
    std::vector<double> readyMs;     // when each receive can return
  };
  // 10 bytes out (1 ms), 20 ms there, 20 bytes back (2 ms), 20 ms back.
  const Case cases[] = {
      {"whole answer", {20}, {43}},
      {"header first", {2, 1, 17}, {41.2, 41.3, 43}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = MakeTimedLine(std::make_unique<EchoLine>(20), Model(), nullptr);
    const uint8_t frame[10] = {};
    const auto t0 = Clock::now();
    ASSERT_EQ(line->Send(frame, 10), kOk);
    EXPECT_GE(MsSince(t0), 1.0);  // like a drained write
    uint8_t buffer[32];
    uint32_t offset = 0;
    for (size_t i = 0; i < c.receives.size(); ++i) {
      uint32_t got = 0;
      ASSERT_EQ(line->Receive(buffer + offset, c.receives[i], &got, 1000), kOk);
      EXPECT_EQ(got, c.receives[i]);
      const double at = MsSince(t0);
      EXPECT_GE(at, c.readyMs[i] - 0.05);
      EXPECT_LT(at, c.readyMs[i] + kSlackMs);
      offset += got;
    }
    for (uint32_t i = 0; i < offset; ++i) EXPECT_EQ(buffer[i], 0xA0 + i);
  }
}

TEST(TimedLineTest, FlushDropsOnlyWhatHasArrived) {
  struct Case {
    const char* what;
    double flushAtMs;
    uint32_t expected;  // bytes a receive still gets afterwards
    uint32_t latencyMs;
  };
  // An answer still on its way is so for a second, however late the flush
  // comes on a loaded machine.
  const Case cases[] = {
      {"before the answer arrives", 5, 20, 500},
      {"after the answer arrived", 60, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkModel model = Model();
    model.latencyMs = c.latencyMs;
    auto line = MakeTimedLine(std::make_unique<EchoLine>(20), model, nullptr);
    const uint8_t frame[10] = {};
    const auto t0 = Clock::now();
    ASSERT_EQ(line->Send(frame, 10), kOk);
    std::this_thread::sleep_until(t0 +
                                  std::chrono::microseconds(static_cast<int>(c.flushAtMs * 1000)));
    line->Flush();
    uint8_t buffer[32];
    uint32_t got = 99;
    const uint32_t status = line->Receive(buffer, 20, &got, c.expected == 0 ? 100 : 5000);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(status, c.expected == 0 ? kCommError : kOk);
  }
}

TEST(TimedLineTest, ReceiveEndsAtItsTimeOutWithWhatArrived) {
  struct Case {
    const char* what;
    uint32_t answer;
    uint32_t wanted;
    uint32_t timeoutMs;
    uint32_t status;
    uint32_t got;
    uint32_t latencyMs;
  };
  // The late answer comes seconds after the time-out, however late the
  // receive starts on a loaded machine.
  const Case cases[] = {
      {"fewer bytes than wanted", 5, 10, 80, kOk, 5, 20},
      {"no answer at all", 0, 10, 80, kCommError, 0, 20},
      {"answer arrives after the time-out", 20, 20, 30, kCommError, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = std::make_shared<TimedRecord>();
    LinkModel model = Model();
    model.latencyMs = c.latencyMs;
    auto line = MakeTimedLine(std::make_unique<EchoLine>(c.answer), model, record);
    const uint8_t frame[10] = {};
    ASSERT_EQ(line->Send(frame, 10), kOk);
    uint8_t buffer[32];
    uint32_t got = 99;
    const auto t0 = Clock::now();
    EXPECT_EQ(line->Receive(buffer, c.wanted, &got, c.timeoutMs), c.status);
    EXPECT_EQ(got, c.got);
    const double at = MsSince(t0);
    EXPECT_GE(at, c.timeoutMs - 0.05);
    EXPECT_LT(at, c.timeoutMs + kSlackMs);
    EXPECT_EQ(record->TimedOutReceives(), 1);
  }
}

TEST(TimedLineTest, RecordsExchangesAndTheirBytes) {
  auto record = std::make_shared<TimedRecord>();
  LinkModel fast;
  fast.bitsPerSecond = 10000000;
  fast.latencyMs = 0;
  auto line = MakeTimedLine(std::make_unique<EchoLine>(2), fast, record);
  const uint8_t one = 0x93;
  const uint8_t frame[8] = {0x21, 3, 0, 0, 0, 1, 0, 0};
  uint8_t buffer[16];
  uint32_t got = 0;
  // Three single bytes then one receive: one exchange.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(line->Send(&one, 1), kOk);
  ASSERT_EQ(line->Receive(buffer, 4, &got, 100), kOk);
  // A frame, its answer read in two parts: the next exchange.
  ASSERT_EQ(line->Send(frame, 8), kOk);
  ASSERT_EQ(line->Receive(buffer, 1, &got, 100), kOk);
  ASSERT_EQ(line->Receive(buffer, 1, &got, 100), kOk);
  line->Flush();

  const auto exchanges = record->Exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].sends, 3u);
  EXPECT_EQ(exchanges[0].bytesSent, 3u);
  EXPECT_EQ(exchanges[0].bytesAnswered, 6u);
  EXPECT_EQ(exchanges[0].bytesDelivered, 4u);
  EXPECT_EQ(exchanges[0].firstByte, 0x93);
  EXPECT_EQ(exchanges[1].sends, 1u);
  EXPECT_EQ(exchanges[1].bytesSent, 8u);
  EXPECT_EQ(exchanges[1].bytesDelivered, 2u);
  EXPECT_EQ(exchanges[1].firstByte, 0x21);
  EXPECT_GE(exchanges[1].firstSendNs, exchanges[0].lastDeliveryNs);
  EXPECT_EQ(record->BytesSent(), 11u);
  EXPECT_EQ(record->BytesDelivered(), 6u);
  EXPECT_EQ(record->Flushes(), 1);
}

// A retry sends the previous request again: the record marks the exchange
// whose first send repeats the previous exchange's first send, whole bytes
// compared, and keeps the first bytes of the request and when the far end's
// whole answer arrived.
TEST(TimedLineTest, MarksAnExchangeThatRepeatsThePreviousRequest) {
  const std::vector<uint8_t> a = {0x0A, 3, 0x09, 0, 0, 16, 0x45, 0x6C};
  const std::vector<uint8_t> b = {0x0A, 3, 0x01, 2, 0, 16, 0x11, 0x22};
  std::vector<uint8_t> longer = a;
  longer.push_back(0x55);
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> requests;  // one exchange each
    std::vector<bool> repeat;
  };
  const Case cases[] = {
      {"a retry, then another request", {a, a, b}, {false, true, false}},
      {"two retries in a row", {b, b, b, a}, {false, true, true, false}},
      {"the same request after another one", {a, b, a}, {false, false, false}},
      {"same start, longer frame", {a, longer, longer}, {false, false, true}},
  };
  LinkModel fast;
  fast.bitsPerSecond = 10000000;
  fast.latencyMs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = std::make_shared<TimedRecord>();
    auto line = MakeTimedLine(std::make_unique<EchoLine>(3), fast, record);
    for (const auto& r : c.requests) {
      ASSERT_EQ(line->Send(r.data(), static_cast<uint32_t>(r.size())), kOk);
      uint8_t buffer[8];
      uint32_t got = 0;
      ASSERT_EQ(line->Receive(buffer, 3, &got, 100), kOk);
    }
    const auto exchanges = record->Exchanges();
    ASSERT_EQ(exchanges.size(), c.requests.size());
    for (size_t i = 0; i < exchanges.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(exchanges[i].repeat, c.repeat[i]);
      EXPECT_TRUE(
          std::equal(exchanges[i].head.begin(), exchanges[i].head.end(), c.requests[i].begin()));
      EXPECT_GT(exchanges[i].answerEndNs, exchanges[i].firstSendNs);
      EXPECT_LE(exchanges[i].answerEndNs, exchanges[i].lastDeliveryNs);
    }
    // A cleared record starts over: the next request is no repeat.
    record->Clear();
    const auto& last = c.requests.back();
    ASSERT_EQ(line->Send(last.data(), static_cast<uint32_t>(last.size())), kOk);
    ASSERT_EQ(record->Exchanges().size(), 1u);
    EXPECT_FALSE(record->Exchanges()[0].repeat);
  }
}

// The head of a short send is padded with zeros; an exchange without an
// answer has no answer end.
TEST(TimedLineTest, ShortSendAndSilentFarEnd) {
  auto record = std::make_shared<TimedRecord>();
  LinkModel fast;
  fast.bitsPerSecond = 10000000;
  fast.latencyMs = 0;
  auto line = MakeTimedLine(std::make_unique<EchoLine>(0), fast, record);
  const uint8_t one = 0x93;
  ASSERT_EQ(line->Send(&one, 1), kOk);
  const auto exchanges = record->Exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  const std::array<uint8_t, 8> head = {0x93, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(exchanges[0].head, head);
  EXPECT_EQ(exchanges[0].answerEndNs, 0);
}

TEST(TimedLineTest, AbortCutsAWaitShort) {
  auto line = MakeTimedLine(std::make_unique<EchoLine>(0), Model(), nullptr);
  const uint8_t frame[4] = {};
  ASSERT_EQ(line->Send(frame, 4), kOk);
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    line->Abort();
  });
  uint8_t buffer[4];
  uint32_t got = 99;
  const auto t0 = Clock::now();
  EXPECT_EQ(line->Receive(buffer, 4, &got, 5000), kBroken);
  EXPECT_LT(MsSince(t0), 1000);
  aborter.join();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(line->Send(frame, 4), kBroken);
}

}  // namespace
}  // namespace mdmlnk
