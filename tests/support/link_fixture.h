// Fixture of the JBUS link and connection tests: an instance with the start
// values of a cold start without configuration file, stations reached over
// scripted lines, and helpers for frames in hex.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "frame/frame.h"
#include "host/host.h"
#include "instance/instance.h"
#include "jbus/jbus.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"

namespace vpiktx::test {

// Hex of frame bytes followed by their CRC, low byte first.
inline std::string WithCrc(const std::string& hex) {
  auto bytes = mdmlnk::FromHex(hex);
  const uint16_t crc = ComputeCrc16(bytes.data(), static_cast<int32_t>(bytes.size()));
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  return mdmlnk::ToHex(bytes.data(), bytes.size());
}

// The same frame with its CRC spoilt.
inline std::string WithBadCrc(const std::string& hex) {
  auto bytes = mdmlnk::FromHex(WithCrc(hex));
  bytes.back() ^= 0x01;
  return mdmlnk::ToHex(bytes.data(), bytes.size());
}

class LinkTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    // Start values of a cold start with no configuration file and no history.
    ASSERT_EQ(ColdStart(0), 0);
    orvhost::ClearLog();
  }

  // A request as VpiMain hands it to a handler of the host's commands.
  VpiRequest HostRequest(uint32_t command, GateIoRecord* record) {
    VpiRequest r = Request(command, record);
    r.disconnectOnBreak = 1;
    return r;
  }

  // Dials station over a scripted line and stores the reference as an 'E'
  // write would. Calls and sleeps recorded so far are cleared.
  uint8_t Connect(uint8_t station, std::vector<mdmlnk::ScriptStep> steps) {
    ListScripted(station, std::move(steps));
    uint16_t ref = 0;
    EXPECT_EQ(MDMLNK_Connect(station, 500, &ref), 0u);
    instance_->connection[station] = static_cast<uint8_t>(ref);
    mdmlnk::ClearCalls();
    ClearSleeps();
    return static_cast<uint8_t>(ref);
  }

  // Lists station in the modem directory with a scripted line; script_
  // shows what the line saw.
  void ListScripted(uint8_t station, std::vector<mdmlnk::ScriptStep> steps) {
    script_ = std::make_shared<mdmlnk::ScriptResult>();
    auto result = script_;
    mdmlnk::SetStation(station, [steps = std::move(steps), result](uint16_t, uint32_t*) {
      return mdmlnk::MakeScriptedLine(mdmlnk::Script{steps}, result);
    });
  }

  // Frames sent on ref, in hex with CRC.
  static std::vector<std::string> Sent(int ref) { return mdmlnk::SentFrames(ref); }

  static int CountCalls(const std::string& fn) {
    int n = 0;
    for (const auto& c : mdmlnk::Calls()) n += c.fn == fn;
    return n;
  }

  std::shared_ptr<mdmlnk::ScriptResult> script_;
};

}  // namespace vpiktx::test
