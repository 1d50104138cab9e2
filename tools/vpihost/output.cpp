// Live output: the host library's observer prints and logs the driver's
// lines and alerts, and feeds the collection watch.
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "locking/locking.h"

#include "frame_trace.h"
#include "host_os.h"
#include "watch.h"

namespace vpihost {
namespace {

// Prints and logs what the host library reports, together with the program's own lines. One
// process-wide State holds the streams, the options and the progress line's condition, and its
// lock is taken by the observer callback and the program's own output functions alike, so whole
// lines follow one another. StartOutput or SetWatch registers the callback; each observation then
// goes to the watch first and afterwards through the filters for screen and log. The progress line
// has no newline, so other screen output erases it before writing.
struct State {
  annotated::Mutex lock;  // every field, and the order of what is written
  OutputOptions options GUARDED_BY(lock);
  FILE* out GUARDED_BY(lock) = nullptr;
  FILE* log GUARDED_BY(lock) = nullptr;
  bool terminal GUARDED_BY(lock) = false;
  bool progressShown GUARDED_BY(lock) = false;
  int columns GUARDED_BY(lock) = 0;      // of the terminal, 0 unknown
  bool redraw GUARDED_BY(lock) = false;  // the terminal was resized: draw at once
  std::chrono::steady_clock::time_point lastProgress GUARDED_BY(lock){};
  Watch* watch GUARDED_BY(lock) = nullptr;
  // Stays true after StopOutput, so a later StartOutput does not register the observer again.
  bool installed GUARDED_BY(lock) = false;
};

State& S() {
  static State* state = new State;  // reader threads may log at exit
  return *state;
}

// Returns to the first column and erases to the end of the line. It does not flush: callers write
// or flush right after.
void ClearProgress(State& s) REQUIRES(s.lock) {
  if (!s.progressShown || s.out == nullptr) return;
  std::fputs("\r\033[K", s.out);
  s.progressShown = false;
}

// Station 0 is a valid answer of EventStation, hence the test against zero and not for truth.
bool IsEvent(const orvhost::Observed& o) {
  return o.kind == orvhost::Observed::Kind::Alert || EventStation(o.text) >= 0;
}

std::string Trimmed(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// The host API's levels are kinds, not an order: level 1 (a failed
// allocation, a fatal error) is shown whatever level was asked for.
constexpr int kAlwaysShown = 1;

// With logLevel 3 the screen gets levels 3 and up plus level 1, but not 2; with -1 it gets level 1
// alone.
bool LevelShown(const State& s, int level) REQUIRES(s.lock) {
  return level == kAlwaysShown ||
         (!s.options.events && s.options.logLevel >= 0 && level >= s.options.logLevel);
}
// Differs from LevelShown for a negative logLevel: the log then takes every level, while the
// screen stays quiet.
bool LevelLogged(const State& s, int level) REQUIRES(s.lock) {
  return level == kAlwaysShown ||
         (!s.options.events && (s.options.logLevel < 0 || level >= s.options.logLevel));
}

void Observe(const orvhost::Observed& o) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  // Comes before every filter, so the watch also gets values and lines that are neither printed
  // nor logged. The call runs with the lock held.
  if (s.watch != nullptr) s.watch->Observe(o);
  if (o.kind == orvhost::Observed::Kind::Value) return;
  const bool event = IsEvent(o);
  const bool alert = o.kind == orvhost::Observed::Kind::Alert;
  const std::string text = Trimmed(o.text);
  // Trace lines skip the level and event filters, and the return below keeps them from being
  // written a second time.
  if (s.options.trace && !alert && o.level == kFrameTraceLevel) {
    const std::string stamp = Stamp();
    if (s.out != nullptr) {
      ClearProgress(s);
      // Skips the eleven characters "YYYY-MM-DD ", so the screen shows only the time of day.
      std::fprintf(s.out, "%s %s\n", stamp.c_str() + 11, text.c_str());
      std::fflush(s.out);
    }
    if (s.log != nullptr) {
      std::fprintf(s.log, "%s [%2d] %s\n", stamp.c_str(), o.level, text.c_str());
      std::fflush(s.log);
    }
    return;
  }
  // A level 1 line passes even when only events are wanted.
  const bool always = o.kind == orvhost::Observed::Kind::Line && o.level == kAlwaysShown;
  if (s.options.events && !event && !always) return;
  const bool levelShown = !alert && LevelShown(s, o.level);
  // Alerts reach the screen only in events mode; the log gets them in either mode.
  if (s.out != nullptr && (levelShown || (s.options.events && event))) {
    ClearProgress(s);
    if (alert)
      std::fprintf(s.out, "alert: %s\n", text.c_str());
    else
      std::fprintf(s.out, "%s\n", text.c_str());
    std::fflush(s.out);
  }
  if (s.log != nullptr && (alert || s.options.events || LevelLogged(s, o.level))) {
    if (alert)
      std::fprintf(s.log, "%s alert 0x%08X %s\n", Stamp().c_str(), o.flags, text.c_str());
    else
      std::fprintf(s.log, "%s [%2d] %s\n", Stamp().c_str(), o.level, text.c_str());
    std::fflush(s.log);
  }
}

void Install(State& s) REQUIRES(s.lock) {
  if (s.installed) return;
  s.installed = true;
  orvhost::SetObserver(Observe);
}

}  // namespace

std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder within the current second, which the calendar text from LocalTime lacks.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  os::LocalTime(t, &tm);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  char full[64];
  std::snprintf(full, sizeof full, "%s.%03d", text, static_cast<int>(ms));
  return full;
}

// A log file that cannot be opened returns before the shared state is touched, so earlier streams
// and options stay in force.
bool StartOutput(const OutputOptions& options, FILE* out, std::string& error) {
  // Line by line also into a file or a pipe.
  os::FlushEveryLine(out);
  FILE* log = nullptr;
  if (!options.logFile.empty()) {
    log = std::fopen(options.logFile.c_str(), "a");
    if (log == nullptr) {
      error = "cannot open log file '" + options.logFile + "': " + OsError(errno);
      return false;
    }
  }
  State& s = S();
  annotated::MutexLock guard(s.lock);
  s.options = options;
  s.out = out;
  s.log = log;
  s.terminal = IsTerminal(out);
  Install(s);
  return true;
}

// Closes the log, which StartOutput opened, but only flushes out, which belongs to the caller. The
// observer stays registered: with both streams null it writes nothing but still feeds the watch.
void StopOutput() {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  ClearProgress(s);
  if (s.out != nullptr) std::fflush(s.out);
  if (s.log != nullptr) std::fclose(s.log);
  s.log = nullptr;
  s.out = nullptr;
}

namespace {

void Print(State& s, const std::string& text) REQUIRES(s.lock) {
  // Before StartOutput and after StopOutput the program's own lines still go to stdout.
  FILE* out = s.out != nullptr ? s.out : stdout;
  ClearProgress(s);
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
}

}  // namespace

void OutLine(const std::string& text) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  Print(s, text);
}

void Report(const std::string& text) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  Print(s, text);
  if (s.log != nullptr) {
    size_t from = text.find_first_not_of(' ');
    // An all-blank text needs a valid position, because compare throws when it starts past the
    // end. "  vpihost: done" is logged as "vpihost: done", while the screen keeps it as given.
    if (from == std::string::npos) from = text.size();
    if (text.compare(from, 9, "vpihost: ") == 0) from += 9;  // said once
    std::fprintf(s.log, "%s vpihost: %s\n", Stamp().c_str(), text.c_str() + from);
    std::fflush(s.log);
  }
}

void NoteOnDriverLine(int level, const std::string& text) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  if (s.out != nullptr && LevelShown(s, level)) {
    ClearProgress(s);
    std::fprintf(s.out, "vpihost: %s\n", text.c_str());
    std::fflush(s.out);
  }
  if (s.log != nullptr && LevelLogged(s, level)) {
    std::fprintf(s.log, "%s vpihost: %s\n", Stamp().c_str(), text.c_str());
    std::fflush(s.log);
  }
}

namespace {

// The width known, asked again after a resize.
int Columns(State& s) REQUIRES(s.lock) {
  if (!s.terminal || s.out == nullptr) return 0;
  if (os::TerminalResized() || s.columns == 0) {
    const int now = os::TerminalColumns(s.out);
    // A line already drawn for the old width must not wait for the time limit in Progress.
    if (now != s.columns && s.progressShown) s.redraw = true;
    s.columns = now;
  }
  // Never the last column: some terminals wrap on reaching it.
  return s.columns > 1 ? s.columns - 1 : 79;
}

}  // namespace

int ProgressColumns() {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  return Columns(s);
}

void Progress(const std::string& text) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  if (!s.terminal || s.out == nullptr) return;
  if (text.empty()) {
    ClearProgress(s);
    std::fflush(s.out);
    return;
  }
  const int columns = Columns(s);
  const auto now = std::chrono::steady_clock::now();
  // A text that comes too early is dropped, not kept for later. The first line and the one after a
  // clear are drawn at once, since progressShown is false then.
  if (!s.redraw && s.progressShown && now - s.lastProgress < std::chrono::milliseconds(250)) return;
  s.redraw = false;
  s.lastProgress = now;
  std::fprintf(s.out, "\r\033[K%.*s", std::min(columns, static_cast<int>(text.size())),
               text.c_str());
  std::fflush(s.out);
  s.progressShown = true;
}

// The watch stays the caller's, and null detaches it. Since Observe holds the same lock, no
// observation is still using the old watch once this returns.
void SetWatch(Watch* watch) {
  State& s = S();
  annotated::MutexLock guard(s.lock);
  s.watch = watch;
  Install(s);
}

// "VPIKTX01 0a: text" gives 10. Upper-case hex digits do not match, and the size test comes first
// so that every index below exists.
int EventStation(const std::string& line) {
  // "VPIKTX" two digits, a blank, two lower-case hex digits, ':'
  if (line.size() < 12 || line.compare(0, 6, "VPIKTX") != 0) return -1;
  auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  auto hex = [&](size_t i) { return digit(i) || (line[i] >= 'a' && line[i] <= 'f'); };
  if (!digit(6) || !digit(7) || line[8] != ' ' || !hex(9) || !hex(10) || line[11] != ':') return -1;
  return static_cast<int>(std::strtoul(line.substr(9, 2).c_str(), nullptr, 16));
}

std::string OsError(int error) { return std::strerror(error); }

bool IsTerminal(FILE* stream) { return os::IsTerminal(stream); }

}  // namespace vpihost
