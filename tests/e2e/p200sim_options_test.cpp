// p200sim's command line: every option it lists is explained, and a line
// speed the stations file would refuse is refused here too.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

Result RunSim(const std::string& args) {
  return RunShell(Quote(kSim) + " " + args + " </dev/null");
}

// A help line that explains option: "  OPTION [ARG]  words", the option and
// its upper-case argument, then two or more spaces, then a word or "(".
// (Not <regex>: GCC 12 warns inside it at -O2 with the sanitizers.)
bool Explains(const std::string& line, const std::string& option) {
  const std::string head = "  " + option;
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  if (at + 1 < line.size() && line[at] == ' ' &&
      std::isupper(static_cast<unsigned char>(line[at + 1]))) {
    ++at;
    while (at < line.size() && std::isupper(static_cast<unsigned char>(line[at]))) ++at;
  }
  const size_t words = line.find_first_not_of(' ', at);
  if (words == std::string::npos || words < at + 2) return false;
  return std::islower(static_cast<unsigned char>(line[words])) || line[words] == '(';
}

bool ExplainedIn(const std::string& output, const std::string& option) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (Explains(line, option)) return true;
  }
  return false;
}

TEST(P200simOptions, HelpExplainsEveryOptionItLists) {
  const Result r = RunSim("--help");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* option :
       {"--pty", "--tcp", "--bind", "--port-per-station", "--modem", "--baud", "--stations",
        "--control", "--guard", "--ring-after", "--ring-station", "--ring-interval", "--max-rings",
        "--identity", "--exit-after", "--link"}) {
    EXPECT_TRUE(ExplainedIn(r.output, option)) << option << " is listed but not explained:\n"
                                               << r.output;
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

// Each fault of the command line is named, with the option it concerns; an
// option naming a station the simulator does not serve is well formed, so
// the usage is not written then.
TEST(P200simOptions, AFaultyCommandLineSaysWhatIsWrong) {
  struct Case {
    const char* args;
    const char* says;
    bool usage = true;
  };
  static const Case kCases[] = {
      {"--bogus", "p200sim: unknown option '--bogus'"},
      {"--tcp", "p200sim: --tcp: a value is missing"},
      {"--tcp 70000", "p200sim: --tcp: '70000' is not a valid value"},
      {"--serial", "p200sim: --serial: a value is missing"},
      {"--link", "p200sim: --link: a value is missing"},
      {"--ring-station zz", "p200sim: --ring-station: 'zz' is not a valid value"},
      {"--identity 1FF", "p200sim: --identity: '1FF' is not a valid value"},
      {"--baud", "p200sim: --baud: bad baud rate ''"},
      {"--baud abc", "p200sim: --baud: bad baud rate 'abc'"},
      {"--max-rings 0", "p200sim: --max-rings: '0' is not a valid value"},
      {"--ring-station 42 --exit-after 1", "p200sim: no station 42 to ring", false},
      {"--identity 42 --exit-after 1", "p200sim: no station 42 for --identity", false},
  };
  for (const Case& c : kCases) {
    const Result r = RunSim(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(std::string(c.says) + "\n"), std::string::npos) << c.args << "\n"
                                                                            << r.output;
    EXPECT_EQ(r.output.find("usage: p200sim") != std::string::npos, c.usage) << c.args << "\n"
                                                                             << r.output;
  }
}

}  // namespace
}  // namespace vpiktx::test
