// A small host for the bench programs: a temporary working directory in UTC,
// one driver instance started through VpiMain as the host starts it, host
// gates, connection-gate writes, and a wait for a station's collection to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvhost/orvhost_control.h"
#include "vpiktx/vpi.h"

namespace bench {

class Host {
 public:
  explicit Host(uint32_t vpiNumber) : vpi_(vpiNumber) {
    old_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vpiktx-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~Host() {
    Stop();
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(2);
  }

  void WriteConfig(const std::string& text) {
    char name[32];
    std::snprintf(name, sizeof name, "VPIKTX%02u.INT", vpi_);
    std::FILE* f = std::fopen(name, "w");
    if (f == nullptr) Die("writing the configuration");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  uint32_t AddGate(const std::string& addressText, int32_t hostGateType = 0) {
    orvhost::Gate g;
    g.name = "G" + addressText;
    g.vpiIndex = static_cast<int32_t>(vpi_) - 1;
    g.addressText = addressText;
    g.hostGateType = hostGateType;
    return orvhost::AddGate(g);
  }

  // GetVpiInfo, the host's allocation, a full ColdStart.
  void Start() {
    VpiInfoRecord info{};
    VpiRequest req = Request(VPI_GET_VPI_INFO, &info);
    if (VpiMain(&req) != 0) Die("GetVpiInfo");
    block_.assign(info.instanceSize, 0);
    instance_ = reinterpret_cast<VpiInstance*>(block_.data());
    ColdStartRecord rec{};
    rec.fullStart = 1;
    req = Request(VPI_COLD_START, &rec);
    if (VpiMain(&req) != 0) Die("ColdStart");
    started_ = true;
  }

  void Stop() {
    if (!started_) return;
    VpiRequest req = Request(VPI_END_VPI, nullptr);
    VpiMain(&req);
    if (instance_->datFile != nullptr) {
      std::fclose(instance_->datFile);
      instance_->datFile = nullptr;
    }
    started_ = false;
  }

  VpiRequest Request(uint32_t command, void* argument) {
    VpiRequest req{};
    req.instance = instance_;
    req.command = command;
    req.vpiNumber = vpi_;
    req.argument = argument;
    return req;
  }

  // A write of the station's connection gate (I, E, D, A) through VpiMain.
  int32_t WriteConnectionGate(uint8_t station, char type, uint16_t value = 0) {
    uint16_t buffer[2] = {0, value};
    GateIoRecord rec{};
    rec.text = "connection gate";
    rec.gate.station = station;
    rec.gate.memoryType = type;
    rec.gate.bitNumber = -1;
    rec.gate.width = 16;
    rec.count = 1;
    rec.data = buffer;
    VpiRequest req = Request(VPI_SINGLE_WRITE, &rec);
    req.disconnectOnBreak = 1;
    return VpiMain(&req);
  }

  bool Busy(uint8_t station) const {
    return std::atomic_ref<uint8_t>(instance_->busy[station]).load() != 0;
  }

  // Waits until no listed station is busy; false after timeoutMs.
  bool WaitIdle(const std::vector<uint8_t>& stations, int64_t timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      bool busy = false;
      for (uint8_t s : stations) busy = busy || Busy(s);
      if (!busy) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  VpiInstance* instance() { return instance_; }

 private:
  uint32_t vpi_;
  std::filesystem::path dir_, old_;
  std::vector<unsigned char> block_;
  VpiInstance* instance_ = nullptr;
  bool started_ = false;
};

// Log lines at one level that contain text.
inline int CountLog(int level, const char* text) {
  int n = 0;
  for (const auto& line : orvhost::Log()) {
    if (line.level == level && line.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace bench
