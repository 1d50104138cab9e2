// vpihost's commissioning and maintenance commands: the probe of one station
// and the .DAT file tools. Each runs the driver through VpiMain in a scratch
// directory of its own and leaves the caller's files as they were, except
// what `dat forget` is asked to change.
#pragma once

#include <string>
#include <vector>

#include "demo_and_script.h"

namespace vpihost {

// vpihost probe STATION --stations FILE: exit 0 when every step passed, 1
// with the failing step named, 2 for a usage error or a driver not loaded.
int RunProbe(const std::vector<std::string>& args, const Options& options);

// vpihost dat show FILE [--json] | check FILE | forget FILE STATION [FILE-NUMBER]:
// 0 done (check: nothing to warn about), 1 refused or warnings found, 2 usage.
int RunDat(const std::vector<std::string>& args, const Options& options);

// vpihost check [--int FILE] [--gates DB] [--stations FILE] [--vpi N]: 0 when
// the driver accepts every line and gate and the files agree, 1 with every
// fault named by file and line, 2 usage, an unreadable file or no driver.
int RunCheck(const std::vector<std::string>& args, const Options& options);
// vpihost read STATION ADDRESS [COUNT] | write STATION ADDRESS VALUE...,
// --stations FILE [--int FILE]: one gate read or write through the driver,
// from dial to hang-up. 0 done; 1 with the failing step named; 2 usage.
int RunOneShot(const std::string& command, const std::vector<std::string>& args,
               const Options& options);

}  // namespace vpihost
