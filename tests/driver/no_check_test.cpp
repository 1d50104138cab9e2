// Stations listed with NOCHECK (generic JBUS slaves): their E and I dial-outs
// send no identity byte, everything after the dial is as for any station, and
// stations not listed still get the exchange. Through VpiMain, frames as sent.
#include <algorithm>

#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kListed = 0x0A;
constexpr uint8_t kOther = 0x0B;

class NoCheckTest : public HistoryTest {
 protected:
  // Writes a connection gate through VpiMain. The tests pass 'E' or 'I' to dial and 'D' to hang
  // up, so the letter alone picks the action, and the value word stays 0.
  int32_t WriteGate(uint8_t station, char type) {
    uint16_t buffer[2] = {0, 0};
    GateIoRecord rec = ConnectionGate(station, type, buffer);
    return Call(VPI_SINGLE_WRITE, &rec);
  }
  // The value of a single word gate lies in bytes 2 and 3 of the buffer. They are copied out
  // whatever the status, so a caller must check the returned rc before it uses the value.
  int32_t ReadWord(uint8_t station, uint16_t address, uint16_t* value) {
    unsigned char buffer[8] = {};
    GateIoRecord rec = WordGate(station, '3', address, buffer, "word");
    const int32_t rc = Call(VPI_SINGLE_READ, &rec);
    std::memcpy(value, buffer + 2, 2);
    return rc;
  }
  // A frame counts when its whole text is "93". A longer frame that merely contains that byte is
  // not counted, so data requests cannot raise the number.
  static int IdentityBytes(int ref) {
    const auto frames = mdmlnk::SentFrames(ref);
    return static_cast<int>(std::count(frames.begin(), frames.end(), "93"));
  }
};

TEST_F(NoCheckTest, OnlineCallOfAListedStationSendsNoIdentityByte) {
  Start("NOCHECK = 0a\n");
  // Both stations run under the same init file, so the unlisted one shows that the key affects a
  // listed station and not the driver as a whole.
  for (uint8_t number : {kListed, kOther}) {
    SCOPED_TRACE(static_cast<int>(number));
    auto st = NewStation(peraxsim::Model::P200, number);
    st->SetHolding(0x0010, 0x4321);
    AddGate(number == kListed ? "0A30010" : "0B30010");
    // The call and sleep records are emptied after the set-up and before the dial, so what is
    // checked below belongs to this station's dial and read.
    mdmlnk::ClearCalls();
    ClearSleeps();
    ASSERT_EQ(WriteGate(number, 'E'), 0);
    // The reference is taken while the line is up, because the frames are looked up by it and the
    // 'D' write ends the connection.
    const uint8_t ref = instance_->connection[number];
    ASSERT_NE(ref, VPI_NO_CONNECTION);
    uint16_t value = 0;
    ASSERT_EQ(ReadWord(number, 0x0010, &value), 0);
    EXPECT_EQ(value, 0x4321);
    const auto frames = mdmlnk::SentFrames(ref);
    if (number == kListed) {
      EXPECT_EQ(frames, (std::vector<std::string>{ReadHex(number, 0x0010, 1)}));
      EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{10})) << "no settle pause, only the frame gap";
    } else {
      EXPECT_EQ(IdentityBytes(ref), 30);
      // The data request comes last, which places all 30 identity bytes before it.
      EXPECT_EQ(frames.back(), ReadHex(number, 0x0010, 1));
    }
    EXPECT_EQ(WriteGate(number, 'D'), 0);
  }
  EXPECT_TRUE(orvhost::Alerts().empty());
}

TEST_F(NoCheckTest, CollectionOfAListedStationStartsWithTheFileTable) {
  // Station 0A is listed twice, in both letter cases and with and without blanks, and it also has
  // a model line. The repeats must do no harm.
  Start("P200X = 0a\nP200X = 0b\nNOCHECK = 0A\nNOCHECK=0a\n");
  for (uint8_t number : {kListed, kOther}) {
    SCOPED_TRACE(static_cast<int>(number));
    auto st = NewStation(peraxsim::Model::P200X, number);
    ASSERT_TRUE(st->AddFile(1, 100, kJournalAddress));
    for (int k = 0; k < 3; ++k) st->AppendLine(1, JournalLine(k));
    const uint32_t gate = AddGate(number == kListed ? "0A30010" : "0B30010");
    mdmlnk::ClearCalls();
    ASSERT_EQ(WriteGate(number, 'I'), 0);
    // The frames are looked at after the station is idle again, so that the whole collection is on
    // record.
    ASSERT_TRUE(WaitIdle(number));
    std::vector<int> refs;
    // The connection table is back at VPI_NO_CONNECTION by now, so the reference comes from the
    // recorded Connect call. Exactly one successful dial is expected.
    for (const auto& c : mdmlnk::Calls()) {
      if (c.fn == "Connect" && c.status == 0) refs.push_back(c.ref);
    }
    ASSERT_EQ(refs.size(), 1u);
    const auto frames = mdmlnk::SentFrames(refs[0]);
    ASSERT_FALSE(frames.empty());
    if (number == kListed) {
      EXPECT_EQ(frames.front(), ReadHex(number, 0x0900, 120));
      EXPECT_EQ(IdentityBytes(refs[0]), 0);
    } else {
      EXPECT_EQ(IdentityBytes(refs[0]), 30);
    }
    EXPECT_EQ(Logged(gate), Expected(0, 3));
    EXPECT_EQ(instance_->connection[number], VPI_NO_CONNECTION);
  }
}

TEST_F(NoCheckTest, KeyIsReadLikeAStationModel) {
  WriteFile(
      "VPIKTX03.INT",
      "NOCHECK = 1a\nNOCHECK\t=  FF\nNOCHECK = -1\nNOCHECK = \nnocheck = 05\nNOCHECK = 1ff\n");
  orvhost::ClearLog();
  ASSERT_EQ(ColdStart(0), 0);
  // Each station is checked, so a refused line that marked a wrong entry would show, for example
  // 1ff read as 1F. Cut to 8 bits it would give FF, which is listed anyway, so for that case the
  // ILLEGAL LINE text below is the evidence.
  for (int s = 0; s < VPI_STATIONS; ++s) {
    const bool listed = s == 0x1A || s == 0xFF;
    ASSERT_EQ(instance_->noCheck[s], listed ? 1 : 0) << s;
  }
  // The models stay as they were.
  for (uint8_t m : instance_->stationModel) ASSERT_EQ(m, 0);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "VPIKTX> ColdStart() version compiled on Jan 11 2006 at time 17:22:14",
                            "VPIKTX> ColdStart() reading initfile 'VPIKTX03.INT'",
                            "VPIKTX> ReadIntFile() address 1Ah = NOCHECK",
                            "VPIKTX> ReadIntFile() address FFh = NOCHECK",
                            "VPIKTX> ReadInitFile() ILLEGAL LINE 'NOCHECK = -1\n'",
                            "VPIKTX> ReadInitFile() ILLEGAL LINE 'NOCHECK = \n'",
                            "VPIKTX> ReadInitFile() ILLEGAL LINE 'nocheck = 05\n'",
                            "VPIKTX> ReadInitFile() ILLEGAL LINE 'NOCHECK = 1ff\n'",
                        }));

  // Without the key no station is listed, whatever the block held.
  Call(VPI_END_VPI, nullptr);
  std::filesystem::remove(dir_ / "VPIKTX03.INT");
  // The table is filled with ones between the end call and the new start. Zeros afterwards can
  // then come from ColdStart() itself and not from memory that happened to be clear.
  std::memset(instance_->noCheck, 1, sizeof instance_->noCheck);
  ASSERT_EQ(ColdStart(0), 0);
  for (uint8_t n : instance_->noCheck) ASSERT_EQ(n, 0);
}

}  // namespace
}  // namespace vpiktx::test
