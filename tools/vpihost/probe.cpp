#include "tools.h"
namespace vpihost {
int RunProbe(const std::vector<std::string>&, const Options&) { return 2; }
}
