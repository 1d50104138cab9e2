// The stress tests' host: instances of their own, each in a block the host
// allocates, cold-started, ended at a moment of the test's choosing while
// its readers may still run, then poisoned and freed as the host frees it.
// Threads the driver starts are noted, so that a test can wait for them all
// to leave (thread_count.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver_fixture.h"
#include "instance/instance.h"
// Before windows.h (in thread_count.h), whose Yield macro it declares.
#include "os/os.h"
#include "thread_count.h"

namespace vpiktx::test {

struct HostBlock {
  uint32_t vpi = 0;
  unsigned char* block = nullptr;
  VpiInstance* instance = nullptr;  // stays set after the free: late writes use it
  std::atomic<bool> ending{false};  // its EndVpi has been called
};

class StressFixture : public DriverTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    DriverTest::SetUp();
#if !defined(_WIN32)
    os::SetStartThreadHook(&NotingThreadStart);
#endif
  }

  int32_t Call(HostBlock& h, uint32_t command, void* argument) {
    VpiRequest req{};
    req.instance = h.instance;
    req.command = command;
    req.vpiNumber = h.vpi;
    req.argument = argument;
    return VpiMain(&req);
  }

  void Begin(HostBlock& h) {
    h.block = static_cast<unsigned char*>(std::malloc(block_.size()));
    ASSERT_NE(h.block, nullptr);
    std::memset(h.block, 0xCD, block_.size());
    h.instance = reinterpret_cast<VpiInstance*>(h.block);
    h.ending = false;
    ColdStartRecord rec{};
    rec.fullStart = 1;
    ASSERT_EQ(Call(h, VPI_COLD_START, &rec), 0);
  }

  // EndVpi of h, whose stations are `count` from `first` on: afterwards none
  // is busy or connected and the history resources are released. Then the
  // host's release of the block.
  void End(HostBlock& h, uint8_t first, int count) {
    for (int j = 0; j < count; ++j) {
      if (std::atomic_ref<uint8_t>(h.instance->busy[first + j]).load() != 0) {
        busyAtEnd_.fetch_add(1);
      }
    }
    h.ending = true;
    EXPECT_EQ(Call(h, VPI_END_VPI, nullptr), 0);
    EXPECT_EQ(h.instance->zones, nullptr);
    EXPECT_EQ(h.instance->datFile, nullptr);
    for (int j = 0; j < count; ++j) {
      const int s = first + j;
      EXPECT_EQ(std::atomic_ref<uint8_t>(h.instance->busy[s]).load(), 0) << s;
      EXPECT_EQ(std::atomic_ref<uint8_t>(h.instance->connection[s]).load(), VPI_NO_CONNECTION) << s;
    }
    std::memset(h.block, 0xDD, block_.size());
    std::free(h.block);
    h.block = nullptr;
  }

  std::atomic<int> busyAtEnd_{0};  // readers running when their EndVpi began
};

}  // namespace vpiktx::test
