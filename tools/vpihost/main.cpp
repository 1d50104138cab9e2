// vpihost: a command-line host for the VPIKTX driver. It loads the driver
// library, runs the demonstration or a scripted session in a
// working directory of its own, and checks gate databases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host_os.h"
#include "mdmlnk/control.h"
#include "orvhost/control.h"
#include "session.h"
#include "tools.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: vpihost [options] demo\n"
               "       vpihost [options] run SCRIPT\n"
               "       vpihost [options] check [--int FILE] [--gates DB] [--stations FILE] [--vpi N]\n"
               "       vpihost [options] probe STATION --stations FILE [--int FILE]\n"
               "       vpihost [options] dat show FILE [--json] | check FILE | forget FILE STATION [FILE-NUMBER]\n"
               "options:\n"
               "  --driver PATH     driver library (default: %s beside vpihost, else\n"
               "                    the loader's own search: on Linux the folders of vpihost's\n"
               "                    RUNPATH, the package's /usr/lib/<multiarch>/vpiktx when installed)\n"
               "  --log-level N     print the driver's log lines of level N and above\n"
               "  --dir DIR         work in DIR and keep it (default: a new temporary directory,\n"
               "                    removed at the end)\n"
               "exit status: 0 passed; 1 a check or expectation failed, or a file was refused;\n"
               "             2 usage, script or start-up error\n",
               vpihost::os::kDriverFile);
}

}  // namespace

int main(int argc, char** argv) {
  vpihost::os::SetUpConsole();
  vpihost::Options options;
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
    } else if (a == "--driver") {
      if (!value(options.driver)) return Usage(stderr), 2;
    } else if (a == "--dir") {
      if (!value(options.dir)) return Usage(stderr), 2;
    } else if (a == "--log-level") {
      std::string v;
      uint64_t n = 0;
      if (!value(v) || !vpihost::ReadUnsigned(v, 1000, n)) return Usage(stderr), 2;
      options.logLevel = static_cast<int>(n);
    } else if (a == "--json" || a == "--stations" || a == "--int" || a == "--gates" || a == "--vpi") {
      args.push_back(a);  // options of probe, dat and check, read there
    } else if (a.size() > 1 && a[0] == '-' ) {
      std::fprintf(stderr, "vpihost: unknown option '%s'\n", a.c_str());
      return Usage(stderr), 2;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return Usage(stderr), 2;
  const std::string command = args[0];
  if (command == "check") return vpihost::RunCheck({args.begin() + 1, args.end()}, options);
  if (command == "probe") return vpihost::RunProbe({args.begin() + 1, args.end()}, options);
  if (command == "dat") return vpihost::RunDat({args.begin() + 1, args.end()}, options);
  if (!((command == "demo" && args.size() == 1) || (command == "run" && args.size() == 2)))
    return Usage(stderr), 2;

  std::string script;
  if (command == "run") {
    std::error_code ec;
    script = std::filesystem::absolute(args[1], ec).string();
    if (ec || !std::filesystem::is_regular_file(script)) {
      std::fprintf(stderr, "vpihost: cannot read script '%s'\n", args[1].c_str());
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
      std::fprintf(stderr, "vpihost: cannot create '%s': %s\n", options.dir.c_str(), ec.message().c_str());
      return 2;
    }
  }
  {
    std::error_code ec;
    std::filesystem::current_path(workDir, ec);
    if (ec) {
      std::fprintf(stderr, "vpihost: cannot enter '%s': %s\n", workDir.c_str(), ec.message().c_str());
      return 2;
    }
  }

  mdmlnk::Reset();
  orvhost::Reset();
  orvhost::SetPrintLevel(options.logLevel, stdout);
  int rc = 2;
  {
    vpihost::Host host;
    std::string error;
    if (!host.LoadDriver(options.driver, error)) {
      std::fprintf(stderr, "vpihost: %s\n", error.c_str());
    } else if (command == "demo") {
      rc = vpihost::RunDemo(host, options, stdout);
    } else {
      rc = vpihost::RunScript(host, script, options, stdout, args[1]);
    }
    std::fflush(stdout);
  }
  orvhost::SetPrintLevel(-1, stdout);
  mdmlnk::Reset();
  std::error_code ec;
  std::filesystem::current_path(oldDir, ec);
  if (temporary) std::filesystem::remove_all(workDir, ec);
  else std::printf("files kept in %s\n", workDir.c_str());
  return rc;
}
