// Shared set-up for the history tests: a cold-started instance in UTC, host
// gates, history lines with known values and time stamps, expected JBUS
// frames, a synchronous collection over the simulator, and a reader of the
// zones stored in the .DAT file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "history/history.h"
#include "host/host.h"
#include "jbus/jbus.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "station/station.h"

namespace vpiktx::test {

// 2006-03-14 10:00:00 UTC; line k of a test file is stamped 2 k seconds later.
inline constexpr uint32_t kBaseStamp = 1142330400;
inline constexpr uint16_t kJournalAddress = 0x2000;
inline constexpr uint16_t kValueAddress = 0x0010;  // JBUS address of journal lines

inline uint16_t DateOf(int yearField, int month, int day) {
  return static_cast<uint16_t>((day << 8) | (month << 4) | yearField);
}
inline uint16_t TimeOf(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}
// Date and time words of 2006-03-14 10:00:00 + 2k seconds (k < 1800 x 14).
inline std::vector<uint16_t> StampWords(int k) {
  const int s = 2 * k;
  return {DateOf(0, 3, 14 + s / 86400), TimeOf(10 + (s / 3600) % 24, (s / 60) % 60, s % 60)};
}
inline uint32_t StampOf(int k) { return kBaseStamp + 2u * static_cast<uint32_t>(k); }
inline std::vector<uint16_t> JournalLine(int k, uint16_t jbus = kValueAddress) {
  auto w = StampWords(k);
  return {w[0], w[1], jbus, 0, static_cast<uint16_t>(k)};
}
inline std::vector<uint16_t> MemoLine(int k) {
  auto w = StampWords(k);
  return {w[0], w[1], 0, static_cast<uint16_t>(k)};
}

// Hex of a frame with its CRC, as mdmlnk records it.
inline std::string FrameHex(std::vector<uint8_t> bytes) {
  const uint16_t crc = ComputeCrc16(bytes.data(), static_cast<int32_t>(bytes.size()));
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  return mdmlnk::ToHex(bytes.data(), bytes.size());
}
inline std::string ReadHex(uint8_t station, unsigned address, unsigned count) {
  return FrameHex({station, 3, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}
inline std::string SelectHex(uint8_t station, unsigned file) {
  return FrameHex(
      {station, 6, 0x01, 0x00, static_cast<uint8_t>(file >> 8), static_cast<uint8_t>(file)});
}
inline std::string AckHex(uint8_t station) {
  return FrameHex({station, 5, 0x04, 0x0A, 0xFF, 0x00});
}

struct StoredZone {
  bool found = false;
  uint16_t lastLine = 0;
  std::vector<uint8_t> copy;  // 10 bytes
};

// Lines of a station line as a zone copy holds them (words low byte first).
inline std::vector<uint8_t> CopyOf(const std::vector<uint16_t>& line, bool journal) {
  std::vector<uint8_t> out(10, 0);
  const size_t words = journal ? 5 : 4;
  for (size_t w = 0; w < words && w < line.size(); ++w) {
    out[2 * w] = static_cast<uint8_t>(line[w]);
    out[2 * w + 1] = static_cast<uint8_t>(line[w] >> 8);
  }
  return out;
}

class HistoryTest : public DriverTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    DriverTest::SetUp();
  }

  // Cold start with the given configuration lines (may be empty).
  void Start(const std::string& config = "") {
    if (!config.empty()) WriteFile("VPIKTX03.INT", config);
    ASSERT_EQ(ColdStart(), 0);
  }

  // EndVpi, then a new cold start of the same instance in the same directory.
  void Restart() {
    Call(VPI_END_VPI, nullptr);
    if (instance_->datFile != nullptr) {
      std::fclose(instance_->datFile);
      instance_->datFile = nullptr;
    }
    ASSERT_EQ(ColdStart(), 0);
  }

  uint32_t AddGate(const std::string& text, int32_t hostGateType = 0) {
    orvhost::Gate g;
    g.name = "G" + text;
    g.vpiIndex = static_cast<int32_t>(vpiNumber_) - 1;
    g.addressText = text;
    g.hostGateType = hostGateType;
    return orvhost::AddGate(g);
  }

  std::shared_ptr<peraxsim::Station> NewStation(peraxsim::Model model, uint8_t number) {
    auto st = std::make_shared<peraxsim::Station>(model, number);
    peraxsim::Attach(st);
    return st;
  }

  // The gate record of a connection gate of the station.
  static GateIoRecord ConnectionGate(uint8_t station, char type, void* data) {
    return WordGate(station, type, 0, data, "connection gate");
  }

  // One collection on the calling thread: dial, ReadHoroData as the reader
  // thread runs it, hang up. Returns ReadHoroData's status; lastRef_ is the
  // connection it used.
  int Collect(uint8_t station) {
    mdmlnk::ClearCalls();  // references are reused: keep only this collection's frames
    uint16_t ref = 0;
    EXPECT_EQ(MDMLNK_Connect(station, instance_->commTimeout, &ref), 0u);
    lastRef_ = ref;
    instance_->connection[station] = static_cast<uint8_t>(ref);
    unsigned char value[4] = {};
    GateIoRecord gate = ConnectionGate(station, 'I', value);
    VpiRequest req = Request(VPI_SINGLE_WRITE, &gate);
    req.disconnectOnBreak = 0;
    const int rc = ReadHoroData(&req);
    EXPECT_EQ(req.argument, &gate);
    MDMLNK_Disconnect(ref);
    instance_->connection[station] = VPI_NO_CONNECTION;
    return rc;
  }

  // Frames the last collection sent, without the identity bytes.
  std::vector<std::string> Frames(int ref = -1) {
    std::vector<std::string> out;
    for (const auto& f : mdmlnk::SentFrames(ref < 0 ? lastRef_ : ref)) {
      if (f != "93") out.push_back(f);
    }
    return out;
  }

  // Values logged for a gate, in order.
  static std::vector<std::pair<double, uint32_t>> Logged(uint32_t gateId) {
    std::vector<std::pair<double, uint32_t>> out;
    for (const auto& v : orvhost::ValueLog()) {
      if (v.gateId == gateId) out.emplace_back(v.value, v.timestamp);
    }
    return out;
  }
  // Expected (value k, stamp of k) for k in [first, end).
  static std::vector<std::pair<double, uint32_t>> Expected(int first, int end) {
    std::vector<std::pair<double, uint32_t>> out;
    for (int k = first; k < end; ++k) out.emplace_back(k, StampOf(k));
    return out;
  }

  StoredZone Zone(uint8_t station, uint16_t file) {
    StoredZone z;
    const auto bytes = ReadFileBytes("VPIKTX03.DAT");
    for (size_t at = 1536; at + 15 <= bytes.size(); at += 15) {
      if (bytes[at] == station && (bytes[at + 1] | (bytes[at + 2] << 8)) == file) {
        z.found = true;
        z.lastLine = static_cast<uint16_t>(bytes[at + 3] | (bytes[at + 4] << 8));
        z.copy.assign(bytes.begin() + static_cast<long>(at) + 5,
                      bytes.begin() + static_cast<long>(at) + 15);
      }
    }
    return z;
  }

  void ExpectZone(uint8_t station, uint16_t file, uint16_t lastLine,
                  const std::vector<uint8_t>& copy) {
    const StoredZone z = Zone(station, file);
    ASSERT_TRUE(z.found) << "no zone for file " << file;
    EXPECT_EQ(z.lastLine, lastLine);
    EXPECT_EQ(z.copy, copy);
  }

  bool LoggedLine(int level, const std::string& text) { return test::Logged(level, text); }

  // Waits (real time, generous bound) until the station is no longer busy.
  bool WaitIdle(uint8_t station, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::atomic_ref<uint8_t>(instance_->busy[station]).load() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  int lastRef_ = -1;
};

}  // namespace vpiktx::test
