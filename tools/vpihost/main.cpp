// vpihost: a command-line host for the VPIKTX driver. It loads the driver
// library, runs the demonstration or a scripted session in a
// working directory of its own, and checks gate databases.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame_trace.h"
#include "host_os.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "output.h"
#include "collect.h"
#include "demo_and_script.h"
#include "maintenance_commands.h"
#include "plot.h"

namespace {

// What a command works with; args[0] is the command.
struct Context {
  vpihost::Options options;
  vpihost::OutputOptions output;
  std::vector<std::string> args;
};

using Run = int (*)(Context& c);

struct Command {
  const char* name;
  const char* usage;  // after "vpihost ", its own continuation lines included
  bool talks;         // to stations: its frames are traced
  Run run;
};

void Usage(FILE* out);

// A usage error: the fault first, then the usage; status 2.
int UsageError(const std::string& fault) {
  std::fprintf(stderr, "vpihost: %s\n", fault.c_str());
  Usage(stderr);
  return 2;
}

std::vector<std::string> Rest(const Context& c) { return {c.args.begin() + 1, c.args.end()}; }

// Runs the command with the output started, and stops it after.
int WithOutput(Context& c, Run run) {
  std::string why;
  if (!vpihost::StartOutput(c.output, stdout, why)) {
    std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    return 2;
  }
  struct Stop {
    ~Stop() { vpihost::StopOutput(); }
  } stop;
  return run(c);
}

// Enters the work directory, where the driver keeps its .INT and .DAT
// files: DIR, or a new temporary one; "" when it cannot.
std::string EnterWorkDir(const vpihost::Options& options) {
  std::string workDir;
  if (options.dir.empty()) {
    std::string why;
    workDir = vpihost::os::MakeTempDir("vpihost-", &why);
    if (workDir.empty()) {
      std::fprintf(stderr, "vpihost: cannot create a temporary directory: %s\n", why.c_str());
      return "";
    }
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    workDir = std::filesystem::absolute(options.dir).string();
    if (ec) {
      std::fprintf(stderr, "vpihost: cannot create '%s': %s\n", options.dir.c_str(),
                   ec.message().c_str());
      return "";
    }
  }
  std::error_code ec;
  std::filesystem::current_path(workDir, ec);
  if (ec) {
    std::fprintf(stderr, "vpihost: cannot enter '%s': %s\n", workDir.c_str(), ec.message().c_str());
    return "";
  }
  return workDir;
}

using InHost = int (*)(vpihost::Host& host, const Context& c, const std::filesystem::path& oldDir,
                       const std::string& script);

// Runs inHost with the driver loaded, in the work directory.
int InWorkDir(const Context& c, const std::string& script, InHost inHost) {
  const std::filesystem::path oldDir = std::filesystem::current_path();
  const std::string workDir = EnterWorkDir(c.options);
  if (workDir.empty()) return 2;
  mdmlnk::Reset();
  orvhost::Reset();
  int rc = 2;
  {
    vpihost::Host host;
    std::string error;
    if (!host.LoadDriver(c.options.driver, error))
      std::fprintf(stderr, "vpihost: %s\n", error.c_str());
    else
      rc = inHost(host, c, oldDir, script);
    std::fflush(stdout);
  }
  mdmlnk::Reset();
  std::error_code ec;
  std::filesystem::current_path(oldDir, ec);
  if (c.options.dir.empty())
    std::filesystem::remove_all(workDir, ec);
  else
    std::printf("files kept in %s\n", workDir.c_str());
  return rc;
}

int Check(Context& c) { return vpihost::RunCheck(Rest(c), c.options); }
int Dat(Context& c) { return vpihost::RunDat(Rest(c), c.options); }
int Plot(Context& c) { return vpihost::RunPlot(Rest(c)); }

int Probe(Context& c) {
  return WithOutput(c, [](Context& c) { return vpihost::RunProbe(Rest(c), c.options); });
}

int OneShot(Context& c) {
  return WithOutput(c,
                    [](Context& c) { return vpihost::RunOneShot(c.args[0], Rest(c), c.options); });
}

int Demo(Context& c) {
  if (c.args.size() != 1) return UsageError("demo: unexpected '" + c.args[1] + "'");
  return WithOutput(c, [](Context& c) {
    return InWorkDir(c, "",
                     [](vpihost::Host& host, const Context& c, const std::filesystem::path&,
                        const std::string&) { return vpihost::RunDemo(host, c.options, stdout); });
  });
}

int Collect(Context& c) {
  return WithOutput(c, [](Context& c) {
    return InWorkDir(c, "",
                     [](vpihost::Host& host, const Context& c, const std::filesystem::path& oldDir,
                        const std::string&) { return vpihost::RunCollect(host, Rest(c), oldDir); });
  });
}

// The script's absolute path; "" when it cannot be read.
std::string ReadableScript(const std::string& name) {
  std::error_code ec;
  const std::string script = std::filesystem::absolute(name, ec).string();
  std::FILE* f = ec ? nullptr : std::fopen(script.c_str(), "rb");
  const int e = errno;
  if (f != nullptr) std::fclose(f);
  if (f == nullptr || !std::filesystem::is_regular_file(script, ec)) {
    std::fprintf(stderr, "vpihost: cannot read script '%s': %s\n", name.c_str(),
                 f == nullptr ? vpihost::OsError(e).c_str() : "not a regular file");
    return "";
  }
  return script;
}

int RunScriptCommand(Context& c) {
  if (c.args.size() != 2)
    return UsageError(c.args.size() < 2 ? "run: a SCRIPT is missing"
                                        : "run: unexpected '" + c.args[2] + "' after SCRIPT");
  return WithOutput(c, [](Context& c) {
    const std::string script = ReadableScript(c.args[1]);
    if (script.empty()) return 2;
    return InWorkDir(c, script,
                     [](vpihost::Host& host, const Context& c, const std::filesystem::path&,
                        const std::string& script) {
                       return vpihost::RunScript(host, script, c.options, stdout, c.args[1]);
                     });
  });
}

// In the order of the usage. check and dat cold-start the driver on the
// user's files as they are: their frames are not traced.
constexpr Command kCommands[] = {
    {"demo", "[options] demo", true, Demo},
    {"run", "[options] run SCRIPT", true, RunScriptCommand},
    {"check", "[options] check [--int FILE] [--gates DB] [--stations FILE] [--vpi N]", false,
     Check},
    {"probe", "[options] probe STATION --stations FILE [--int FILE]", true, Probe},
    {"dat", "[options] dat show FILE [--json] | check FILE | forget FILE STATION [FILE-NUMBER]",
     false, Dat},
    {"read",
     "[options] read STATION ADDRESS [COUNT] --stations FILE [--int FILE]\n"
     "                 [--every MS [--count N]] [--format int|hex|float|csv|json]",
     true, OneShot},
    {"write", "[options] write STATION ADDRESS VALUE... --stations FILE [--int FILE]", true,
     OneShot},
    {"plot", "plot FILE.csv [--svg OUT.svg] [--html OUT.html]", false, Plot},
    {"collect",
     "[options] collect STATION...|all --stations FILE [--int FILE] [--gates DB]\n"
     "                         [--csv FILE] [threads=N] [ms=MS]",
     true, Collect},
};

// The program's own options, in the order of the usage. take gets the
// option's argument (null when it has none) and answers "" or the fault;
// kStop: the option did its whole work (--help, --version).
constexpr const char* kStop = "\x01";

struct Option {
  const char* name;
  const char* arg;      // "" when it takes none
  const char* missing;  // the fault's words when its argument is missing
  const char* help;     // its continuation lines after '\n'; kDriverFile for @DRIVER@
  std::string (*take)(Context& c, const char* arg);
};

std::string ShowHelp(Context&, const char*);

std::string ShowVersion(Context&, const char*) {
  std::printf("vpihost %s\n", VPIKTX_VERSION);
  return kStop;
}

std::string Set(std::string& into, const char* arg) {
  into = arg;
  return "";
}

std::string Set(bool& flag) {
  flag = true;
  return "";
}

std::string TakeLogLevel(Context& c, const char* arg) {
  uint64_t n = 0;
  if (!vpihost::ReadUnsigned(arg, 1000, n))
    return std::string("--log-level: '") + arg + "' is not a number (0 to 1000)";
  c.options.logLevel = static_cast<int>(n);
  return "";
}

constexpr Option kOptions[] = {
    {"--driver", "PATH", "a PATH",
     "driver library (default: @DRIVER@ beside vpihost, else\n"
     "the loader's own search: on Linux the folders of vpihost's\n"
     "RUNPATH, the package's /usr/lib/<multiarch>/vpiktx when installed)",
     [](Context& c, const char* arg) { return Set(c.options.driver, arg); }},
    {"--log-level", "N", "a level N", "print the driver's log lines of level N and above",
     TakeLogLevel},
    {"--dir", "DIR", "a DIR",
     "work in DIR and keep it (default: a new temporary directory,\n"
     "removed at the end)",
     [](Context& c, const char* arg) { return Set(c.options.dir, arg); }},
    {"--log-file", "FILE", "a FILE",
     "append every driver line and alert to FILE, with a time\n"
     "stamp (ms) and the level",
     [](Context& c, const char* arg) { return Set(c.output.logFile, arg); }},
    {"--events", "", "", "show (and log) only alerts and connection events",
     [](Context& c, const char*) { return Set(c.output.events); }},
    {"--trace", "", "", "show (and log) every frame on the line, in hex, with its time",
     [](Context& c, const char*) { return Set(c.output.trace); }},
    {"--help", "", "", "", ShowHelp},
    {"-h", "", "", "", ShowHelp},
    {"--version", "", "", "", ShowVersion},
};

// Options of probe, read, write, collect, dat, check and plot: left in the
// arguments, read there.
constexpr const char* kCommandOptions[] = {"--json",  "--stations", "--int",  "--gates",
                                           "--vpi",   "--svg",      "--html", "--every",
                                           "--count", "--format",   "--csv"};

void PrintOption(FILE* out, const Option& o) {
  constexpr int kWidth = 17;  // the help's column, less the indent
  std::string help = o.help;
  if (const size_t at = help.find("@DRIVER@"); at != std::string::npos)
    help.replace(at, 8, vpihost::os::kDriverFile);
  for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
    help.insert(at + 1, kWidth + 3, ' ');
  const std::string usage = std::string(o.name) + (*o.arg != '\0' ? " " : "") + o.arg;
  std::fprintf(out, "  %-*s %s\n", kWidth, usage.c_str(), help.c_str());
}

void Usage(FILE* out) {
  const char* lead = "usage: ";
  for (const Command& c : kCommands) {
    std::fprintf(out, "%svpihost %s\n", lead, c.usage);
    lead = "       ";
  }
  std::fprintf(out, "       vpihost --version | --help\noptions:\n");
  for (const Option& o : kOptions)
    if (*o.help != '\0') PrintOption(out, o);
  std::fprintf(out,
               "exit status: 0 passed; 1 a check or expectation failed, or a file was refused;\n"
               "             2 usage, script or start-up error\n");
  vpihost::PrintScriptCommands(out);
}

std::string ShowHelp(Context&, const char*) {
  Usage(stdout);
  return kStop;
}

// An argument that is not one of the program's options: a command's
// word or option, or a negative number.
bool CommandArgument(const std::string& a) {
  for (const char* o : kCommandOptions)
    if (a == o) return true;
  return a.size() < 2 || a[0] != '-' || std::isdigit(static_cast<unsigned char>(a[1]));
}

// The program's own options; -1 to go on, else the exit status.
int ReadOptions(int argc, char** argv, Context& c) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const Option* o = nullptr;
    for (const Option& option : kOptions)
      if (a == option.name) o = &option;
    if (o == nullptr) {
      if (!CommandArgument(a)) return UsageError("unknown option '" + a + "'");
      c.args.push_back(a);
      continue;
    }
    const bool takesArg = *o->arg != '\0';
    if (takesArg && i + 1 >= argc) return UsageError(a + ": " + o->missing + " is missing");
    const std::string fault = o->take(c, takesArg ? argv[++i] : nullptr);
    if (fault == kStop) return 0;
    if (!fault.empty()) return UsageError(fault);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  vpihost::os::SetUpConsole();
  Context c;
  const int rc = ReadOptions(argc, argv, c);
  if (rc >= 0) return rc;
  c.output.logLevel = c.options.logLevel;
  if (c.args.empty()) {
    vpihost::SetFrameTrace(false);
    return UsageError("no command given");
  }
  for (const Command& command : kCommands) {
    if (c.args[0] != command.name) continue;
    vpihost::SetFrameTrace(c.output.trace && command.talks);
    return command.run(c);
  }
  vpihost::SetFrameTrace(c.output.trace);
  return UsageError("unknown command '" + c.args[0] + "'");
}
