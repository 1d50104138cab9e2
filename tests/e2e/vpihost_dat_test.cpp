// vpihost dat forget on a .DAT file an operator has already changed, or one
// that another program holds open.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

class VpihostDatTest : public ProcessTest {
 protected:
  VpihostDatTest() : ProcessTest("vpihost-dat") {}

  void SetUp() override {
    ProcessTest::SetUp();
    if (HasFatalFailure()) return;
    // The last-query table, then zones of station 01 and 02, journal each.
    auto zone = [](char station) {
      return std::string{station, 1, 0, 2, 0} + std::string(10, '\1');
    };
    original_ = std::string(1536, '\0') + zone(1) + zone(2);
    Write("VPIKTX01.DAT", original_);
  }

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
}  // namespace vpiktx::test
