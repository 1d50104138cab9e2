// The driver's reads and writes against libmodbus, an independent Modbus RTU
// implementation, as the server: socat joins two pseudo-terminals, libmodbus
// serves a mapping of known values on one, the driver talks on the other
// through mdmlnk's serial line. Values are checked both ways: what the
// driver decodes from libmodbus's replies, and what libmodbus stored from
// the driver's writes; a frame or CRC of ours that libmodbus does not
// accept shows as a failed transaction.
#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "jbus/jbus.h"
#include "link_fixture.h"
#include "mdmlnk/lines.h"

namespace vpiktx::test {
namespace {

constexpr int kBits = 2000;
constexpr int kRegisters = 300;
constexpr uint8_t kStation = 0x11;

class LibmodbusTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (HasFatalFailure()) return;
    if (std::string(VPIKTX_SOCAT).empty()) GTEST_SKIP() << "socat is not installed";
    const std::string server = (dir_ / "server").string();
    const std::string driver = (dir_ / "driver").string();
    socat_ = std::make_unique<interop::Child>(
        std::vector<std::string>{VPIKTX_SOCAT, "pty,raw,echo=0,link=" + server,
                                 "pty,raw,echo=0,link=" + driver},
        false);
    ASSERT_TRUE(socat_->Started());
    ASSERT_TRUE(interop::WaitForPath(server) && interop::WaitForPath(driver))
        << "socat made no pty pair";

    mapping_ = modbus_mapping_new(kBits, kBits, kRegisters, kRegisters);
    ASSERT_NE(mapping_, nullptr);
    for (int i = 0; i < kBits; ++i) {
      mapping_->tab_bits[i] = (i * 7) % 3 == 0;
      mapping_->tab_input_bits[i] = i % 5 == 1;
    }
    for (int i = 0; i < kRegisters; ++i) {
      mapping_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i * 3);
      mapping_->tab_input_registers[i] = static_cast<uint16_t>(0x8000 + i);
    }
    ctx_ = modbus_new_rtu(server.c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(ctx_, nullptr);
    modbus_set_slave(ctx_, kStation);
    ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
    modbus_set_indication_timeout(ctx_, 0, 200000);
    server_ = std::thread([this] { Serve(); });

    mdmlnk::LineSpec spec;
    std::string error;
    ASSERT_TRUE(mdmlnk::ParseLineSpec("serial:" + driver + ":9600", &spec, &error)) << error;
    mdmlnk::SetStation(kStation, mdmlnk::MakeFactory(spec));
    uint16_t ref = 0;
    ASSERT_EQ(MDMLNK_Connect(kStation, instance_->commTimeout, &ref), 0u);
    SetStationConnection(instance_, kStation, static_cast<uint8_t>(ref));
  }

  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    LinkTest::TearDown();
    socat_.reset();
  }

  void Serve() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      const int rc = modbus_receive(ctx_, query);
      if (rc <= 0) continue;  // time-out, or a frame for another station
      std::lock_guard guard(lock_);
      modbus_reply(ctx_, query, rc, mapping_);
      ++served_;
    }
  }

  int Read(char type, int address, int width, int count, void* data) {
    GateIoRecord rec = IoRecord(kStation, type, address, -1, width, count, data);
    VpiRequest req = HostRequest(count == 1 ? VPI_SINGLE_READ : VPI_BLOCK_READ, &rec);
    return count == 1 ? SingleRead(&req) : BlockRead(&req);
  }
  int WriteOne(char type, int address, int width, uint16_t value) {
    uint8_t data[8] = {};
    PutValueWord(data, value);
    GateIoRecord rec = IoRecord(kStation, type, address, -1, width, 1, data);
    VpiRequest req = HostRequest(VPI_SINGLE_WRITE, &rec);
    return SingleWrite(&req);
  }
  int Served() {
    std::lock_guard guard(lock_);
    return served_;
  }

  std::unique_ptr<interop::Child> socat_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;  // the mapping, between the server thread and the checks
  int served_ = 0;
};

uint16_t Native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Native32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

TEST_F(LibmodbusTest, SingleReadsOfEveryFunctionDecodeTheServersValues) {
  struct Case {
    const char* what;
    char type;
    int address;
    int width;
    uint32_t expected;
  };
  const Case cases[] = {
      {"coil set (1)", '1', 3, 1, 1},
      {"coil clear (1)", '1', 4, 1, 0},
      {"input bit set (2)", '2', 6, 1, 1},
      {"input bit clear (2)", '2', 7, 1, 0},
      {"holding register (3)", '3', 0x21, 16, 0x1000 + 0x21 * 3},
      {"input register (4)", '4', 0x99, 16, 0x8000 + 0x99},
      // Double words: the gate address counts pairs of registers.
      {"double word (3)", 'F', 0x20, 32, (uint32_t{0x1000 + 0x40 * 3} << 16) | (0x1000 + 0x41 * 3)},
      {"counter, low 24 bits (3)", 'C', 0x21, 32,
       ((uint32_t{0x1000 + 0x42 * 3} << 16) | (0x1000 + 0x43 * 3)) & 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t data[8];
    std::memset(data, 0xAA, sizeof data);
    ASSERT_EQ(Read(c.type, c.address, c.width, 1, data), 0);
    if (c.width == 32) {
      EXPECT_EQ(Native32(data), c.expected);
    } else {
      EXPECT_EQ(Native16(data + 2), c.expected);
    }
  }
  EXPECT_EQ(Served(), 8);
  EXPECT_TRUE(LogTexts().empty()) << LogTexts().front();
}

TEST_F(LibmodbusTest, TheLargestBlocksArriveWhole) {
  std::vector<uint8_t> data(600, 0xAA);
  // 1920 coils and input bits: 240 data bytes, packed as on the wire.
  for (char type : {'1', '2'}) {
    SCOPED_TRACE(type);
    std::fill(data.begin(), data.end(), 0xAA);
    ASSERT_EQ(Read(type, 0, 1, 1920, data.data()), 0);
    const uint8_t* bits = type == '1' ? mapping_->tab_bits : mapping_->tab_input_bits;
    for (int i = 0; i < 1920; ++i) {
      ASSERT_EQ((data[static_cast<size_t>(i / 8)] >> (i % 8)) & 1, bits[i]) << "bit " << i;
    }
    EXPECT_EQ(data[240], 0xAA);
  }
  // 120 holding and input registers from 0x10.
  for (char type : {'3', '4'}) {
    SCOPED_TRACE(type);
    std::fill(data.begin(), data.end(), 0xAA);
    ASSERT_EQ(Read(type, 0x10, 16, 120, data.data()), 0);
    const uint16_t* regs = type == '3' ? mapping_->tab_registers : mapping_->tab_input_registers;
    for (int i = 0; i < 120; ++i) {
      ASSERT_EQ(Native16(&data[static_cast<size_t>(2 * i)]), regs[0x10 + i]) << "word " << i;
    }
    EXPECT_EQ(data[240], 0xAA);
  }
  // 60 double words from register 0x80.
  std::fill(data.begin(), data.end(), 0xAA);
  ASSERT_EQ(Read('F', 0x40, 32, 60, data.data()), 0);
  for (int i = 0; i < 60; ++i) {
    const uint32_t expected = (uint32_t{mapping_->tab_registers[0x80 + 2 * i]} << 16) |
                              mapping_->tab_registers[0x81 + 2 * i];
    ASSERT_EQ(Native32(&data[static_cast<size_t>(4 * i)]), expected) << "double word " << i;
  }
  EXPECT_EQ(data[240], 0xAA);
  EXPECT_EQ(Served(), 5);
  EXPECT_TRUE(LogTexts().empty()) << LogTexts().front();
}

TEST_F(LibmodbusTest, WritesReachTheServersMapping) {
  // 5: a coil on and off again.
  ASSERT_EQ(WriteOne('1', 100, 1, 1), 0);
  {
    std::lock_guard guard(lock_);
    EXPECT_EQ(mapping_->tab_bits[100], 1);
  }
  ASSERT_EQ(WriteOne('1', 99, 1, 0), 0);
  {
    std::lock_guard guard(lock_);
    EXPECT_EQ(mapping_->tab_bits[99], 0);  // was set: 99 * 7 % 3 == 0
  }
  // 6: one register.
  ASSERT_EQ(WriteOne('3', 200, 16, 0xBEEF), 0);
  {
    std::lock_guard guard(lock_);
    EXPECT_EQ(mapping_->tab_registers[200], 0xBEEF);
    EXPECT_EQ(mapping_->tab_registers[201], 0x1000 + 201 * 3);
  }
  // 16: four registers from the value buffer.
  uint8_t block[8];
  const uint16_t values[4] = {0x0102, 0xA0B0, 0x7FFF, 0x8000};
  std::memcpy(block, values, sizeof block);
  GateIoRecord rec = IoRecord(kStation, '3', 210, -1, 16, 4, block);
  VpiRequest req = HostRequest(VPI_BLOCK_WRITE, &rec);
  ASSERT_EQ(BlockWrite(&req), 0);
  {
    std::lock_guard guard(lock_);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      // The block goes out as the buffer's bytes unchanged: each native word
      // lands byte-swapped on a little-endian host.
      const uint8_t* b = block + 2 * i;
      EXPECT_EQ(mapping_->tab_registers[210 + i], static_cast<uint16_t>((b[0] << 8) | b[1]));
    }
    EXPECT_EQ(mapping_->tab_registers[214], 0x1000 + 214 * 3);
  }
  // Read back through the driver what libmodbus now holds.
  uint8_t data[8] = {};
  ASSERT_EQ(Read('3', 200, 16, 1, data), 0);
  EXPECT_EQ(Native16(data + 2), 0xBEEF);
  ASSERT_EQ(Read('1', 100, 1, 1, data), 0);
  EXPECT_EQ(Native16(data + 2), 1);
  EXPECT_TRUE(LogTexts().empty()) << LogTexts().front();
}

TEST_F(LibmodbusTest, AnExceptionFromTheServerEndsTheReadAtOnce) {
  uint8_t data[8];
  std::memset(data, 0xAA, sizeof data);
  // Beyond the mapping: libmodbus answers "illegal data address".
  EXPECT_EQ(Read('3', kRegisters + 5, 16, 1, data), 1);
  EXPECT_EQ(data[2], 0xAA);
  EXPECT_EQ(Served(), 1);
}

}  // namespace
}  // namespace vpiktx::test
