// The progress line of a collection as a terminal shows it: vpihost run on
// a pseudo-terminal, its bytes replayed through a small terminal model (a
// carriage return, erase to the end of the line, line feeds), and the same
// run with its output in a file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process_fixture.h"

namespace vpiktx::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kErase = "\r\033[K";

struct Chunk {
  double at;  // seconds since the start
  std::string bytes;
};

// Runs vpihost with args on a new pseudo-terminal in dir; every read of the
// terminal with the time it came. Status -1 when it did not end in 120 s.
int RunOnTerminal(const fs::path& dir, const std::vector<std::string>& args,
                  std::vector<Chunk>& chunks) {
  int master = -1;
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  const auto t0 = Clock::now();
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kHost.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kHost.c_str(), argv.data());
    _exit(127);
  }
  const auto deadline = t0 + std::chrono::seconds(120);
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: the child closed its side
    chunks.push_back(
        {std::chrono::duration<double>(Clock::now() - t0).count(), std::string(buffer, size_t(n))});
  }
  close(master);
  int status = 0;
  if (Clock::now() >= deadline) kill(pid, SIGKILL);
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a terminal keeps of the bytes: its finished lines, and the line the
// cursor is on.
struct Screen {
  std::vector<std::string> lines;
  std::string current;
  size_t column = 0;

  void Feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        lines.push_back(current);
        current.clear();
        column = 0;
      } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
        current.resize(column);
        i += 2;
      } else {
        if (column < current.size())
          current[column] = c;
        else
          current.push_back(c);
        ++column;
      }
    }
  }
};

class VpihostTerminalTest : public ProcessTest {
 protected:
  VpihostTerminalTest() : ProcessTest("vpihost-tty") {}

  void SetUp() override {
    ProcessTest::SetUp();
    if (HasFatalFailure()) return;
    // 300 journal lines behind a 9600 bit/s modem: a few seconds.
    Write("V.INT", "IFG = 0\nP200 = 01\n");
    Write("g.db", "* I01 01I0000 0 1 1 1 0\n* J01 0130010 0 1 1 1 0\n");
    Write("st.txt", "01 P200 sim file=1:400:0x1000 fill=1:300:0x10 link=9600:5\n");
    Write("c.vpi",
          "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\n"
          "collect 01\nclear all\nstation 01 fill=1:300:0x10\nwrite I01 1\nwait 01\nexpect values "
          "300\n");
  }
};

TEST_F(VpihostTerminalTest, ProgressLineOnATerminalOnly) {
  std::vector<Chunk> chunks;
  ASSERT_EQ(RunOnTerminal(dir_, {"run", "c.vpi"}, chunks), 0);
  std::string all;
  for (const Chunk& c : chunks) all += c.bytes;
  ASSERT_TRUE(Has(all, "c.vpi: passed")) << all;

  // Each drawing of the progress line: the erase, then its text up to the
  // next carriage return, with no line end in it.
  struct Drawing {
    double at;
    size_t offset;
    std::string text;
  };
  std::vector<Drawing> drawings;
  std::vector<std::pair<size_t, double>> arrivals;  // offset of each chunk, its time
  size_t offset = 0;
  for (const Chunk& c : chunks) {
    arrivals.emplace_back(offset, c.at);
    offset += c.bytes.size();
  }
  for (size_t at = all.find(kErase); at != std::string::npos; at = all.find(kErase, at + 1)) {
    const size_t start = at + kErase.size();
    const size_t end = all.find_first_of("\r\n", start);
    // A line's own end reaches the terminal as "\r\n".
    if (end == std::string::npos || all.compare(end, 2, "\r\n") == 0 || end == start) continue;
    double when = 0;
    for (const auto& [from, t] : arrivals)
      if (from <= at) when = t;
    drawings.push_back({when, at, all.substr(start, end - start)});
  }
  // Both the collection and the wait showed where they were.
  ASSERT_GE(drawings.size(), 4u) << all;
  const size_t waitAt = all.find("] wait 01");
  ASSERT_NE(waitAt, std::string::npos) << all;
  bool collectShown = false, waitShown = false;
  for (const Drawing& d : drawings) {
    EXPECT_TRUE(Has(d.text, "[0 of 1 ended] 01: ")) << d.text;
    if (Has(d.text, "'Journal de Bord' 300 lines due, "))
      (d.offset < waitAt ? collectShown : waitShown) = true;
  }
  EXPECT_TRUE(collectShown) << all;
  EXPECT_TRUE(waitShown) << all;

  // At most four drawings a second (250 ms apart), with one second of
  // slack for the terminal handing over several at once.
  const double span = drawings.back().at - drawings.front().at;
  EXPECT_LE(static_cast<double>(drawings.size()), 1.0 + 4.0 * (span + 1.0))
      << drawings.size() << " in " << span << " s";

  // Erased before any other line: no finished line of the screen holds a
  // piece of it, and the screen ends without it.
  Screen screen;
  screen.Feed(all);
  for (const std::string& line : screen.lines) EXPECT_FALSE(Has(line, " ended] ")) << line;
  EXPECT_FALSE(Has(screen.current, " ended] ")) << screen.current;
  int results = 0;
  for (const std::string& line : screen.lines)
    results += line.rfind("  01: collected, 1 file, 300 lines due, 300 records logged", 0) == 0;
  EXPECT_EQ(results, 2) << all;

  // Into a file: nothing of it.
  ASSERT_EQ(Run("run c.vpi > out.txt").status, 0);
  const std::string file = Read("out.txt");
  EXPECT_TRUE(Has(file, "c.vpi: passed")) << file;
  EXPECT_TRUE(Has(file, "  01: collected, 1 file, 300 lines due, 300 records logged")) << file;
  EXPECT_FALSE(Has(file, "\r")) << file;
  EXPECT_FALSE(Has(file, "\033")) << file;
  EXPECT_FALSE(Has(file, " ended] ")) << file;
}

}  // namespace
}  // namespace vpiktx::test
