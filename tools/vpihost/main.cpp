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

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: vpihost [options] demo\n"
      "       vpihost [options] run SCRIPT\n"
      "       vpihost [options] check [--int FILE] [--gates DB] [--stations FILE] [--vpi N]\n"
      "       vpihost [options] probe STATION --stations FILE [--int FILE]\n"
      "       vpihost [options] dat show FILE [--json] | check FILE | forget FILE STATION "
      "[FILE-NUMBER]\n"
      "       vpihost [options] read STATION ADDRESS [COUNT] --stations FILE [--int FILE]\n"
      "                 [--every MS [--count N]] [--format int|hex|float|csv|json]\n"
      "       vpihost [options] write STATION ADDRESS VALUE... --stations FILE [--int FILE]\n"
      "       vpihost plot FILE.csv [--svg OUT.svg] [--html OUT.html]\n"
      "       vpihost [options] collect STATION...|all --stations FILE [--int FILE] [--gates DB]\n"
      "                         [--csv FILE] [threads=N] [ms=MS]\n"
      "       vpihost --version | --help\n"
      "options:\n"
      "  --driver PATH     driver library (default: %s beside vpihost, else\n"
      "                    the loader's own search: on Linux the folders of vpihost's\n"
      "                    RUNPATH, the package's /usr/lib/<multiarch>/vpiktx when installed)\n"
      "  --log-level N     print the driver's log lines of level N and above\n"
      "  --dir DIR         work in DIR and keep it (default: a new temporary directory,\n"
      "                    removed at the end)\n"
      "  --log-file FILE   append every driver line and alert to FILE, with a time\n"
      "                    stamp (ms) and the level\n"
      "  --events          show (and log) only alerts and connection events\n"
      "  --trace           show (and log) every frame on the line, in hex, with its time\n"
      "exit status: 0 passed; 1 a check or expectation failed, or a file was refused;\n"
      "             2 usage, script or start-up error\n",
      vpihost::os::kDriverFile);
}

// A usage error: the fault first, then the usage; status 2.
int UsageError(const std::string& fault) {
  std::fprintf(stderr, "vpihost: %s\n", fault.c_str());
  Usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vpihost::os::SetUpConsole();
  vpihost::Options options;
  vpihost::OutputOptions output;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("vpihost %s\n", VPIKTX_VERSION);
      return 0;
    } else if (a == "--driver") {
      if (!value(options.driver)) return UsageError("--driver: a PATH is missing");
    } else if (a == "--dir") {
      if (!value(options.dir)) return UsageError("--dir: a DIR is missing");
    } else if (a == "--log-file") {
      if (!value(output.logFile)) return UsageError("--log-file: a FILE is missing");
    } else if (a == "--events") {
      output.events = true;
    } else if (a == "--trace") {
      output.trace = true;
    } else if (a == "--log-level") {
      std::string v;
      uint64_t n = 0;
      if (!value(v)) return UsageError("--log-level: a level N is missing");
      if (!vpihost::ReadUnsigned(v, 1000, n))
        return UsageError("--log-level: '" + v + "' is not a number (0 to 1000)");
      options.logLevel = static_cast<int>(n);
    } else if (a == "--json" || a == "--stations" || a == "--int" || a == "--gates" ||
               a == "--vpi" || a == "--svg" || a == "--html" || a == "--every" || a == "--count" ||
               a == "--format" || a == "--csv") {
      args.push_back(a);  // options of probe, read, write, collect, dat, check and plot, read there
    } else if (a.size() > 1 && a[0] == '-' &&
               !(a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1])))) {
      return UsageError("unknown option '" + a + "'");
    } else {
      args.push_back(a);
    }
  }
  output.logLevel = options.logLevel;
  // Only the commands that talk to stations; check and dat cold-start the
  // driver on the user's files as they are.
  vpihost::SetFrameTrace(output.trace && args.size() > 0 && args[0] != "check" && args[0] != "dat");
  if (args.empty()) return UsageError("no command given");
  const std::string command = args[0];
  if (command == "check") return vpihost::RunCheck({args.begin() + 1, args.end()}, options);
  if (command == "dat") return vpihost::RunDat({args.begin() + 1, args.end()}, options);
  if (command == "plot") return vpihost::RunPlot({args.begin() + 1, args.end()});
  const bool known = command == "demo" || command == "run" || command == "probe" ||
                     command == "read" || command == "write" || command == "collect";
  if (!known) return UsageError("unknown command '" + command + "'");
  if (command == "demo" && args.size() != 1)
    return UsageError("demo: unexpected '" + args[1] + "'");
  if (command == "run" && args.size() != 2)
    return UsageError(args.size() < 2 ? "run: a SCRIPT is missing"
                                      : "run: unexpected '" + args[2] + "' after SCRIPT");
  {
    std::string why;
    if (!vpihost::StartOutput(output, stdout, why)) {
      std::fprintf(stderr, "vpihost: %s\n", why.c_str());
      return 2;
    }
  }
  struct Stop {
    ~Stop() { vpihost::StopOutput(); }
  } stop;
  if (command == "probe") return vpihost::RunProbe({args.begin() + 1, args.end()}, options);
  if (command == "read" || command == "write")
    return vpihost::RunOneShot(command, {args.begin() + 1, args.end()}, options);

  std::string script;
  if (command == "run") {
    std::error_code ec;
    script = std::filesystem::absolute(args[1], ec).string();
    std::FILE* f = ec ? nullptr : std::fopen(script.c_str(), "rb");
    const int e = errno;
    if (f != nullptr) std::fclose(f);
    if (f == nullptr || !std::filesystem::is_regular_file(script, ec)) {
      std::fprintf(stderr, "vpihost: cannot read script '%s': %s\n", args[1].c_str(),
                   f == nullptr ? vpihost::OsError(e).c_str() : "not a regular file");
      return 2;
    }
  }

  // Work directory: the driver keeps its .INT and .DAT files in the current one.
  std::filesystem::path oldDir = std::filesystem::current_path();
  std::string workDir;
  bool temporary = options.dir.empty();
  if (temporary) {
    std::string why;
    workDir = vpihost::os::MakeTempDir("vpihost-", &why);
    if (workDir.empty()) {
      std::fprintf(stderr, "vpihost: cannot create a temporary directory: %s\n", why.c_str());
      return 2;
    }
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    workDir = std::filesystem::absolute(options.dir).string();
    if (ec) {
      std::fprintf(stderr, "vpihost: cannot create '%s': %s\n", options.dir.c_str(),
                   ec.message().c_str());
      return 2;
    }
  }
  {
    std::error_code ec;
    std::filesystem::current_path(workDir, ec);
    if (ec) {
      std::fprintf(stderr, "vpihost: cannot enter '%s': %s\n", workDir.c_str(),
                   ec.message().c_str());
      return 2;
    }
  }

  mdmlnk::Reset();
  orvhost::Reset();
  int rc = 2;
  {
    vpihost::Host host;
    std::string error;
    if (!host.LoadDriver(options.driver, error)) {
      std::fprintf(stderr, "vpihost: %s\n", error.c_str());
    } else if (command == "demo") {
      rc = vpihost::RunDemo(host, options, stdout);
    } else if (command == "collect") {
      rc = vpihost::RunCollect(host, {args.begin() + 1, args.end()}, oldDir);
    } else {
      rc = vpihost::RunScript(host, script, options, stdout, args[1]);
    }
    std::fflush(stdout);
  }
  mdmlnk::Reset();
  std::error_code ec;
  std::filesystem::current_path(oldDir, ec);
  if (temporary)
    std::filesystem::remove_all(workDir, ec);
  else
    std::printf("files kept in %s\n", workDir.c_str());
  return rc;
}
