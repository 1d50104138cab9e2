// vpihost plot: a collection CSV (as `collect --csv` writes it) drawn as a
// picture, for an integrator without the host's trend displays.
#pragma once

#include <string>
#include <vector>

namespace vpihost {

// vpihost plot FILE.csv [--svg OUT.svg] [--html OUT.html]: 0 drawn; 1 the
// file refused, every bad line named; 2 usage, a file not read or not written.
int RunPlot(const std::vector<std::string>& args);

}  // namespace vpihost
