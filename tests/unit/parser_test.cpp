// Gate address parser and memory-type table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "address/address.h"
#include "orvhost/orvhost_control.h"

namespace vpiktx {
namespace {

// Checks Parse, which turns a gate address text into a GateAddress, and FindMemoryType, the lookup
// by letter. The two table tests pass each text through RunParse, which builds a fresh instance,
// request and record, calls Parse once and returns the result, the gate and the logged lines as an
// Outcome. Accepted rows compare the gate and want an empty log; refused rows compare the log
// instead. The log is state shared by the whole process, so it has to be cleared before the call
// whose lines are to be compared.
constexpr uint8_t kP200 = 0;
// The tables use the model values 0, 1 and 2, and float gates pass only with this one.
constexpr uint8_t kP200X = 1;

// After a refusal the gate is still copied here, but no test compares it, so the tables say
// nothing about what a refused call leaves in it.
struct Outcome {
  int result;
  GateAddress gate;              // compared when result is 0
  std::vector<std::string> log;  // every line logged by the call
};

// Runs Parse on a heap copy of exactly text.size() + 1 bytes, so a read past
// the NUL is caught by AddressSanitizer. Fields around the GateAddress carry
// sentinels that the parser must leave alone.
Outcome RunParse(const std::string& text, uint32_t vpiNumber = 3, uint8_t model = kP200) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  // c_str() has a NUL at index size(), so the one byte more that is copied is the terminator.
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);

  auto instance = std::make_unique<VpiInstance>();
  // Zeroing gives each station model 0, which is kP200. Only station 0x05 then gets the model of
  // the row, so "06F0100" is refused even in a row that asks for kP200X.
  std::memset(instance.get(), 0, sizeof(VpiInstance));
  instance->stationModel[0x05] = model;

  VpiRequest request{};
  request.instance = instance.get();
  request.command = VPI_SINGLE_ADDRESS_PARSER;
  // Only the "$A" form is compared with this number: "$A03-012" is accepted under 3 and refused
  // under 4, while the other texts never mention it.
  request.vpiNumber = vpiNumber;

  GateParseRecord record{};
  record.addressText = copy.get();
  record.gateId = 0x1234;
  record.hostGateType = 77;
  record.count = -9;
  // -7 differs from -1, which is the bit number of a gate without one. A field that Parse forgets
  // to set therefore shows up as -7 and matches no accepted row.
  record.gate = GateAddress{-7, -7, -7, -7, -7};
  request.argument = &record;

  // Lines left by an earlier call would otherwise be counted as lines of this one.
  orvhost::ClearLog();
  Outcome out{};
  out.result = Parse(instance.get(), &record, &request);
  out.gate = record.gate;
  for (const auto& line : orvhost::Log()) {
    // Each refusal must be logged at level 32. The level is checked here because the Outcome keeps
    // only the text.
    EXPECT_EQ(line.level, 32) << line.text;
    out.log.push_back(line.text);
  }
  // Compares the pointer, not the characters: the record must still refer to the caller's own text
  // after the call.
  EXPECT_EQ(record.addressText, copy.get());
  EXPECT_EQ(record.gateId, 0x1234);
  EXPECT_EQ(record.hostGateType, 77);
  EXPECT_EQ(record.count, -9);
  return out;
}

// Comparing field by field makes a failure name the field that differs; the SCOPED_TRACE of the
// caller adds the text that was parsed.
void ExpectGate(const GateAddress& got, const GateAddress& want) {
  EXPECT_EQ(got.station, want.station);
  EXPECT_EQ(got.memoryType, want.memoryType);
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.bitNumber, want.bitNumber);
  EXPECT_EQ(got.width, want.width);
}

struct Accepted {
  const char* text;
  uint32_t vpiNumber;
  uint8_t model;  // of station 0x05
  GateAddress gate;
};

// In "0130010F" the station is hex 01, the type '3', the address hex 0010 and the eighth character
// the bit, F = 15. Types C and F are 32 bits wide and their address is halved, so "05C0100" gives
// 0x0080. A letter after H is stored as its character code, 'A' as 0x41. In "$A03-012" the 03 must
// equal the VPI number and 012 is a decimal station.
TEST(Parse, AcceptedTextsGiveTheirFields) {
  // The braces inside a row are station, memory type, address, bit number and width in bits.
  const Accepted cases[] = {
      {"0130010F", 3, kP200, {0x01, '3', 0x0010, 15, 16}},
      {"01300100", 3, kP200, {0x01, '3', 0x0010, 0, 16}},
      {"0A10012", 3, kP200, {0x0A, '1', 0x0012, -1, 1}},
      {"0A20012", 3, kP200, {0x0A, '2', 0x0012, -1, 1}},
      {"FF4FFFF", 3, kP200, {0xFF, '4', 0xFFFF, -1, 16}},
      {"0040000", 3, kP200, {0x00, '4', 0x0000, -1, 16}},
      {"05C0100", 3, kP200, {0x05, 'C', 0x0080, -1, 32}},
      {"05CFFFE", 3, kP200, {0x05, 'C', 0x7FFF, -1, 32}},
      {"05F0100", 3, kP200X, {0x05, 'F', 0x0080, -1, 32}},
      {"07HA", 3, kP200, {0x07, 'H', 0x41, -1, 16}},
      {"07HO", 3, kP200, {0x07, 'H', 0x4F, -1, 16}},
      {"07HJ", 3, kP200, {0x07, 'H', 0x4A, -1, 16}},
      {"07HH", 3, kP200, {0x07, 'H', 0x48, -1, 16}},
      {"07HM", 3, kP200, {0x07, 'H', 0x4D, -1, 16}},
      {"07HS", 3, kP200, {0x07, 'H', 0x53, -1, 16}},
      {"07H0001", 3, kP200, {0x07, 'H', 1, -1, 16}},
      {"07H1 AB", 3, kP200, {0x07, 'H', 1, -1, 16}},  // the blank ends the number
      {"$A03-012", 3, kP200, {12, 'A', 0, -1, 16}},
      {"$A03-  7", 3, kP200, {7, 'A', 0, -1, 16}},  // leading blanks skipped
      {"$A03-2 9", 3, kP200, {2, 'A', 0, -1, 16}},  // a blank ends the number
      {"$A03-255", 3, kP200, {255, 'A', 0, -1, 16}},
      {"$A49-000", 49, kP200, {0, 'A', 0, -1, 16}},
      {"$A0F-1", 0, kP200, {1, 'A', 0, -1, 16}},  // one VPI digit, ends at F
      {"013A 12", 3, kP200, {0x01, '3', 0x000A, -1, 16}},
      {"013A-12", 3, kP200, {0x01, '3', 0x000A, -1, 16}},
      {"013A-12F", 3, kP200, {0x01, '3', 0x000A, 15, 16}},
      {"12S0000", 3, kP200, {0x12, 'S', 0x0000, -1, 16}},
      {"12S00003", 3, kP200, {0x12, 'S', 0x0000, 3, 16}},
      {"12E0001", 3, kP200, {0x12, 'E', 0x0001, -1, 16}},
      {"12I0002", 3, kP200, {0x12, 'I', 0x0002, -1, 16}},
      {"12D0003", 3, kP200, {0x12, 'D', 0x0003, -1, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = RunParse(c.text, c.vpiNumber, c.model);
    // ASSERT leaves the whole test, so the rows after the first refused text are not run.
    ASSERT_EQ(out.result, 0);
    // front() is evaluated only when the expectation fails, and then the log has at least one
    // line, so an empty log is never indexed.
    EXPECT_TRUE(out.log.empty()) << out.log.front();
    ExpectGate(out.gate, c.gate);
  }
}

struct Refused {
  std::string text;
  uint32_t vpiNumber;
  uint8_t model;
  std::string line;  // "" = refused without a line
};

// The rows also fix the order of the checks. "zzzzzzzzz" is refused for its length although its
// characters are bad too, and "05F0101" gets the model line on a kP200 but the even-address line
// on a kP200X. Swapping two checks in Parse changes which line the host sees.
TEST(Parse, RefusedTextsLogOneExactLine) {
  // Lines are matched character for character, including the two prefixes "VPIKT>" and "VPIKTX>"
  // and the double blank in "VPI number in  '".
  const Refused cases[] = {
      // Length first, before any character is examined.
      {"013000100", 3, kP200, "VPIKTX> Parse() illegal gate address string length, '013000100'"},
      {"zzzzzzzzz", 3, kP200, "VPIKTX> Parse() illegal gate address string length, 'zzzzzzzzz'"},
      // A longer text is quoted by the 9 characters the parser looks at.
      {"0130010000000ABCDEF", 3, kP200,
       "VPIKTX> Parse() illegal gate address string length, '013001000'"},
      {"01", 3, kP200, "VPIKTX> Parse() illegal gate address string length, '01'"},
      {"0", 3, kP200, "VPIKTX> Parse() illegal gate address string length, '0'"},
      {"0130", 3, kP200, "VPIKTX> Parse() illegal gate address string length, '0130'"},
      {"013001", 3, kP200, "VPIKTX> Parse() illegal gate address string length, '013001'"},
      {"010", 3, kP200, "VPIKTX> Parse() illegal gate address string length, '010'"},
      // Per-position character sets, 1-based position of the first bad one.
      {"01300a0", 3, kP200, "VPIKTX> Parse() illegal char #6 in 01300a0"},
      {"$A55-001", 3, kP200, "VPIKTX> Parse() illegal char #3 in $A55-001"},
      {"G130010", 3, kP200, "VPIKTX> Parse() illegal char #1 in G130010"},
      {"0$30010", 3, kP200, "VPIKTX> Parse() illegal char #2 in 0$30010"},
      {"01A0010", 3, kP200, "VPIKTX> Parse() illegal char #3 in 01A0010"},
      {"013 010", 3, kP200, "VPIKTX> Parse() illegal char #4 in 013 010"},
      {"0130+10", 3, kP200, "VPIKTX> Parse() illegal char #5 in 0130+10"},
      {"01300-0", 3, kP200, "VPIKTX> Parse() illegal char #6 in 01300-0"},
      {"013001-", 3, kP200, "VPIKTX> Parse() illegal char #7 in 013001-"},
      {"0130010-", 3, kP200, "VPIKTX> Parse() illegal char #8 in 0130010-"},
      {"0130010f", 3, kP200, "VPIKTX> Parse() illegal char #8 in 0130010f"},
      // Auto-answer form.
      {"$B03-012", 3, kP200, "VPIKT> Parse() error in '$A... address, '$B03-012'"},
      {"$A03 012", 3, kP200, "VPIKT> Parse() error in '$A... address, '$A03 012'"},
      {"$A03", 3, kP200, "VPIKT> Parse() error in '$A... address, '$A03'"},
      {"$", 3, kP200, "VPIKT> Parse() error in '$A... address, '$'"},
      {"$AC3-012", 3, kP200, "VPIKT> Parse() error in VPI number '$A... addr., '$AC3-012'"},
      {"$A03-012", 4, kP200, "VPIKT> Parse() ill. VPI number in  '$A03-012'"},
      {"$A3A-012", 30, kP200, "VPIKT> Parse() ill. VPI number in  '$A3A-012'"},
      {"$A03-A12", 3, kP200, "VPIKT> Parse() error in plc number '$A... addr., '$A03-A12'"},
      {"$A03-", 3, kP200, "VPIKT> Parse() error in plc number '$A... addr., '$A03-'"},
      {"$A03-   ", 3, kP200, "VPIKT> Parse() error in plc number '$A... addr., '$A03-   '"},
      {"$A03-300", 3, kP200, "VPIKT> Parse() plc number out of range in  '$A03-300'"},
      {"$A03-256", 3, kP200, "VPIKT> Parse() plc number out of range in  '$A03-256'"},
      // Station and address.
      {"", 3, kP200, "VPIKTX> Parse() illegal station number, ''"},
      {"013H010", 3, kP200, "VPIKTX> Parse() illegal gate addr, '013H010'"},
      {"013S   ", 3, kP200, "VPIKTX> Parse() illegal gate addr, '013S   '"},
      // Time gates.
      {"07HB", 3, kP200, "VPIKTX> Parse() illegal address for mem type H, '07HB'"},
      {"07H0002", 3, kP200, "VPIKTX> Parse() illegal gate addr for H gate, '07H0002'"},
      {"07H0000", 3, kP200, "VPIKTX> Parse() illegal gate addr for H gate, '07H0000'"},
      {"07HS001", 3, kP200, "VPIKTX> Parse() illegal gate addr for H gate, '07HS001'"},
      {"07H00", 3, kP200, "VPIKTX> Parse() illegal gate addr str len for H gate, '07H00'"},
      {"07H", 3, kP200, "VPIKTX> Parse() illegal gate addr str len for H gate, '07H'"},
      {"07H00010", 3, kP200, "VPIKTX> Parse() illegal gate addr str len for H gate, '07H00010'"},
      // Width checks.
      {"05C0101", 3, kP200, "VPIKTX> Parse() addr of counter/chrono should be even, '05C0101'"},
      {"05F0100", 3, kP200, "VPIKTX> Parse() float gates only supported on P200X"},
      {"05F0101", 3, kP200, "VPIKTX> Parse() float gates only supported on P200X"},
      {"05F0100", 3, 2, "VPIKTX> Parse() float gates only supported on P200X"},
      {"06F0100", 3, kP200X, "VPIKTX> Parse() float gates only supported on P200X"},
      {"05F0101", 3, kP200X, "VPIKTX> Parse() addr of float gates should be even, '05F0101'"},
      // Bit number.
      {"0A100120", 3, kP200, "VPIKTX> Parse() spec. dig. gates only on 16 bit gates, '0A100120'"},
      {"05C01002", 3, kP200, "VPIKTX> Parse() spec. dig. gates only on 16 bit gates, '05C01002'"},
      {"0130010 ", 3, kP200, "VPIKTX> Parse() illegal bit number, '0130010 '"},
      // Memory type "0": silent.
      {"01030A0", 3, kP200, ""},
      {"0100000F", 3, kP200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = RunParse(c.text, c.vpiNumber, c.model);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(out.result, 1);
    if (c.line.empty()) {
      EXPECT_TRUE(out.log.empty()) << out.log.front();
    } else {
      // Comparing the whole vector also fails when a refusal logs a second line.
      EXPECT_EQ(out.log, std::vector<std::string>{c.line});
    }
  }
}

// The host's text is read no further than its ninth byte and never past its
// NUL: a null text, and a 9-byte area with no NUL at all, are refused safely.
TEST(Parse, HostileTextsAreRefusedWithoutOverread) {
  VpiInstance instance{};
  VpiRequest request{};
  request.instance = &instance;
  request.vpiNumber = 3;
  GateParseRecord record{};
  request.argument = &record;

  // Cleared once for both calls, so their lines collect in order and are compared together at the
  // end.
  orvhost::ClearLog();
  record.addressText = nullptr;
  EXPECT_EQ(Parse(&instance, &record, &request), 1);

  // Exactly nine bytes are allocated and the literal's own NUL is not copied, so reading a tenth
  // byte would leave the allocation, where AddressSanitizer reports it.
  auto unterminated = std::make_unique<char[]>(9);
  std::memcpy(unterminated.get(), "013000100", 9);
  record.addressText = unterminated.get();
  EXPECT_EQ(Parse(&instance, &record, &request), 1);

  std::vector<std::string> lines;
  for (const auto& line : orvhost::Log()) lines.push_back(line.text);
  // The null text is quoted as an empty string, and the unterminated one by its nine characters.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VPIKTX> Parse() illegal gate address string length, ''",
                       "VPIKTX> Parse() illegal gate address string length, '013000100'"}));
}

// A null request in the auto-answer form and a null instance for a float gate
// are refusals, not crashes.
TEST(Parse, MissingRequestOrInstanceRefuses) {
  GateParseRecord record{};
  record.addressText = "$A03-012";
  orvhost::ClearLog();
  // The text itself is well formed, as the accepted rows show, so the missing request is the only
  // thing left to refuse. It is reported as a VPI number that does not match.
  EXPECT_EQ(Parse(nullptr, &record, nullptr), 1);
  // 0100 is even, so the even-address rule cannot be what refuses this text: without an instance
  // no station counts as a P200X.
  record.addressText = "05F0100";
  EXPECT_EQ(Parse(nullptr, &record, nullptr), 1);
  std::vector<std::string> lines;
  for (const auto& line : orvhost::Log()) lines.push_back(line.text);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"VPIKT> Parse() ill. VPI number in  '$A03-012'",
                                      "VPIKTX> Parse() float gates only supported on P200X"}));
}

// The table itself is data; what is checked is the letter lookup over every
// int and the one rule its block limits share.
TEST(MemoryTypes, LookupFindsEachLetterAndNothingElse) {
  std::string known;
  // The range goes beyond a byte on both sides. A lookup that cut its argument to a char would
  // find '1' (49) again at 305, and the letter check and the collected string would both fail.
  for (int c = -300; c < 600; ++c) {
    const MemoryType* type = FindMemoryType(c);
    if (type == nullptr) continue;
    SCOPED_TRACE(c);
    known += static_cast<char>(c);
    EXPECT_EQ(type->letter, c);
    // A block is one read reply: 240 data bytes.
    if (type->blockLimit != 0) {
      // Width is in bits, so the limit is 1920 for 1-bit types, 120 for 16-bit and 60 for 32-bit
      // ones. Types with a limit of 0 are left out of the rule.
      EXPECT_EQ(type->blockLimit * type->width, 240 * 8);
    }
  }
  // The loop counts upwards, so the letters arrive in character code order, digits first. A new
  // table entry has to be added here at its sorted place.
  EXPECT_EQ(known, "1234ACDEFHILS");
}

}  // namespace
}  // namespace vpiktx
