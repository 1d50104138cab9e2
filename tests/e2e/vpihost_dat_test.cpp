// vpihost dat forget on a .DAT file an operator has already changed, or one
// that another program holds open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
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

class VpihostDatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vpihost-dat-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The last-query table, then zones of station 01 and 02, journal each.
    auto zone = [](char station) {
      return std::string{station, 1, 0, 2, 0} + std::string(10, '\1');
    };
    original_ = std::string(1536, '\0') + zone(1) + zone(2);
    Write(original_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Result Run(const std::string& args) {
    Result r;
    const std::string cmd = "cd '" + dir_.string() + "' && '" + kHost + "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  void Write(const std::string& bytes) {
    std::ofstream(dir_ / "VPIKTX01.DAT", std::ios::binary) << bytes;
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  std::string original_;
};

// A second forget must not put the state after the first in place of the
// only copy of the file as it was.
TEST_F(VpihostDatTest, ForgetTwiceKeepsTheFirstBackup) {
  Result r = Run("dat forget VPIKTX01.DAT 01");
  ASSERT_EQ(r.status, 0) << r.output;
  // Compared as booleans: the files are binary.
  EXPECT_TRUE(Read("VPIKTX01.DAT.bak") == original_);
  const std::string afterFirst = Read("VPIKTX01.DAT");
  EXPECT_TRUE(afterFirst == original_.substr(0, 1536 + 15 + 15).erase(1536, 15));

  r = Run("dat forget VPIKTX01.DAT 02");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Read("VPIKTX01.DAT.bak") == original_);
  EXPECT_TRUE(Read("VPIKTX01.DAT.bak.1") == afterFirst);
  EXPECT_NE(r.output.find("the old file is " + (dir_ / "VPIKTX01.DAT.bak.1").string()),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(Read("VPIKTX01.DAT") == original_.substr(0, 1536));
}

// Only a process that has the driver loaded is a running instance; any
// other holder is named for what it is.
TEST_F(VpihostDatTest, AHolderThatIsNoInstanceIsNotCalledOne) {
  FILE* holder = popen(
      ("cd '" + dir_.string() + "' && exec sh -c 'exec 3<VPIKTX01.DAT; echo $$; exec sleep 60'")
          .c_str(),
      "r");
  ASSERT_NE(holder, nullptr);
  char line[32] = {};
  ASSERT_NE(fgets(line, sizeof line, holder), nullptr);  // printed once fd 3 is open
  const int pid = std::atoi(line);
  ASSERT_GT(pid, 0);
  const Result r = Run("dat forget VPIKTX01.DAT 01");
  kill(pid, SIGTERM);
  pclose(holder);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("is open in process " + std::to_string(pid) + " ("), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("running instance"), std::string::npos) << r.output;
  EXPECT_TRUE(Read("VPIKTX01.DAT") == original_);
}

}  // namespace
