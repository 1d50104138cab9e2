// vpihost killed with SIGKILL at random moments of its collections of a
// 3600-line journal over TCP from p200sim, the station adding records
// meanwhile: after every kill the next run goes on where the .DAT file
// says. No record is lost, and a run logs again at most the records of one
// proof (the records logged but not yet stored when it was killed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_fixture.h"
#include "wait_for.h"

extern char** environ;

namespace vpiktx::test {
namespace {

constexpr int kKills = 100;
constexpr int kJournalLines = 3600;

class VpihostKillTest : public ProcessTest {
 protected:
  VpihostKillTest() : ProcessTest("vpihost-kill") {}

  void TearDown() override {
    if (simPid_ > 0) {
      kill(simPid_, SIGKILL);
      waitpid(simPid_, nullptr, 0);
    }
    ProcessTest::TearDown();
  }

  // Starts a program in dir_ with its output into `output`; its pid.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / output).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string old = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    std::filesystem::current_path(old);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // Has the simulated station append `records` journal records, and waits
  // until it says so.
  bool Fill(int records) {
    const std::string line = "01 fill=1:" + std::to_string(records) + ":0x10\n";
    const int fd = open((dir_ / "control").c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    const std::string done = "control '01 fill=1:" + std::to_string(records) + ":0x10': done";
    const int times = ++done_[records];
    return written && WaitUntil([&] { return Count(Read("sim.log"), done) >= times; }, 10000);
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // The records a run's log file shows logged, in order, each by its time
  // stamp: the station stamps every record two seconds after the one before,
  // and the text sorts as the time does.
  std::vector<std::string> LoggedRecords(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(Read(log));
    const std::string mark = "Timestamp: ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(mark);
      if (line.find("Stroing ") != std::string::npos && at != std::string::npos) {
        out.push_back(line.substr(at + mark.size()));
      }
    }
    return out;
  }

  pid_t simPid_ = -1;
  std::map<int, int> done_;
};

TEST_F(VpihostKillTest, KilledAtRandomMomentsLosesNothingAndLogsLittleAgain) {
  std::filesystem::create_directories(dir_ / "in");
  std::filesystem::create_directories(dir_ / "work");
  Write("in/sim.txt", "01 P200X sim file=1:3600:0x1000 fill=1:3600:0x10\n");
  simPid_ = Spawn({kSim, "--tcp", "0", "--baud", "115200", "--stations", "in/sim.txt", "--control",
                   "control", "--exit-after", "900"},
                  "sim.log");
  ASSERT_GT(simPid_, 0);
  std::string port;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The port, on a line of its own among the station lines.
        std::istringstream in(Read("sim.log"));
        for (std::string line; std::getline(in, line);) {
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            port = line;
          }
        }
        return !port.empty() && std::filesystem::exists(dir_ / "control");
      },
      10000))
      << Read("sim.log");
  Write("in/VPIKTX.INT", "P200X = 01\n");
  Write("in/gates.db", "*  S01_VALUE 0130010 0 1 1 1 0\n*  S01_TSDATA 01I0000 0 1 1 1 0\n");
  Write("in/stations.txt", "01 P200X tcp:127.0.0.1:" + port + "\n");
  Write("in/run.vpi",
        "int VPIKTX.INT VPIKTX.INT\ngates gates.db\nstations stations.txt\ncoldstart\n"
        "expect status 0\nparse\nkeep off\ncollect 01 ms=120000\n");
  auto run = [&](int i) {
    const std::string log = (dir_ / ("run" + std::to_string(i) + ".log")).string();
    return Spawn({kHost, "--dir", (dir_ / "work").string(), "--log-file", log, "--log-level", "32",
                  "run", "in/run.vpi"},
                 "out" + std::to_string(i) + ".txt");
  };

  std::mt19937 rng(20261219);
  std::set<std::string> logged;
  long written = kJournalLines;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i);
    const pid_t pid = run(i);
    ASSERT_GT(pid, 0);
    // The kill moment, and the records the station adds meanwhile: never
    // over a record not yet logged, nor over the line at the position the
    // driver may have stored (a position is stored every 96 lines at
    // most), else a loss would be real. A slow build (sanitizers) reads
    // less before each kill, so its station writes less.
    // The first collection reads the file whole, the others the new lines.
    const int killMs = std::uniform_int_distribution<int>(100, 800)(rng);
    const long room = static_cast<long>(logged.size()) - 130 + kJournalLines - written;
    const int wanted = i == 0 ? 0 : std::uniform_int_distribution<int>(0, 40)(rng);
    const int added = static_cast<int>(std::max(0L, std::min<long>(wanted, room)));
    const auto start = std::chrono::steady_clock::now();
    if (added != 0) {
      ASSERT_TRUE(Fill(added)) << Read("sim.log");
      written += added;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(killMs));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    int again = 0;
    std::string previous;
    for (const std::string& v : LoggedRecords("run" + std::to_string(i) + ".log")) {
      again += logged.count(v) != 0 ? 1 : 0;
      EXPECT_GT(v, previous) << "logged out of order";
      previous = v;
      logged.insert(v);
    }
    EXPECT_LE(again, 125) << "records logged again after the kill before";
    if (HasFailure()) return;
  }

  // A last run to its end: every record the station wrote, logged once.
  const pid_t pid = run(kKills);
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << Read("out" + std::to_string(kKills) + ".txt");
  int again = 0;
  for (const std::string& v : LoggedRecords("run" + std::to_string(kKills) + ".log")) {
    again += logged.count(v) != 0 ? 1 : 0;
    logged.insert(v);
  }
  EXPECT_LE(again, 125);
  EXPECT_EQ(static_cast<long>(logged.size()), written) << "records lost";
  for (int i = 0; i <= kKills; ++i) {
    EXPECT_EQ(Read("run" + std::to_string(i) + ".log").find("probably records lost"),
              std::string::npos)
        << "run " << i;
  }
}

}  // namespace
}  // namespace vpiktx::test
