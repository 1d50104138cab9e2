#include "driver_fixture.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include "frame/frame.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"

namespace vpiktx::test {
namespace {
std::mutex gMutex;
std::vector<uint32_t> gSleeps;
std::tm gNow = MakeTm(2006, 3, 5, 9, 5, 30);

void RecordSleep(uint32_t ms) {
  std::lock_guard lock(gMutex);
  gSleeps.push_back(ms);
}
std::tm FixedNow() {
  std::lock_guard lock(gMutex);
  return gNow;
}
// A new directory under the system's temporary directory, or an empty path.
// Portable replacement of mkdtemp: the random suffix is retried on a clash.
std::filesystem::path MakeUniqueTempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "vpiktx-test-%08x",
                  static_cast<unsigned>(random() & 0xFFFFFFFFu));
    std::filesystem::path dir = base / suffix;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  return {};
}
}  // namespace

std::vector<uint32_t> Sleeps() {
  std::lock_guard lock(gMutex);
  return gSleeps;
}
void ClearSleeps() {
  std::lock_guard lock(gMutex);
  gSleeps.clear();
}
void SetLocalNow(const std::tm& now) {
  std::lock_guard lock(gMutex);
  gNow = now;
}
std::tm MakeTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  std::tm copy = t;
  std::mktime(&copy);  // fills the weekday
  t.tm_wday = copy.tm_wday;
  t.tm_yday = copy.tm_yday;
  return t;
}

std::vector<std::string> LogTexts(int level) {
  std::vector<std::string> out;
  for (const auto& line : orvhost::Log()) {
    if (level < 0 || line.level == level) out.push_back(line.text);
  }
  return out;
}

bool Logged(int level, const std::string& text) {
  for (const auto& line : orvhost::Log()) {
    if (line.level == level && line.text == text) return true;
  }
  return false;
}

void DriverTest::SetUp() {
  // A previous test's EndVpi leaves the process-wide flag set, as it would in
  // a host that unloads no library between instances.
  vpiktx::ended = false;
  oldDir_ = std::filesystem::current_path();
  dir_ = MakeUniqueTempDir();
  ASSERT_FALSE(dir_.empty());
  std::filesystem::current_path(dir_);
  orvhost::Reset();
  mdmlnk::Reset();
  ClearSleeps();
  SetLocalNow(MakeTm(2006, 3, 5, 9, 5, 30));
  os::SetSleepHook(&RecordSleep);
  os::SetNowHook(&FixedNow);
  VpiInfoRecord info{};
  VpiRequest req{};
  req.command = VPI_GET_VPI_INFO;
  req.argument = &info;
  ASSERT_EQ(VpiMain(&req), 0);
  ASSERT_GE(info.instanceSize, sizeof(VpiInstance));
  block_.assign(info.instanceSize, 0xCD);  // undefined content until ColdStart
  instance_ = reinterpret_cast<VpiInstance*>(block_.data());
}

void DriverTest::TearDown() {
  if (coldStarted_) {
    // Wait for readers and release the zone list as the host would, then
    // close the .DAT file the driver keeps open for the life of the process.
    Call(VPI_END_VPI, nullptr);
    if (instance_->datFile != nullptr) {
      std::fclose(instance_->datFile);
      instance_->datFile = nullptr;
    }
  }
  os::SetSleepHook(nullptr);
  os::SetNowHook(nullptr);
  os::SetStartThreadHook(nullptr);
  mdmlnk::Reset();
  std::filesystem::current_path(oldDir_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DriverTest::WriteFile(const std::string& name, const std::string& content) {
  std::ofstream out(dir_ / name, std::ios::binary);
  out << content;
}

std::vector<uint8_t> DriverTest::ReadFileBytes(const std::string& name) {
  std::ifstream in(dir_ / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

VpiRequest DriverTest::Request(uint32_t command, void* argument) {
  VpiRequest req{};
  req.instance = instance_;
  req.command = command;
  req.vpiNumber = vpiNumber_;
  req.argument = argument;
  return req;
}

int32_t DriverTest::Call(uint32_t command, void* argument) {
  VpiRequest req = Request(command, argument);
  return VpiMain(&req);
}

int32_t DriverTest::ColdStart(uint32_t fullStart) {
  ColdStartRecord rec{};
  rec.fullStart = static_cast<int32_t>(fullStart);
  coldStarted_ = true;
  return Call(VPI_COLD_START, &rec);
}

}  // namespace vpiktx::test
