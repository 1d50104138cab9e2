// What vpihost needs of the operating system, one implementation per system
// (host_os_posix.cpp, host_os_win32.cpp): loading the driver, the program's
// own directory, temporary directories, process figures, open-file checks
// and the console.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace vpihost::os {

// The driver's file name, looked for beside the program.
extern const char* const kDriverFile;

// Directory of the running program; "." when it cannot be told.
std::string ProgramDir();

// Loads a library; nullptr with *error set.
void* OpenLibrary(const std::string& path, std::string* error);
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);

// A new empty directory in the system's temporary directory, its name
// starting with prefix; "" with *error set.
std::string MakeTempDir(const std::string& prefix, std::string* error);

// Memory of the process in kB (resident now, resident at its peak, heap in
// use) and its number of threads; 0 when the system does not tell.
long ResidentKb();
long PeakResidentKb();
long HeapKb();
int ThreadCount();

// Other processes that hold path open: their ids, or 0 for a process the
// system does not name. Empty when none does (or path does not exist).
std::vector<int> FileHolders(const std::string& path);

// A process as ps would show it: its command line, else its name; "?"
// when the system does not tell.
std::string ProcessText(int pid);

// Whether the process has the driver loaded (a library named vpiktx);
// false when the system does not tell.
bool ProcessLoadsDriver(int pid);

// What opening a serial device would meet, without opening it (a modem may
// take an open for a call): "" when nothing is seen against it.
std::string SerialDeviceFault(const std::string& device);

// The local broken-down time of t; false when the system cannot give it.
bool LocalTime(std::time_t t, std::tm* out);

// Whether stream is a terminal (a console on Windows).
bool IsTerminal(std::FILE* stream);

// Makes every line of stream reach its file or pipe as it is written.
void FlushEveryLine(std::FILE* stream);

// From now on the calling thread, and every thread it starts, cannot start
// a thread: the system answers as when a process is out of threads. The
// other threads of the process are not touched; the calling thread keeps
// the restriction until it ends. False with *why when the system cannot.
bool RefuseNewThreadsHere(std::string* why);

// The width of the terminal stream writes to, in columns; 0 when it is no
// terminal or the system does not tell.
int TerminalColumns(std::FILE* stream);
// Whether the terminal changed its size since the last call (SIGWINCH); the
// first call starts watching.
bool TerminalResized();

// From on=true, an interrupt or termination (SIGINT, SIGTERM; Ctrl-C,
// Ctrl-Break, the console closing) only counts; a second one ends the
// process at once with status 130. on=false: the system's handling again.
void CatchStops(bool on);
// Stops counted since CatchStops(true).
int Stops();

// Console output as on every system: '\n' line ends, not translated.
void SetUpConsole();

}  // namespace vpihost::os
