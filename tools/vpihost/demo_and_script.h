// The two sessions of the host program: the built-in demonstration and the
// scripted session language for integrators.
#pragma once

#include <cstdio>
#include <string>

#include "host.h"

namespace vpihost {

struct Options {
  std::string driver;  // empty: libvpiktx.so beside the program
  int logLevel = -1;   // print driver log lines at or above it; < 0 none
  std::string dir;     // working directory to keep, empty = fresh temporary one
};

// Runs the demonstration in the current directory. Returns 0 when every
// step's check passed, else 1 after naming the step that failed.
int RunDemo(Host& host, const Options& options, FILE* out);

// Runs a script file; relative paths in it are taken from the script's
// directory. Returns 0 when every expectation held, 1 when one failed,
// 2 on an error in the script or in a command it could not carry out.
// Messages name the script as label (the path as the user gave it), or as
// scriptPath when label is empty.
int RunScript(Host& host, const std::string& scriptPath, const Options& options, FILE* out,
              const std::string& label = "");

// The script commands, one a line with what each does, as the usage ends.
void PrintScriptCommands(FILE* out);

}  // namespace vpihost
