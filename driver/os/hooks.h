// Where the test hooks of os.h are kept: one set for both OS layers, which
// read them here; os/hooks.cpp sets them and serves the file and memory calls.
#pragma once

#include <atomic>

#include "os/os.h"

namespace vpiktx::os::hooks {

extern std::atomic<SleepHook> gSleep;
extern std::atomic<NowHook> gNow;
extern std::atomic<ClockHook> gClock;
extern std::atomic<StartThreadHook> gStartThread;
extern std::atomic<MonotonicHook> gMonotonic;

}  // namespace vpiktx::os::hooks
