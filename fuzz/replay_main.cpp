// Replays fuzz inputs (files, or every file of a directory) through a fuzz
// target without libFuzzer, so the corpus and every crash found stay
// regression tests in every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// 1 when the input was run, 0 (after a line) when it cannot be read.
static int RunFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read input '%s'\n", p.string().c_str());
    return 0;
  }
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);  // as libFuzzer calls it
  int n = 0;
  int unread = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (!e.is_regular_file()) continue;
        const int ran = RunFile(e.path());
        n += ran;
        unread += 1 - ran;
      }
    } else {
      const int ran = RunFile(p);
      n += ran;
      unread += 1 - ran;
    }
  }
  std::printf("replayed %d inputs\n", n);
  return n > 0 && unread == 0 ? 0 : 1;
}
