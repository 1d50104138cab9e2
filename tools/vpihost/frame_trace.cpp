// The frame trace key, added to the .INT file for one cold start.
#include "frame_trace.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

namespace vpihost {
namespace {

std::atomic<bool> gTrace{false};
constexpr char kKey[] = "TRACE_FRAMES = YES\n";

}  // namespace

void SetFrameTrace(bool on) { gTrace = on; }
bool FrameTrace() { return gTrace; }

// The first of three spellings that exists as a regular file wins: for VPI 5 that is VPIKTX05.INT,
// then VPIKTX5.INT, then VPIKTX.INT. When none exists, the first spelling is the one created.
TraceKey::TraceKey(uint32_t vpi) {
  if (!gTrace) return;
  char names[3][32];
  std::snprintf(names[0], sizeof names[0], "VPIKTX%02u.INT", vpi);
  std::snprintf(names[1], sizeof names[1], "VPIKTX%u.INT", vpi);
  std::snprintf(names[2], sizeof names[2], "VPIKTX.INT");
  const char* name = names[0];
  for (const char* candidate : names) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      name = candidate;
      break;
    }
  }
  std::snprintf(name_, sizeof name_, "%s", name);
  std::FILE* f = std::fopen(name_, "rb");
  created_ = f == nullptr;
  std::string text;
  if (f != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  length_ = static_cast<long>(text.size());
  f = std::fopen(name_, "ab");
  if (f == nullptr) return;
  // A last line without its newline gets one first, or the key would run on into it; the
  // destructor's cut to length_ takes that newline away too.
  if (!text.empty() && text.back() != '\n') std::fputs("\n", f);
  std::fputs(kKey, f);
  active_ = std::fclose(f) == 0;
}

// A file the constructor made is removed, and one that was there is cut back to length_, so its
// earlier bytes are not rewritten.
TraceKey::~TraceKey() {
  if (!active_) return;
  std::error_code ec;
  if (created_) {
    std::filesystem::remove(name_, ec);
  } else {
    std::filesystem::resize_file(name_, static_cast<std::uintmax_t>(length_), ec);
  }
}

}  // namespace vpihost
