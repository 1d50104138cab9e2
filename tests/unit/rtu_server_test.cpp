// The byte-stream side of p200sim with virtual time: frames cut by silence
// at the line's speed, multi-drop dispatch, bounded frames, and the
// simulated modem (commands, echo, dial answers, escape guard, ringing) and
// the stations file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/rtu_server.h"

namespace peraxsim {
namespace {

// Drives RtuEndpoint, the simulated line with its stations and modem, without a clock or a port:
// the test passes the time in microseconds to Input and Tick and collects the reply with
// TakeOutput. A request is answered only once a Tick or a later Input shows that the silence after
// it has passed, whereas modem commands are answered at their carriage return. TakeOutput empties
// the output, so it is also called to drop replies a test does not compare. Times must not go
// backwards within one endpoint. The last tests check the stations file, which yields the same
// kind of station list.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The checksum covers the frame before it is extended, and its low byte is sent first, as the RTU
// format requires.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame) {
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// Each call makes new stations, so faults and registers set in one test do not reach another.
// Register 0x10 differs between the two, which lets a reply show who answered. The place in this
// list, 0 or 1, is also the index used by Connected, identityStation and ringStation.
std::vector<SimStation> TwoStations() {
  auto a = std::make_shared<Station>(Model::P200X, 0x02);
  auto b = std::make_shared<Station>(Model::P200V2, 0x03);
  a->SetHolding(0x10, 0x0A0B);
  b->SetHolding(0x10, 0x0C0D);
  return {{a, "2", DialAnswer::Connect}, {b, "3", DialAnswer::Busy}};
}

// Asks station 02 for one register at 0x10; the reply carries 0A 0B.
const std::vector<uint8_t> kRead2 = WithCrc({0x02, 0x03, 0x00, 0x10, 0x00, 0x01});
const std::vector<uint8_t> kRead3 = WithCrc({0x03, 0x03, 0x00, 0x10, 0x00, 0x01});

TEST(FrameSilence, IsThreeAndAHalfCharactersUpTo19200) {
  EXPECT_EQ(FrameSilenceUs(9600), 4011);
  EXPECT_EQ(FrameSilenceUs(1200), 32084);
  EXPECT_EQ(FrameSilenceUs(19200), 2006);
  EXPECT_EQ(FrameSilenceUs(38400), 1750);
  EXPECT_EQ(FrameSilenceUs(115200), 1750);
}

TEST(RtuEndpoint, AFrameEndsOnlyAfterTheSilence) {
  RtuEndpoint e(TwoStations(), ServeOptions{});
  const int64_t t = 1000000;
  // Sent in two parts with a gap shorter than 3.5 characters: one frame.
  e.Input(kRead2.data(), 3, t);
  // 3000 is less than the 4011 of silence, so the three bytes have to be kept and not judged as a
  // frame.
  e.Tick(t + 3000);
  EXPECT_TRUE(e.TakeOutput().empty());
  e.Input(kRead2.data() + 3, kRead2.size() - 3, t + 3500);
  e.Tick(t + 3500 + 4000);
  EXPECT_TRUE(e.TakeOutput().empty());
  // The deadline counts from the last byte received, not from the start of the frame.
  EXPECT_EQ(e.NextDeadline(), t + 3500 + 4011);
  e.Tick(t + 3500 + 4011);
  EXPECT_EQ(e.TakeOutput(), WithCrc({0x02, 0x03, 0x02, 0x0A, 0x0B}));
  // With nothing pending there is no deadline, so a caller has no reason to wake up.
  EXPECT_EQ(e.NextDeadline(), INT64_MAX);
}

TEST(RtuEndpoint, AGapInsideAFrameSplitsItAndNeitherHalfIsAnswered) {
  RtuEndpoint e(TwoStations(), ServeOptions{});
  e.Input(kRead2.data(), 4, 0);
  e.Input(kRead2.data() + 4, kRead2.size() - 4, 5000);  // 5 ms > 4.011 ms
  // No Tick runs between the two parts, so Input itself has to see that more than 4011
  // microseconds went by. Without that, the parts would join into a valid request and be answered.
  e.Tick(20000);
  EXPECT_TRUE(e.TakeOutput().empty());
}

TEST(RtuEndpoint, DirectLineDispatchesByStationAndIdentityGoesToTheLastAddressed) {
  ServeOptions options;
  // An index into the station list, not a station number: 1 is station 03, which answers the
  // identity request until another station has been addressed.
  options.identityStation = 1;
  RtuEndpoint e(TwoStations(), options);
  const uint8_t identity[] = {0x93, 0x93};
  e.Input(identity, 2, 0);
  e.Tick(10000);
  EXPECT_EQ(e.TakeOutput(), (std::vector<uint8_t>{0x03, 0x03}));  // V2.xx: its number per byte
  e.Input(kRead2.data(), kRead2.size(), 20000);
  e.Tick(30000);
  EXPECT_EQ(e.TakeOutput(), WithCrc({0x02, 0x03, 0x02, 0x0A, 0x0B}));
  e.Input(identity, 1, 40000);
  e.Tick(50000);
  EXPECT_EQ(e.TakeOutput(), (std::vector<uint8_t>{0x93, 0x02}));  // P200X form
  // No station 09 is on the line, so the request stays unanswered, as on a shared line where each
  // station ignores the others' frames.
  const auto other = WithCrc({0x09, 0x03, 0x00, 0x10, 0x00, 0x01});
  e.Input(other.data(), other.size(), 60000);
  e.Tick(70000);
  EXPECT_TRUE(e.TakeOutput().empty());
}

TEST(RtuEndpoint, AFloodWithoutSilenceIsDroppedWholeAndTheNextFrameIsServed) {
  RtuEndpoint e(TwoStations(), ServeOptions{});
  std::vector<uint8_t> flood(100000, 0x02);
  // The byte index serves as the time, so blocks arrive 1000 microseconds apart and the silence
  // never occurs. All 100000 bytes therefore count as one dropped frame.
  for (size_t i = 0; i < flood.size(); i += 1000)
    e.Input(flood.data() + i, 1000, static_cast<int64_t>(i));
  e.Tick(200000);
  EXPECT_TRUE(e.TakeOutput().empty());
  EXPECT_EQ(e.FramesDropped(), 1);
  e.Input(kRead2.data(), kRead2.size(), 300000);
  e.Tick(310000);
  // Seven bytes are a full reply: station, function, byte count, two data bytes and two of
  // checksum.
  EXPECT_EQ(e.TakeOutput().size(), 7u);
}

// The times are in milliseconds here but in microseconds in the calls, so the guard of 100 is
// 100000 there. Ring station 1 is the second in the list, number 03.
ServeOptions Modem() {
  ServeOptions options;
  options.modem = true;
  options.guardMs = 100;
  options.ringIntervalMs = 1000;
  options.maxRings = 3;
  options.ringStation = 1;
  return options;
}

TEST(ModemSim, CommandsAnswerAndEchoFollowsE0) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The rows share one modem, so their order matters: ATE0 silences the echo for those that
  // follow, ATZ brings it back, and the dial that connects must come last because later bytes
  // would go to the station.
  const Case cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},  // echo now off
      {"ATDT3\r", "\r\nBUSY\r\n"},
      {"ATDT77\r", "\r\nNO CARRIER\r\n"},
      {"ATA\r", "\r\nNO CARRIER\r\n"},  // nobody rings
      {"hello\r", ""},                  // not a command
      {"ATZ\r", "\r\nOK\r\n"},          // typed unechoed; echo back on after
      {"ATD T 2\r", "ATD T 2\r\r\nCONNECT 9600\r\n"},
  };
  RtuEndpoint e(TwoStations(), Modem());
  int64_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto in = Bytes(c.in);
    e.Input(in.data(), in.size(), t += 1000);
    e.Tick(t);
    EXPECT_EQ(Text(e.TakeOutput()), c.out);
  }
  EXPECT_TRUE(e.Online());
  // 0 is the index of the station whose phone is "2".
  EXPECT_EQ(e.Connected(), 0);
}

TEST(ModemSim, EscapeNeedsItsGuardTimesAndATHHangsUp) {
  RtuEndpoint e(TwoStations(), Modem());
  // Two commands in one block: each carriage return ends one, and the dial is carried out in the
  // same Input call.
  const auto dial = Bytes("ATE0\rATDT2\r");
  e.Input(dial.data(), dial.size(), 0);
  e.TakeOutput();
  ASSERT_TRUE(e.Online());
  const auto plus = Bytes("+++");
  // Too soon after CONNECT: data, not an escape.
  e.Input(plus.data(), 3, 50000);
  // The escape came 50 ms after the connection, less than the guard of 100 ms. The long silence
  // after it does not make up for that.
  e.Tick(300000);
  EXPECT_TRUE(e.Online());
  // Guard before, but a byte follows within the guard: still data.
  e.Input(plus.data(), 3, 500000);
  const uint8_t x = 0x02;
  e.Input(&x, 1, 550000);
  e.Tick(800000);
  EXPECT_TRUE(e.Online());
  // The plus signs and the byte after them went to the stations as data, form no valid frame and
  // so get no answer.
  EXPECT_TRUE(e.TakeOutput().empty());
  // Guard, +++, guard: OK, command mode, still connected.
  e.Input(plus.data(), 3, 1000000);
  // One microsecond before the guard ends the modem is still online; at 1100000 exactly it changes
  // to command mode.
  e.Tick(1099999);
  EXPECT_TRUE(e.Online());
  e.Tick(1100000);
  EXPECT_FALSE(e.Online());
  // Online tells whether bytes go to the station, Connected whether a call exists. After the
  // escape only the second still holds.
  EXPECT_EQ(e.Connected(), 0);
  EXPECT_EQ(Text(e.TakeOutput()), "\r\nOK\r\n");
  const auto ath = Bytes("ATH\r");
  e.Input(ath.data(), ath.size(), 1200000);
  EXPECT_EQ(Text(e.TakeOutput()), "\r\nOK\r\n");
  EXPECT_EQ(e.Connected(), -1);
}

// After the escape the call stays: O goes back to it, H0 ends it, a dial is
// refused; on hook there is no call to go back to.
TEST(ModemSim, CommandsBetweenTheEscapeAndTheEndOfTheCall) {
  struct Case {
    const char* in;
    bool inCall;
    const char* out;
    bool online;
    int connected;
  };
  const Case cases[] = {
      {"ATO\r", true, "\r\nCONNECT 9600\r\n", true, 0},
      {"ATO0\r", true, "\r\nCONNECT 9600\r\n", true, 0},
      {"ATH0\r", true, "\r\nOK\r\n", false, -1},
      {"ATDT3\r", true, "\r\nERROR\r\n", false, 0},
      {"ATO\r", false, "\r\nNO CARRIER\r\n", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.inCall ? " in a call" : " on hook"));
    // A new endpoint for each row, because the commands change or end the call.
    RtuEndpoint e(TwoStations(), Modem());
    const auto start = Bytes(c.inCall ? "ATE0\rATDT2\r" : "ATE0\r");
    e.Input(start.data(), start.size(), 0);
    if (c.inCall) {
      const auto plus = Bytes("+++");
      e.Input(plus.data(), plus.size(), 1000000);
      e.Tick(1100000);
      ASSERT_FALSE(e.Online());
      ASSERT_EQ(e.Connected(), 0);
    }
    // Drops the answers to the preparation, so that only the answer to the row's command is
    // compared.
    e.TakeOutput();
    const auto in = Bytes(c.in);
    e.Input(in.data(), in.size(), 1200000);
    EXPECT_EQ(Text(e.TakeOutput()), c.out);
    EXPECT_EQ(e.Online(), c.online);
    EXPECT_EQ(e.Connected(), c.connected);
  }
}

// A cut behind the modem is a dropped call: half the reply, NO CARRIER, on
// hook; the line stays and the next dial connects. Without the modem the
// stream is to be closed.
TEST(ModemSim, ACutReplyDropsTheCallAndTheModemServesTheNext) {
  const std::vector<uint8_t> full = WithCrc({0x02, 0x03, 0x02, 0x0A, 0x0B});
  // Seven bytes cut to three: station, function and byte count, without data or checksum.
  const std::vector<uint8_t> half(full.begin(), full.begin() + full.size() / 2);
  for (const bool modem : {true, false}) {
    SCOPED_TRACE(modem ? "modem" : "direct line");
    std::vector<SimStation> stations = TwoStations();
    // The list holds shared pointers, so the fault also reaches the station inside the endpoint
    // made from a copy of the list.
    stations[0].station->SetFault(Fault::Cut);
    RtuEndpoint e(stations, modem ? Modem() : ServeOptions{});
    int64_t t = 0;
    if (modem) {
      const auto dial = Bytes("ATE0\rATDT2\r");
      e.Input(dial.data(), dial.size(), t);
      e.TakeOutput();
      ASSERT_TRUE(e.Online());
    }
    e.Input(kRead2.data(), kRead2.size(), t += 1000);
    e.Tick(t += 10000);
    std::vector<uint8_t> out = e.TakeOutput();
    if (!modem) {
      EXPECT_EQ(out, half);
      // On a direct line there is no call to drop, so Cut tells the owner to close the stream;
      // behind the modem it stays false.
      EXPECT_TRUE(e.Cut());
      continue;
    }
    std::vector<uint8_t> expected = half;
    const auto lost = Bytes("\r\nNO CARRIER\r\n");
    expected.insert(expected.end(), lost.begin(), lost.end());
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(e.Cut());
    EXPECT_FALSE(e.Online());
    EXPECT_EQ(e.Connected(), -1);
    EXPECT_EQ(e.CallsDropped(), 1);
    // The hang-up of the other side after the loss: escape, then ATH.
    const auto hangUp = Bytes("+++ATH\r");
    // The call is already gone, so the plus signs arrive as part of a command line. The modem must
    // still accept the ATH behind them and give a single OK.
    e.Input(hangUp.data(), hangUp.size(), t += 200000);
    EXPECT_EQ(Text(e.TakeOutput()), "\r\nOK\r\n");
    const auto again = Bytes("ATDT2\r");
    e.Input(again.data(), again.size(), t += 1000);
    EXPECT_EQ(Text(e.TakeOutput()), "\r\nCONNECT 9600\r\n");
    e.Input(kRead2.data(), kRead2.size(), t += 1000);
    e.Tick(t += 10000);
    // The whole reply arrives this time: the fault, set once, spoiled one reply and did not last
    // into the next call.
    EXPECT_EQ(e.TakeOutput(), full);
  }
}

TEST(ModemSim, AnAlarmCallRingsUntilAnsweredOrItGivesUp) {
  RtuEndpoint e(TwoStations(), Modem());
  e.Ring(0);
  int rings = 0;
  // Steps of 0.1 s over 10 s leave room for ten rings a second apart, so a count of three shows
  // that the limit of maxRings stopped them.
  for (int64_t t = 0; t <= 10000000; t += 100000) {
    e.Tick(t);
    const std::string out = Text(e.TakeOutput());
    if (out == "\r\nRING\r\n") ++rings;
  }
  EXPECT_EQ(rings, 3);  // maxRings, a second apart
  EXPECT_FALSE(e.Ringing());

  e.Ring(20000000);
  e.Tick(20000000);
  EXPECT_EQ(Text(e.TakeOutput()), "\r\nRING\r\n");
  const auto ata = Bytes("ATA\r");
  // Half a second after the first ring, before the second is due, so no RING mixes with the
  // answer.
  e.Input(ata.data(), ata.size(), 20500000);
  // The echo is still on, as no ATE0 was sent, so the command itself comes first.
  EXPECT_EQ(Text(e.TakeOutput()), "ATA\r\r\nCONNECT 9600\r\n");
  EXPECT_EQ(e.Connected(), 1);  // the ring station is on the line
  e.Input(kRead3.data(), kRead3.size(), 20600000);
  e.Tick(20700000);
  EXPECT_EQ(e.TakeOutput(), WithCrc({0x03, 0x03, 0x02, 0x0C, 0x0D}));
}

TEST(ModemSim, AnOverlongCommandIsAnErrorNotAGrowingBuffer) {
  RtuEndpoint e(TwoStations(), Modem());
  // With the echo on, the output would hold the junk as well as the answer.
  const auto off = Bytes("ATE0\r");
  e.Input(off.data(), off.size(), 0);
  e.TakeOutput();
  const std::vector<uint8_t> junk(10000, 'A');
  e.Input(junk.data(), junk.size(), 1000);
  const uint8_t cr = '\r';
  e.Input(&cr, 1, 2000);
  // A short unknown line such as "hello" gets no answer, so ERROR here is due to the length. The
  // AT that follows shows that the overlong line was discarded at its carriage return.
  EXPECT_EQ(Text(e.TakeOutput()), "\r\nERROR\r\n");
  const auto at = Bytes("AT\r");
  e.Input(at.data(), at.size(), 3000);
  EXPECT_EQ(Text(e.TakeOutput()), "\r\nOK\r\n");
}

TEST(SimStations, FileLinesAreAppliedOrRefusedWithTheirLineNumbers) {
  std::vector<SimStation> stations;
  std::string error;
  // Station 0a appears twice with the same model, and its second line adds settings to the station
  // of the first.
  ASSERT_TRUE(
      ParseSimStations("# two stations, the first on two lines\n"
                       "0a P200X sim phone=5550 answer=busy hold=0x10:7 coil=3:1 file=1:10:0x1000\n"
                       "0B P200V2 sim inreg=0x40:9\n"
                       "0a P200X sim journal=0x10:1:2 fill=1:3:0x11\n",
                       "s.txt", &stations, &error))
      << error;
  ASSERT_EQ(stations.size(), 2u);
  EXPECT_EQ(stations[0].station->number(), 0x0A);
  EXPECT_EQ(stations[0].phone, "5550");
  EXPECT_EQ(stations[0].answer, DialAnswer::Busy);
  EXPECT_EQ(stations[0].station->Holding(0x10), 7);
  EXPECT_TRUE(stations[0].station->Coil(3));
  // One journal record and a fill of three lines make four.
  EXPECT_EQ(stations[0].station->LinesUsed(1), 4);
  // Without phone= the number is the station number in decimal: 0B gives "11".
  EXPECT_EQ(stations[1].phone, "11");
  EXPECT_EQ(stations[1].station->InputRegister(0x40), 9);

  // The refusals of the stations file, and p200sim's own two.
  EXPECT_FALSE(ParseSimStations(
      "01 P200 sim\n01 P200X sim\nzz P200 sim\n02 P300 sim\n03 P200 sim hold=1\n"
      "04 P200 sim journal=1:2:3\n05 P200 sim float=0x60:1.5\n06 P200X sim file=2:10:0x1000\n"
      "07 P200 sim file=1:10:0x1000 file=4:10:0x1005\n08 P200X\n",
      "s.txt", &stations, &error));
  // One bad line is enough to empty the list, including the stations left from the earlier call.
  EXPECT_TRUE(stations.empty());
  EXPECT_EQ(
      error,
      "s.txt:2: station 01 already listed as P200 on line 1\n"
      "s.txt:3: bad station number 'zz' (two hexadecimal digits)\n"
      "s.txt:4: bad model 'P300' (P200, P200X or P200V2)\n"
      "s.txt:5: bad hold '1' (ADDRESS:VALUE)\n"
      "s.txt:6: journal record before file=1:LINES:ADDRESS\n"
      "s.txt:7: float registers exist only on a P200X\n"
      "s.txt:8: bad file '2:10:0x1000' (NUMBER not 0, 2, 3 or 0xFFFF; LINES 1-3600)\n"
      "s.txt:9: file 4 of 10 lines at 4101 overlaps another file or the station's own registers, "
      "or the "
      "file table is full\n"
      "s.txt:10: expected: STATION MODEL LINE [SETTING...] (LINE: sim, tcp:... or serial:...)");
  EXPECT_FALSE(ParseSimStations("01 P200 sim\n03 P200 sim phone=1\n", "s.txt", &stations, &error));
  // Station 01 already has the default phone "1", so the clash arises although only one line sets
  // a phone.
  EXPECT_EQ(error, "s.txt:2: phone 1 already dials station 01");
  EXPECT_FALSE(ParseSimStations("01 P200 tcp:127.0.0.1:5020\n02 P200 sim link=9600:10\n", "s.txt",
                                &stations, &error));
  EXPECT_EQ(
      error,
      "s.txt:1: station on a real line (tcp:127.0.0.1:5020): p200sim serves simulated stations "
      "only\n"
      "s.txt:2: link= models a modem inside vpihost; p200sim's line has its own speed (--baud)");
}

TEST(SimStations, TheBuiltInStationsAreTheThreeModels) {
  const auto stations = DefaultStations();
  ASSERT_EQ(stations.size(), 3u);
  EXPECT_EQ(stations[0].station->model(), Model::P200);
  EXPECT_EQ(stations[1].station->model(), Model::P200X);
  EXPECT_EQ(stations[2].station->model(), Model::P200V2);
  // Each built-in station starts with lines in file 1, so a reader finds something there without a
  // stations file.
  for (const auto& s : stations) EXPECT_GT(s.station->LinesUsed(1), 0);
}

}  // namespace
}  // namespace peraxsim
