// p200sim's command line: every option it lists is explained, and a line
// speed the stations file would refuse is refused here too.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

Result RunSim(const std::string& args) {
  return RunShell(Quote(kSim) + " " + args + " </dev/null");
}

TEST(P200simOptions, HelpExplainsEveryOptionItLists) {
  const Result r = RunSim("--help");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* option :
       {"--pty", "--tcp", "--bind", "--port-per-station", "--modem", "--baud", "--stations",
        "--control", "--guard", "--ring-after", "--ring-station", "--ring-interval", "--max-rings",
        "--identity", "--exit-after", "--link"}) {
    // An explanation: a help line that starts with the option (and its
    // argument) and goes on with words.
    const std::regex explanation("(^|\n)  " + std::string(option) + "( [A-Z]+)?  +[a-z(]");
    const bool explained = std::regex_search(r.output, explanation);
    EXPECT_TRUE(explained) << option << " is listed but not explained:\n" << r.output;
  }
}

TEST(P200simOptions, ABaudRateTheStationsFileRefusesIsRefused) {
  for (const char* baud : {"14400", "1234", "0", "230400"}) {
    const Result r = RunSim(std::string("--baud ") + baud + " --exit-after 1");
    EXPECT_EQ(r.status, 2) << baud << "\n" << r.output;
    EXPECT_NE(r.output.find("--baud"), std::string::npos) << r.output;
  }
  EXPECT_EQ(RunSim("--baud 19200 --help").status, 0);
}

}  // namespace
}  // namespace vpiktx::test
