// The built programs run as child processes through the shell, in a fresh
// temporary directory of the test's own, and what they print and answer.
// POSIX only, and only for the e2e tests: they alone are given
// VPIKTX_BUILD_DIR, and this header stays out of the support library.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace vpiktx::test {

inline const std::string kHost = std::string(VPIKTX_BUILD_DIR) + "/vpihost";
inline const std::string kSim = std::string(VPIKTX_BUILD_DIR) + "/p200sim";

// What a child printed, stdout and stderr as they came; its exit status, -1
// when it did not exit (a signal) or could not be started.
struct Result {
  int status = -1;
  std::string output;
  double seconds = 0;
};

// s as one word of a shell command line, whatever it holds.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a shell command line with its stderr into its stdout, which is read
// to the end. A redirection in command goes first, so both streams follow it.
inline Result RunShell(const std::string& command) {
  Result r;
  const std::string cmd = command + " 2>&1";
  const auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A test with a temporary directory of its own, removed after it, in which
// its program runs.
class ProcessTest : public ::testing::Test {
 protected:
  // name begins the directory's name, so a directory left behind tells
  // whose it was.
  explicit ProcessTest(std::string name, std::string program = kHost)
      : name_(std::move(name)), program_(std::move(program)) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + name_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The test's program with args, in dir_; prefix goes before the program
  // on the command line ("env -u TZ ").
  Result Run(const std::string& args, const std::string& prefix = "") {
    return RunProgram(program_, args, prefix);
  }
  Result RunProgram(const std::string& program, const std::string& args,
                    const std::string& prefix = "") {
    return RunShell("cd " + Quote(dir_.string()) + " && " + prefix + Quote(program) + " " + args);
  }

  // Writes name in dir_, byte for byte; its path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // A file of dir_, or any file by its absolute path; empty when there is none.
  std::string Read(const std::filesystem::path& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;

 private:
  std::string name_;
  std::string program_;
};

}  // namespace vpiktx::test
