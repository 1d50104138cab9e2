// Collections as vpihost runs them, from a script's `collect` or the
// `collect` command: each station's result line as it ends, the summary,
// and the station figures once every call has hung up.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "demo_and_script.h"
#include "host.h"

namespace vpihost {

struct CollectOutcome {
  Host::Collected result = Host::Collected::Done;
  std::string why;                        // NoGate, TimedOut: the station and what to set
  std::map<uint8_t, std::string> missed;  // stations that did not collect: their results
  bool figuresRead = true;
};

// Collects the stations from threads host threads, at most ms in all (0:
// each station's own bound), and prints to out as it goes.
CollectOutcome CollectAndReport(Host& host, const std::vector<uint8_t>& stations, int threads,
                                int ms, FILE* out);

// The failure line's text: "2 of 3 station(s) did not collect: 01 (...), ...".
std::string MissedText(const std::map<uint8_t, std::string>& missed, size_t stations);

// vpihost collect STATION...|all --stations FILE [--int FILE] [--gates DB]
// [--csv FILE] [threads=N] [ms=MS], in the current (working) directory,
// relative paths taken from base. 0 every station collected; 1 one did not
// (or timed out); 2 usage or a file refused; 130 stopped by a signal.
int RunCollect(Host& host, const std::vector<std::string>& args, const std::filesystem::path& base);

}  // namespace vpihost
