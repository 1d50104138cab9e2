// Waiting on a state another thread or process brings about, in real time
// with a generous bound: a test waits for what it means, never for a time
// it hopes is long enough.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "orvhost/orvhost_control.h"

namespace vpiktx::test {

// The bound of every wait: far beyond any state a test waits for, even on a
// loaded machine under a sanitizer; only a broken test waits that long.
inline constexpr int kWaitMs = 30000;

// Polls done() until it is true or ms have passed; its last answer.
template <typename Done>
bool WaitUntil(Done done, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until orvhost's log holds a line equal to text at that level.
inline bool WaitLogged(int level, const std::string& text, int ms = kWaitMs) {
  return WaitUntil(
      [&] {
        for (const auto& line : orvhost::Log()) {
          if (line.level == level && line.text == text) return true;
        }
        return false;
      },
      ms);
}

}  // namespace vpiktx::test
