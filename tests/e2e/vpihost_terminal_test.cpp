// The progress line of a collection as a terminal shows it: vpihost run on
// a pseudo-terminal, its bytes replayed through a small terminal model (a
// carriage return, erase to the end of the line, line feeds), and the same
// run with its output in a file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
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

// Runs vpihost with args on a new pseudo-terminal of columns in dir; every
// read of the terminal with the time it came. With resizeTo, the terminal
// takes that width once the first progress line is drawn, and *resizedAt
// is the offset of the output at that moment (once a drawing is wide
// enough to name the lines due). Status -1 when it did not end
// in 120 s.
int RunOnTerminal(const fs::path& dir, const std::vector<std::string>& args,
                  std::vector<Chunk>& chunks, unsigned short columns = 200,
                  unsigned short resizeTo = 0, size_t* resizedAt = nullptr) {
  int master = -1;
  winsize size{};
  size.ws_row = 40;
  size.ws_col = columns;
  size_t received = 0;
  bool resized = false;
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
    received += size_t(n);
    if (resizeTo != 0 && !resized &&
        chunks.back().bytes.find(" lines due, ") != std::string::npos) {
      // The kernel tells the terminal's process group (SIGWINCH).
      size.ws_col = resizeTo;
      resized = ioctl(master, TIOCSWINSZ, &size) == 0;
      if (resizedAt != nullptr) *resizedAt = received;
    }
  }
  close(master);
  int status = 0;
  if (Clock::now() >= deadline) kill(pid, SIGKILL);
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a terminal keeps of the bytes: its finished lines, and the line the
// cursor is on.
// A terminal of width columns wraps a line that reaches its last column
// and goes on (0: never).
struct Screen {
  std::vector<std::string> lines;
  std::string current;
  size_t column = 0;
  size_t width = 0;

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
        if (width != 0 && column >= width) {
          lines.push_back(current);
          current.clear();
          column = 0;
        }
        if (column < current.size())
          current[column] = c;
        else
          current.push_back(c);
        ++column;
      }
    }
  }
};

// Each drawing of the progress line: the erase, then its text up to the
// next carriage return, with no line end in it.
struct Drawing {
  double at;
  size_t offset;
  std::string text;
};

std::vector<Drawing> Drawings(const std::vector<Chunk>& chunks) {
  std::string all;
  for (const Chunk& c : chunks) all += c.bytes;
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
  return drawings;
}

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

  const std::vector<Drawing> drawings = Drawings(chunks);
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

namespace vpiktx::test {
namespace {

// On terminals of 80 and 40 columns, and one that narrows while the line is
// shown: every drawing fits the width it is drawn for, so none wraps and
// leaves a copy; it shows the lines read of the file as they come and a
// time left that counts.
TEST_F(VpihostTerminalTest, ProgressLineFitsTheTerminalAndMoves) {
  struct Case {
    unsigned short columns, resizeTo;
  };
  for (const Case& c : {Case{80, 0}, Case{40, 0}, Case{80, 40}}) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns" +
                 (c.resizeTo != 0 ? ", then " + std::to_string(c.resizeTo) : ""));
    std::vector<Chunk> chunks;
    size_t resizedAt = 0;
    ASSERT_EQ(RunOnTerminal(dir_, {"run", "c.vpi"}, chunks, c.columns, c.resizeTo, &resizedAt), 0);
    std::string all;
    for (const Chunk& ch : chunks) all += ch.bytes;
    const std::vector<Drawing> drawings = Drawings(chunks);
    ASSERT_GE(drawings.size(), 4u) << all;

    const size_t last = c.resizeTo != 0 ? c.resizeTo : c.columns;
    bool wide = false, narrowed = false;
    std::set<long> read, left;
    const std::regex readText(R"((\d+)(?: lines read|/300))");
    const std::regex leftText(R"((\d+) s(?: left)?$)");
    for (const Drawing& d : drawings) {
      const bool after = c.resizeTo != 0 && d.offset >= resizedAt;
      if (!after) {
        EXPECT_LT(d.text.size(), size_t{c.columns}) << d.text;
        wide = wide || d.text.size() >= last;
      } else if (d.text.size() < last) {
        narrowed = true;
      } else {
        // Drawn before the program heard of the change.
        EXPECT_FALSE(narrowed) << "after a drawing that fitted: " << d.text;
      }
      std::smatch m;
      if (std::regex_search(d.text, m, readText)) read.insert(std::stol(m[1]));
      if (std::regex_search(d.text, m, leftText)) left.insert(std::stol(m[1]));
    }
    if (c.resizeTo != 0) {
      EXPECT_TRUE(wide) << "the wide terminal was not used: " << all;
      EXPECT_TRUE(narrowed) << all;
    }
    // Lines read within the file, more than at its start and its end.
    long within = 0;
    for (long n : read) within += n > 0 && n < 300;
    EXPECT_GE(within, 2) << all;
    EXPECT_GE(left.size(), 2u) << all;

    // Each part of the output on the width it was written for.
    Screen screen;
    screen.width = c.columns;
    const size_t narrowAt = c.resizeTo != 0 ? resizedAt : 0;
    screen.Feed(all.substr(0, narrowAt));
    screen.width = last;
    screen.Feed(all.substr(narrowAt));
    for (const std::string& line : screen.lines)
      EXPECT_FALSE(Has(line, "[0 of 1 ended]") || Has(line, "[0/1]")) << line;
    // The lines of the run's own, unwrapped.
    Screen lines;
    lines.Feed(all);
    int results = 0;
    for (const std::string& line : lines.lines)
      results += line.rfind("  01: collected, 1 file, 300 lines due, 300 records logged", 0) == 0;
    EXPECT_EQ(results, 2) << all;
  }
}

}  // namespace
}  // namespace vpiktx::test
