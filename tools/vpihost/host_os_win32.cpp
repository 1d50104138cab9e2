// vpihost's system services on Windows: LoadLibrary, the process status and
// tool-help APIs, and an exclusive open for the check of open files.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "host_os.h"

namespace vpihost::os {
namespace fs = std::filesystem;

const char* const kDriverFile = "VPIKTX.DLL";

namespace {
std::string ErrorText(DWORD code) {
  char text[512] = {0};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  return (s.empty() ? std::string("error") : s) + " (" + std::to_string(code) + ")";
}

bool Memory(PROCESS_MEMORY_COUNTERS_EX& m) {
  return GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m),
                              sizeof m) != 0;
}
}  // namespace

std::string ProgramDir() {
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return ".";
  std::string p(path, n);
  const size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

void* OpenLibrary(const std::string& path, std::string* error) {
  // A missing DLL of the driver is reported here, not in a dialog box.
  const UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE h = LoadLibraryA(path.c_str());
  const DWORD code = GetLastError();
  SetErrorMode(old);
  if (h == nullptr) *error = ErrorText(code);
  return reinterpret_cast<void*>(h);
}

void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string MakeTempDir(const std::string& prefix, std::string* error) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    *error = ec.message();
    return "";
  }
  std::random_device seed;
  std::mt19937 random(seed() ^ GetCurrentProcessId() ^ GetTickCount());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "%06x", static_cast<unsigned>(random() & 0xFFFFFF));
    const fs::path dir = base / (prefix + name);
    if (CreateDirectoryA(dir.string().c_str(), nullptr)) return dir.string();
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = ErrorText(GetLastError());
      return "";
    }
  }
  *error = "no free name";
  return "";
}

long ResidentKb() {
  PROCESS_MEMORY_COUNTERS_EX m{};
  return Memory(m) ? static_cast<long>(m.WorkingSetSize / 1024) : 0;
}

long PeakResidentKb() {
  PROCESS_MEMORY_COUNTERS_EX m{};
  return Memory(m) ? static_cast<long>(m.PeakWorkingSetSize / 1024) : 0;
}

// The process's committed private memory: its heaps and thread stacks.
long HeapKb() {
  PROCESS_MEMORY_COUNTERS_EX m{};
  return Memory(m) ? static_cast<long>(m.PrivateUsage / 1024) : 0;
}

int ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
    if (t.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

// An open that shares nothing fails while any process holds the file; the
// system does not say which one.
std::vector<int> FileHolders(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return {};
  }
  if (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_LOCK_VIOLATION)
    return {0};
  return {};
}

// Windows does not name the holder of a file (FileHolders gives 0).
std::string ProcessText(int) { return "?"; }
bool ProcessLoadsDriver(int) { return false; }

// A COM port is only known by opening it, which the check must not do.
std::string SerialDeviceFault(const std::string&) { return ""; }

bool IsTerminal(std::FILE* stream) {
  return stream != nullptr && ::_isatty(::_fileno(stream)) != 0;
}

// The C run-time takes line buffering for full buffering: no buffer at all.
void FlushEveryLine(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

void SetUpConsole() {
  // The same bytes as on Linux, whether the output is a console, a pipe or a file.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

volatile LONG gStops = 0;
int gLastColumns = -1;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (InterlockedIncrement(&gStops) > 1) ExitProcess(130);
  return TRUE;
}

}  // namespace

int TerminalColumns(std::FILE* stream) {
  if (stream == nullptr) return 0;
  HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// No resize signal: the window's width, looked at.
bool TerminalResized() {
  const int now = TerminalColumns(stdout);
  const bool changed = gLastColumns >= 0 && now != gLastColumns;
  gLastColumns = now;
  return changed;
}

void CatchStops(bool on) {
  InterlockedExchange(&gStops, 0);
  SetConsoleCtrlHandler(OnConsoleEvent, on ? TRUE : FALSE);
}

int Stops() { return static_cast<int>(InterlockedCompareExchange(&gStops, 0, 0)); }

bool RefuseNewThreadsHere(std::string* why) {
  *why = "not available on Windows";
  return false;
}

}  // namespace vpihost::os
