// p200sim's --link: a simulator that ends removes the link only while it
// still leads to its own pty; a simulator started after it keeps its link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.h"

namespace {

std::string LinkTarget(const std::string& link) {
  char buffer[256];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

TEST(P200simLinkTest, AnEndingSimulatorLeavesASuccessorsLink) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("p200sim_link_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "station").string();
  {
    auto first = std::make_unique<interop::Child>(
        std::vector<std::string>{VPIKTX_P200SIM, "--pty", "--link", link});
    const std::string firstPty = first->FirstLine();
    ASSERT_EQ(firstPty.rfind("/dev/", 0), 0u) << firstPty;
    EXPECT_EQ(LinkTarget(link), firstPty);

    interop::Child second({VPIKTX_P200SIM, "--pty", "--link", link});
    const std::string secondPty = second.FirstLine();
    ASSERT_EQ(secondPty.rfind("/dev/", 0), 0u) << secondPty;
    EXPECT_EQ(LinkTarget(link), secondPty);

    first.reset();  // SIGTERM, waits for the exit
    EXPECT_EQ(LinkTarget(link), secondPty) << "the restarted simulator's link is kept";
  }
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the owner removes its own link";
  std::filesystem::remove_all(dir);
}

}  // namespace
