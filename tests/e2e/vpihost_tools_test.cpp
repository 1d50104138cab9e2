// vpihost as an integrator uses it around the driver: block writes as the
// host lays them out, the commissioning probe of a station, and the .DAT
// file tools, each run as a child process against the built driver.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string output;
};

const std::string kHost = std::string(VPIKTX_BUILD_DIR) + "/vpihost";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class VpihostToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vpihost-tools-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Result Run(const std::string& args) {
    Result r;
    const std::string cmd = "cd " + Quote(dir_.string()) + " && " + Quote(kHost) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
};

// The driver sends a block's eight buffer bytes as they lie, so the host
// lays the words out high byte first.
TEST_F(VpihostToolsTest, BlockWriteReachesTheStationAsWritten) {
  Write("VPIKTX01.INT", "IFG = 0\nP200X = 11\n");
  Write("gates.db",
        "*  S11_ONLINE 11E0000 0 1 1 1 0\n"
        "*  S11_WBLK   1130020 0 4 1 1 0\n");
  Write("stations.txt", "11 P200X sim\n");
  const std::string script = Write("s.vpi",
                                   "gates gates.db\nstations stations.txt\ncoldstart partial\nparse\n"
                                   "write S11_ONLINE 1\n"
                                   "write S11_WBLK 1 2 43981 65535\n"
                                   "expect status 0\n"
                                   "expect holding 11 0x20 1\n"
                                   "expect holding 11 0x21 2\n"
                                   "expect holding 11 0x22 43981\n"
                                   "expect holding 11 0x23 65535\n"
                                   "expect value S11_WBLK 1 2 43981 65535\n");
  const Result r = Run("--dir " + Quote(dir_.string()) + " run " + Quote(script));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("expect failed"), std::string::npos) << r.output;
}

}  // namespace
