// The stations file of vpihost and p200sim, and the settings that both
// programs also take for a running station.
#include <cerrno>
#include <cstring>
#include "station/stations_file.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "mdmlnk/lines.h"

namespace peraxsim {
namespace {

// Counts the messages of one ParseStations call, not those the caller's list already held. The bad
// line that brings the count to 50 ends the reading and one closing message follows, so bad lines
// add at most 51.
constexpr size_t kMaxErrors = 50;

std::string Where(std::string_view label, int line) {
  return std::string(label) + ":" + std::to_string(line) + ": ";
}

// N colons give N + 1 parts, empty ones included: "1::5" gives "1", "" and "5", and an empty text
// gives one empty part. The number readers refuse an empty part, so a missing value is not taken
// for 0. The parts are views into text, which must outlive them.
void SplitColon(std::string_view text, std::vector<std::string_view>& parts) {
  parts.clear();
  size_t start = 0;
  while (true) {
    const size_t c = text.find(':', start);
    parts.push_back(
        text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
}

}  // namespace

// A quote or '#' has its special meaning where a field begins; inside an unquoted field both are
// plain characters, so a#b stays one field. A value with blanks is therefore quoted together with
// its key, as in "key=a b". On an unclosed quote, fields keeps what was split before it.
bool SplitFields(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string field;
    if (c == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      field.assign(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      field.assign(line.substr(i, j - i));
      i = j;
    }
    fields.push_back(std::move(field));
  }
  return true;
}

// A failure leaves value as it was. A bare "0x" is too short to count as a prefix, so it is read
// as decimal and refused at the x. A leading zero does not mean octal: "010" is 10.
bool ReadUnsigned(std::string_view text, uint64_t max, uint64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  // from_chars takes no sign or leading blank for an unsigned type and reports overflow in ec. It
  // stops quietly at the first character it can't use, so the test of end is what refuses "12a".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  value = v;
  return true;
}

bool ReadDouble(std::string_view text, double& value) {
  if (text.empty() || text.size() > 64) return false;
  // strtod needs a terminated string, which a view does not promise. It turns an overflow such as
  // 1e999 into infinity and also reads "inf" and "nan"; the isfinite test below refuses these.
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool ReadClock(std::string_view text, Clock& clock) {
  // The length is tested first because the tests after it index up to character 16 and the parts
  // are cut at fixed places.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return false;
  auto part = [&](size_t at, size_t len, uint64_t max, int& out) {
    uint64_t v = 0;
    if (!ReadUnsigned(text.substr(at, len), max, v)) return false;
    out = static_cast<int>(v);
    return true;
  };
  Clock c;
  if (!part(0, 4, 9999, c.year) || !part(5, 2, 12, c.month) || !part(8, 2, 31, c.day) ||
      !part(11, 2, 23, c.hour) || !part(14, 2, 59, c.minute) || !part(17, 2, 59, c.second))
    return false;
  // part checks upper bounds alone, so a month or day of 0 gets this far. Month 0 must stop here:
  // it would index the weekday table at -1.
  if (c.year < 1990 || c.month < 1 || c.day < 1) return false;
  // Weekday by Sakamoto's method, 0 = Sunday.
  static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 2024-02-29, y is 2023 and the sum 2023 + 505 - 20 + 5 + 3 + 29 = 2545,
  // whose remainder by 7 is 4, a Thursday.
  const int y = c.year - (c.month < 3 ? 1 : 0);
  c.weekday = (y + y / 4 - y / 100 + y / 400 + t[c.month - 1] + c.day) % 7;
  // Stored last, so a refused text leaves the caller's clock unchanged.
  clock = c;
  return true;
}

std::string ModelName(Model model) {
  switch (model) {
    case Model::P200: return "P200";
    case Model::P200X: return "P200X";
    case Model::P200V2: return "P200V2";
  }
  return "?";
}

namespace {

// One setting's value, split at its colons.
struct SettingValue {
  // The views here point into the field given to ParseStationSetting, so a reader must copy
  // whatever the setting is to keep, as ReadPhone does.
  std::string_view key;
  // The undivided value stays beside its parts because a clock has colons of its own, and words
  // such as "off" are compared whole.
  std::string_view text;
  std::vector<std::string_view> p;
};

// Reads a setting's value into s; false when it is not of its form. A
// reader may name a narrower form than the table's.
using ReadSetting = bool (*)(const SettingValue& v, StationSetting& s, const char*& form);

// Applies a setting read to a station; "" or why the station refused it.
using ApplyToStation = std::string (*)(Station& station, const StationSetting& s);

// One row carries a setting through both stages: ParseStationSetting finds it by key and runs
// read, ApplySetting finds it later by kind and runs apply. Ranges are checked in read; what
// depends on the station's model or state is left to apply.
struct SettingRule {
  std::string_view key;
  StationSetting::Kind kind;
  const char* form;  // said when the value is refused
  ReadSetting read;
  ApplyToStation apply;
};

// max must not exceed 0xFFFFFFFF, or the cast would cut off high bits of an accepted number.
bool Unsigned(std::string_view text, uint64_t max, uint32_t& out) {
  uint64_t v = 0;
  if (!ReadUnsigned(text, max, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ReadClockValue(const SettingValue& v, StationSetting& s, const char*&) {
  return ReadClock(v.text, s.clock);
}

// Max bounds the value after the colon, while the address may be any 16-bit number. With Max 1,
// "5:2" is refused; with 0xFFFF, "5:65536" is.
template <uint64_t Max>
bool ReadAddressValue(const SettingValue& v, StationSetting& s, const char*&) {
  return v.p.size() == 2 && Unsigned(v.p[0], 0xFFFF, s.a) && Unsigned(v.p[1], Max, s.b);
}

bool ReadHolding32(const SettingValue& v, StationSetting& s, const char*& form) {
  if (!ReadAddressValue<0xFFFFFFFF>(v, s, form)) return false;
  // Set once the general form has passed, so a refusal names evenness just when that is the
  // trouble: "7" gets the table's ADDRESS:VALUE, "7:1" gets this one.
  form = "even ADDRESS:VALUE";
  return (s.a & 1) == 0;
}

bool ReadFloat(const SettingValue& v, StationSetting& s, const char*&) {
  return v.p.size() == 2 && Unsigned(v.p[0], 0xFFFE, s.a) && (s.a & 1) == 0 &&
         ReadDouble(v.p[1], s.f);
}

bool ReadThreeWords(const SettingValue& v, StationSetting& s, const char*&) {
  return v.p.size() == 3 && Unsigned(v.p[0], 0xFFFF, s.a) && Unsigned(v.p[1], 0xFFFF, s.b) &&
         Unsigned(v.p[2], 0xFFFF, s.c);
}

bool ReadFile(const SettingValue& v, StationSetting& s, const char*& form) {
  if (!ReadThreeWords(v, s, form)) return false;
  // Replaces the table's form after the three numbers have been read, so a misspelt value and a
  // forbidden number or line count get different explanations.
  form = "NUMBER not 0, 2, 3 or 0xFFFF; LINES 1-3600";
  return !(s.a == 0 || s.a == 0xFFFF || s.a == 2 || s.a == 3 || s.b == 0 || s.b > 3600);
}

// FILE[:RECORDS] for fill, then the journal's JBUS address when FILE is 1.
template <bool Fill>
bool ReadFileCount(const SettingValue& v, StationSetting& s, const char*&) {
  // n is the number of parts without a journal address, and one part more means an address was
  // given. The last test ties that to file 1: "1:10:4096" and "5:10" pass for fill, while "1:10"
  // and "5:10:4096" are refused. For overrun n is 1, so "1:4096" puts 4096 in c and b stays 0.
  const size_t n = Fill ? 2 : 1;
  const bool journal = v.p.size() == n + 1;
  return (v.p.size() == n || journal) && Unsigned(v.p[0], 0xFFFF, s.a) &&
         (!Fill || Unsigned(v.p[1], 100000, s.b)) && (!journal || Unsigned(v.p[n], 0xFFFF, s.c)) &&
         (s.a == 1) == journal;
}

bool ReadClear(const SettingValue& v, StationSetting& s, const char*&) {
  return v.p.size() == 1 && Unsigned(v.p[0], 0xFFFF, s.a);
}

bool ReadRefuse(const SettingValue& v, StationSetting& s, const char*&) {
  // Leaves a and b at the zeros set by ParseStationSetting. ApplyRefuse takes b = 0 as "off",
  // which is why an explicit code of 0 is refused below.
  if (v.text == "off") return true;
  return v.p.size() == 2 && Unsigned(v.p[0], 0xFFFF, s.a) && Unsigned(v.p[1], 0xFF, s.b) &&
         s.b != 0;
}

bool ReadOnOff(const SettingValue& v, StationSetting& s, const char*&) {
  s.b = v.text == "1" ? 1 : 0;
  return v.text == "0" || v.text == "1";
}

bool ReadIdentity(const SettingValue& v, StationSetting& s, const char*&) {
  // "off": the station's own number again, set when applied.
  if (v.text == "off") {
    // One above the largest 8-bit number, so it can't be mistaken for a given identity. The reader
    // has no station to ask for its number; ApplyIdentity has.
    s.a = 0x100;
    return true;
  }
  return v.text.size() == 2 && Unsigned("0x" + std::string(v.text), 0xFF, s.a);
}

bool ReadClockWords(const SettingValue& v, StationSetting& s, const char*&) {
  // Must come before the loop, which uses the part's index to write into the fixed array s.words.
  if (v.p.size() != static_cast<size_t>(kClockWords)) return false;
  for (size_t i = 0; i < v.p.size(); ++i) {
    uint32_t w = 0;
    if (!Unsigned(v.p[i], 0xFFFF, w)) return false;
    s.words[i] = static_cast<uint16_t>(w);
  }
  return true;
}

bool ReadLink(const SettingValue& v, StationSetting& s, const char*&) {
  return v.p.size() == 2 && Unsigned(v.p[0], 1000000, s.a) && s.a >= 300 &&
         Unsigned(v.p[1], 10000, s.b);
}

bool ReadPhone(const SettingValue& v, StationSetting& s, const char*&) {
  // The digits are kept as text, not as a number: leading zeros count, so 007 and 7 are different
  // phones, and 20 digits may not fit in 64 bits.
  bool digits = !v.text.empty() && v.text.size() <= 20;
  for (char ch : v.text) digits = digits && ch >= '0' && ch <= '9';
  if (digits) s.text = std::string(v.text);
  return digits;
}

bool ReadAnswer(const SettingValue& v, StationSetting& s, const char*&) {
  static constexpr std::pair<std::string_view, DialAnswer> answers[] = {
      {"connect", DialAnswer::Connect},     {"busy", DialAnswer::Busy},
      {"nocarrier", DialAnswer::NoCarrier}, {"nodialtone", DialAnswer::NoDialtone},
      {"silent", DialAnswer::Silent},
  };
  for (const auto& [name, answer] : answers) {
    if (v.text != name) continue;
    s.answer = answer;
    return true;
  }
  return false;
}

// Drops the high 16 bits without a check. The apply functions rely on the readers having held
// these values to 0xFFFF, so a setting filled in by other means must keep that range itself.
uint16_t Word(uint32_t v) { return static_cast<uint16_t>(v); }

std::string ApplyClock(Station& station, const StationSetting& s) {
  station.SetClock(s.clock);
  return {};
}

std::string ApplyCoil(Station& station, const StationSetting& s) {
  station.SetCoil(Word(s.a), s.b != 0);
  return {};
}

std::string ApplyInput(Station& station, const StationSetting& s) {
  station.SetInputBit(Word(s.a), s.b != 0);
  return {};
}

std::string ApplyHolding(Station& station, const StationSetting& s) {
  station.SetHolding(Word(s.a), Word(s.b));
  return {};
}

std::string ApplyInputReg(Station& station, const StationSetting& s) {
  station.SetInputRegister(Word(s.a), Word(s.b));
  return {};
}

std::string ApplyHolding32(Station& station, const StationSetting& s) {
  station.SetHolding32(Word(s.a), s.b);
  return {};
}

std::string ApplyFloat(Station& station, const StationSetting& s) {
  // Refused here and not in ReadFloat because the spelling is read without knowing the station:
  // the same text is good for a P200X and refused for the other models.
  if (station.model() != Model::P200X) return "float registers exist only on a P200X";
  station.SetFloat(Word(s.a), static_cast<float>(s.f));
  return {};
}

std::string ApplyFile(Station& station, const StationSetting& s) {
  const std::string file = std::to_string(s.a);
  // Asked before AddFile so that a repeated number gets its own message; a false from AddFile
  // stands for several causes at once.
  if (station.FileAddress(Word(s.a)) != 0) return "file " + file + " already declared";
  if (!station.AddFile(Word(s.a), Word(s.b), Word(s.c)))
    return "file " + file + " of " + std::to_string(s.b) + " lines at " + std::to_string(s.c) +
           " overlaps another file or the station's own registers, or the file table is full";
  return {};
}

std::string ApplyJournal(Station& station, const StationSetting& s) {
  if (!station.AppendJournal(Word(s.a), Word(s.b), Word(s.c)))
    return "journal record before file=1:LINES:ADDRESS";
  return {};
}

std::string ApplyMemo(Station& station, const StationSetting& s) {
  // The journal's number is turned away before the station is asked, so a memo setting can't reach
  // AppendMemo with it.
  if (s.a == kJournalFile || !station.AppendMemo(Word(s.a), Word(s.b), Word(s.c)))
    return "memo record for file " + std::to_string(s.a) + " that is not declared as a memo file";
  return {};
}

// "" when file a of the setting is declared, else why `what` is refused.
std::string Undeclared(Station& station, const char* what, const StationSetting& s) {
  if (station.FileAddress(Word(s.a)) != 0) return {};
  return std::string(what) + " of file " + std::to_string(s.a) + " that is not declared";
}

std::string ApplyFill(Station& station, const StationSetting& s) {
  if (std::string why = Undeclared(station, "fill", s); !why.empty()) return why;
  // Values count up from 1 so that every record is told apart; the value
  // sits in the middle bytes of the two words, as the station stores it.
  for (uint32_t k = 1; k <= s.b; ++k) {
    // Record 300, which is 0x012C, becomes wa = 0x0001 and wb = 0x2C00: the high byte of the count
    // sits low in the first word, the low byte high in the second.
    const auto wa = static_cast<uint16_t>((k >> 8) & 0xFF);
    const auto wb = static_cast<uint16_t>((k & 0xFF) << 8);
    if (s.a == kJournalFile)
      station.AppendJournal(Word(s.c), wa, wb);
    else
      station.AppendMemo(Word(s.a), wa, wb);
  }
  return {};
}

std::string ApplyClear(Station& station, const StationSetting& s) {
  if (std::string why = Undeclared(station, "clear", s); !why.empty()) return why;
  station.ClearFile(Word(s.a));
  return {};
}

std::string ApplyOverrun(Station& station, const StationSetting& s) {
  if (std::string why = Undeclared(station, "overrun", s); !why.empty()) return why;
  // For a file other than the journal c is 0, since ParseStationSetting clears it and
  // ReadFileCount fills it for file 1 alone.
  station.Overrun(Word(s.a), Word(s.c));
  return {};
}

std::string ApplyRefuse(Station& station, const StationSetting& s) {
  if (s.b == 0) {
    // ClearFault takes no argument, so "refuse=off", "silent=0" and "cut=0" make the same call;
    // none of them says which fault it means to end.
    station.ClearFault();
    return {};
  }
  FaultRule rule;
  rule.fault = Fault::Exception;
  rule.always = true;
  rule.exceptionCode = static_cast<uint8_t>(s.b);
  rule.address = Word(s.a);
  station.SetFault(rule);
  return {};
}

std::string ApplySilent(Station& station, const StationSetting& s) {
  if (s.b != 0)
    station.SetFault(Fault::Silence, true);
  else
    station.ClearFault();
  // The identity exchange has its own switch beside the fault, so both must be set and released
  // together for the station to fall silent and answer again.
  station.SetIdentitySilent(s.b != 0);
  return {};
}

std::string ApplyCut(Station& station, const StationSetting& s) {
  if (s.b != 0)
    station.SetFault(Fault::Cut);
  else
    station.ClearFault();
  return {};
}

std::string ApplyIdentity(Station& station, const StationSetting& s) {
  station.SetIdentity(s.a > 0xFF ? station.number() : static_cast<uint8_t>(s.a));
  return {};
}

std::string ApplyClockWords(Station& station, const StationSetting& s) {
  station.SetRawClockWords(s.words);
  return {};
}

// The line's settings: its speed, what dials it and how its modem answers.
std::string OnTheLine(Station&, const StationSetting&) { return {}; }

using K = StationSetting::Kind;
// Keys and kinds must each be unique, as both lookups stop at the first match; the order of rows
// is otherwise free. A new Kind needs a row here, or ApplySetting returns "" for it without doing
// anything. The form text is what the user sees on a refusal, so it has to follow its reader's
// limits.
constexpr SettingRule kSettings[] = {
    {"clock", K::Clock, "YYYY-MM-DDTHH:MM:SS", ReadClockValue, ApplyClock},
    {"coil", K::Coil, "ADDRESS:VALUE", ReadAddressValue<1>, ApplyCoil},
    {"input", K::Input, "ADDRESS:VALUE", ReadAddressValue<1>, ApplyInput},
    {"hold", K::Holding, "ADDRESS:VALUE", ReadAddressValue<0xFFFF>, ApplyHolding},
    {"inreg", K::InputReg, "ADDRESS:VALUE", ReadAddressValue<0xFFFF>, ApplyInputReg},
    {"hold32", K::Holding32, "ADDRESS:VALUE", ReadHolding32, ApplyHolding32},
    {"float", K::Float, "even ADDRESS:VALUE", ReadFloat, ApplyFloat},
    {"file", K::File, "NUMBER:LINES:ADDRESS", ReadFile, ApplyFile},
    {"journal", K::Journal, "JBUSADDRESS:WA:WB", ReadThreeWords, ApplyJournal},
    {"memo", K::Memo, "FILE:WA:WB", ReadThreeWords, ApplyMemo},
    {"fill", K::Fill, "FILE:RECORDS, or 1:RECORDS:JBUSADDRESS for the journal", ReadFileCount<true>,
     ApplyFill},
    {"overrun", K::Overrun, "FILE, or 1:JBUSADDRESS for the journal", ReadFileCount<false>,
     ApplyOverrun},
    {"clear", K::Clear, "FILE", ReadClear, ApplyClear},
    {"refuse", K::Refuse, "ADDRESS:EXCEPTION_CODE, code 1-255, or off", ReadRefuse, ApplyRefuse},
    {"silent", K::Silent, "0 or 1", ReadOnOff, ApplySilent},
    {"cut", K::Cut, "0 or 1", ReadOnOff, ApplyCut},
    {"identity", K::Identity, "two hex digits, or off", ReadIdentity, ApplyIdentity},
    {"clockwords", K::ClockWords, "W1:W2:W3:W4, registers 1 to 4", ReadClockWords, ApplyClockWords},
    {"link", K::Link, "BITS_PER_SECOND:LATENCY_MS, 300-1000000 and 0-10000", ReadLink, OnTheLine},
    {"phone", K::Phone, "1 to 20 digits", ReadPhone, OnTheLine},
    {"answer", K::Answer, "connect, busy, nocarrier, nodialtone or silent", ReadAnswer, OnTheLine},
};

}  // namespace

bool ParseStationSetting(std::string_view field, StationSetting& s, std::string& why) {
  const size_t eq = field.find('=');
  // The first '=' divides key from value and later ones belong to the value. An empty key is
  // refused here, an empty value is left to the setting's reader.
  if (eq == std::string_view::npos || eq == 0) {
    why = "setting '" + std::string(field) + "' is not key=value";
    return false;
  }
  SettingValue v{field.substr(0, eq), field.substr(eq + 1), {}};
  SplitColon(v.text, v.p);
  for (const SettingRule& rule : kSettings) {
    if (v.key != rule.key) continue;
    // Readers may write some fields before they refuse, so they work on a copy and the caller's
    // setting changes on success alone.
    StationSetting read = s;
    // Readers and apply functions count on unnamed numbers being 0, as with "refuse=off". The
    // other fields, such as text or words, carry over from the caller's setting; kind tells which
    // ones matter.
    read.a = read.b = read.c = 0;
    const char* form = rule.form;
    if (!rule.read(v, read, form)) {
      why = "bad " + std::string(v.key) + " '" + std::string(v.text) + "' (" + form + ")";
      return false;
    }
    read.kind = rule.kind;
    s = read;
    return true;
  }
  why = "unknown setting '" + std::string(v.key) + "'";
  return false;
}

std::string ApplySetting(Station& station, const StationSetting& s) {
  for (const SettingRule& rule : kSettings)
    if (rule.kind == s.kind) return rule.apply(station, s);
  return "";
}

std::shared_ptr<Station> BuildStation(const StationEntry& entry) {
  auto station = std::make_shared<Station>(entry.model, entry.number);
  // The refusals are dropped here. Entries from ParseStations have already had the same settings
  // accepted in the same order by a scratch station; an entry put together otherwise should go
  // through ApplySetting first, or a refused setting vanishes unnoticed.
  for (const StationSetting& s : entry.settings) ApplySetting(*station, s);
  return station;
}

namespace {

// The stations read so far, and a scratch station per simulated entry on
// which each setting is tried.
struct StationsRead {
  std::vector<StationEntry> out;
  // Station number to position in out. A position stays right when the vector grows, where a
  // pointer to an entry would not.
  std::map<uint8_t, size_t> index;
  // Kept from line to line, so a record on a later line finds the file that an earlier line
  // declared.
  std::map<uint8_t, std::shared_ptr<Station>> scratch;
};

// The station number and model of a line; "" or what is wrong.
std::string ReadHead(const std::vector<std::string>& f, StationEntry& s) {
  uint64_t v = 0;
  // One digit is enough, so "5" is station 05. A quoted empty field passes this loop but is
  // refused by ReadUnsigned as a bare "0x".
  bool hex = f[0].size() <= 2;
  for (char c : f[0])
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
  if (!hex || !ReadUnsigned("0x" + f[0], 0xFF, v))
    return "bad station number '" + f[0] + "' (two hexadecimal digits)";
  s.number = static_cast<uint8_t>(v);
  // The default phone, in decimal although the file gives the number in hexadecimal: station 1F is
  // dialled as 31. A phone= setting replaces it.
  s.phone = std::to_string(v);
  if (f[1] == "P200")
    s.model = Model::P200;
  else if (f[1] == "P200X")
    s.model = Model::P200X;
  else if (f[1] == "P200V2")
    s.model = Model::P200V2;
  else
    return "bad model '" + f[1] + "' (P200, P200X or P200V2)";
  return "";
}

// A station on a real line: the rest of the line is the line's options.
std::string AddRealLine(const std::vector<std::string>& f, StationEntry& s, StationsRead& r) {
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  if (f[2].rfind("tcp:", 0) != 0 && f[2].rfind("serial:", 0) != 0)
    return "line kind '" + f[2] +
           "' is not supported: 'sim', 'tcp:HOST:PORT' or 'serial:DEVICE:BAUD[:PARITY]'";
  // A value with blanks goes back in quotes.
  std::string spec = f[2];
  // SplitFields has removed the quotes, so the spec is put together again for ParseLineSpec: the
  // field "key=a b" returns as key="a b", with the quotes now round the value.
  for (size_t i = 3; i < f.size(); ++i) {
    const size_t eq = f[i].find('=');
    const bool blank = f[i].find(' ') != std::string::npos;
    spec += " " + (blank && eq != std::string::npos
                       ? f[i].substr(0, eq + 1) + "\"" + f[i].substr(eq + 1) + "\""
                       : f[i]);
  }
  mdmlnk::LineSpec parsed;
  std::string why;
  if (!mdmlnk::ParseLineSpec(spec, &parsed, &why)) return why;
  if (parsed.modem && parsed.modemOptions.number.empty())
    return "a modem line needs number=DIGITS to dial";
  // A real line can't be added to: a second line for its number is refused, and so is a real line
  // for a station already listed as simulated.
  const auto listed = r.index.find(s.number);
  if (listed != r.index.end())
    return "station " + f[0] + " already listed on line " +
           std::to_string(r.out[listed->second].line);
  s.lineSpec = spec;
  // The size is taken before push_back, so it is the position the new entry is about to get. The
  // same order is used in AddSimLine.
  r.index.emplace(s.number, r.out.size());
  r.out.push_back(std::move(s));
  return "";
}

// A simulated station, or more settings of one listed before.
std::string AddSimLine(const std::vector<std::string>& f, StationEntry& s, StationsRead& r) {
  const auto listed = r.index.find(s.number);
  if (listed != r.index.end()) {
    const StationEntry& first = r.out[listed->second];
    if (!first.lineSpec.empty())
      return "station " + f[0] + " is on a real line (line " + std::to_string(first.line) +
             "): it has no simulated settings";
    if (first.model != s.model)
      return "station " + f[0] + " already listed as " + ModelName(first.model) + " on line " +
             std::to_string(first.line);
  }
  std::shared_ptr<Station>& trial = r.scratch[s.number];
  // Made on the station's first simulated line. A line refused halfway leaves its earlier settings
  // on this scratch station, but then the whole file is refused and no entry is handed out.
  if (!trial) trial = std::make_shared<Station>(s.model, s.number);
  std::string why;
  // Stops at the first refusal, so a line yields one message however many of its settings are bad.
  for (size_t i = 3; i < f.size() && why.empty(); ++i) {
    StationSetting setting;
    if (!ParseStationSetting(f[i], setting, why)) break;
    why = ApplySetting(*trial, setting);
    if (setting.kind == StationSetting::Kind::Phone) s.phone = setting.text;
    if (setting.kind == StationSetting::Kind::Answer) s.answer = setting.answer;
    s.settings.push_back(setting);
  }
  if (!why.empty()) return why;
  if (listed == r.index.end()) {
    r.index.emplace(s.number, r.out.size());
    r.out.push_back(std::move(s));
    return "";
  }
  StationEntry& first = r.out[listed->second];
  first.settings.insert(first.settings.end(), s.settings.begin(), s.settings.end());
  // Walks the settings instead of copying s.phone and s.answer, which hold defaults when this line
  // doesn't name them. After "01 P200 sim phone=555", a line "01 P200 sim coil=1:1" must not put
  // the phone back to 1.
  for (const StationSetting& st : s.settings) {
    if (st.kind == StationSetting::Kind::Phone) first.phone = st.text;
    if (st.kind == StationSetting::Kind::Answer) first.answer = st.answer;
  }
  return "";
}

// One line of the file; "" or what is wrong with it.
std::string AddLine(std::string_view line, int number, StationsRead& r) {
  std::vector<std::string> f;
  if (!SplitFields(line, f)) return "unclosed quote";
  // Blank lines and lines with nothing but a comment end here, without an error.
  if (f.empty()) return "";
  // ReadHead and the two Add functions index the first three fields unchecked and rely on this
  // test.
  if (f.size() < 3)
    return "expected: STATION MODEL LINE [SETTING...] (LINE: sim, tcp:... or serial:...)";
  StationEntry s;
  s.line = number;
  std::string why = ReadHead(f, s);
  if (!why.empty()) return why;
  return f[2] == "sim" ? AddSimLine(f, s, r) : AddRealLine(f, s, r);
}

// Two simulated stations may not answer the same phone number.
void CheckPhones(const std::vector<StationEntry>& out, std::string_view label,
                 std::vector<std::string>& errors) {
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Default phones take part too: station 02 with phone=31 clashes with a station 1F that
      // names no phone. Each pair is compared once and the later entry is blamed, under its first
      // line's number.
      if (out[i].lineSpec.empty() && out[j].lineSpec.empty() && out[i].phone == out[j].phone) {
        errors.push_back(Where(label, out[i].line) + "phone " + out[i].phone +
                         " already dials station " +
                         std::string(1, "0123456789ABCDEF"[out[j].number >> 4]) +
                         std::string(1, "0123456789ABCDEF"[out[j].number & 15]));
      }
    }
  }
}

}  // namespace

bool ParseStations(std::string_view text, std::string_view label,
                   std::vector<StationEntry>& stations, std::vector<std::string>& errors) {
  // Emptied at the start and filled only at the end, so the caller gets the full list or none.
  // Messages are added to errors, which is not cleared.
  stations.clear();
  const size_t errorsBefore = errors.size();
  StationsRead r;
  int number = 0;
  size_t start = 0;
  while (start < text.size() && errors.size() - errorsBefore < kMaxErrors) {
    size_t end = text.find('\n', start);
    // Serves a last line without a newline; start then becomes one past the size, which ends the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    start = end + 1;
    const std::string why = AddLine(line, number, r);
    if (!why.empty()) errors.push_back(Where(label, number) + why);
  }
  if (errors.size() - errorsBefore >= kMaxErrors)
    errors.push_back(std::string(label) + ": too many errors, giving up");
  // Phones are compared only when each line was good. With lines left out the list would be
  // incomplete, and a clash could rest on a phone that a refused line was to change.
  if (errors.size() == errorsBefore) CheckPhones(r.out, label, errors);
  if (errors.size() != errorsBefore) return false;
  stations = std::move(r.out);
  return true;
}

bool LineBaudAccepted(uint32_t baud, std::string& why) {
  // The line spec parser is the one judge of a speed, for both programs.
  mdmlnk::LineSpec spec;
  // The device name merely completes the spec; the parsed result is thrown away and only the
  // verdict and its reason are used.
  return mdmlnk::ParseLineSpec("serial:/dev/null:" + std::to_string(baud), &spec, &why);
}

bool LoadStations(const std::string& path, std::vector<StationEntry>& stations,
                  std::vector<std::string>& errors) {
  // Opening a stream need not set errno, so an old value is cleared first, and the new one is
  // saved before later calls can change it. If it is still 0, the message falls back to "read
  // error".
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  const int openError = errno;
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Tests the input stream, not text: copying an empty file sets the fail bit on text, yet an
  // empty file is a valid list of no stations. When this test fails, stations is left as it was.
  if (!in || in.bad()) {
    errors.push_back("cannot read stations file '" + path +
                     "': " + (!in && openError != 0 ? std::strerror(openError) : "read error"));
    return false;
  }
  return ParseStations(text.str(), path, stations, errors);
}

}  // namespace peraxsim
