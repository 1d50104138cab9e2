/*
 * Sets up what the fuzz targets share: a process prepared for repeatable runs, a modem line driven
 * by fuzzer bytes and a driver instance tied to the life of a C++ object. LLVMFuzzerInitialize
 * rewrites the path arguments and then calls Init, which moves the process into a fresh temporary
 * directory; a target's own call to Init then does nothing. Instance cold-starts the driver in its
 * constructor and ends it in its destructor.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include <unistd.h>

#include "orvhost/orvhost_control.h"
#include "os/os.h"

namespace fuzz {
namespace {
void NoSleep(uint32_t) {}

class FuzzLine : public mdmlnk::Line {
 public:
  explicit FuzzLine(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  uint32_t Send(const uint8_t*, uint32_t) override {
    uint8_t c = s_->Byte();
    return c < 240 ? 0 : static_cast<uint32_t>(c - 240);  // mostly success
  }
  uint32_t Receive(uint8_t* dst, uint32_t wanted, uint32_t* received, uint32_t) override {
    *received = 0;
    uint8_t mode = s_->Byte();
    // Tested after the mode is drawn, so a mode that was the last byte of input also means
    // silence.
    if (s_->Empty() || mode >= 250) return mdmlnk::kCommError;  // silence
    if (mode >= 240) return static_cast<uint32_t>(mode - 240);  // a modem status
    uint32_t n = wanted;
    // Less than asked for, down to nothing: with wanted 10, a byte of 23 delivers 3. The test of
    // wanted avoids a modulo by zero.
    if (mode >= 224 && wanted > 0) n = s_->Byte() % wanted;  // short delivery
    std::vector<uint8_t> bytes = s_->Take(n);
    std::copy(bytes.begin(), bytes.end(), dst);
    *received = static_cast<uint32_t>(bytes.size());
    return 0;
  }
  void Flush() override {}
  uint32_t HangUp() override { return 0; }

 private:
  std::shared_ptr<Stream> s_;
};
// Flags of libFuzzer whose value names a file or a directory.
bool IsPathFlag(const std::string& name) {
  for (const char* f : {"artifact_prefix", "exact_artifact_path", "dict", "merge_control_file",
                        "features_dir", "data_flow_trace", "mutation_graph_file"}) {
    if (name == f) return true;
  }
  return false;
}

// The argument with its path made absolute; other arguments unchanged.
std::string Absolute(const std::string& arg) {
  std::error_code ec;
  if (arg.empty()) return arg;
  if (arg[0] != '-') {
    const auto p = std::filesystem::absolute(arg, ec);
    return ec ? arg : p.string();
  }
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return arg;
  const std::string name = arg.substr(arg.find_first_not_of('-'), eq - arg.find_first_not_of('-'));
  const std::string value = arg.substr(eq + 1);
  if (!IsPathFlag(name) || value.empty()) return arg;
  // In /work, -artifact_prefix=out/ becomes -artifact_prefix=/work/out/. The trailing slash must
  // stay, as libFuzzer puts file names straight after the prefix.
  const auto p = std::filesystem::absolute(value, ec);
  return ec ? arg : arg.substr(0, eq + 1) + p.string();
}
}  // namespace

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vpiktx-fuzz-XXXXXX").string();
  // mkdtemp writes the final name into tmpl itself. Relative names such as VPIKTX03.DAT now land
  // here, so parallel processes do not share them.
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) std::abort();
  setenv("TZ", "UTC", 1);
  tzset();
  vpiktx::os::SetSleepHook(&NoSleep);
  orvhost::SetPrintLevel(-1);
}

}  // namespace fuzz

// Before libFuzzer reads its corpus, and before Init leaves the directory
// the paths were given in: every corpus, artifact and dictionary path becomes
// absolute, so that a relative one given by hand still names its files.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Static because libFuzzer goes on using the argument strings after this function returns.
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  args.clear();
  pointers.clear();
  for (int i = 0; i < *argc; ++i) {
    args.push_back(i == 0 ? std::string((*argv)[i]) : fuzz::Absolute((*argv)[i]));
  }
  // Taken only once args is complete: a push_back that reallocates would move the strings and
  // leave earlier pointers dangling.
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  *argv = pointers.data();
  fuzz::Init();
  return 0;
}

namespace fuzz {

Instance::Instance(uint32_t fullStart, uint32_t vpiNumber) : vpi(vpiNumber) {
  VpiInfoRecord info{};
  VpiRequest r{};
  r.command = VPI_GET_VPI_INFO;
  r.argument = &info;
  VpiMain(&r);
  // The non-zero fill keeps a cold start from relying on zeroed memory. instance points into
  // block, so block must not be resized after this.
  block.assign(info.instanceSize, 0xA5);
  instance = reinterpret_cast<VpiInstance*>(block.data());
  ColdStartRecord cs{};
  cs.fullStart = static_cast<int32_t>(fullStart);
  VpiRequest c = Request(VPI_COLD_START, &cs);
  coldStartStatus = VpiMain(&c);
}

Instance::~Instance() {
  VpiRequest e = Request(VPI_END_VPI, nullptr);
  VpiMain(&e);
  if (instance->datFile != nullptr) {
    std::fclose(instance->datFile);
    instance->datFile = nullptr;
  }
}

VpiRequest Instance::Request(uint32_t command, void* argument) {
  VpiRequest r{};
  r.instance = instance;
  r.command = command;
  r.vpiNumber = vpi;
  r.argument = argument;
  return r;
}

std::unique_ptr<mdmlnk::Line> MakeFuzzLine(std::shared_ptr<Stream> stream) {
  return std::make_unique<FuzzLine>(std::move(stream));
}

}  // namespace fuzz
