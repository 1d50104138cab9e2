// The address-parser commands through VpiMain: host gate type checks, block
// limits and the sampling set-up of single gates in the host's gate table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "orvhost/orvhost_control.h"

namespace vpiktx {
namespace {

using orvhost::Fn;

// Running totals of the three host functions the parser may use for sampling. The field order
// matters, because Now() and Since() fill the struct by position.
struct HostCalls {
  int getDef, sampleRate, flag;
  static HostCalls Now() {
    return {orvhost::CallCount(Fn::GetGateDef), orvhost::CallCount(Fn::SetGateSampleRate),
            orvhost::CallCount(Fn::SetGateFlag)};
  }
  // The totals are not reset between calls, so a test works with the difference between two
  // snapshots.
  HostCalls Since(const HostCalls& before) const {
    return {getDef - before.getDef, sampleRate - before.sampleRate, flag - before.flag};
  }
};

// What one parser call left behind. The gate is copied from the record whatever the status, so it
// is meaningful only when status is 0.
struct Outcome {
  int32_t status;
  std::vector<std::string> lines;  // level-32 lines of the call
  HostCalls calls;
  GateAddress gate;
};

class ParseCommandsTest : public test::DriverTest {
 protected:
  // The init file has to exist before ColdStart() reads it. It makes station 05 a P200X, which is
  // why the tables below accept float gates on 05 and refuse them on 06.
  void SetUp() override {
    test::DriverTest::SetUp();
    if (HasFatalFailure()) return;
    WriteFile("VPIKTX03.INT", "P200X = 05\n");
    ASSERT_EQ(ColdStart(), 0);
  }

  // A host gate with this text; returns its id.
  uint32_t AddGate(const std::string& text, int32_t sampleRate = 0,
                   const std::string& name = "Tank level") {
    orvhost::Gate g;
    g.name = name;
    // The host table counts drivers from 0, one less than vpiNumber_.
    g.vpiIndex = static_cast<int32_t>(vpiNumber_) - 1;
    g.addressText = text;
    g.sampleRate = sampleRate;
    return orvhost::AddGate(g);
  }

  // Runs one parser command and gathers everything it caused. The log is cleared and the host
  // calls are counted just before the call, so the gates a test adds first do not show up in the
  // result.
  Outcome Run(uint32_t command, const char* text, int32_t hostGateType, int32_t count,
              uint32_t gateId) {
    GateParseRecord record{};
    record.addressText = text;
    record.gateId = static_cast<int32_t>(gateId);
    record.hostGateType = hostGateType;
    record.count = count;
    orvhost::ClearLog();
    HostCalls before = HostCalls::Now();
    Outcome out{};
    out.status = Call(command, &record);
    out.calls = HostCalls::Now().Since(before);
    out.lines = test::LogTexts(32);
    out.gate = record.gate;
    // Compares all logged lines with those of level 32. A parser line at another level would be
    // missing from out.lines, and this check is what reveals it.
    EXPECT_EQ(test::LogTexts().size(), out.lines.size()) << "lines at another level";
    return out;
  }

  Outcome Single(const char* text, int32_t hostGateType, uint32_t gateId) {
    return Run(VPI_SINGLE_ADDRESS_PARSER, text, hostGateType, 1, gateId);
  }
  // The host gate type is fixed at a 16-bit one. Blocks of bits, counters and floats are accepted
  // with it below, so the type plays no part for blocks.
  Outcome Block(const char* text, int32_t count) {
    return Run(VPI_BLOCK_ADDRESS_PARSER, text, VPI_GATE_16BIT_0, count, 0);
  }
};

// An empty text stands for no log line at all, not for one empty line.
std::vector<std::string> Lines(const std::string& line) {
  if (line.empty()) return {};
  return {line};
}

struct TypeCase {
  const char* text;
  int32_t hostGateType;
  int32_t status;
  std::string line;  // "" = none
};

TEST_F(ParseCommandsTest, SingleGateNeedsAHostGateTypeThatSuitsTheParse) {
  // The accepted host gate types, as the rows show them: 6 for digital gates, 0 to 2 for 16 bit, 4
  // and 5 for 32 bit, 3 for float. A trailing bit digit turns a word gate into a digital one, so
  // 0130010 needs a 16-bit type and 0130010F needs 6. The same holds for the clock gate, 12S0000
  // against 12S00003. Values outside the list, such as -1, 7 and 64, get the same message as a
  // wrong type.
  const TypeCase cases[] = {
      {"0A10012", 0, 1, "VPIKTX> SingleParse() gate type should be DIGITAL, '0A10012'"},
      {"0A20012", 6, 0, ""},
      {"0130010F", 0, 1, "VPIKTX> SingleParse() gate type should be DIGITAL, '0130010F'"},
      {"0130010F", 6, 0, ""},
      {"0440010F", 6, 0, ""},
      {"0130010", 6, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '0130010'"},
      {"0130010", 3, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '0130010'"},
      {"0130010", 0, 0, ""},
      {"0130010", 1, 0, ""},
      {"0440010", 2, 0, ""},
      {"0130010", 7, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '0130010'"},
      {"0130010", -1, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '0130010'"},
      {"0130010", 64, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '0130010'"},
      {"05C0100", 3, 1, "VPIKTX> SingleParse() gate type should be 32 bit, '05C0100'"},
      {"05C0100", 6, 1, "VPIKTX> SingleParse() gate type should be 32 bit, '05C0100'"},
      {"05C0100", 4, 0, ""},
      {"05C0100", 5, 0, ""},
      {"05F0100", 4, 1, "VPIKTX> SingleParse() gate type should be FLOAT, '05F0100'"},
      {"05F0100", 3, 0, ""},  // station 05 is a P200X by the .INT file
      {"06F0100", 3, 1, "VPIKTX> Parse() float gates only supported on P200X"},
      {"07HA", 6, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '07HA'"},
      {"07HA", 0, 0, ""},
      {"12E0000", 6, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '12E0000'"},
      {"12E0000", 1, 0, ""},
      {"12I0000", 6, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '12I0000'"},
      {"12I0000", 2, 0, ""},
      {"12D0000", 6, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '12D0000'"},
      {"12D0000", 0, 0, ""},
      {"$A03-018", 6, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '$A03-018'"},
      {"$A03-018", 0, 0, ""},
      {"12S0000", 6, 1, "VPIKTX> SingleParse() gate type should be 16 bit, '12S0000'"},
      {"12S0000", 0, 0, ""},
      {"12S00003", 0, 1, "VPIKTX> SingleParse() gate type should be DIGITAL, '12S00003'"},
      {"12S00003", 6, 0, ""},
      // A refused parse is passed on with its own line only.
      {"0A100120", 6, 1, "VPIKTX> Parse() spec. dig. gates only on 16 bit gates, '0A100120'"},
      {"01030A0", 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.hostGateType));
    // Each row gets a real gate with a matching id, so a host call made in spite of a refusal
    // would have a gate to act on.
    uint32_t id = AddGate(c.text, 1000);
    Outcome out = Single(c.text, c.hostGateType, id);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.lines, Lines(c.line));
    // A refused gate must leave the host table alone. The calls made for accepted gates are the
    // subject of the next test.
    if (c.status != 0) {
      EXPECT_EQ(out.calls.getDef + out.calls.sampleRate + out.calls.flag, 0);
    }
  }
}

// One gate text with the sampling rate it starts with, and whether the parser should take it out
// of sampling.
struct SamplingCase {
  const char* text;
  int32_t hostGateType;
  int32_t definedRate;  // the gate's sampleRate in the host table
  bool setUp;           // gate tied to the on-line connection
};

TEST_F(ParseCommandsTest, TiedSingleGatesStartOutOfSampling) {
  const SamplingCase cases[] = {
      {"0A10012", 6, 0, true},   {"0A20012", 6, 750, true}, {"0130010", 0, 0, true},
      {"0130010", 1, 300, true}, {"0130010F", 6, 0, true},  {"0440010", 2, 0, true},
      {"05C0100", 4, 0, true},   {"05F0100", 3, 0, true},   {"12S0000", 0, 0, true},
      {"07HA", 0, 0, false},     {"07H0001", 0, 0, false},  {"12E0000", 0, 0, false},
      {"12I0000", 0, 0, false},  {"12D0000", 0, 0, false},  {"$A03-018", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t id = AddGate(c.text, c.definedRate);
    // Flag 4 is set beforehand so that the two results differ: an untouched gate still shows 4, a
    // gate taken out of sampling shows 16.
    orvhost::SetGateFlagValue(id, 4);
    Outcome out = Single(c.text, c.hostGateType, id);
    ASSERT_EQ(out.status, 0);
    EXPECT_TRUE(out.lines.empty());
    orvhost::Gate gate = orvhost::GetGate(id);
    if (!c.setUp) {
      // An untied gate is not even looked up in the host table, and both its flag and its rate
      // stay as they were.
      EXPECT_EQ(out.calls.getDef + out.calls.sampleRate + out.calls.flag, 0);
      EXPECT_EQ(gate.flag, 4);
      EXPECT_EQ(gate.sampleRate, c.definedRate);
      continue;
    }
    EXPECT_EQ(out.calls.getDef, 1);
    EXPECT_EQ(out.calls.flag, 1);
    EXPECT_EQ(gate.flag, 16);
    // This has to be fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(orvhost::FlagCalls().empty());
    EXPECT_EQ(orvhost::FlagCalls().back().gateId, id);
    // A rate of 0 means that none was defined, and 2500 is filled in. A rate that is present, such
    // as 750 or 300, is kept and no call is made for it.
    if (c.definedRate == 0) {
      EXPECT_EQ(out.calls.sampleRate, 1);
      EXPECT_EQ(gate.sampleRate, 2500);
      ASSERT_FALSE(orvhost::SampleRateCalls().empty());
      EXPECT_EQ(orvhost::SampleRateCalls().back().gateId, id);
      EXPECT_EQ(orvhost::SampleRateCalls().back().rate, 2500u);
    } else {
      EXPECT_EQ(out.calls.sampleRate, 0);
      EXPECT_EQ(gate.sampleRate, c.definedRate);
    }
  }
}

// One injected host status, the line it should cause and how many of the later calls are still
// made.
struct FailureCase {
  Fn fn;
  uint32_t status;
  std::string line;  // with %u of the gate id filled by the test: "{id}"
  int sampleRateCalls, flagCalls;
};

TEST_F(ParseCommandsTest, HostCallFailuresAreLoggedAndTheGateAccepted) {
  // Without the definition the set-up ends there, so neither the rate nor the flag is sent and the
  // line can name the gate only by id. A failed rate call does not stop the flag call. A status is
  // cut to 16 bits: 0x10002 is reported as rc2, and 0x10000 becomes 0 and counts as success.
  const FailureCase cases[] = {
      {Fn::GetGateDef, 7, "VPIKTX> SingleParse() GetGateDef(id{id}) rc7", 0, 0},
      {Fn::GetGateDef, 48, "VPIKTX> SingleParse() GetGateDef(id{id}) rc48", 0, 0},
      {Fn::GetGateDef, 0x10002, "VPIKTX> SingleParse() GetGateDef(id{id}) rc2", 0, 0},
      {Fn::SetGateSampleRate, 3, "VPIKTX> SingleParse() SetGateSampleRate('Pump 4') rc3", 1, 1},
      {Fn::SetGateFlag, 9, "VPIKTX> SingleParse() SetGateFlag('Pump 4') rc9", 1, 1},
      // Only the low 16 bits of a host status count.
      {Fn::SetGateFlag, 0x10000, "", 1, 1},
  };
  for (const auto& c : cases) {
    // The rate is 0 so that SetGateSampleRate() is really called. With a defined rate the row that
    // makes it fail would have nothing to fail.
    uint32_t id = AddGate("0130010", 0, "Pump 4");
    SCOPED_TRACE(id);
    // The status is injected after AddGate() and removed straight after the parse, so it affects
    // this one call and not the next row.
    orvhost::InjectStatus(c.fn, c.status);
    Outcome out = Single("0130010", 0, id);
    orvhost::ClearInjections();
    // A host failure is logged but does not refuse the gate: the address itself was good.
    EXPECT_EQ(out.status, 0);
    std::string line = c.line;
    // Each row adds a gate, so the id is known only at run time. The 4 is the length of "{id}".
    if (auto at = line.find("{id}"); at != std::string::npos) {
      line.replace(at, 4, std::to_string(id));
    }
    EXPECT_EQ(out.lines, Lines(line));
    EXPECT_EQ(out.calls.getDef, 1);
    EXPECT_EQ(out.calls.sampleRate, c.sampleRateCalls);
    EXPECT_EQ(out.calls.flag, c.flagCalls);
  }
}

TEST_F(ParseCommandsTest, UnknownGateIdIsAcceptedWithTheDefinitionLine) {
  // No gate has been added in this test, so the id is unknown to the host table.
  Outcome out = Single("0130010", 0, 4321);
  EXPECT_EQ(out.status, 0);
  ASSERT_EQ(out.lines.size(), 1u);
  // rfind() with position 0 tests for a prefix. The number after rc is left open because it is the
  // host's own status for an unknown id.
  EXPECT_EQ(out.lines[0].rfind("VPIKTX> SingleParse() GetGateDef(id4321) rc", 0), 0u)
      << out.lines[0];
  EXPECT_EQ(out.calls.sampleRate + out.calls.flag, 0);
}

// One block address with its count. Refused rows leave the gate empty, as it is not compared for
// them.
struct BlockCase {
  const char* text;
  int32_t count;
  int32_t status;
  std::string line;
  GateAddress gate;  // compared when accepted
};

TEST_F(ParseCommandsTest, BlocksFitOneReadReply) {
  // The limits all come to 240 data bytes: 1920 bits / 8, 120 words * 2 and 60 double words * 4. A
  // count of 0 or below is accepted. INT32_MAX must be refused, although INT32_MAX * 16 wraps to
  // -16 in 32 bits and would then look small. The row 0130100F with count 500 shows that the bit
  // digit is refused before the size is checked. Type C and F addresses are halved, 0x100 becoming
  // 0x80.
  const BlockCase cases[] = {
      {"0110000", 1920, 0, "", {0x01, '1', 0, -1, 1}},
      {"0110000", 1921, 1, "VPIKTX> BlockParse() illegal block size", {}},
      {"0120000", 1920, 0, "", {0x01, '2', 0, -1, 1}},
      {"0120000", 1921, 1, "VPIKTX> BlockParse() illegal block size", {}},
      {"0130100", 120, 0, "", {0x01, '3', 0x100, -1, 16}},
      {"0130100", 121, 1, "VPIKTX> BlockParse() illegal block size", {}},
      {"0140100", 120, 0, "", {0x01, '4', 0x100, -1, 16}},
      {"0140100", 121, 1, "VPIKTX> BlockParse() illegal block size", {}},
      {"05C0100", 60, 0, "", {0x05, 'C', 0x80, -1, 32}},
      {"05C0100", 61, 1, "VPIKTX> BlockParse() illegal block size", {}},
      {"05F0100", 60, 0, "", {0x05, 'F', 0x80, -1, 32}},
      {"05F0100", 61, 1, "VPIKTX> BlockParse() illegal block size", {}},
      {"0130100", 0, 0, "", {0x01, '3', 0x100, -1, 16}},
      {"0130100", -5, 0, "", {0x01, '3', 0x100, -1, 16}},
      {"0130100", INT32_MIN, 0, "", {0x01, '3', 0x100, -1, 16}},
      {"0130100", INT32_MAX, 1, "VPIKTX> BlockParse() illegal block size", {}},
      {"12S0000", 1, 1, "VPIKTX> BlockParse() illegal memtype for blocks", {}},
      {"12I0000", 1, 1, "VPIKTX> BlockParse() illegal memtype for blocks", {}},
      {"12E0000", 1, 1, "VPIKTX> BlockParse() illegal memtype for blocks", {}},
      {"12D0000", 1, 1, "VPIKTX> BlockParse() illegal memtype for blocks", {}},
      {"07HA", 6, 1, "VPIKTX> BlockParse() illegal memtype for blocks", {}},
      {"$A03-018", 1, 1, "VPIKTX> BlockParse() illegal memtype for blocks", {}},
      {"01301000", 2, 1, "VPIKTX> BlockParse() no spec. dig. gates as block", {}},
      {"0130100F", 500, 1, "VPIKTX> BlockParse() no spec. dig. gates as block", {}},
      {"06F0100", 2, 1, "VPIKTX> Parse() float gates only supported on P200X", {}},
      {"01030A0", 2, 1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " count " + std::to_string(c.count));
    Outcome out = Block(c.text, c.count);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.lines, Lines(c.line));
    // Blocks leave the sampling set-up alone, whether they are accepted or not.
    EXPECT_EQ(out.calls.getDef + out.calls.sampleRate + out.calls.flag, 0);
    if (c.status == 0) {
      EXPECT_EQ(out.gate.station, c.gate.station);
      EXPECT_EQ(out.gate.memoryType, c.gate.memoryType);
      EXPECT_EQ(out.gate.address, c.gate.address);
      EXPECT_EQ(out.gate.bitNumber, c.gate.bitNumber);
      EXPECT_EQ(out.gate.width, c.gate.width);
    }
  }
}

}  // namespace
}  // namespace vpiktx
