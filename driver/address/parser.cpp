// Gate address parser: checks an address text of at most 8 characters against
// the per-position character sets and turns it into a GateAddress.
//
// Three forms: "$Avv-ppp" (auto-answer gate of VPI vv for station ppp,
// decimal), "ssTaaaa[b]" (station ss hex, memory type T, address aaaa hex,
// optional bit b; "ssLaaaa" for the station figures, no bit) and "ssH?" /
// "ssH0001" (time gates). The checks run in a
// fixed order so that a bad text always gets the same single refusal line.
// The host's text is never read past its NUL nor past its ninth character.
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "address/address.h"
#include "format/station_figures.h"
#include "format/station_model.h"
#include "host/host.h"

namespace vpiktx {
namespace {

constexpr size_t kMaxTextLength = 8;

// Bit n of kPositionSets[c] is set when character c may stand at position n+1.
constexpr std::array<std::string_view, kMaxTextLength> kCharSets = {
    "0123456789ABCDEF$",  "0123456789ABCDEF",  "1234CFIHSED0L",     "0123456789ABCDEFHJMOS",
    "0123456789ABCDEF -", "0123456789ABCDEF ", "0123456789ABCDEF ", "0123456789ABCDEF ",
};
constexpr std::array<uint8_t, 256> kPositionSets = [] {
  std::array<uint8_t, 256> sets{};
  for (size_t position = 0; position < kCharSets.size(); ++position) {
    for (char c : kCharSets[position]) {
      sets[static_cast<unsigned char>(c)] |= static_cast<uint8_t>(1u << position);
    }
  }
  return sets;
}();

// The figures letter stands in the third place of a station gate only: the
// auto-answer form keeps its own set there ("1234CFIHSED0").
constexpr char kFiguresLetter = 'L';

constexpr bool Allowed(size_t position, char c, bool autoAnswer) {
  if (autoAnswer && position == 2 && c == kFiguresLetter) return false;
  return ((kPositionSets[static_cast<unsigned char>(c)] >> position) & 1u) != 0;
}

// Value of a hexadecimal digit, or -1.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads at most maxDigits hexadecimal digits of text from position `from`,
// stopping at the first non-digit or the end. Returns the number of digits
// read; *value is set only when it is not 0.
size_t ReadHex(std::string_view text, size_t from, size_t maxDigits, int32_t* value) {
  size_t digits = 0;
  int32_t v = 0;
  for (size_t i = from; i < text.size() && digits < maxDigits; ++i, ++digits) {
    int d = HexDigit(text[i]);
    if (d < 0) break;
    v = v * 16 + d;
  }
  if (digits != 0) *value = v;
  return digits;
}

// As ReadHex for decimal digits; leading blanks, when skipped, do not count
// towards maxDigits.
size_t ReadDecimal(std::string_view text, size_t from, size_t maxDigits, bool skipBlanks,
                   int32_t* value) {
  size_t i = from;
  if (skipBlanks) {
    while (i < text.size() && text[i] == ' ') ++i;
  }
  size_t digits = 0;
  int32_t v = 0;
  for (; i < text.size() && digits < maxDigits; ++i, ++digits) {
    char c = text[i];
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  if (digits != 0) *value = v;
  return digits;
}

// "$Avv-ppp". text has passed the character check; shown is its NUL-ended copy.
int ParseAutoAnswer(std::string_view text, const char* shown, const VpiRequest* request,
                    GateAddress* gate) {
  int32_t vpi = 0;
  int32_t station = 0;
  // Each check reads what the ones before it found; the first that fails names the fault.
  const char* fault = nullptr;
  if (text.size() < 5 || text[1] != 'A' || text[4] != '-') {
    fault = "error in '$A... address,";
  } else if (ReadDecimal(text, 2, 2, false, &vpi) == 0) {
    fault = "error in VPI number '$A... addr.,";
  } else if (request == nullptr || static_cast<uint32_t>(vpi) != request->vpiNumber) {
    fault = "ill. VPI number in ";
  } else if (ReadDecimal(text, 5, 3, true, &station) == 0) {
    fault = "error in plc number '$A... addr.,";
  } else if (station >= VPI_STATIONS) {
    fault = "plc number out of range in ";
  }
  if (fault != nullptr) {
    err(32, "VPIKT> Parse() %s '%s'", fault, shown);
    return 1;
  }
  *gate = GateAddress{station, 'A', 0, -1, 16};
  return 0;
}

// Address of a time gate ('H'): a field letter at length 4, or 1 at length 7.
int ParseTimeGateAddress(std::string_view text, const char* shown, int32_t* address) {
  if (text.size() == 4) {
    switch (text[3]) {
      case 'A':
      case 'H':
      case 'J':
      case 'M':
      case 'O':
      case 'S': *address = text[3]; return 0;
      default: err(32, "VPIKTX> Parse() illegal address for mem type H, '%s'", shown); return 1;
    }
  }
  if (text.size() == 7) {
    int32_t value = 0;
    if (ReadHex(text, 3, 4, &value) == 0 || value != 1) {
      err(32, "VPIKTX> Parse() illegal gate addr for H gate, '%s'", shown);
      return 1;
    }
    *address = 1;
    return 0;
  }
  err(32, "VPIKTX> Parse() illegal gate addr str len for H gate, '%s'", shown);
  return 1;
}

// Bounded copy: at most 9 characters are ever looked at, so a text without
// a NUL in its first 9 bytes is still refused safely (and quoted as 9).
// Returns the length, or -1 (logged) when the text is missing or too long.
int CopyText(const char* raw, char (&shown)[kMaxTextLength + 2]) {
  size_t length = 0;
  if (raw != nullptr) {
    while (length <= kMaxTextLength && raw[length] != '\0') ++length;
    std::memcpy(shown, raw, length);
  }
  if (raw == nullptr || length > kMaxTextLength) {
    err(32, "VPIKTX> Parse() illegal gate address string length, '%s'", shown);
    return -1;
  }
  return static_cast<int>(length);
}

int CheckCharacters(std::string_view text, const char* shown, bool autoAnswer) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!Allowed(i, text[i], autoAnswer)) {
      err(32, "VPIKTX> Parse() illegal char #%d in %s", static_cast<int>(i + 1), shown);
      return 1;
    }
  }
  return 0;
}

// The address field of "ssTaaaa[b]", or of a time gate.
int ParseStationAddress(std::string_view text, const char* shown, int memoryType,
                        int32_t* address) {
  if (memoryType == 'H') return ParseTimeGateAddress(text, shown, address);
  if (text.size() != 7 && text.size() != 8) {
    err(32, "VPIKTX> Parse() illegal gate address string length, '%s'", shown);
    return 1;
  }
  if (ReadHex(text, 3, 4, address) == 0) {
    err(32, "VPIKTX> Parse() illegal gate addr, '%s'", shown);
    return 1;
  }
  return 0;
}

int ParseFiguresGate(std::string_view text, const char* shown, int32_t station, int memoryType,
                     int32_t address, GateAddress* gate) {
  if (text.size() == kMaxTextLength) {
    err(32, "VPIKTX> Parse() no bit number on L gates, '%s'", shown);
    return 1;
  }
  const uint8_t width = FigureWidth(address);
  if (width == 0) {
    err(32, "VPIKTX> Parse() illegal gate addr for L gate, '%s'", shown);
    return 1;
  }
  *gate = GateAddress{station, memoryType, address, -1, width};
  return 0;
}

// A 32-bit item stands at an even register; its address becomes the item's
// index.
int CheckWideAddress(const VpiInstance* instance, const char* shown, int32_t station,
                     int memoryType, int32_t* address) {
  if (memoryType == 'F') {
    const bool p200x = instance != nullptr && instance->stationModel[station] == kP200X;
    if (!p200x) {
      err(32, "VPIKTX> Parse() float gates only supported on P200X");
      return 1;
    }
    if ((*address & 1) != 0) {
      err(32, "VPIKTX> Parse() addr of float gates should be even, '%s'", shown);
      return 1;
    }
  } else if ((*address & 1) != 0) {
    err(32, "VPIKTX> Parse() addr of counter/chrono should be even, '%s'", shown);
    return 1;
  }
  *address /= 2;
  return 0;
}

// The optional eighth character; -1 in *bitNumber when there is none.
int ParseBitNumber(std::string_view text, const char* shown, const MemoryType& type,
                   int32_t* bitNumber) {
  *bitNumber = -1;
  if (text.size() != kMaxTextLength) return 0;
  if (type.width != 16) {
    err(32, "VPIKTX> Parse() spec. dig. gates only on 16 bit gates, '%s'", shown);
    return 1;
  }
  *bitNumber = HexDigit(text[7]);
  if (*bitNumber < 0) {
    err(32, "VPIKTX> Parse() illegal bit number, '%s'", shown);
    return 1;
  }
  return 0;
}

}  // namespace

int Parse(VpiInstance* instance, GateParseRecord* record, VpiRequest* request) {
  char shown[kMaxTextLength + 2] = {};
  const int length = CopyText(record->addressText, shown);
  if (length < 0) return 1;
  const std::string_view text(shown, static_cast<size_t>(length));
  const bool autoAnswer = !text.empty() && text[0] == '$';
  if (CheckCharacters(text, shown, autoAnswer) != 0) return 1;
  if (autoAnswer) return ParseAutoAnswer(text, shown, request, &record->gate);

  int32_t station = 0;
  if (ReadHex(text, 0, 2, &station) == 0) {
    err(32, "VPIKTX> Parse() illegal station number, '%s'", shown);
    return 1;
  }
  const int memoryType = text.size() >= 3 ? text[2] : 0;
  int32_t address = 0;
  if (ParseStationAddress(text, shown, memoryType, &address) != 0) return 1;

  // Of the letters the character check lets through, only '0' has no entry;
  // such a text is refused without a line.
  const MemoryType* type = FindMemoryType(memoryType);
  if (type == nullptr) return 1;
  if (type->read == ReadPath::kFigures) {
    return ParseFiguresGate(text, shown, station, memoryType, address, &record->gate);
  }
  if (type->width == 32 && CheckWideAddress(instance, shown, station, memoryType, &address) != 0) {
    return 1;
  }
  int32_t bitNumber = -1;
  if (ParseBitNumber(text, shown, *type, &bitNumber) != 0) return 1;
  record->gate = GateAddress{station, memoryType, address, bitNumber, type->width};
  return 0;
}

}  // namespace vpiktx
