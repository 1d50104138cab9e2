// vpihost's system services on Linux: dlopen, /proc and mkdtemp.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cctype>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_os.h"

namespace vpihost::os {
namespace fs = std::filesystem;

// Answers the host's questions about its own process and about others largely from /proc, and
// wraps the loader, temporary directories, terminal and signals of the C library. Failures come
// back as a neutral value (0, "", ".", null or an empty list), with a text where the caller passes
// one for it. Two atomics are the only state kept between calls: signal handlers set them, and
// TerminalResized, CatchStops and Stops read or clear them from ordinary code. CatchStops(true)
// has to run before Stops can report anything.
const char* const kDriverFile = "libvpiktx.so";

std::string ProgramDir() {
  char path[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it. A link of
  // "/opt/tools/vpihost" yields "/opt/tools".
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

void* OpenLibrary(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here, where the text can be reported, instead of at
  // the first call into the driver. RTLD_LOCAL keeps the driver's symbols from resolving
  // references of libraries loaded later.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    *error = e != nullptr ? e : "unknown error";
  }
  return h;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

std::string MakeTempDir(const std::string& prefix, std::string* error) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    *error = std::strerror(errno);
    return "";
  }
  return buf.data();
}

namespace {
// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when absent.
long StatusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) {
      // strtol skips the blanks after the colon and stops at the unit: "VmRSS:    5120 kB" gives
      // 5120.
      kb = std::strtol(line + n, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}
}  // namespace

long ResidentKb() { return StatusKb("VmRSS:"); }
long PeakResidentKb() { return StatusKb("VmHWM:"); }

long HeapKb() {
  const struct mallinfo2 m = mallinfo2();
  // uordblks leaves out blocks that malloc mapped on their own, as it does for large requests;
  // hblkhd adds them.
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::vector<int> FileHolders(const std::string& path) {
  std::vector<int> pids;
  std::error_code ec;
  // The fd links in /proc show resolved absolute paths, so the target must be resolved too, or a
  // relative or symlinked path would never match.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  const int self = static_cast<int>(getpid());
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit names are processes. The host itself is skipped, since its own open files are
    // not another holder.
    if (end == e->d_name || *end != 0 || pid == self) continue;
    // A process whose fd directory cannot be opened gives an empty loop, so its hold on the file
    // goes unreported.
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / e->d_name / "fd", ec)) {
      std::error_code lec;
      if (fs::read_symlink(fd.path(), lec) == target) {
        pids.push_back(static_cast<int>(pid));
        // One match is enough: a process with the file open twice is listed once.
        break;
      }
    }
  }
  closedir(proc);
  return pids;
}

std::string ProcessText(int pid) {
  std::string text;
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  for (char c : raw) text += c == '\0' ? ' ' : c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Kernel threads and zombies have an empty cmdline; comm still names them.
  if (text.empty()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, text);
  }
  return text.empty() ? "?" : text;
}

bool ProcessLoadsDriver(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    // Only the part after the last slash counts, so a directory named vpiktx does not match, while
    // "/opt/x/libVPIKTX.so" does.
    std::string name = line.substr(slash + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("vpiktx") != std::string::npos) return true;
  }
  return false;
}

std::string SerialDeviceFault(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    return "cannot open serial device '" + device + "': " + std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return "serial device '" + device + "' is not a character device";
  if (::access(device.c_str(), R_OK | W_OK) != 0) {
    return "cannot open serial device '" + device + "': " + std::strerror(errno);
  }
  return "";
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

bool IsTerminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

void FlushEveryLine(std::FILE* stream) { std::setvbuf(stream, nullptr, _IOLBF, 0); }

namespace {

// Atomics: a handler runs on whichever thread the signal finds, the
// driver's too.
std::atomic<int> gResized{0};
std::atomic<int> gStops{0};
// A handler may touch an atomic only if it is lock-free; a lock could be held by the very thread
// it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

void OnResize(int) { gResized = 1; }

// Only what a signal handler may do: a flag, and a second stop ends the
// process with nothing run after it.
void OnStop(int) {
  // The count stops at 1, because the second signal ends the process here. write and _exit are
  // async-signal-safe; stdio and exit are not.
  if (gStops > 0) {
    static const char kLine[] = "\nvpihost: stopped at once\n";
    const ssize_t ignored = ::write(2, kLine, sizeof kLine - 1);
    (void)ignored;
    ::_exit(130);
  }
  gStops = 1;
}

void Handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // The driver's threads get the signal too: their reads go on.
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

int TerminalColumns(std::FILE* stream) {
  winsize size{};
  if (stream == nullptr || ::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool TerminalResized() {
  static const bool watching = [] {
    Handle(SIGWINCH, OnResize);
    return true;
  }();
  (void)watching;
  if (gResized == 0) return false;
  // Cleared before the caller measures the width, so a later resize sets the flag again. Several
  // resizes between two calls count as one.
  gResized = 0;
  return true;
}

void CatchStops(bool on) {
  // Cleared before the handlers go in, otherwise a stop left from an earlier round would make the
  // first new one end the process. Switching off clears it too, so read Stops() first.
  gStops = 0;
  Handle(SIGINT, on ? OnStop : SIG_DFL);
  Handle(SIGTERM, on ? OnStop : SIG_DFL);
}

int Stops() { return gStops; }

void SetUpConsole() {}

// The filter loads the system call number first. clone3 returns ENOSYS; anything but clone is
// allowed; for clone the flags in args[0] decide: CLONE_THREAD set gives EAGAIN, clear (as in
// fork) passes. Jump offsets count the instructions to skip, so adding or removing one means
// recounting them.
bool RefuseNewThreadsHere(std::string* why) {
#if defined(__linux__) && defined(__NR_clone) && \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
  // A seccomp filter on this thread alone: clone3 looks absent, so the C
  // library falls back to clone, and a clone that makes a thread (not a
  // process) fails with EAGAIN, as pthread_create does at the process's
  // thread limit.
  sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, nr))),
#if defined(__NR_clone3)
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, args[0]))),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length is in instructions, not bytes: 9 with the clone3 pair, 7 without.
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged thread may install a filter only after giving up new privileges, so this order
  // matters. Neither step can be undone.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    *why = std::string("the system refuses a thread filter: ") + std::strerror(errno);
    return false;
  }
  return true;
#else
  *why = "not available on this system";
  return false;
#endif
}

}  // namespace vpihost::os
