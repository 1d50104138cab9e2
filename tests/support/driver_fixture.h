// Test fixture for the driver: a fresh temporary directory as the current
// directory, reset platform libraries, recorded sleeps, a fixed local clock,
// and an instance block owned as the host owns it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "vpiktx/vpi.h"

namespace vpiktx::test {

// Sleeps the driver asked for (not waited), thread-safe.
std::vector<uint32_t> Sleeps();
void ClearSleeps();
// The local time the driver's clock reads while the fixture runs.
void SetLocalNow(const std::tm& now);
std::tm MakeTm(int year, int month, int day, int hour, int minute, int second);

// Log lines of orvhost at one level, or all levels when level < 0.
std::vector<std::string> LogTexts(int level = -1);
// True when a line equal to text was logged at that level.
bool Logged(int level, const std::string& text);

// A gate I/O record as the host passes it; its text is "gate".
inline GateIoRecord IoRecord(int station, char type, int address, int bit, int width, int count,
                             void* data, int gateId = 0) {
  GateIoRecord r{};
  r.text = "gate";
  r.gate.station = station;
  r.gate.memoryType = type;
  r.gate.address = address;
  r.gate.bitNumber = bit;
  r.gate.width = width;
  r.count = count;
  r.gateId = gateId;
  r.data = data;
  return r;
}

// One 16-bit gate, a whole word, with its address text.
inline GateIoRecord WordGate(int station, char type, int address, void* data,
                             const char* text = "gate") {
  GateIoRecord r = IoRecord(station, type, address, -1, 16, 1, data);
  r.text = text;
  return r;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file in the test's directory.
  void WriteFile(const std::string& name, const std::string& content);
  std::vector<uint8_t> ReadFileBytes(const std::string& name);

  // ColdStart of instance_ through VpiMain; returns its status.
  int32_t ColdStart(uint32_t fullStart = 1);
  // A request for instance_ with the given command and argument.
  VpiRequest Request(uint32_t command, void* argument);
  int32_t Call(uint32_t command, void* argument);

  std::filesystem::path dir_;
  std::filesystem::path oldDir_;
  std::vector<unsigned char> block_;  // the host's allocation
  VpiInstance* instance_ = nullptr;
  uint32_t vpiNumber_ = 3;
  bool coldStarted_ = false;
};

}  // namespace vpiktx::test
