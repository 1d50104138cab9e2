// The station simulator as the driver sees it: request frames in, reply
// frames out. Expected replies are written out whole, CRC included, so the
// simulator's CRC is checked against numbers worked out apart from it.
#include "station/station.h"
#include "station/stations_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "mdmlnk/mdmlnk_control.h"

namespace {

using peraxsim::Clock;
using peraxsim::Fault;
using peraxsim::Model;
using peraxsim::Station;

// Turns pairs of hex digits, in either case, into bytes; spaces are skipped wherever they stand. A
// bad character fails the test without stopping it and gives back an empty vector, so the caller
// still runs on.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    const unsigned d = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                       : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                       : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                                                : 99u;
    // 99 lies outside the digit values 0 to 15, so it can stand for "not a hex digit".
    if (d == 99u) {
      ADD_FAILURE() << "bad hex in test: " << hex;
      return {};
    }
    // The first digit of a pair becomes the high half: "1E" gives 1, then 1 * 16 + 14 = 30. The
    // value must go back to 0 after each pair, or the next byte would start with old bits in it.
    value = value * 16 + d;
    if (++nibbles % 2 == 0) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
    }
  }
  // An odd number of digits leaves the last one unpaired in `value`. It is not in the result, so
  // the mistake has to be reported here.
  EXPECT_EQ(nibbles % 2, 0) << hex;
  return out;
}

// Writes bytes in the one form that the expected strings use: upper case, with single spaces
// between and none at the ends. Replies are compared as text, so an expected reply in another form
// would fail. No bytes give "", which is how the tables write a silent station.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The frame of `hex` with the simulator's CRC appended.
std::vector<uint8_t> Framed(const std::string& hex) {
  std::vector<uint8_t> frame = Bytes(hex);
  const uint16_t crc = peraxsim::Crc16(frame.data(), frame.size());
  // The CRC travels low byte first, unlike the addresses and values in the frame. For 01 03 00 00
  // 00 01 it is 0x0A84, so 84 0A is appended.
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// Sends one request in a single Handle call and gives the whole reply as text, CRC included. The
// station number is part of the request text, so a test can also speak to a station other than the
// one it holds; "" means that nothing was answered.
std::string Ask(Station& station, const std::string& requestWithoutCrc) {
  const std::vector<uint8_t> frame = Framed(requestWithoutCrc);
  return Hex(station.Handle(frame.data(), frame.size()));
}

// Function 3 (or 4) read through frames; fails the test on a malformed reply.
std::vector<uint16_t> ReadWords(Station& station, uint16_t address, uint16_t count,
                                uint8_t function = 3) {
  // Address and count go high byte first. The station's own number is put in front, so the request
  // is never ignored as meant for another.
  std::vector<uint8_t> frame{station.number(),      function,
                             uint8_t(address >> 8), uint8_t(address),
                             uint8_t(count >> 8),   uint8_t(count)};
  const uint16_t crc = peraxsim::Crc16(frame.data(), frame.size());
  frame.push_back(uint8_t(crc));
  frame.push_back(uint8_t(crc >> 8));
  const std::vector<uint8_t> reply = station.Handle(frame.data(), frame.size());
  // A good reply has the station number, the function, a byte count, two bytes a word and two of
  // CRC: 4 words make 5 + 8 = 13 bytes. The size is tested first, so an empty reply is not
  // indexed. An exception reply has the function with 0x80 added and fails here too.
  if (reply.size() != 5u + 2u * count || reply[1] != function || reply[2] != 2 * count) {
    ADD_FAILURE() << "read " << address << "/" << count << " answered " << Hex(reply);
    return {};
  }
  // The CRC covers everything before its own two bytes, and its low byte comes first.
  const uint16_t got = peraxsim::Crc16(reply.data(), reply.size() - 2);
  EXPECT_EQ(reply[reply.size() - 2], uint8_t(got));
  EXPECT_EQ(reply[reply.size() - 1], uint8_t(got >> 8));
  // The data starts at index 3, high byte first: 12 34 becomes 0x1234.
  std::vector<uint16_t> words;
  for (uint16_t i = 0; i < count; ++i)
    words.push_back(uint16_t(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]));
  return words;
}

// Pins the CRC to fixed numbers, since Framed and ReadWords use the simulator's own function and
// could not notice if it were wrong on both sides. With no data the result is the start value
// 0xFFFF.
TEST(StationCrc, KnownFrames) {
  struct Case {
    std::string data;
    uint16_t crc;
  };
  const Case cases[] = {
      {"01 03 00 00 00 01", 0x0A84},
      {"01 03 00 10 00 01", 0xCF85},
      {"11 03 00 6B 00 03", 0x8776},
      {"", 0xFFFF},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = Bytes(c.data);
    EXPECT_EQ(peraxsim::Crc16(b.data(), b.size()), c.crc) << c.data;
  }
}

// Station 01 with a little of everything in memory.
std::unique_ptr<Station> LoadedStation(Model model = Model::P200X) {
  auto s = std::make_unique<Station>(model, 0x01);
  // Read as ten coils from 0x10, these are bits 0, 2, 3 and 9. Bits 0, 2 and 3 make 1 + 4 + 8 =
  // 0x0D, and bit 9 is bit 1 of the second byte, 0x02. In the same way the input bits 0x0100 and
  // 0x0107 read back as 0x81.
  for (uint16_t a : {0x10, 0x12, 0x13, 0x19}) s->SetCoil(a, true);
  s->SetInputBit(0x0100, true);
  s->SetInputBit(0x0107, true);
  s->SetHolding(0x0010, 0x1234);
  s->SetHolding(0x0011, 0x5678);
  s->SetInputRegister(0x0020, 0xBEEF);
  return s;
}

// Runs one request per case and compares the complete reply, then looks at the station's memory
// where the case has a check. A refusal repeats the function with 0x80 added, followed by a code:
// 01 for a function not served, 02 for addresses that run past 0xFFFF, 03 for a bad quantity,
// value or length. The checks on refused writes show that memory was left as it was.
TEST(StationJbus, RepliesAndExceptions) {
  struct Case {
    const char* name;
    std::string request;  // without CRC
    std::string reply;    // whole
    std::function<void(const Station&)> check;
  };
  auto zeros = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " 00";
    return s;
  };
  // The limits are tested on both sides where a frame allows it. Writing takes up to 123
  // registers: 0x7B with 246 (0xF6) data bytes passes, 0x7C with 248 (0xF8) is refused. Reading
  // stops at 125 registers and 2000 bits, so 0x7E and 0x07D1 are one too many.
  const Case cases[] = {
      {"coils LSB first", "01 01 00 10 00 0A", "01 01 02 0D 02 3C AD", nullptr},
      {"input bits", "01 02 01 00 00 08", "01 02 01 81 61 E8", nullptr},
      {"holding registers", "01 03 00 10 00 02", "01 03 04 12 34 56 78 81 07", nullptr},
      {"input registers", "01 04 00 20 00 01", "01 04 02 BE EF 89 1C", nullptr},
      {"write coil on", "01 05 04 0A FF 00", "01 05 04 0A FF 00 AD 08",
       [](const Station& s) { EXPECT_TRUE(s.AlarmAcknowledged()); }},
      {"write coil off", "01 05 00 10 00 00", "01 05 00 10 00 00 CC 0F",
       [](const Station& s) { EXPECT_FALSE(s.Coil(0x10)); }},
      {"write register", "01 06 00 30 AB CD", "01 06 00 30 AB CD 37 60",
       [](const Station& s) { EXPECT_EQ(s.Holding(0x30), 0xABCD); }},
      {"write registers", "01 10 00 40 00 02 04 11 22 33 44", "01 10 00 40 00 02 40 1C",
       [](const Station& s) {
         // The first data word goes to the lowest register, high byte first.
         EXPECT_EQ(s.Holding(0x40), 0x1122);
         EXPECT_EQ(s.Holding(0x41), 0x3344);
       }},
      {"123 registers", "01 10 20 00 00 7B F6" + zeros(246), "01 10 20 00 00 7B 8B EA", nullptr},
      {"unknown function", "01 07", "01 87 01 82 30", nullptr},
      {"function 8", "01 08 00 00 00 00", "01 88 01 87 C0", nullptr},
      {"zero coils", "01 01 00 00 00 00", "01 81 03 00 51", nullptr},
      {"2001 coils", "01 01 00 00 07 D1", "01 81 03 00 51", nullptr},
      {"2001 input bits", "01 02 00 00 07 D1", "01 82 03 00 A1", nullptr},
      {"coils past the end", "01 01 FF FF 00 02", "01 81 02 C1 91", nullptr},
      {"zero registers", "01 03 00 00 00 00", "01 83 03 01 31", nullptr},
      {"126 registers", "01 03 00 00 00 7E", "01 83 03 01 31", nullptr},
      {"registers past the end", "01 03 FF FF 00 02", "01 83 02 C0 F1", nullptr},
      {"input registers past the end", "01 04 FF F0 00 11", "01 84 02 C2 C1", nullptr},
      {"read with a stray byte", "01 03 00 10 00 01 00", "01 83 03 01 31", nullptr},
      {"coil value not FF00/0000", "01 05 00 10 12 34", "01 85 03 02 91",
       [](const Station& s) { EXPECT_TRUE(s.Coil(0x10)); }},
      {"124 registers", "01 10 00 00 00 7C F8" + zeros(248), "01 90 03 0C 01", nullptr},
      {"byte count not twice quantity", "01 10 00 40 00 02 03 11 22 33", "01 90 03 0C 01",
       [](const Station& s) { EXPECT_EQ(s.Holding(0x40), 0); }},
      {"byte count beyond frame", "01 10 00 40 00 02 04 11 22 33", "01 90 03 0C 01", nullptr},
      {"write registers past the end", "01 10 FF FF 00 02 04 00 01 00 02", "01 90 02 CD C1",
       [](const Station& s) { EXPECT_EQ(s.Holding(0xFFFF), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new station for each case keeps the writes of one case out of the next, so cases can be
    // added or moved freely.
    auto s = LoadedStation();
    EXPECT_EQ(Ask(*s, c.request), c.reply);
    if (c.check) c.check(*s);
  }
}

// The largest requests that are still served, and reads that end exactly on the last register.
TEST(StationJbus, LargestReplies) {
  auto s = LoadedStation();
  const std::string coils = Ask(*s, "01 01 00 00 07 D0");
  EXPECT_EQ(Bytes(coils).size(), 255u);  // 2000 bits in 250 bytes
  // 20 characters are seven bytes. 0xFA is the byte count 250; the next two bytes are coils 0 to
  // 15, all off, and then come the coils set from 0x10 on.
  EXPECT_EQ(coils.substr(0, 20), "01 01 FA 00 00 0D 02");
  // 0xFF83 + 125 = 0x10000, so the last word read is register 0xFFFF. One register more would be
  // an address error.
  EXPECT_EQ(ReadWords(*s, 0xFF83, 125).size(), 125u);
  EXPECT_EQ(ReadWords(*s, 0xFFFF, 1), std::vector<uint16_t>{0});
}

// A frame that is damaged, too short, empty or addressed to another station gets no reply, not
// even an exception, and is not counted as a request.
TEST(StationJbus, SilenceForFramesNotMeantForIt) {
  auto s = LoadedStation();
  std::vector<uint8_t> spoilt = Framed("01 03 00 10 00 01");
  // Flipping one bit of the CRC spoils a frame that would otherwise be answered.
  spoilt.back() ^= 0x01;
  const std::vector<std::vector<uint8_t>> frames = {
      spoilt,
      Framed("02 03 00 10 00 01"),  // another station on the line
      Bytes("01 03"),
      Bytes("01 03 00"),
      {},
  };
  for (const auto& f : frames) EXPECT_TRUE(s->Handle(f.data(), f.size()).empty()) << Hex(f);
  // A null pointer gets silence even when the length given is not zero.
  EXPECT_TRUE(s->Handle(nullptr, 8).empty());
  EXPECT_EQ(s->Requests(), 0);
}

// The log keeps function, address and quantity in order of arrival. A request counts once it has
// reached the station in good form, whether it is then served or refused; the one for station 02
// is left out, so five frames make four entries.
TEST(StationJbus, RequestLogAndCounts) {
  auto s = LoadedStation();
  Ask(*s, "01 03 10 05 00 0A");
  Ask(*s, "01 06 00 30 00 01");
  Ask(*s, "01 03 00 10 00 7E");  // refused, still received
  Ask(*s, "02 03 00 10 00 01");  // not for it
  Ask(*s, "01 10 00 40 00 02 04 11 22 33 44");
  const std::vector<peraxsim::Request> expected = {
      {3, 0x1005, 10}, {6, 0x0030, 1}, {3, 0x0010, 126}, {16, 0x0040, 2}};
  EXPECT_EQ(s->RequestLog(), expected);
  EXPECT_EQ(s->Requests(), 4);
  // The refused read of 126 registers is one of these two.
  EXPECT_EQ(s->RequestCount(3), 2);
  EXPECT_EQ(s->RequestCount(16), 1);
  s->ClearRequests();
  EXPECT_EQ(s->Requests(), 0);
  EXPECT_TRUE(s->RequestLog().empty());
}

// Gives each fault once and then as a lasting one. A one-time fault is used up by the first
// request meant for the station, and the next reply is good again; a lasting fault stays until
// ClearFault.
TEST(StationFaults, OnceAndAlways) {
  struct Case {
    Fault fault;
    uint8_t code;
    std::string faulty;  // reply to 01 03 00 10 00 01 while the fault acts
  };
  const std::string good = "01 03 02 12 34 B5 33";
  // BadCrc inverts both CRC bytes: B5 33 becomes 4A CC. WrongStation changes the number and works
  // the CRC out again, so that frame is well formed apart from its sender. Short loses the last
  // byte. The code column matters just for Exception, whose reply carries it.
  const Case cases[] = {
      {Fault::BadCrc, 0, "01 03 02 12 34 4A CC"},
      {Fault::WrongStation, 0, "02 03 02 12 34 F1 33"},
      {Fault::Exception, 0x04, "01 83 04 40 F3"},
      {Fault::Exception, 0x01, "01 83 01 80 F0"},
      {Fault::Silence, 0, ""},
      {Fault::Short, 0, "01 03 02 12 34 B5"},
  };
  for (const Case& c : cases) {
    for (bool always : {false, true}) {
      SCOPED_TRACE(testing::Message() << int(c.fault) << (always ? " always" : " once"));
      auto s = LoadedStation();
      s->SetFault(c.fault, always, c.code);
      // A frame the station ignores does not use the fault up.
      Ask(*s, "05 03 00 10 00 01");
      EXPECT_EQ(Ask(*s, "01 03 00 10 00 01"), c.faulty);
      EXPECT_EQ(Ask(*s, "01 03 00 10 00 01"), always ? c.faulty : good);
      s->ClearFault();
      EXPECT_EQ(Ask(*s, "01 03 00 10 00 01"), good);
    }
  }
}

// A rule holds the fault, whether it lasts, the exception code, the function and address it
// applies to (-1 for any), and how many matching requests to let through first. For "second read
// of 0x10" the first request matches and is let through, the read of 0x11 and the write do not
// match, and the fourth request meets silence.
TEST(StationFaults, RulesPickTheirRequests) {
  struct Case {
    const char* name;
    peraxsim::FaultRule rule;
    std::vector<bool> silent;  // per request of the sequence below
  };
  // Requests: read 0x10, read 0x11, write 0x10, read 0x10, read 0x10.
  const Case cases[] = {
      {"any request, once",
       {Fault::Silence, false, 0, -1, -1, 0},
       {true, false, false, false, false}},
      {"function 6 only", {Fault::Silence, false, 0, 6, -1, 0}, {false, false, true, false, false}},
      {"address 0x11 only",
       {Fault::Silence, true, 0, -1, 0x11, 0},
       {false, true, false, false, false}},
      {"second read of 0x10",
       {Fault::Silence, false, 0, 3, 0x10, 1},
       {false, false, false, true, false}},
      {"from the second read of 0x10 on",
       {Fault::Silence, true, 0, 3, 0x10, 1},
       {false, false, false, true, true}},
  };
  const char* requests[] = {"01 03 00 10 00 01", "01 03 00 11 00 01", "01 06 00 10 00 07",
                            "01 03 00 10 00 01", "01 03 00 10 00 01"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = LoadedStation();
    s->SetFault(c.rule);
    // One station takes the whole sequence, because the number let through and the using up of a
    // fault carry over from request to request.
    for (size_t i = 0; i < std::size(requests); ++i)
      EXPECT_EQ(Ask(*s, requests[i]).empty(), c.silent[i]) << i;
  }
}

// An exception is given in place of serving the request, so register 0x10 keeps its 0x1234. The
// other three faults tested spoil or drop the reply after the write has been done: a master that
// gets no usable answer cannot conclude that nothing was written.
TEST(StationFaults, ExceptionRefusesTheWriteOthersServeIt) {
  struct Case {
    Fault fault;
    uint16_t after;
  };
  for (const Case& c : {Case{Fault::Exception, 0x1234}, Case{Fault::Silence, 0xABCD},
                        Case{Fault::BadCrc, 0xABCD}, Case{Fault::Short, 0xABCD}}) {
    auto s = LoadedStation();
    s->SetFault(c.fault);
    Ask(*s, "01 06 00 10 AB CD");
    EXPECT_EQ(s->Holding(0x10), c.after) << int(c.fault);
  }
}

// The identity exchange is a bare 0x93 byte without station number or CRC. P200V2 answers with its
// number alone; P200 and P200X send 0x93 back first and then the number. Several bytes in one call
// are answered one by one, and a fault set for requests does not touch the exchange.
TEST(StationIdentity, AnswersByModel) {
  struct Case {
    const char* name;
    Model model;
    std::function<void(Station&)> setup;
    std::string sent;
    std::string reply;
  };
  const Case cases[] = {
      {"V2 one byte", Model::P200V2, nullptr, "93", "21"},
      {"V2 three at once", Model::P200V2, nullptr, "93 93 93", "21 21 21"},
      {"P200 two bytes", Model::P200, nullptr, "93", "93 21"},
      {"P200X two bytes", Model::P200X, nullptr, "93 93", "93 21 93 21"},
      {"V2 other number", Model::P200V2, [](Station& s) { s.SetIdentity(0x22); }, "93", "22"},
      {"P200X other number", Model::P200X, [](Station& s) { s.SetIdentity(0x07); }, "93", "93 07"},
      {"silent", Model::P200, [](Station& s) { s.SetIdentitySilent(true); }, "93", ""},
      {"faults leave it alone", Model::P200V2, [](Station& s) { s.SetFault(Fault::Silence, true); },
       "93", "21"},
      {"other byte", Model::P200V2, nullptr, "92", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(c.model, 0x21);
    if (c.setup) c.setup(s);
    // Sent as they stand: a CRC added by Framed would make this a different exchange.
    const std::vector<uint8_t> sent = Bytes(c.sent);
    EXPECT_EQ(Hex(s.Handle(sent.data(), sent.size())), c.reply);
  }
  Station s(Model::P200, 0x21);
  const uint8_t b = 0x93;
  // Identity bytes have their own counter and do not appear among the requests, so tests that
  // count requests are not upset by them.
  for (int i = 0; i < 4; ++i) s.Handle(&b, 1);
  EXPECT_EQ(s.IdentityRequests(), 4);
  EXPECT_EQ(s.Requests(), 0);
}

// Writing the four registers from 1 sets the clock, and reading them gives the same bytes back.
// The bytes are day, month, year less 2000, hour, minute, second, a zero and the weekday: 05 03 06
// 09 05 1E 00 00 is 5 March 2006, 09:05:30, weekday 0 for Sunday.
TEST(StationClock, BlockAtRegisterOne) {
  for (Model model : {Model::P200X, Model::P200, Model::P200V2}) {
    Station s(model, 0x01);
    EXPECT_EQ(Ask(s, "01 10 00 01 00 04 08 05 03 06 09 05 1E 00 00"), "01 10 00 01 00 04 90 0A");
    EXPECT_EQ(s.clock(), (Clock{2006, 3, 5, 9, 5, 30, 0}));
    EXPECT_EQ(s.ClockWrites(), 1);
    EXPECT_EQ(Ask(s, "01 03 00 01 00 04"), "01 03 08 05 03 06 09 05 1E 00 00 DA 45");
  }
}

// What registers 1..4 read when they are not a clock, and the settings
// that make a station so or answer the identity exchange as another.
TEST(StationClock, RawWordsUntilTheClockIsSet) {
  Station s(Model::P200X, 0x01);
  s.SetClock({2006, 3, 5, 9, 5, 30, 0});
  // Raw words change what registers 1 to 4 read as, while the station's clock runs on its own
  // value underneath.
  s.SetRawClockWords({0x07D3, 0x00E9, 0x03EA, 0x00EB});
  EXPECT_EQ(ReadWords(s, 1, 4), (std::vector<uint16_t>{0x07D3, 0x00E9, 0x03EA, 0x00EB}));
  EXPECT_EQ(s.clock(), (Clock{2006, 3, 5, 9, 5, 30, 0}));
  // A clock block written by the master ends it.
  EXPECT_EQ(Ask(s, "01 10 00 01 00 04 08 05 03 06 09 05 1E 00 00"), "01 10 00 01 00 04 90 0A");
  EXPECT_EQ(ReadWords(s, 1, 4), (std::vector<uint16_t>{0x0503, 0x0609, 0x051E, 0x0000}));
  // Setting the clock from the test ends the raw words just as a write from the master does.
  s.SetRawClockWords({1, 2, 3, 4});
  s.SetClock({2006, 3, 5, 9, 5, 30, 0});
  EXPECT_EQ(ReadWords(s, 1, 4), (std::vector<uint16_t>{0x0503, 0x0609, 0x051E, 0x0000}));
}

// Settings come as text and take two steps: ParseStationSetting checks the text and explains a
// refusal in `why`, then ApplySetting changes the station and returns an empty string when it
// worked.
TEST(StationSettings, ClockWordsAndIdentity) {
  using peraxsim::ApplySetting;
  using peraxsim::ParseStationSetting;
  using peraxsim::StationSetting;
  Station s(Model::P200X, 0x21);
  // ASSERT_TRUE leaves the lambda, not the test, so a setting that fails to parse is not applied
  // but the lines after the call still run.
  auto apply = [&](const char* text) {
    StationSetting setting;
    std::string why;
    ASSERT_TRUE(ParseStationSetting(text, setting, why)) << text << ": " << why;
    EXPECT_EQ(ApplySetting(s, setting), "") << text;
  };
  // Each word may be decimal or hex with 0x: 233 is 0x00E9.
  apply("clockwords=0x07D3:233:0x03EA:0xEB");
  EXPECT_EQ(ReadWords(s, 1, 4), (std::vector<uint16_t>{0x07D3, 233, 0x03EA, 0x00EB}));
  const uint8_t b = 0x93;
  apply("identity=0A");
  EXPECT_EQ(Hex(s.Handle(&b, 1)), "93 0A");
  // "off" takes the set number away, and the station answers with its own number 0x21 again.
  apply("identity=off");
  EXPECT_EQ(Hex(s.Handle(&b, 1)), "93 21");

  struct Bad {
    const char* text;
    const char* why;
  };
  // The message quotes the value without its key. 0x10000 is one more than a register can hold,
  // and an identity must be exactly two hex digits with no 0x in front.
  for (const Bad& c :
       {Bad{"clockwords=1:2:3", "bad clockwords '1:2:3' (W1:W2:W3:W4, registers 1 to 4)"},
        Bad{"clockwords=1:2:3:0x10000",
            "bad clockwords '1:2:3:0x10000' (W1:W2:W3:W4, registers 1 to 4)"},
        Bad{"identity=5", "bad identity '5' (two hex digits, or off)"},
        Bad{"identity=0x5", "bad identity '0x5' (two hex digits, or off)"},
        Bad{"identity=g1", "bad identity 'g1' (two hex digits, or off)"}}) {
    StationSetting setting;
    std::string why;
    EXPECT_FALSE(ParseStationSetting(c.text, setting, why)) << c.text;
    EXPECT_EQ(why, c.why);
  }
}

// The clock is written whole or not at all. A full block with a value out of range gets code 03,
// for example 0D for month 13 or 3C for second 60. A write that touches just a part of registers 1
// to 4 gets code 02, even if it starts outside them.
TEST(StationClock, RefusedBlocks) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"month 13", "01 10 00 01 00 04 08 05 0D 06 09 05 1E 00 00", "01 90 03 0C 01"},
      {"day 0", "01 10 00 01 00 04 08 00 03 06 09 05 1E 00 00", "01 90 03 0C 01"},
      {"second 60", "01 10 00 01 00 04 08 05 03 06 09 05 3C 00 00", "01 90 03 0C 01"},
      {"weekday 7", "01 10 00 01 00 04 08 05 03 06 09 05 1E 00 07", "01 90 03 0C 01"},
      {"three words", "01 10 00 01 00 03 06 05 03 06 09 05 1E", "01 90 02 CD C1"},
      {"one word by function 6", "01 06 00 02 06 09", "01 86 02 C3 A1"},
      {"overlapping from register 0", "01 10 00 00 00 02 04 00 00 05 03", "01 90 02 CD C1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s(Model::P200X, 0x01);
    // Differs from the time in the requests, so a block that was partly taken over would show.
    const Clock before{2010, 7, 14, 12, 0, 0, 3};
    s.SetClock(before);
    EXPECT_EQ(Ask(s, c.request), c.reply);
    EXPECT_EQ(s.clock(), before);
    EXPECT_EQ(s.ClockWrites(), 0);
  }
}

// The clock carries through minutes, days, months and years in both directions, and the weekday
// moves with the date. 2000 and 2008 have a 29 February, 2007 has none; seven days on, the weekday
// is the same.
TEST(StationClock, AdvanceThroughTheCalendar) {
  struct Case {
    Clock from;
    int seconds;
    Clock to;
  };
  const Case cases[] = {
      {{2006, 12, 31, 23, 59, 59, 0}, 1, {2007, 1, 1, 0, 0, 0, 1}},
      {{2008, 2, 28, 23, 59, 59, 4}, 1, {2008, 2, 29, 0, 0, 0, 5}},
      {{2007, 2, 28, 23, 59, 59, 3}, 1, {2007, 3, 1, 0, 0, 0, 4}},
      {{2000, 3, 1, 0, 0, 0, 3}, -1, {2000, 2, 29, 23, 59, 59, 2}},
      {{2006, 3, 5, 9, 5, 30, 0}, 7 * 86400, {2006, 3, 12, 9, 5, 30, 0}},
      {{2006, 3, 5, 9, 5, 30, 0}, 2, {2006, 3, 5, 9, 5, 32, 0}},
      {{2006, 1, 1, 0, 0, 0, 0}, -1, {2005, 12, 31, 23, 59, 59, 6}},
  };
  for (const Case& c : cases) {
    Station s(Model::P200, 1);
    s.SetClock(c.from);
    s.AdvanceClock(c.seconds);
    const Clock got = s.clock();
    EXPECT_EQ(got, c.to) << got.year << "-" << got.month << "-" << got.day << " " << got.hour << ":"
                         << got.minute << ":" << got.second << " wd " << got.weekday;
  }
}

// A date is day * 256 + month * 16 + years since 2006: 31 December 2016 is 0x1F00 + 0xC0 + 10 =
// 0x1FCA. A time is hour * 2048 + minute * 32 + half the seconds: 9:05:30 is 0x4800 + 0xA0 + 15 =
// 0x48AF. Odd seconds are rounded down, so 0:00:01 gives 0.
TEST(StationRecords, PackedDateAndTime) {
  struct Case {
    int a, b, c;
    bool date;
    uint16_t word;
  };
  const Case cases[] = {
      {2006, 3, 5, true, 0x0530},  {2016, 12, 31, true, 0x1FCA}, {2021, 1, 1, true, 0x011F},
      {23, 59, 58, false, 0xBF7D}, {9, 5, 30, false, 0x48AF},    {0, 0, 1, false, 0x0000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.date ? peraxsim::DateWord(c.a, c.b, c.c) : peraxsim::TimeWord(c.a, c.b, c.c),
              c.word)
        << c.a << " " << c.b << " " << c.c;
}

// A P200X station 05 with a journal of 100 lines and a memo file 0x40 of 50.
class StationHistory : public ::testing::Test {
 protected:
  // The clock is set first because appended records take their date and time from it. A failed
  // assertion here keeps the test body from running on a half-built station.
  void SetUp() override {
    s_.SetClock({2006, 3, 5, 9, 5, 30, 0});
    ASSERT_TRUE(s_.AddFile(1, 100));
    ASSERT_TRUE(s_.AddFile(0x40, 50));
  }
  // Selects a file as a master does, by writing its number to register 0x0100 with function 6, and
  // returns the reply so that refusals can be checked too.
  std::string Select(uint16_t file) {
    return Ask(s_, "05 06 01 00 " + Hex({uint8_t(file >> 8), uint8_t(file)}));
  }
  Station s_{Model::P200X, 0x05};
};

// The file table starts at 0x0900 and lists the file numbers in the order they were added. On a
// P200X an end mark of 3 follows the last file and the rest of the 120 words are 0xFFFF; a P200
// has 52 words and no such mark.
TEST_F(StationHistory, FileTableByModel) {
  EXPECT_EQ(ReadWords(s_, 0x0900, 4), (std::vector<uint16_t>{1, 0x40, 3, 0xFFFF}));
  EXPECT_EQ(ReadWords(s_, 0x0900, 120).size(), 120u);
  EXPECT_EQ(ReadWords(s_, 0x0900, 120)[119], 0xFFFF);
  EXPECT_EQ(s_.FileTableWords(), 120);

  Station p200(Model::P200, 0x05);
  EXPECT_EQ(p200.FileTableWords(), 52);
  ASSERT_TRUE(p200.AddFile(1, 10));
  const std::vector<uint16_t> table = ReadWords(p200, 0x0900, 53);
  EXPECT_EQ(table[0], 1);
  for (int i = 1; i < 52; ++i) EXPECT_EQ(table[i], 0xFFFF) << i;
  EXPECT_EQ(table[52], 0);  // beyond the table: plain memory
}

TEST_F(StationHistory, FileTableEditing) {
  // The test takes over the end mark: AddFile fills the hole and adds none.
  s_.SetFileTableEntry(2, 0xFFFF);
  ASSERT_TRUE(s_.AddFile(0x41, 10));
  EXPECT_EQ(ReadWords(s_, 0x0900, 4), (std::vector<uint16_t>{1, 0x40, 0x41, 0xFFFF}));

  Station p200(Model::P200, 0x05);
  // Five files take entries 0 to 4. The 3 then put into entry 5 counts as taken, so the next file
  // goes to entry 6. Each file is one line long and has its own address, so none is refused for
  // overlap.
  for (uint16_t f = 0x10; f < 0x15; ++f) ASSERT_TRUE(p200.AddFile(f, 1, uint16_t(0x2000 + f)));
  p200.SetFileTableEntry(5, 3);
  ASSERT_TRUE(p200.AddFile(0x30, 10));
  EXPECT_EQ(p200.FileTableEntry(5), 3);
  EXPECT_EQ(p200.FileTableEntry(6), 0x30);
  p200.SetFileTableEntry(60, 7);  // outside the table: ignored
  EXPECT_EQ(ReadWords(p200, 0x0900 + 60, 1), std::vector<uint16_t>{0});
}

// A file takes one register address per line, and this range may not touch the clock, the
// selection, the header, the file table or another file. 0x00F0 with 0x20 lines reaches 0x010F and
// so covers the selection at 0x0100; 0xFFF8 with 10 lines would end after 0xFFFF.
TEST_F(StationHistory, AddFileRefusals) {
  struct Case {
    const char* name;
    uint16_t number, lines, address;
  };
  const Case cases[] = {
      {"file 0", 0, 10, 0x8000},
      {"file FFFF", 0xFFFF, 10, 0x8000},
      {"duplicate", 0x40, 10, 0x8000},
      {"no lines", 0x50, 0, 0x8000},
      {"over the file table", 0x50, 10, 0x0905},
      {"over the selection", 0x50, 0x20, 0x00F0},
      {"over the header", 0x50, 1, 0x0111},
      {"over the clock", 0x50, 4, 0x0000},
      {"over another file", 0x50, 10, uint16_t(s_.FileAddress(1) + 99)},
      {"past the last register", 0x50, 10, 0xFFF8},
  };
  for (const Case& c : cases) EXPECT_FALSE(s_.AddFile(c.number, c.lines, c.address)) << c.name;
  // A refused file must leave no entry behind in the table.
  EXPECT_EQ(ReadWords(s_, 0x0900, 4), (std::vector<uint16_t>{1, 0x40, 3, 0xFFFF}));
  // These two just fit: 0xFFF6 with 10 lines ends on 0xFFFF, and 0x0112 is the first address after
  // the 16 header words from 0x0102.
  EXPECT_TRUE(s_.AddFile(0x50, 10, 0xFFF6));
  EXPECT_TRUE(s_.AddFile(0x51, 10, 0x0112));

  Station p200(Model::P200, 1);
  for (uint16_t f = 1; f <= 52; ++f) ASSERT_TRUE(p200.AddFile(f, 1, uint16_t(0x2000 + f))) << f;
  EXPECT_FALSE(p200.AddFile(53, 1, 0x3000));  // table full
}

// The header shows the selected file and is all zeros while none is selected. Its words include
// the file number, the number of lines (100 or 50), the words in a line (5 or 4), the lines used,
// the last line written and the address of the first line.
TEST_F(StationHistory, SelectionAndHeader) {
  EXPECT_EQ(s_.SelectedFile(), 0);
  EXPECT_EQ(ReadWords(s_, 0x0102, 16), std::vector<uint16_t>(16, 0));
  s_.AppendMany(1, 3, 0x0123);
  EXPECT_EQ(Select(1), Hex(Framed("05 06 01 00 00 01")));
  EXPECT_EQ(s_.SelectedFile(), 1);
  EXPECT_EQ(ReadWords(s_, 0x0100, 1), std::vector<uint16_t>{1});
  const uint16_t journal = s_.FileAddress(1);
  EXPECT_EQ(ReadWords(s_, 0x0102, 16),
            (std::vector<uint16_t>{1, 1, 1, 100, 5, 3, 3, 1, journal, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Select(0x40), Hex(Framed("05 06 01 00 00 40")));
  EXPECT_EQ(ReadWords(s_, 0x0102, 9),
            (std::vector<uint16_t>{0x40, 2, 1, 50, 4, 0, 0, 1, s_.FileAddress(0x40)}));
  // An unknown file is refused and the selection stays.
  EXPECT_EQ(Select(0x99), "05 86 03 43 A0");
  EXPECT_EQ(s_.SelectedFile(), 0x40);
  // The selection can also be written with function 16, as a block of one word.
  EXPECT_EQ(Ask(s_, "05 10 01 00 00 01 02 00 01"), Hex(Framed("05 10 01 00 00 01")));
  EXPECT_EQ(s_.SelectedFile(), 1);
}

// Header, file table and file lines refuse writes with code 02. The line is refused although no
// file is selected. The last request covers 0x00FF to 0x0102 and would select file 1 on its way
// into the header; it is refused as a whole, so the selection stays 0.
TEST_F(StationHistory, ReadOnlyAreas) {
  const uint16_t journal = s_.FileAddress(1);
  const std::string line = Hex({uint8_t((journal + 1) >> 8), uint8_t(journal + 1)});
  for (const std::string& request :
       {std::string("05 06 01 05 00 00"), std::string("05 06 09 00 00 01"),
        "05 06 " + line + " 00 00", std::string("05 10 00 FF 00 04 08 00 00 00 01 00 00 00 00")}) {
    const std::vector<uint8_t> reply = Bytes(Ask(s_, request));
    ASSERT_EQ(reply.size(), 5u) << request;
    EXPECT_EQ(reply[1], (request.substr(3, 2) == "10" ? 0x90 : 0x86)) << request;
    EXPECT_EQ(reply[2], peraxsim::kIllegalAddress) << request;
  }
  EXPECT_EQ(s_.SelectedFile(), 0);
}

TEST_F(StationHistory, JournalAndMemoLines) {
  ASSERT_TRUE(s_.AppendJournal(0x0123, 0x0001, 0x0203));
  ASSERT_TRUE(s_.AppendJournal(0x0124, 0x0004, 0x0506));
  ASSERT_TRUE(s_.AppendMemo(0x40, 0x0A0B, 0x0C0D));
  // A memo needs an existing memo file: file 1 is a journal and 0x77 does not exist.
  EXPECT_FALSE(s_.AppendMemo(1, 0, 0));
  EXPECT_FALSE(s_.AppendMemo(0x77, 0, 0));
  const uint16_t date = 0x0530;  // 5 March 2006: year field 0 of the block from 2006
  const uint16_t t30 = peraxsim::TimeWord(9, 5, 30), t32 = peraxsim::TimeWord(9, 5, 32),
                 t34 = peraxsim::TimeWord(9, 5, 34);
  // Each of the three records moved the clock on by 2 seconds, from 30 to 36, which gives each a
  // different time word. The two refused memos did not move it.
  EXPECT_EQ(s_.clock(), (Clock{2006, 3, 5, 9, 5, 36, 0}));

  Select(1);
  const uint16_t journal = s_.FileAddress(1);
  // An address picks a line, not a word: journal + 1 is the second line, though each line has five
  // words. A longer read runs on into the lines that follow, so 10 words from the first address
  // give two records.
  EXPECT_EQ(ReadWords(s_, journal, 10), (std::vector<uint16_t>{date, t30, 0x0123, 0x0001, 0x0203,
                                                               date, t32, 0x0124, 0x0004, 0x0506}));
  EXPECT_EQ(ReadWords(s_, uint16_t(journal + 1), 5),
            (std::vector<uint16_t>{date, t32, 0x0124, 0x0004, 0x0506}));
  EXPECT_EQ(ReadWords(s_, uint16_t(journal + 99), 10),
            std::vector<uint16_t>(10, 0));  // past the end

  Select(0x40);
  EXPECT_EQ(ReadWords(s_, s_.FileAddress(0x40), 4),
            (std::vector<uint16_t>{date, t34, 0x0A0B, 0x0C0D}));
  EXPECT_TRUE(s_.AppendLine(0x40, {1, 2, 3, 4}));
  EXPECT_FALSE(s_.AppendLine(0x40, {1, 2, 3, 4, 5}));
  EXPECT_EQ(s_.Line(0x40, 1), (std::vector<uint16_t>{1, 2, 3, 4}));
}

// The lines of a file lie over plain registers with the same addresses and show just while that
// file is selected. The value underneath is kept and appears again when the selection changes,
// both in frames and through Holding().
TEST_F(StationHistory, LinesOnlyOfTheSelectedFile) {
  const uint16_t journal = s_.FileAddress(1);
  s_.SetHolding(journal, 0x7777);
  s_.AppendJournal(0x0123, 0, 1);
  Select(1);
  EXPECT_EQ(ReadWords(s_, journal, 1), std::vector<uint16_t>{0x0530});
  EXPECT_EQ(s_.Holding(journal), 0x0530);
  Select(0x40);
  EXPECT_EQ(ReadWords(s_, journal, 1), std::vector<uint16_t>{0x7777});
  EXPECT_EQ(s_.Holding(journal), 0x7777);
}

// The hook sees each request meant for the station before it is served and
// may change the station: the reply to that request already shows it.
TEST_F(StationHistory, RequestHookWritesBeforeTheReply) {
  Select(1);
  std::vector<peraxsim::Request> seen;
  // The hook appends two lines per call, so LastLine tells how often it ran. The good read and the
  // short one make 4; the frame for station 06 and the spoilt one add nothing. A request too short
  // to hold a quantity is passed on with 0 in its place.
  s_.SetRequestHook([&](const peraxsim::Request& r) {
    seen.push_back(r);
    s_.AppendMany(1, 2);
  });
  EXPECT_EQ(ReadWords(s_, 0x0102, 16)[peraxsim::kLastLine], 2);
  EXPECT_EQ(Ask(s_, "06 03 01 02 00 10"), "");          // another station's frame
  EXPECT_EQ(Ask(s_, "05 03 01 02"), "05 83 03 40 F0");  // served as an exception
  std::vector<uint8_t> spoilt = Framed("05 03 01 02 00 10");
  spoilt.back() ^= 1;
  EXPECT_TRUE(s_.Handle(spoilt.data(), spoilt.size()).empty());
  EXPECT_EQ(seen, (std::vector<peraxsim::Request>{{3, 0x0102, 16}, {3, 0x0102, 0}}));
  EXPECT_EQ(s_.LastLine(1), 4);
  s_.SetRequestHook(nullptr);
  EXPECT_EQ(ReadWords(s_, 0x0102, 16)[peraxsim::kLastLine], 4);
}
// A full file starts again at its first line. Lines used stops at 4, and the last line, counted
// from 1, goes round: after 7 records it is (7 - 1) % 4 + 1 = 3, with records 5, 6 and 7 in the
// first three lines and 4 still in the last.
TEST(StationCircularFile, PositionsAfterAppends) {
  struct Case {
    int appended;
    uint16_t linesUsed, lastLine;
    std::vector<uint16_t> wbAtIndex;  // record number (from 1) held by each line
  };
  const Case cases[] = {
      {0, 0, 0, {0, 0, 0, 0}}, {1, 1, 1, {1, 0, 0, 0}}, {3, 3, 3, {1, 2, 3, 0}},
      {4, 4, 4, {1, 2, 3, 4}}, {5, 4, 1, {5, 2, 3, 4}}, {7, 4, 3, {5, 6, 7, 4}},
      {8, 4, 4, {5, 6, 7, 8}}, {9, 4, 1, {9, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    Station s(Model::P200, 1);
    ASSERT_TRUE(s.AddFile(0x40, 4, 0x2000));
    EXPECT_EQ(s.AppendMany(0x40, c.appended), c.appended);
    EXPECT_EQ(s.LinesUsed(0x40), c.linesUsed);
    EXPECT_EQ(s.LastLine(0x40), c.lastLine);
    // The file has to be selected first, or the read below would give the plain registers at
    // 0x2000.
    Ask(s, "01 06 01 00 00 40");
    const std::vector<uint16_t> words = ReadWords(s, 0x2000, 16);
    ASSERT_EQ(words.size(), 16u);
    // A memo line has four words and the record number is the last one, so line i has it at i * 4
    // + 3.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i * 4 + 3], c.wbAtIndex[i]) << "line " << i;
    const std::vector<uint16_t> header = ReadWords(s, 0x0102, 16);
    EXPECT_EQ(header[peraxsim::kLinesUsed], c.linesUsed);
    EXPECT_EQ(header[peraxsim::kLastLine], c.lastLine);
  }
}

TEST(StationCircularFile, ClearOverrunAndSetPosition) {
  Station s(Model::P200X, 1);
  s.SetClock({2006, 3, 5, 9, 5, 30, 0});
  ASSERT_TRUE(s.AddFile(1, 4));
  s.AppendMany(1, 3, 0x0123);
  const std::vector<uint16_t> before = s.Line(1, 1);
  // Overrun appends one record more than the file has lines, here 5 for 4 lines. That replaces all
  // the lines and still moves the last line on by one, so the position alone looks like a single
  // new record.
  EXPECT_EQ(s.Overrun(1, 0x0123), 5);
  EXPECT_EQ(s.LinesUsed(1), 4);
  EXPECT_EQ(s.LastLine(1), 4);  // one line on from 3, all four rewritten
  // Word 1 is the time, which differs for each record because the clock moves with every append.
  for (int i = 0; i < 4; ++i) EXPECT_NE(s.Line(1, i)[1], before[1]) << i;  // every line rewritten
  EXPECT_EQ(s.Line(1, 0)[2], 0x0123);

  s.ClearFile(1);
  EXPECT_EQ(s.LinesUsed(1), 0);
  EXPECT_EQ(s.LastLine(1), 0);
  EXPECT_EQ(s.Line(1, 0), std::vector<uint16_t>(5, 0));

  struct Case {
    uint16_t used, last;
    bool ok;
  };
  // Until a file is full its last line must equal the lines used, so 2/3 and 2/0 are refused. Once
  // it is full the last line may be an earlier one, as after going round: 4/2 is accepted. More
  // lines used than the file has is refused.
  for (const Case& c : {Case{4, 2, true}, Case{0, 0, true}, Case{2, 2, true}, Case{5, 1, false},
                        Case{2, 3, false}, Case{2, 0, false}}) {
    EXPECT_EQ(s.SetPosition(1, c.used, c.last), c.ok) << c.used << "/" << c.last;
    if (c.ok) {
      EXPECT_EQ(s.LinesUsed(1), c.used);
      EXPECT_EQ(s.LastLine(1), c.last);
    }
  }
  ASSERT_TRUE(s.SetPosition(1, 4, 2));
  s.AppendMany(1, 1);
  EXPECT_EQ(s.LastLine(1), 3);
  EXPECT_EQ(s.Overrun(0x99), 0);
}

// SetHeaderWord changes what a master reads in the header, not the file's own position. Appending
// goes on from the real position, 2 to 3, and ClearHeaderWords makes the true values visible
// again.
TEST(StationCircularFile, CorruptHeaderWords) {
  Station s(Model::P200, 1);
  ASSERT_TRUE(s.AddFile(1, 10));
  s.AppendMany(1, 2);
  s.SetHeaderWord(1, peraxsim::kLinesUsed, 5000);
  s.SetHeaderWord(1, peraxsim::kFileLines, 3601);
  s.SetHeaderWord(1, 16, 1);  // no such word: ignored
  Ask(s, "01 06 01 00 00 01");
  const std::vector<uint16_t> header = ReadWords(s, 0x0102, 16);
  EXPECT_EQ(header[peraxsim::kLinesUsed], 5000);
  EXPECT_EQ(header[peraxsim::kFileLines], 3601);
  EXPECT_EQ(header, s.Header(1));
  EXPECT_EQ(s.LinesUsed(1), 2);  // the file itself is intact
  s.AppendMany(1, 1);
  EXPECT_EQ(s.LinesUsed(1), 3);
  s.ClearHeaderWords(1);
  EXPECT_EQ(ReadWords(s, 0x0102, 16)[peraxsim::kLinesUsed], 3);
  EXPECT_TRUE(s.Header(0x55).empty());
}

// 32-bit values and floats take two registers, high word first: 1.0f is 0x3F800000, so 0x3F80
// comes before 0x0000. At 0xFFFF there is room for the high word alone; the low word is dropped
// and does not land in register 0.
TEST(StationMemory, WideValues) {
  Station s(Model::P200X, 1);
  s.SetHolding32(0x0100 + 0x40, 0x12345678);
  s.SetFloat(0x0200, 1.0f);
  s.SetHolding32(0xFFFF, 0xAABBCCDD);
  EXPECT_EQ(Ask(s, "01 03 01 40 00 02"), Hex(Framed("01 03 04 12 34 56 78")));
  EXPECT_EQ(ReadWords(s, 0x0200, 2), (std::vector<uint16_t>{0x3F80, 0x0000}));
  EXPECT_EQ(s.Holding(0xFFFF), 0xAABB);
  EXPECT_EQ(s.Holding(0x0000), 0);
  s.SetInputBit(5, true);
  EXPECT_TRUE(s.InputBit(5));
  EXPECT_EQ(s.InputRegister(7), 0);
}

// A line keeps the reply until it is read, in pieces of whatever size is asked for. The 9 bytes
// here leave as 2, 1 and 6. Getting fewer than wanted is still kOk as long as there was something;
// with nothing left the result is kCommError and a count of 0.
TEST(StationLine, DeliversRepliesInParts) {
  auto s = std::shared_ptr<Station>(LoadedStation());
  auto line = peraxsim::MakeLine(s);
  const std::vector<uint8_t> request = Framed("01 03 00 10 00 02");
  ASSERT_EQ(line->Send(request.data(), uint32_t(request.size())), mdmlnk::kOk);
  uint8_t buffer[16] = {};
  uint32_t got = 99;
  struct Step {
    uint32_t wanted, status, received;
    std::string bytes;
  };
  const Step steps[] = {
      {2, mdmlnk::kOk, 2, "01 03"},
      {1, mdmlnk::kOk, 1, "04"},
      {8, mdmlnk::kOk, 6, "12 34 56 78 81 07"},  // fewer than wanted: what is there
      {2, mdmlnk::kCommError, 0, ""},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(line->Receive(buffer, st.wanted, &got, 1000), st.status);
    EXPECT_EQ(got, st.received);
    EXPECT_EQ(Hex({buffer, buffer + got}), st.bytes);
  }
  line->Send(request.data(), uint32_t(request.size()));
  // Flush throws away the reply that is waiting, so the read after it finds nothing.
  line->Flush();
  EXPECT_EQ(line->Receive(buffer, 2, &got, 1000), mdmlnk::kCommError);

  // The identity exchange a P200 driver makes: 30 single bytes, 10 read.
  auto p200 = std::make_shared<Station>(Model::P200, 0x2A);
  auto idLine = peraxsim::MakeLine(p200);
  const uint8_t id = 0x93;
  // Each byte is answered with two, so 60 bytes are waiting and the 10 read are five pairs of 93
  // 2A. The station number stands at the odd positions.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(idLine->Send(&id, 1), mdmlnk::kOk);
  uint8_t answer[10];
  ASSERT_EQ(idLine->Receive(answer, 10, &got, 1000), mdmlnk::kOk);
  ASSERT_EQ(got, 10u);
  for (int i : {1, 3, 5, 7}) EXPECT_EQ(answer[i], 0x2A);

  // After hanging up, a send reports kBroken. A line made without a station behaves the same from
  // the start.
  EXPECT_EQ(line->HangUp(), mdmlnk::kOk);
  EXPECT_EQ(line->Send(request.data(), uint32_t(request.size())), mdmlnk::kBroken);
  EXPECT_EQ(peraxsim::MakeLine(nullptr)->Send(request.data(), uint32_t(request.size())),
            mdmlnk::kBroken);
}

TEST(StationLine, DialledAndCallingInThroughTheModemLibrary) {
  // The modem library keeps its state outside this test, so it is reset before and after to keep
  // stations and calls from reaching other tests.
  mdmlnk::Reset();
  auto s = std::make_shared<Station>(Model::P200X, 0x0C);
  s->SetHolding(0x0010, 0x1234);
  peraxsim::Attach(s);
  uint16_t ref = 0xFFFF;
  ASSERT_EQ(MDMLNK_Connect(0x0C, 1000, &ref), 0u);
  const std::vector<uint8_t> request = Framed("0C 03 00 10 00 01");
  ASSERT_EQ(MDMLNK_Send(ref, request.data(), uint32_t(request.size())), 0u);
  uint8_t reply[7] = {};
  uint32_t got = 0;
  ASSERT_EQ(MDMLNK_Receive(ref, reply, 7, &got), 0u);
  EXPECT_EQ(Hex({reply, reply + got}), Hex(Framed("0C 03 02 12 34")));
  EXPECT_EQ(MDMLNK_Disconnect(ref), 0u);

  // The station calls in, and the number returned is used for sending and receiving just like the
  // one from MDMLNK_Connect. With no station to call from, the result is -1.
  const int incoming = peraxsim::PlaceAlarmCall(s);
  ASSERT_GE(incoming, 0);
  ASSERT_LE(incoming, 254);
  // Switching on coil 0x040A acknowledges the alarm; the reply repeats the request, so both are
  // compared as the same frame.
  const std::vector<uint8_t> ack = Framed("0C 05 04 0A FF 00");
  ASSERT_EQ(MDMLNK_Send(uint16_t(incoming), ack.data(), uint32_t(ack.size())), 0u);
  uint8_t echo[8] = {};
  ASSERT_EQ(MDMLNK_Receive(uint16_t(incoming), echo, 8, &got), 0u);
  EXPECT_EQ(Hex({echo, echo + got}), Hex(ack));
  EXPECT_TRUE(s->AlarmAcknowledged());
  EXPECT_EQ(peraxsim::PlaceAlarmCall(nullptr), -1);
  mdmlnk::Reset();
}

// A test thread appends while a reader reads over a line: every reply stays
// a well-formed frame and no record is lost.
TEST(StationLine, AppendWhileReading) {
  auto s = std::make_shared<Station>(Model::P200X, 0x03);
  // 500 lines for 400 records: the file never goes round, and the comparison of lines used with
  // the last line further down depends on that.
  ASSERT_TRUE(s->AddFile(1, 500));
  s->Handle(Framed("03 06 01 00 00 01").data(), 8);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) s->AppendJournal(0x10, 0, uint16_t(i));
    stop = true;
  });
  auto line = peraxsim::MakeLine(s);
  const std::vector<uint8_t> request = Framed("03 03 01 02 00 10");
  int reads = 0;
  // At least 10 reads are made even if the writer has finished before the first one.
  while (!stop || reads < 10) {
    ASSERT_EQ(line->Send(request.data(), uint32_t(request.size())), mdmlnk::kOk);
    uint8_t reply[37];
    uint32_t got = 0;
    ASSERT_EQ(line->Receive(reply, 37, &got, 0), mdmlnk::kOk);
    // 16 header words make 32 data bytes, and 5 more for the rest of the frame.
    ASSERT_EQ(got, 37u);
    const uint16_t crc = peraxsim::Crc16(reply, 35);
    ASSERT_EQ(reply[35] | reply[36] << 8, crc);
    const int linesUsed =
        reply[3 + 2 * peraxsim::kLinesUsed] << 8 | reply[4 + 2 * peraxsim::kLinesUsed];
    const int lastLine =
        reply[3 + 2 * peraxsim::kLastLine] << 8 | reply[4 + 2 * peraxsim::kLastLine];
    // Both words come from one reply. If an append could slip in between them, they would differ
    // by one.
    ASSERT_EQ(linesUsed, lastLine);
    ++reads;
  }
  writer.join();
  EXPECT_EQ(s->LinesUsed(1), 400);
  EXPECT_EQ(s->Line(1, 399)[4], 399);
}

}  // namespace
