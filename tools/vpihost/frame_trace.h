// --trace: the driver's frame trace asked for through its .INT file, for
// every cold start of the run, and its lines shown.
#pragma once

#include <cstdint>

namespace vpihost {

// The driver's level of its frame trace lines.
inline constexpr int kFrameTraceLevel = 16;

void SetFrameTrace(bool on);
bool FrameTrace();

// For the length of a cold start with the trace on: the .INT file the
// driver reads for VPI vpi, in the current directory, ends with
// "TRACE_FRAMES = YES" (a file is made when there is none); the file is as
// it was again afterwards.
class TraceKey {
 public:
  explicit TraceKey(uint32_t vpi);
  ~TraceKey();
  TraceKey(const TraceKey&) = delete;
  TraceKey& operator=(const TraceKey&) = delete;

 private:
  bool active_ = false;
  bool created_ = false;
  char name_[32] = {};
  long length_ = 0;  // of the file before the key
};

}  // namespace vpihost
