// A collection as the operator lives it: each station's result as it ends,
// with its own time; a summary that counts what happened; the figures after
// the hang-up; a stop by Ctrl-C or SIGTERM that hangs up and reports; the
// collect command without a script and its CSV file of every record; and
// the result lines and causes in the log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process_fixture.h"
#include "wait_for.h"

namespace vpiktx::test {
namespace {

using Clock = std::chrono::steady_clock;

class VpihostCollectTest : public ProcessTest {
 protected:
  VpihostCollectTest() : ProcessTest("vpihost-collect") {}

  // vpihost (or program) with args in dir_, its output into output; its
  // process id.
  pid_t Start(const std::vector<std::string>& args, const std::string& program = kHost,
              const char* output = "out.txt") {
    std::fflush(nullptr);  // nothing of the test's own buffers in the child's output
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir_.c_str()) != 0) _exit(127);
    FILE* out = std::freopen(output, "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Its exit status once it ended (-1: killed by a signal, or still running
  // after the wait's bound, then killed).
  static int Finish(pid_t pid) {
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The seconds at the end of a result line, "..., 0.3 s"; -1 when none.
double SecondsOf(const std::string& output, const std::string& head) {
  const size_t at = output.find(head);
  if (at == std::string::npos) return -1;
  const size_t end = output.find(" s\n", at);
  const size_t comma = output.rfind(", ", end);
  if (end == std::string::npos || comma == std::string::npos || comma < at) return -1;
  return std::atof(output.substr(comma + 2, end - comma - 2).c_str());
}

// With one host thread the dials come one after the other; a station that
// ends early gets its line then, with its own time, and the summary counts
// the stations by what became of them.
TEST_F(VpihostCollectTest, ResultsComeAsEachStationEndsAndTheSummaryCountsThem) {
  Write("V.INT", "IFG = 0\nP200 = 01\nP200 = 02\nP200 = 03\nP200 = 04\nP200 = 05\nP200 = 06\n");
  std::string gates;
  for (const char* s : {"01", "02", "03", "04", "05", "06"})
    gates += std::string("* I") + s + " " + s + "I0000 0 1 1 1 0\n* J" + s + " " + s +
             "30010 0 1 1 1 0\n";
  Write("g.db", gates);
  // 02 and 03 behind a slow modem: their identity exchange alone takes
  // about a second each.
  Write("st.txt",
        "01 P200 sim file=1:50:0x1000 fill=1:3:0x10\n"
        "02 P200 sim file=1:50:0x1000 fill=1:3:0x10 link=1200:400\n"
        "03 P200 sim file=1:50:0x1000 fill=1:3:0x10 link=1200:400\n"
        "04 P200 sim answer=busy\n"
        "05 P200 sim identity=09\n"
        "06 P200 sim file=1:50:0x1000 fill=1:3:0x10 refuse=0x1000:2\n");
  const std::string script =
      Write("c.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\ncollect all\n");
  const Result r = Run("run " + Quote(script));
  EXPECT_EQ(r.status, 1) << r.output;
  const double first =
      SecondsOf(r.output, "  01: collected, 1 file, 3 lines due, 3 records logged");
  const double third =
      SecondsOf(r.output, "  03: collected, 1 file, 3 lines due, 3 records logged");
  ASSERT_GE(first, 0) << r.output;
  ASSERT_GE(third, 0) << r.output;
  // 01 took a small part of what the two slow dials after it took.
  EXPECT_LT(first, 0.5) << r.output;
  EXPECT_GT(third, 0.5) << r.output;
  // 01's line comes before 03 was even dialled to its end.
  EXPECT_LT(r.output.find("  01: collected"), r.output.find("  03: collected")) << r.output;
  EXPECT_TRUE(Has(r.output, "collect: 6 stations from 1 host thread in ")) << r.output;
  EXPECT_TRUE(Has(r.output, " ms: 3 collected, 3 failed, 0 refused; ")) << r.output;
}

// A modem line whose hang-up takes its guard times: the figures printed
// after the collection are those of the call that ended.
TEST_F(VpihostCollectTest, FiguresAfterACollectionAreThoseOfTheEndedCall) {
  Write("V.INT", "IFG = 0\nP200 = 01\nCOMM_TIMEOUT = 2\n");
  Write("g.db", "* I01 01I0000 0 1 1 1 0\n* J01 0130010 0 1 1 1 0\n");
  const std::string script = Write(
      "c.vpi", "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\ncollect 01\n");
  const Result r = RunShell(
      "cd " + Quote(dir_.string()) + " && { " + Quote(kSim) +
      " --pty --modem --guard 300 --exit-after 60 > sim.txt 2> /dev/null & sim=$!; "
      "for i in $(seq 300); do [ -s sim.txt ] && break; sleep 0.1; done; "
      "echo \"01 P200 serial:$(head -1 sim.txt):9600 guard=300 dial=10 number=1\" > st.txt; " +
      Quote(kHost) + " run " + Quote(script) + "; rc=$?; kill $sim; exit $rc; }");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "  01: collected, ")) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("0004 last call: result +1 collected\n")))
      << r.output;
  EXPECT_FALSE(std::regex_search(r.output, std::regex("0014 last good collection.* +0\n")))
      << r.output;
}

// A long collection stopped by a signal: every connection hung up by
// EndVpi, each station's result and the summary, status 130.
TEST_F(VpihostCollectTest, StopSignalHangsUpAndReports) {
  Write("V.INT", "IFG = 0\nP200 = 01\nP200 = 02\n");
  Write("g.db",
        "* I01 01I0000 0 1 1 1 0\n* J01 0130010 0 1 1 1 0\n* I02 02I0000 0 1 1 1 0\n"
        "* J02 0230010 0 1 1 1 0\n");
  // Each about 30 s at 9600 bit/s.
  Write("st.txt",
        "01 P200 sim file=1:3000:0x1000 fill=1:2800:0x10 link=9600:5\n"
        "02 P200 sim file=1:3000:0x1000 fill=1:2800:0x10 link=9600:5\n");
  const std::string script =
      Write("c.vpi",
            "int V.INT VPIKTX.INT\ngates g.db\nstations st.txt\ncoldstart\nparse\n"
            "collect 01 02 threads=2\nprint not reached\n");
  const std::vector<std::string> command = {"collect", "01",    "02",    "threads=2", "--stations",
                                            "st.txt",  "--int", "V.INT", "--gates",   "g.db"};
  struct Case {
    int signal;
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {{SIGINT, "SIGINT", command},
                        {SIGTERM, "SIGTERM", command},
                        {SIGINT, "SIGINT, a script", {"run", script}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir_ / "l.log").c_str());
    std::vector<std::string> args = {"--log-file", "l.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = Start(args);
    ASSERT_GT(pid, 0);
    // Both reading their journal.
    ASSERT_TRUE(WaitUntil([&] {
      const std::string log = Read("l.log");
      return Has(log, "VPIKTX: station 01 reading ") && Has(log, "VPIKTX: station 02 reading ");
    })) << Read("out.txt")
        << Read("l.log");
    const auto t0 = Clock::now();
    kill(pid, c.signal);
    const int status = Finish(pid);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string out = Read("out.txt");
    EXPECT_EQ(status, 130) << out;
    EXPECT_LT(took, 10.0) << out;
    EXPECT_TRUE(Has(out, "vpihost: stopping: hanging up every connection")) << out;
    EXPECT_TRUE(Has(out, "  01: stopped while reading 'Journal de Bord', 1 file, ")) << out;
    EXPECT_TRUE(Has(out, "  02: stopped while reading 'Journal de Bord', 1 file, ")) << out;
    EXPECT_TRUE(Has(out, " ms: 0 collected, 0 failed, 0 refused, 2 stopped; ")) << out;
    EXPECT_TRUE(Has(out, "collect: stopped: EndVpi hung up every connection (0 left open)")) << out;
    EXPECT_TRUE(Has(Read("l.log"), "VPIKTX> EndVpi() disconnecting all MM connections"))
        << Read("l.log");
    if (c.args[0] == "run") {
      EXPECT_TRUE(Has(out, "c.vpi:6: stopped, the rest not run")) << out;
      EXPECT_FALSE(Has(out, "not reached")) << out;
    }
  }
}

// A second Ctrl-C does not wait for a dial on its way, which the first one
// does: a modem that never answers ATDT, given 20 s.
TEST_F(VpihostCollectTest, SecondInterruptQuitsAtOnce) {
  Write("sim.txt", "01 P200 sim answer=silent\n");
  const pid_t sim =
      Start({"--pty", "--modem", "--stations", "sim.txt", "--exit-after", "60"}, kSim, "pty.txt");
  ASSERT_GT(sim, 0);
  std::string pty;
  // Its path, among its diagnostics.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = Read("pty.txt");
    const size_t at = text.find("/dev/");
    const size_t end = text.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    pty = text.substr(at, end - at);
    return true;
  })) << Read("pty.txt");
  Write("V.INT", "IFG = 0\nP200 = 01\n");
  Write("g.db", "* I01 01I0000 0 1 1 1 0\n");
  Write("st.txt", "01 P200 serial:" + pty + ":9600 dial=20 number=1\n");
  const pid_t pid = Start({"collect", "01", "--stations", "st.txt", "--int", "V.INT", "--gates",
                           "g.db", "--csv", "c.csv"});
  ASSERT_GT(pid, 0);
  // The dial has begun: the collection listens for stops.
  ASSERT_TRUE(WaitUntil([&] { return Has(Read("c.csv"), "call,01,"); })) << Read("out.txt");
  kill(pid, SIGINT);
  ASSERT_TRUE(WaitUntil([&] { return Has(Read("out.txt"), "vpihost: stopping"); }))
      << Read("out.txt");
  const auto t0 = Clock::now();
  kill(pid, SIGINT);
  EXPECT_EQ(Finish(pid), 130) << Read("out.txt");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0);
  const std::string out = Read("out.txt");
  EXPECT_TRUE(Has(out, "vpihost: stopped at once")) << out;
  // Before the dial's 20 s were over.
  EXPECT_FALSE(Has(out, "01: ")) << out;
  kill(sim, SIGTERM);
  Finish(sim);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// collect with no script, and every record the host received in the CSV
// file, with the calls, the records-lost event and each result.
TEST_F(VpihostCollectTest, CollectCommandWritesEveryRecordToCsv) {
  Write("V.INT", "IFG = 0\nP200X = 01\nP200X = 02\nP200X = 03\n");
  // No I gates: the command gives each station its own.
  Write("g.db", "* J01 0130010 0 1 1 1 0\n* M01 0130040 0 1 1 1 0\n* J02 0230010 0 1 1 1 0\n");
  // A first run leaves station 02's position in the kept .DAT file; on the
  // second its file has been written all round since.
  Write("first.txt", "02 P200X sim clock=2026-03-05T10:00:00 file=1:4:0x1000 fill=1:2:0x10\n");
  ASSERT_EQ(Run("--dir kept collect 02 --stations first.txt --int V.INT --gates g.db").status, 0);
  Write("st.txt",
        "01 P200X sim clock=2026-03-05T09:05:30 file=1:10:0x1000 journal=0x10:0:21 "
        "journal=0x10:0:22 file=0x40:10:0x2000 memo=0x40:0:7\n"
        "02 P200X sim clock=2026-03-05T11:00:00 file=1:4:0x1000 overrun=1:0x10\n"
        "03 P200X sim answer=busy\n");
  const Result r =
      Run("--dir kept collect 01 02 03 --stations st.txt --int V.INT --gates g.db --csv out.csv");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "  01: collected, 2 files, 3 lines due, 3 records logged")) << r.output;
  EXPECT_TRUE(Has(r.output, "  03: dial failed (the modem answered BUSY to ATDT)")) << r.output;
  EXPECT_TRUE(Has(r.output, "1 of 3 station(s) did not collect: 03 (dial failed)")) << r.output;

  const std::vector<std::string> csv = Lines(Read("out.csv"));
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv[0], "kind,station,file,gate,stamp,value,text");
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  auto count = [&](const std::string& pattern) {
    int n = 0;
    for (const std::string& line : csv) n += std::regex_match(line, std::regex(pattern));
    return n;
  };
  EXPECT_EQ(count("record,01,1,J01,2026-03-05 09:05:30,21,"), 1) << Read("out.csv");
  EXPECT_EQ(count("record,01,1,J01,2026-03-05 09:05:32,22,"), 1) << Read("out.csv");
  EXPECT_EQ(count("record,01,64,M01,2026-03-05 09:05:34,7,"), 1) << Read("out.csv");
  // Station 02's file overran: its records, as many as its result line
  // counts, then the event.
  std::smatch logged;
  ASSERT_TRUE(std::regex_search(
      r.output, logged,
      std::regex(
          R"(  02: collected, \d+ files?, \d+ lines due, (\d+) records logged, 1 records-lost event,)")))
      << r.output;
  EXPECT_GT(std::stoi(logged[1]), 0);
  EXPECT_EQ(count("record,02,1,J02," + stamp + R"(,\d+,)"), std::stoi(logged[1]))
      << Read("out.csv");
  EXPECT_EQ(count("lost,02,1,," + stamp +
                  ",,VPIKTX01 02:'Journal de Bord' overflow probably records lost"),
            1)
      << Read("out.csv");
  EXPECT_EQ(count("call,01,,," + stamp + ",,dial"), 1) << Read("out.csv");
  EXPECT_EQ(count("call,02,,," + stamp + ",,dial"), 1) << Read("out.csv");
  // A busy line is dialled again while others collect: a row each time.
  EXPECT_GE(count("call,03,,," + stamp + ",,dial"), 1) << Read("out.csv");
  EXPECT_EQ(count("result,01,,," + stamp +
                  R"(,,"collected, 2 files, 3 lines due, 3 records logged, 0 records-lost )"
                  R"(events, \d+\.\d s")"),
            1)
      << Read("out.csv");
  EXPECT_EQ(
      count("result,03,,," + stamp + R"(,,"dial failed \(the modem answered BUSY to ATDT\), .*")"),
      1)
      << Read("out.csv");
  // Nothing else: every line is one of these kinds.
  EXPECT_EQ(count("(record|lost|call|result),.*"), static_cast<int>(csv.size()) - 1)
      << Read("out.csv");

  // Usage faults are named first.
  EXPECT_EQ(Run("collect --stations st.txt").status, 2);
  const Result noStations = Run("collect 01");
  EXPECT_EQ(noStations.status, 2);
  EXPECT_TRUE(Has(noStations.output, "vpihost: collect: --stations FILE is missing"))
      << noStations.output;
}

// The log file gets the result lines and the line's cause beside the
// driver's own status line that would mislead.
TEST_F(VpihostCollectTest, LogFileHoldsResultsAndTheCauseOfAFailedDial) {
  Write("V.INT", "IFG = 0\nP200 = 01\nP200 = 02\n");
  Write("g.db", "* I01 01I0000 0 1 1 1 0\n* I02 02I0000 0 1 1 1 0\n");
  Write("st.txt",
        "01 P200 serial:/dev/vpihost-no-such-tty:9600 number=1\n"
        "02 P200 sim answer=nocarrier\n");
  const Result r =
      Run("--log-file l.log --log-level 64 collect 01 02 --stations st.txt --int "
          "V.INT --gates g.db");
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string log = Read("l.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\d\d\.\d{3} vpihost: 01: dial failed \(cannot open )"
                      R"(/dev/vpihost-no-such-tty: No such file or directory\), 0 files)")))
      << log;
  EXPECT_TRUE(Has(log, "[64] VPIKTX> error MDMLNK_Connect() modem not responding\n")) << log;
  EXPECT_TRUE(
      Has(log,
          "vpihost: 01: the cause is: cannot open /dev/vpihost-no-such-tty: No such "
          "file or directory (the driver's \"modem not responding\" above is the status the "
          "modem library gave for it)"))
      << log;
  EXPECT_TRUE(Has(log,
                  "vpihost: 02: the cause is: the modem answered NO CARRIER to ATDT (the "
                  "driver's \"connection timeout\" above is the status the modem library "
                  "gave for it)"))
      << log;
  // On the screen too, where the driver's line is shown.
  EXPECT_TRUE(Has(r.output, "vpihost: 01: the cause is: cannot open ")) << r.output;

  // A script's dial and wait: the cause and the result line in the log too.
  Write("sim.txt", "03 P200 sim file=1:50:0x1000 fill=1:2:0x10\n");
  Write("s.db", "* I02 02I0000 0 1 1 1 0\n* I03 03I0000 0 1 1 1 0\n");
  const std::string script =
      Write("c.vpi",
            "int V.INT VPIKTX.INT\ngates s.db\nstations st.txt\nstations sim.txt\ncoldstart\n"
            "parse\nwrite I02 1\nwrite I03 1\nwait 03\n");
  std::remove((dir_ / "l.log").c_str());
  const Result s = Run("--log-file l.log run " + Quote(script));
  EXPECT_EQ(s.status, 0) << s.output;
  const std::string scriptLog = Read("l.log");
  EXPECT_TRUE(Has(scriptLog, " vpihost: line: the modem answered NO CARRIER to ATDT\n"))
      << scriptLog;
  EXPECT_TRUE(Has(scriptLog, " vpihost: 03: collected, 1 file, 2 lines due, ")) << scriptLog;
}

}  // namespace
}  // namespace vpiktx::test
