// p200sim's command line: every option it lists is explained, and a line
// speed the stations file would refuse is refused here too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

struct Result {
  int status = -1;
  std::string output;
};

Result RunSim(const std::string& args) {
  Result r;
  const std::string cmd =
      "'" + std::string(VPIKTX_BUILD_DIR) + "/p200sim' " + args + " 2>&1 </dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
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
