// A mutex held on a thread of its own, for tests of what another would-be
// owner sees: taken before the constructor returns, given back (or left
// abandoned) when the test says so. Every wait is bounded (wait_for.h).
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "wait_for.h"

namespace vpiktx::test {

class OwnerThread {
 public:
  // take() runs on the new thread and says whether it obtained the mutex;
  // give() gives it back there.
  OwnerThread(std::function<bool()> take, std::function<void()> give)
      : give_(std::move(give)), thread_([this, take = std::move(take)] {
          owned_ = take();
          stage_.store(kTaken);
          WaitUntil([this] { return stage_.load() == kFinish; });
          if (owned_ && giveBack_) give_();
        }) {
    WaitUntil([this] { return stage_.load() == kTaken; });
  }
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;
  ~OwnerThread() { Finish(); }

  bool owned() const { return stage_.load() != kStarting && owned_; }

  // Ends the thread, giving the mutex back first unless giveBack is false
  // (a thread that ends owning it).
  void Finish(bool giveBack = true) {
    if (!thread_.joinable()) return;
    giveBack_ = giveBack;
    stage_.store(kFinish);
    thread_.join();
  }

 private:
  enum Stage { kStarting, kTaken, kFinish };
  std::function<void()> give_;
  bool owned_ = false;
  bool giveBack_ = true;
  std::atomic<int> stage_{kStarting};
  std::thread thread_;
};

// Runs fn on another thread and returns what it returned.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

}  // namespace vpiktx::test
