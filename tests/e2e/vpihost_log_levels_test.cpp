// The host API's log levels are kinds, not an order: whatever level is
// asked for, a level-1 line (a failed allocation, a fatal error) reaches
// the screen and the log file; the other kinds follow --log-level.
#include <gtest/gtest.h>

#include <string>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

const std::string kDriver = std::string(VPIKTX_BUILD_DIR) + "/liblevel_kinds_driver.so";

class VpihostLogLevelsTest : public ProcessTest {
 protected:
  VpihostLogLevelsTest() : ProcessTest("vpihost-levels") {}
};

TEST_F(VpihostLogLevelsTest, LevelOneIsShownWhateverTheLevel) {
  const std::string script = Write("s.vpi", "coldstart partial\n");
  struct Case {
    const char* options;
    bool level0, level32, level64;  // shown beside the level-1 line
  };
  const Case cases[] = {
      {"", false, false, false},
      {"--log-level 32", false, true, true},
      {"--log-level 64", false, false, true},
      {"--log-level 1000", false, false, false},
      {"--events", false, false, false},
      {"--log-level 0", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::remove((dir_ / "l.log").c_str());
    const Result r = Run("--driver " + Quote(kDriver) + " --log-file l.log " + c.options + " run " +
                         Quote(script));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string log = Read("l.log");
    EXPECT_TRUE(Has(r.output, "KINDS: level 1, FATAL ERROR allocating\n")) << r.output;
    EXPECT_TRUE(Has(log, "[ 1] KINDS: level 1, FATAL ERROR allocating\n")) << log;
    EXPECT_EQ(Has(r.output, "KINDS: level 0,"), c.level0) << r.output;
    EXPECT_EQ(Has(r.output, "KINDS: level 32,"), c.level32) << r.output;
    EXPECT_EQ(Has(r.output, "KINDS: level 64,"), c.level64) << r.output;
  }
}

}  // namespace
}  // namespace vpiktx::test
