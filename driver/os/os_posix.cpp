#include "os/os.h"

namespace vpiktx::os {
// PLACEHOLDER: replaced by the real implementation.
void* CreateNamedMutex(const char*, uint32_t*) { return nullptr; }
WaitResult WaitNamedMutex(void*, uint32_t, uint32_t*) { return WaitResult::Failed; }
bool ReleaseNamedMutex(void*, uint32_t*) { return false; }
int StartThread(void (*)(void*), void*, uint32_t) { return 1; }
void SleepMs(uint32_t) {}
void Yield() {}
std::tm LocalNow() { return std::tm{}; }
int64_t LocalToEpoch(std::tm*) { return -1; }
uint64_t MonotonicMs() { return 0; }
void SetSleepHook(SleepHook) {}
void SetNowHook(NowHook) {}
void SetStartThreadHook(StartThreadHook) {}
}  // namespace vpiktx::os
