// liborvhost: gate definitions at their offsets, lookups, conversions, status
// injection, logs and clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "orvhost/orvhost_control.h"

namespace {

class OrvhostTest : public ::testing::Test {
 protected:
  void SetUp() override { orvhost::Reset(); }
  void TearDown() override {
    // Reset leaves the print level and its file as they are, so printing has to be turned off
    // here, or a later test would go on writing to a file that is already closed.
    orvhost::SetPrintLevel(-1);
    orvhost::Reset();
  }
};

// vpiIndex counts from 0, while the lookup by address counts VPIs from 1: index 2 is found as VPI
// 3.
orvhost::Gate MakeGate(std::string name, int32_t vpiIndex, std::string address, int32_t type = 0) {
  orvhost::Gate g;
  g.name = std::move(name);
  g.vpiIndex = vpiIndex;
  g.addressText = std::move(address);
  g.hostGateType = type;
  return g;
}

int32_t Read32(const unsigned char* p) {
  int32_t v;
  // Copied byte by byte because a position in a byte buffer need not be aligned for an int32_t.
  std::memcpy(&v, p, sizeof v);
  return v;
}

TEST_F(OrvhostTest, DefinitionFieldsAtTheirOffsetsAndRestZero) {
  orvhost::Gate g = MakeGate("PUMP_1", 2, "02301A0");
  g.sourceKind = 1;
  g.sampleRate = 2500;
  orvhost::AddGate(g);

  unsigned char def[328];
  // Filled with a nonzero pattern, so a byte that reads as zero later must have been written by
  // the call.
  std::memset(def, 0xAA, sizeof def);
  ASSERT_EQ(OrvGetGateDef(0, 0, def), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(def), "PUMP_1");
  EXPECT_EQ(def[164], 1);
  EXPECT_EQ(Read32(def + 168), 2);
  EXPECT_STREQ(reinterpret_cast<char*>(def + 172), "02301A0");
  EXPECT_EQ(Read32(def + 208), 2500);
  // Everything outside the fields is zero.
  for (size_t i = 0; i < sizeof def; i++) {
    // The text ranges include the terminator: PUMP_1 takes bytes 0 to 6, and the seven characters
    // of 02301A0 take 172 to 179. The rest of each text field must be zero too.
    bool inField = i < 7 || i == 164 || (i >= 168 && i < 172) || (i >= 172 && i < 180) ||
                   (i >= 208 && i < 212);
    if (!inField) {
      ASSERT_EQ(def[i], 0) << "byte " << i;
    }
  }
}

TEST_F(OrvhostTest, LongTextsAreCutAndTerminatedWithinTheirFields) {
  orvhost::AddGate(MakeGate(std::string(300, 'N'), 0, std::string(80, 'A')));
  unsigned char def[328];
  ASSERT_EQ(OrvGetGateDef(0, 0, def), 0u);
  // The name has the 164 bytes before offset 164, so 163 characters and a terminator fit.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(def)), 163u);
  EXPECT_EQ(def[164], 1);  // sourceKind not overwritten by the name
  // The address has bytes 172 to 207, which leaves room for 35 characters. The sample rate follows
  // directly at 208 and must still be 0.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(def + 172)), 35u);
  EXPECT_EQ(Read32(def + 208), 0);
}

TEST_F(OrvhostTest, HolesAnswer48AndIdsPastTheEndFail) {
  orvhost::Gate hole;
  hole.hole = true;
  orvhost::SetGates({MakeGate("A", 0, "00101"), hole, MakeGate("C", 0, "00103")});
  uint32_t count = 0, u1 = 7, u2 = 7, u3 = 7;
  ASSERT_EQ(OrvGetGateCount(0, &count, &u1, &u2, &u3), 0u);
  // The hole is counted, so the count is the end of the id range and not the number of usable
  // gates.
  EXPECT_EQ(count, 3u);

  unsigned char def[328];
  EXPECT_EQ(OrvGetGateDef(0, 0, def), 0u);
  EXPECT_EQ(OrvGetGateDef(0, 1, def), 48u);
  EXPECT_EQ(OrvGetGateDef(0, 2, def), 0u);
  // Any error will do except 48, since a caller going through the ids must be able to tell a hole
  // from the end.
  uint32_t past = OrvGetGateDef(0, 3, def);
  EXPECT_NE(past, 0u);
  EXPECT_NE(past, 48u);
}

TEST_F(OrvhostTest, LookupByAddressIsPerVpi) {
  // 7 + 63 = 70 characters; the shorter keys are cut from it, so they differ from it only in
  // length.
  const std::string kLong = "0130010" + std::string(63, 'x');
  // These have to be named strings because the table below keeps their c_str() pointers; a
  // temporary would be gone before the loop reads them.
  const std::string l59 = kLong.substr(0, 59), l60 = kLong.substr(0, 60), l69 = kLong.substr(0, 69);
  // Has the address and VPI of gate 2 but a lower id, so a lookup that did not skip holes would
  // answer 0.
  orvhost::Gate hole = MakeGate("H", 2, "02301A0");
  hole.hole = true;
  orvhost::SetGates({
      hole,                             // 0: same text, a hole
      MakeGate("V2", 1, "02301A0"),     // 1: VPI 2
      MakeGate("V3", 2, "02301A0"),     // 2: VPI 3
      MakeGate("V3b", 2, "02301A1"),    // 3
      MakeGate("V3dup", 2, "02301A0"),  // 4: later duplicate
      MakeGate("L59", 2, kLong.substr(0, 59)),
      MakeGate("L60", 2, kLong.substr(0, 60)),
      MakeGate("L70", 2, kLong),
  });
  struct Case {
    // Counted from 1, so 3 searches the gates with vpiIndex 2. Of the two with 02301A0 there, the
    // lower id 2 wins over 4. Only the whole text matches: 02301A finds nothing and gives 5.
    uint8_t vpi;
    const char* text;
    uint32_t status;
    uint32_t id;
  } cases[] = {
      {3, "02301A0", 0, 2},
      {2, "02301A0", 0, 1},
      {3, "02301A1", 0, 3},
      {4, "02301A0", 5, 0},
      {3, "02301A", 5, 0},
      {3, "", 5, 0},
      // Addresses around the length a key on the stack holds, and past it.
      {3, l59.c_str(), 0, 5},
      {3, l60.c_str(), 0, 6},
      {3, kLong.c_str(), 0, 7},
      {3, l69.c_str(), 5, 0},
      {2, kLong.c_str(), 5, 0},
  };
  for (const Case& c : cases) {
    uint32_t id = 999;
    EXPECT_EQ(OrvGetGateIdByAddressStr(0, c.vpi, c.text, &id), c.status) << c.text;
    // After a failed lookup the id is not compared; only the status counts.
    if (c.status == 0) {
      EXPECT_EQ(id, c.id) << int(c.vpi) << " " << c.text;
    }
  }
}

TEST_F(OrvhostTest, CookTakesRawByTypeThenScales) {
  float f = -2.5f;
  uint32_t fbits;
  // Type 3 reads the raw value as the bits of a float, so the case needs the bit pattern of -2.5
  // and not a converted number.
  std::memcpy(&fbits, &f, sizeof fbits);
  struct Case {
    int32_t type;
    // Types 0, 1, 2 and 6 take their value from the upper half: 0x12340000 gives 0x1234, and
    // 0x0001FFFF gives 1. Types 3, 4 and 5 use all 32 bits.
    uint32_t raw;
    double scale, offset, expected;
  } cases[] = {
      {0, 0x12340000u, 1, 0, 0x1234},
      {1, 0xFFFF0000u, 1, 0, 65535},  // unsigned word
      {2, 0x0001FFFFu, 1, 0, 1},      // lower half ignored
      {6, 0x00010000u, 1, 0, 1},
      {4, 0x00012345u, 1, 0, 0x12345},
      {5, 0xFFFFFFFFu, 1, 0, 4294967295.0},
      {3, fbits, 1, 0, -2.5},
      {0, 0x00640000u, 0.5, 10, 60},  // 100 * 0.5 + 10
      {4, 1000u, 0.001, -1, 0},
  };
  for (const Case& c : cases) {
    // Clears the previous case's gate, so the new one has id 0 again.
    orvhost::Reset();
    orvhost::Gate g = MakeGate("G", 0, "00301", c.type);
    g.scale = c.scale;
    g.offset = c.offset;
    orvhost::AddGate(g);
    double v = -1;
    ASSERT_EQ(OrvCook(0, 0, c.raw, &v), 0u) << c.type;
    EXPECT_DOUBLE_EQ(v, c.expected) << "type " << c.type << " raw " << c.raw;
  }
}

TEST_F(OrvhostTest, CookFailsForHolesUnknownTypesAndMissingGates) {
  orvhost::Gate hole;
  hole.hole = true;
  // Type 9 is not one that OrvCook can convert. Unlike the hole's 48, the statuses for it and for
  // the missing gate 2 are only required to be nonzero.
  orvhost::SetGates({hole, MakeGate("X", 0, "00301", 9)});
  double v = 0;
  EXPECT_EQ(OrvCook(0, 0, 0, &v), 48u);
  EXPECT_NE(OrvCook(0, 1, 0, &v), 0u);
  EXPECT_NE(OrvCook(0, 2, 0, &v), 0u);
}

TEST_F(OrvhostTest, InjectionAnswersAfterSkipWithoutEffect) {
  orvhost::AddGate(MakeGate("G", 0, "00301"));
  // Status 77 for two calls after letting one through: of the flags 1 to 4, calls 2 and 3 are
  // answered by the injection.
  orvhost::InjectStatus(orvhost::Fn::SetGateFlag, 77, 2, 1);
  std::vector<uint32_t> statuses;
  for (uint16_t flag = 1; flag <= 4; flag++) statuses.push_back(OrvSetGateFlag(0, 0, flag, 0));
  EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 77, 77, 0}));
  // The injected calls left no trace but the count.
  auto calls = orvhost::FlagCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].flag, 1);
  EXPECT_EQ(calls[1].flag, 4);
  // Flag 4 comes from the last call, which went through; 2 and 3 did not reach the gate.
  EXPECT_EQ(orvhost::GetGate(0).flag, 4);
  EXPECT_EQ(orvhost::CallCount(orvhost::Fn::SetGateFlag), 4);
}

TEST_F(OrvhostTest, InjectionWorksForEveryFunction) {
  orvhost::AddGate(MakeGate("G", 0, "00301"));
  // Filled by the MkClient case and read by the RmClient case at the end. The lambdas capture by
  // reference, and the cases must stay in this order for the client to exist when it is removed.
  uint8_t client = 0;
  uint32_t u = 0, id = 0, ids[1] = {0};
  double d = 0;
  unsigned char def[328];
  // Each call succeeds without the injection.
  const std::pair<orvhost::Fn, std::function<uint32_t()>> cases[] = {
      {orvhost::Fn::MkClient, [&] { return OrvMkClient("LUDREX_No_03", 1, 0, &client); }},
      {orvhost::Fn::GetGateCount, [&] { return OrvGetGateCount(0, &u, &u, &u, &u); }},
      {orvhost::Fn::GetGateDef, [&] { return OrvGetGateDef(0, 0, def); }},
      {orvhost::Fn::SetGateSampleRate, [&] { return OrvSetGateSampleRate(0, ids, 1, 2500); }},
      {orvhost::Fn::SetGateFlag, [&] { return OrvSetGateFlag(0, 0, 16, 0); }},
      {orvhost::Fn::GetGateIdByAddressStr,
       [&] { return OrvGetGateIdByAddressStr(0, 1, "00301", &id); }},
      {orvhost::Fn::Cook, [&] { return OrvCook(0, 0, 0x10000, &d); }},
      {orvhost::Fn::PutGateVal, [&] { return OrvPutGateVal(1, 0, 2, 1.0, 100, 0); }},
      {orvhost::Fn::StartAlert,
       [&] { return OrvStartAlert(0, "VPIKTX", "t", 1000, 0, 1000, 0, 0, 0, 0, 1, 0xFFFF, &u); }},
      {orvhost::Fn::RmClient, [&] { return OrvRmClient(client); }},
  };
  for (const auto& [fn, call] : cases) {
    // One injected answer and nothing skipped, so the first call gives 33 and the second does the
    // real work. CallCount includes both.
    orvhost::InjectStatus(fn, 33, 1, 0);
    EXPECT_EQ(call(), 33u) << static_cast<int>(fn);
    EXPECT_EQ(call(), 0u) << static_cast<int>(fn);
    EXPECT_EQ(orvhost::CallCount(fn), 2) << static_cast<int>(fn);
  }
  // Only the second call of each left its trace.
  EXPECT_EQ(orvhost::ValueLog().size(), 1u);
  EXPECT_EQ(orvhost::Alerts().size(), 1u);
  ASSERT_EQ(orvhost::Clients().size(), 1u);
  EXPECT_TRUE(orvhost::Clients()[0].removed);
}

TEST_F(OrvhostTest, InjectionForeverUntilCleared) {
  orvhost::AddGate(MakeGate("G", 0, "00301"));
  // A count of -1 does not run out; only ClearInjections brings the normal answer back.
  orvhost::InjectStatus(orvhost::Fn::Cook, 4, -1, 0);
  double v;
  for (int i = 0; i < 5; i++) EXPECT_EQ(OrvCook(0, 0, 0, &v), 4u);
  orvhost::ClearInjections();
  EXPECT_EQ(OrvCook(0, 0, 0, &v), 0u);
}

TEST_F(OrvhostTest, LogKeepsEveryLevelAndPrintsFromTheChosenLevel) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  orvhost::SetPrintLevel(32, out);
  // Level 0 is below 32, so this line is kept in the log but must be missing from the file.
  err(0, "trace %d", 1);
  err(32, "VPIKTX> DoRead() crc error, retry %d", 3);
  // Ends in a newline of its own. The log keeps it, and the printed output must not get a second
  // one.
  err(64, "%s", "VPIKTX03 01: line\n");
  // Long enough to show that the formatted text is not cut, either in the log or in print.
  std::string big(5000, 'x');
  err(64, "%s|%s", big.c_str(), "end");

  auto log = orvhost::Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].level, 0);
  EXPECT_EQ(log[0].text, "trace 1");
  EXPECT_EQ(log[1].text, "VPIKTX> DoRead() crc error, retry 3");
  EXPECT_EQ(log[2].text, "VPIKTX03 01: line\n");
  EXPECT_EQ(log[3].text, big + "|end");

  // Reset forgets the lines but not where and from which level to print.
  orvhost::Reset();
  EXPECT_TRUE(orvhost::Log().empty());
  // One level on each side of 32, to show that the limit set before the Reset still holds.
  err(31, "below");
  err(33, "after reset");

  std::rewind(out);
  std::string printed;
  for (int c; (c = std::fgetc(out)) != EOF;) printed.push_back(static_cast<char>(c));
  std::fclose(out);
  orvhost::SetPrintLevel(-1);
  EXPECT_EQ(printed, "VPIKTX> DoRead() crc error, retry 3\nVPIKTX03 01: line\n" + big +
                         "|end\nafter reset\n");
}

TEST_F(OrvhostTest, ValuesAlertsClientsAndSampleRatesAreRecorded) {
  orvhost::SetGates({MakeGate("A", 0, "00101"), MakeGate("B", 0, "00102")});
  EXPECT_EQ(OrvPutGateVal(7, 1, 2, 12.5, 1141549530u, 0), 0u);
  // Gate 9 does not exist. The call is refused and leaves no entry, so the log below holds one
  // value.
  EXPECT_NE(OrvPutGateVal(7, 9, 2, 1.0, 0, 0), 0u);
  auto values = orvhost::ValueLog();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].clientId, 7);
  EXPECT_EQ(values[0].gateId, 1u);
  EXPECT_EQ(values[0].kind, 2);
  EXPECT_EQ(values[0].value, 12.5);
  EXPECT_EQ(values[0].timestamp, 1141549530u);

  uint32_t out = 99;
  std::string text = "VPIKTX03 01: connected";
  OrvStartAlert(0, "VPIKTX", text.c_str(), 1000, 0x40000000u, 1000, 0, 0x1234, 0, 0, 1, 0xFFFF,
                &out);
  // Changes the caller's string after the call; the alert must have its own copy to show the old
  // text.
  text.assign("overwritten");
  EXPECT_EQ(out, 0u);
  auto alerts = orvhost::Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].source, "VPIKTX");
  EXPECT_EQ(alerts[0].text, "VPIKTX03 01: connected");
  EXPECT_EQ(alerts[0].a4, 1000);
  EXPECT_EQ(alerts[0].flags, 0x40000000u);
  EXPECT_EQ(alerts[0].a6, 1000);
  EXPECT_EQ(alerts[0].options, 0x1234);
  EXPECT_EQ(alerts[0].a11, 1);
  EXPECT_EQ(alerts[0].a12, 0xFFFFu);

  uint8_t c1 = 0, c2 = 0;
  EXPECT_EQ(OrvMkClient("LUDREX_No_03", 1, 0, &c1), 0u);
  EXPECT_EQ(OrvMkClient("LUDREX_No_04", 1, 0, &c2), 0u);
  // Client ids start at 1 and go up by one.
  EXPECT_EQ(c1, 1);
  EXPECT_EQ(c2, 2);
  EXPECT_EQ(OrvRmClient(c1), 0u);
  EXPECT_NE(OrvRmClient(c1), 0u);  // already removed
  auto clients = orvhost::Clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].name, "LUDREX_No_03");
  // A removed client stays in the list and is only marked, so the positions of the others do not
  // move.
  EXPECT_TRUE(clients[0].removed);
  EXPECT_FALSE(clients[1].removed);

  uint32_t ids[] = {1, 5};
  // The bad id makes the whole call fail but does not undo the good one: gate 1 has its new rate,
  // and both ids are recorded as separate entries.
  EXPECT_NE(OrvSetGateSampleRate(0, ids, 2, 2500), 0u);  // 5 does not exist
  EXPECT_EQ(orvhost::GetGate(1).sampleRate, 2500);
  ASSERT_EQ(orvhost::SampleRateCalls().size(), 2u);
  EXPECT_EQ(orvhost::SampleRateCalls()[0].rate, 2500u);
}

// With keeping off, lines and values are counted and still printed, not kept;
// a value for a missing gate is refused either way and not counted.
TEST_F(OrvhostTest, KeepingOffCountsLinesAndValuesWithoutKeepingThem) {
  orvhost::SetGates({MakeGate("A", 0, "00101")});
  // Logged while keeping is still on. It counts towards LinesLogged together with the next line,
  // which makes 2, but only this one is in the log.
  err(64, "kept %d", 1);
  EXPECT_EQ(OrvPutGateVal(1, 0, 2, 1.0, 1, 0), 0u);
  orvhost::SetKeeping(false);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  orvhost::SetPrintLevel(32, out);
  err(64, "counted %d", 2);
  EXPECT_EQ(OrvPutGateVal(1, 0, 2, 2.0, 2, 0), 0u);
  EXPECT_NE(OrvPutGateVal(1, 7, 2, 3.0, 3, 0), 0u);
  // Stops printing before the file is read back and closed.
  orvhost::SetPrintLevel(-1);
  EXPECT_EQ(orvhost::LinesLogged(), 2u);
  EXPECT_EQ(orvhost::ValuesLogged(), 2u);
  ASSERT_EQ(orvhost::Log().size(), 1u);
  EXPECT_EQ(orvhost::Log()[0].text, "kept 1");
  ASSERT_EQ(orvhost::ValueLog().size(), 1u);
  std::rewind(out);
  char printed[64] = {};
  ASSERT_NE(std::fgets(printed, sizeof printed, out), nullptr);
  EXPECT_NE(std::string(printed).find("counted 2"), std::string::npos);
  std::fclose(out);
  // Sets the counts to 0 and turns keeping on again, so the next line is in the log without a
  // SetKeeping(true).
  orvhost::Reset();
  EXPECT_EQ(orvhost::LinesLogged(), 0u);
  err(64, "kept again");
  EXPECT_EQ(orvhost::Log().size(), 1u);
}

TEST_F(OrvhostTest, ConcurrentLoggingKeepsEveryLine) {
  orvhost::AddGate(MakeGate("G", 0, "00301"));
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) {
        err(64, "thread %d line %d", t, i);
        OrvPutGateVal(1, 0, 2, i, 0, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 * 200 = 800 entries in each log. Only the totals are checked, because the order between
  // threads is open.
  EXPECT_EQ(orvhost::Log().size(), size_t{kThreads * kLines});
  EXPECT_EQ(orvhost::ValueLog().size(), size_t{kThreads * kLines});
}

}  // namespace
