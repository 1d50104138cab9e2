// An on-line session through VpiMain against the station simulator: connect,
// read and write every kind of data gate, set the clock, survive a spoilt
// reply, and disconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/host.h"
#include "jbus/jbus.h"
#include "link_fixture.h"
#include "station/station.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kStation = 0x21;

class OnlineSessionTest : public DriverTest {
 protected:
  // The three gates get ids 0, 1 and 2 in this order, which the tests pass to GetGate(): two data
  // gates and then the clock gate. The log is cleared last, so the tests can expect it to be empty
  // until something goes wrong. A fatal failure in the base SetUp() returns from that function
  // alone, hence the check after it.
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(ColdStart(0), 0);
    for (const char* t : {"2130010", "2110001", "21S0001"}) {
      orvhost::Gate g;
      g.name = t;
      // The host table counts drivers from 0, while vpiNumber_ is one higher.
      g.vpiIndex = static_cast<int32_t>(vpiNumber_ - 1);
      g.addressText = t;
      orvhost::AddGate(g);
    }
    orvhost::ClearLog();
  }

  // Replaces the simulated station and writes its model straight into the driver's table. It has
  // to run after ColdStart(), which sets that table from the init file. The enum value doubles as
  // the driver's model code.
  void Station(peraxsim::Model model) {
    station_ = std::make_shared<peraxsim::Station>(model, kStation);
    peraxsim::Attach(station_);
    instance_->stationModel[kStation] = static_cast<uint8_t>(model);
  }

  // The record and buffer_ are shared by all calls and are not cleared between them. A write sends
  // what the test put into buffer_ beforehand, and a read result must be checked before the next
  // call.
  int32_t Io(uint32_t command, char type, int address, int bit, int width, int count) {
    rec_ = IoRecord(kStation, type, address, bit, width, count, buffer_);
    return Call(command, &rec_);
  }
  uint16_t Word(size_t at) const {
    uint16_t v;
    std::memcpy(&v, buffer_ + at, 2);
    return v;
  }
  uint32_t Dword(size_t at) const {
    uint32_t v;
    std::memcpy(&v, buffer_ + at, 4);
    return v;
  }

  std::shared_ptr<peraxsim::Station> station_;
  unsigned char buffer_[520] = {};
  GateIoRecord rec_{};
};

TEST_F(OnlineSessionTest, ConnectReadWriteDisconnect) {
  Station(peraxsim::Model::P200X);
  station_->SetHolding(0x0010, 0x1234);
  // Gates of type C and F count in 32-bit units, so their address is half the register number: C
  // gate 0x0400 reads register 0x0800, and F gate 0x0500 reads 0x0A00.
  station_->SetHolding32(0x0800, 0x12345678);
  station_->SetFloat(0x0A00, 1.0f);
  station_->SetCoil(0x0005, true);
  station_->SetInputRegister(0x0030, 0xBEEF);
  for (uint16_t i = 0; i < 120; ++i) station_->SetHolding(static_cast<uint16_t>(0x3000 + i), i);

  ASSERT_EQ(Io(VPI_SINGLE_WRITE, 'E', 0, -1, 16, 1), 0);
  const uint8_t ref = instance_->connection[kStation];
  ASSERT_NE(ref, VPI_NO_CONNECTION);
  // Dialling moves the station's data gates to flag 4, and the disconnect at the end moves them to
  // 16.
  EXPECT_EQ(orvhost::GetGate(0).flag, 4);
  EXPECT_EQ(orvhost::GetGate(1).flag, 4);

  EXPECT_EQ(Io(VPI_SINGLE_READ, '3', 0x0010, -1, 16, 1), 0);
  EXPECT_EQ(Word(2), 0x1234);
  // With a bit number the value word holds just that bit. 0x1234 is 0001 0010 0011 0100 in binary,
  // so bit 12 gives 1.
  EXPECT_EQ(Io(VPI_SINGLE_READ, '3', 0x0010, 12, 16, 1), 0);
  EXPECT_EQ(Word(2), 1);
  EXPECT_EQ(Io(VPI_SINGLE_READ, 'C', 0x0400, -1, 32, 1), 0);
  // A counter loses its top byte, so 0x12345678 arrives as 0x00345678. A 32-bit value starts at
  // byte 0 of the buffer, not at byte 2 like a word.
  EXPECT_EQ(Dword(0), 0x00345678u);
  EXPECT_EQ(Io(VPI_SINGLE_READ, 'F', 0x0500, -1, 32, 1), 0);
  // This is the IEEE 754 pattern of 1.0f. The float passes through without the masking a counter
  // gets.
  EXPECT_EQ(Dword(0), 0x3F800000u);
  EXPECT_EQ(Io(VPI_SINGLE_READ, '1', 0x0005, -1, 1, 1), 0);
  EXPECT_EQ(Word(2), 1);
  EXPECT_EQ(Io(VPI_BLOCK_READ, '1', 0x0000, -1, 1, 9), 0);
  // Nine bits take two bytes, lowest address in the lowest bit. Coil 5 is the one that is set,
  // giving 1 << 5 = 0x20, and the ninth bit lands alone in the second byte.
  EXPECT_EQ(buffer_[0], 0x20);
  EXPECT_EQ(buffer_[1], 0x00);
  EXPECT_EQ(Io(VPI_SINGLE_READ, '4', 0x0030, -1, 16, 1), 0);
  EXPECT_EQ(Word(2), 0xBEEF);
  EXPECT_EQ(Io(VPI_BLOCK_READ, '3', 0x3000, -1, 16, 120), 0);
  EXPECT_EQ(Word(0), 0);
  // A block is packed from byte 0, so word k is at 2 * k and the last of the 120 at byte 238.
  EXPECT_EQ(Word(2 * 119), 119);

  PutValueWord(buffer_, 0x4321);
  EXPECT_EQ(Io(VPI_SINGLE_WRITE, '3', 0x0011, -1, 16, 1), 0);
  EXPECT_EQ(station_->Holding(0x0011), 0x4321);
  PutValueWord(buffer_, 1);
  EXPECT_EQ(Io(VPI_SINGLE_WRITE, '1', 0x0007, -1, 1, 1), 0);
  EXPECT_TRUE(station_->Coil(0x0007));
  // The four words are handed over high byte first. The last pair, AB CD, must arrive as 0xABCD in
  // register 0x0040 + 3.
  const uint8_t block[8] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xAB, 0xCD};
  std::memcpy(buffer_, block, 8);
  EXPECT_EQ(Io(VPI_BLOCK_WRITE, '3', 0x0040, -1, 16, 4), 0);
  EXPECT_EQ(station_->Holding(0x0043), 0xABCD);

  EXPECT_EQ(Io(VPI_SINGLE_WRITE, 'S', 0, -1, 16, 1), 0);
  const peraxsim::Clock clock = station_->clock();
  EXPECT_EQ(station_->ClockWrites(), 1);
  EXPECT_EQ(clock.day, 5);
  EXPECT_EQ(clock.month, 3);
  EXPECT_EQ(clock.hour, 9);
  EXPECT_EQ(clock.minute, 5);
  EXPECT_EQ(clock.second, 30);
  EXPECT_EQ(clock.weekday, 0);
  // Nothing may be logged up to here. The log checks that follow then see the provoked faults
  // alone.
  EXPECT_TRUE(LogTexts(64).empty());

  // A spoilt reply costs one retry; a refused one ends the read.
  station_->SetFault(peraxsim::Fault::BadCrc);
  EXPECT_EQ(Io(VPI_SINGLE_READ, '3', 0x0010, -1, 16, 1), 0);
  EXPECT_EQ(Word(2), 0x1234);
  EXPECT_EQ(LogTexts(64), (std::vector<std::string>{"VPIKTX> DoRead() crc error, retry 1"}));
  orvhost::ClearLog();
  // An exception reply is an answer by the station, not a damaged frame, so the log shows its code
  // and no retry line.
  station_->SetFault(peraxsim::Fault::Exception, false, peraxsim::kIllegalAddress);
  EXPECT_EQ(Io(VPI_SINGLE_READ, '3', 0x0010, -1, 16, 1), 1);
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{"VPIKTX> DoRead() received 0x80 error code, 02h",
                                      "VPIKTX> SingleRead() , ret val is 1"}));

  ASSERT_EQ(Io(VPI_SINGLE_WRITE, 'D', 0, -1, 16, 1), 0);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  EXPECT_FALSE(mdmlnk::IsOpen(ref));
  EXPECT_EQ(orvhost::GetGate(0).flag, 16);
  EXPECT_EQ(orvhost::GetGate(2).flag, 0) << "the clock gate is never switched";
  // The simulated station stays attached after the hang-up, so an unchanged request count proves
  // that the refused read sent it nothing.
  const int served = station_->Requests();
  EXPECT_EQ(Io(VPI_SINGLE_READ, '3', 0x0010, -1, 16, 1), 1);
  EXPECT_EQ(station_->Requests(), served);
}

TEST_F(OnlineSessionTest, EveryModelPassesItsIdentityExchange) {
  for (auto model : {peraxsim::Model::P200, peraxsim::Model::P200X, peraxsim::Model::P200V2}) {
    Station(model);
    EXPECT_EQ(Io(VPI_SINGLE_WRITE, 'E', 0, -1, 16, 1), 0) << static_cast<int>(model);
    // Station() builds a new object in each round, so the count starts at 0. The exchange takes 6
    // requests on a P200V2 and 30 on the other two models.
    EXPECT_EQ(station_->IdentityRequests(), model == peraxsim::Model::P200V2 ? 6 : 30);
    EXPECT_EQ(Io(VPI_SINGLE_WRITE, 'D', 0, -1, 16, 1), 0);
  }
  EXPECT_TRUE(LogTexts(64).empty());
}

TEST_F(OnlineSessionTest, StationAnsweringForAnotherIsRefused) {
  Station(peraxsim::Model::P200);
  // The station is reached as 21h but identifies itself as 22h, as happens when a dial ends up at
  // the wrong PLC.
  station_->SetIdentity(0x22);
  EXPECT_EQ(Io(VPI_SINGLE_WRITE, 'E', 0, -1, 16, 1), 1);
  EXPECT_EQ(instance_->connection[kStation], VPI_NO_CONNECTION);
  // A refused station must not keep the line, so the connection is closed as well as left out of
  // the table.
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  EXPECT_EQ(LogTexts(64),
            (std::vector<std::string>{
                "VPIKTX> CheckStation() received station number 22h different from 21h"}));
  // The same refusal is logged twice: the two station numbers at level 64 and the outcome of the
  // call at level 32.
  EXPECT_EQ(LogTexts(32),
            (std::vector<std::string>{"VPIKTX03 21: OUTCALL (on-line) wrong PLC address"}));
  EXPECT_EQ(orvhost::GetGate(0).flag, 0) << "sampling stays off";
}

}  // namespace
}  // namespace vpiktx::test
