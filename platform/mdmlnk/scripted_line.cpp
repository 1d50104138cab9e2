// The scripted line of unit tests and the hex helpers. A scripted line
// answers at once: each Send consumes one step, checks its bytes and queues
// the step's reply for the Receives that follow.
#include <deque>
#include <utility>

#include "mdmlnk/mdmlnk_control.h"

namespace mdmlnk {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, on which ParseHex rejects the whole
// text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class ScriptedLine : public Line {
 public:
  ScriptedLine(const Script& script, std::shared_ptr<ScriptResult> result)
      : steps_(script.steps), result_(std::move(result)) {
    // Send and HangUp write through result_ without a null check, so a caller that passes none
    // gets a private one.
    if (!result_) result_ = std::make_shared<ScriptResult>();
  }

  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    std::string got = ToHex(bytes, length);
    // The script position lives in the shared result: a result reused for a second line starts
    // that script at the old count.
    size_t step = result_->stepsUsed;
    // A frame past the end is noted but still answered kOk, and the position stays put: with two
    // steps, each surplus Send is reported as step 3.
    if (step >= steps_.size()) {
      result_->mismatches.push_back("step " + std::to_string(step + 1) +
                                    ": expected nothing, got " + got);
      return kOk;
    }
    const ScriptStep& s = steps_[step];
    // The step is used up before the check, so a wrong frame still queues its reply and later
    // steps stay aligned.
    result_->stepsUsed = step + 1;
    if (!s.expect.empty()) {
      std::vector<uint8_t> expected;
      if (!ParseHex(s.expect, &expected)) {
        result_->mismatches.push_back("step " + std::to_string(step + 1) +
                                      ": bad hex in script: " + s.expect);
      } else if (expected != std::vector<uint8_t>(bytes, bytes + length)) {
        result_->mismatches.push_back("step " + std::to_string(step + 1) + ": expected " +
                                      ToHex(expected.data(), expected.size()) + ", got " + got);
      }
    }
    std::vector<uint8_t> reply;
    if (!ParseHex(s.reply, &reply)) {
      result_->mismatches.push_back("step " + std::to_string(step + 1) +
                                    ": bad hex in script: " + s.reply);
    }
    // Bytes of an earlier reply that were not read stay ahead of these until Flush. After bad hex
    // reply is empty, so nothing is queued.
    queue_.insert(queue_.end(), reply.begin(), reply.end());
    return kOk;
  }

  // Ignores the time-out, since only a Send adds bytes. With 5 bytes queued and 8 wanted it gives
  // 5 and kOk; the next call finds none and gives kCommError.
  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received, uint32_t) override {
    uint32_t n = 0;
    while (n < wanted && !queue_.empty()) {
      destination[n++] = queue_.front();
      queue_.pop_front();
    }
    *received = n;
    return n == 0 && wanted != 0 ? uint32_t{kCommError} : uint32_t{kOk};
  }

  void Flush() override { queue_.clear(); }

  uint32_t HangUp() override {
    result_->hungUp = true;
    return kOk;
  }

 private:
  std::vector<ScriptStep> steps_;
  std::shared_ptr<ScriptResult> result_;
  std::deque<uint8_t> queue_;
};

}  // namespace

std::unique_ptr<Line> MakeScriptedLine(const Script& script, std::shared_ptr<ScriptResult> result) {
  return std::make_unique<ScriptedLine>(script, std::move(result));
}

// The output holds either the whole text or nothing. "0103" and "01 03" both give two bytes; "01
// 3" fails because the 3 has no partner, and "0 1" because a space may not split a byte.
bool ParseHex(const std::string& hex, std::vector<uint8_t>* bytes) {
  bytes->clear();
  size_t i = 0;
  while (i < hex.size()) {
    char c = hex[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      i++;
      continue;
    }
    int hi = HexDigit(c);
    int lo = i + 1 < hex.size() ? HexDigit(hex[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      bytes->clear();
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The return value can be ignored because ParseHex empties the vector when it fails.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  ParseHex(hex, &bytes);
  return bytes;
}

std::string ToHex(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (bytes == nullptr) return out;
  // Two digits and a space per byte, one more than needed as the first byte has no space before
  // it.
  out.reserve(length * 3);
  for (size_t i = 0; i < length; i++) {
    if (i != 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace mdmlnk
