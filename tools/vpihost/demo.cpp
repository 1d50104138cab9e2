// The demonstration session: three simulated stations, a gate database for
// them, and the driver taken through cold start, parsing, an on-line session,
// collections by dial-out and by alarm call, the last-query time gates and a
// restart. Every step checks its own results against what the stations hold.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "host_os.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "demo_and_script.h"
#include "stats.h"

namespace vpihost {
namespace {

// Gates whose vpi column differs from this number are not offered to the driver, and CheckRefusals
// relies on that. The literal names VPIKTX01.INT, VPIKTX01.DAT, LUDREX_No_01 and $A01-003 carry
// the same number, so a change here has to be made in them too.
constexpr uint32_t kVpi = 1;
constexpr int kWaitMs = 8000;

// A record appended to a station, with what the host should receive for it.
struct Expected {
  uint8_t station;
  uint16_t file;
  // A record with an empty gate is never compared with the value log and never counts as a
  // station's newest, but it still takes up a line in its file.
  std::string gate;  // address text of the gate it lands in, empty = none
  double value;
  // Derived from clock through LocalSeconds, and matched exactly against the time stamp in the
  // host's value log.
  uint32_t stamp;  // seconds since 1970 of the station clock at the append
  // The same moment in broken-down form, for the H gates and the .DAT bytes, which hold separate
  // year, month, day and time fields.
  peraxsim::Clock clock;
};

// Raw value of a record as the host receives it, per station model.
double RecordValue(peraxsim::Model model, char memoryType, uint16_t wa, uint16_t wb, double scale,
                   double offset) {
  // The P200X fills whole 16-bit words, while the other models carry their data in the high byte
  // of wb. A journal word 0x1500 from station 01 is therefore 0x15 = 21, while 230 from station 02
  // is taken as it stands, before any scaling.
  bool x = model == peraxsim::Model::P200X;
  switch (memoryType) {
    case '1':
    // A bit is true for any non-zero byte, the low one on a P200X and the high one otherwise:
    // 0x0001 from station 02 and 0x0100 from station 01 both give 1.
    case '2': return x ? ((wb & 0xFF) != 0) : ((wb >> 8) != 0);
    case '3':
    case '4': return (x ? wb : (wb >> 8)) * scale + offset;
    // The counters end up here. Station 01 with wa = 1 and wb = 0x2300 gives 256 + 35 = 291;
    // station 02 with wa = 2 and wb = 3 gives 131072 + 3 = 131075. The factors are doubles, so a
    // large wa cannot overflow an int.
    default: return (x ? wa * 65536.0 + wb : wa * 256.0 + (wb >> 8)) * scale + offset;
  }
}

// Runs the steps against one host and keeps what they share. Parse fills entries_ and then
// stations_, and each Append adds to expected_, which the later steps compare with the host's
// value log, the H gates and the .DAT file. The order of the steps matters: call counts and file
// positions expected in one step are the sum of what earlier steps did, so a step added or moved
// changes the numbers in those after it.
class Demo {
 public:
  Demo(Host& host, FILE* out) : host_(host), out_(out) {}

  // Returns 0 when each step passed and 1 otherwise, naming the first step that failed. Only the
  // first two steps decide whether the rest is run.
  int Run() {
    auto t0 = std::chrono::steady_clock::now();
    std::fprintf(out_, "VPIKTX demonstration\n  driver:            %s\n  working directory: %s\n",
                 host_.driverPath().c_str(), std::filesystem::current_path().string().c_str());
    bool go = Step("driver name and banner", [&] { return DriverInfo(); });
    // The short circuit means that a failed first step leaves the cold start out altogether, so it
    // appears neither in the output nor in the summary.
    go = go && Step("cold start with the .INT file", [&] { return ColdStart(); });
    if (go) {
      Step("gates parsed", [&] { return Parse(); });
      Step("on-line session on the P200X (station 02)", [&] { return Online(); });
      Step("time-stamp collection by dial-out (I gates of stations 01 and 02)",
           [&] { return DialOut(); });
      Step("alarm call-in from the P200 V2.xx (A gate of station 03)", [&] { return Alarm(); });
      Step("last-query time gates and the .DAT file", [&] { return TimeGates(); });
      Step("station figures (L gates) of the calls so far", [&] { return Figures(); });
      Step("restart on the same .DAT file, new records only", [&] { return Restart(); });
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(out_, "\n== Summary ==\n");
    for (auto& [name, ok] : results_)
      std::fprintf(out_, "  %-6s %s\n", ok ? "passed" : "FAILED", name.c_str());
    if (!failed_.empty()) {
      std::fprintf(out_, "demo FAILED at step %s (%.1f s)\n", failed_.c_str(), secs);
      return 1;
    }
    std::fprintf(out_, "demo passed: every step checked (%.1f s)\n", secs);
    return 0;
  }

 private:
  // Runs one step and records its result. The step passes only if its function returns true and no
  // Check inside it failed, so a function can go on after a failed check and still return true.
  template <typename Fn>
  bool Step(const std::string& name, Fn fn) {
    ++stepNumber_;
    std::string title = std::to_string(stepNumber_) + " (" + name + ")";
    std::fprintf(out_, "\n== Step %d: %s ==\n", stepNumber_, name.c_str());
    // Cleared for each step, because Check only ever lowers this flag; without the reset one
    // failure would mark the following steps as failed too.
    stepOk_ = true;
    bool finished = fn();
    bool ok = finished && stepOk_;
    results_.emplace_back("step " + title, ok);
    // Only the first failure is kept, since later ones may just follow from it.
    if (!ok && failed_.empty()) failed_ = title;
    // Flushed per step, so the output of finished steps is there even if a later one hangs.
    std::fflush(out_);
    return ok;
  }

  // Prints one result line and hands the condition back, so that a caller can stop where going on
  // makes no sense. A later success does not undo an earlier failure within the step.
  bool Check(bool condition, const std::string& what) {
    std::fprintf(out_, "  %-5s %s\n", condition ? "ok" : "FAIL", what.c_str());
    if (!condition) stepOk_ = false;
    return condition;
  }

  // Looks up a gate that the step needs. A gate that is absent or was refused fails the step and
  // gives null, which callers must test; code that wants to handle absence itself calls host_.Find
  // directly.
  HostGate* G(const std::string& address) {
    HostGate* g = host_.Find(address);
    if (g == nullptr || g->parseStatus != 0) {
      Check(false, "gate " + address + " present and accepted");
      return nullptr;
    }
    return g;
  }

  // Reads a gate and checks its values.
  void ExpectRead(const std::string& address, const std::vector<double>& want,
                  const std::string& what) {
    // The expected values are raw, before the gate's scale and offset are applied. This differs
    // from the records in expected_, whose values already include the conversion.
    HostGate* g = G(address);
    if (g == nullptr) return;
    Reading r = host_.Read(*g);
    std::string got;
    for (double v : r.values) got += (got.empty() ? "" : " ") + ShowNumber(v);
    std::string wanted;
    for (double v : want) wanted += (wanted.empty() ? "" : " ") + ShowNumber(v);
    // The sizes are compared first, and the loop stops as soon as same is false, so r.values is
    // never indexed past its end. The tolerance is 1e-6 absolute up to magnitude 1 and relative
    // above it: for 250 it is 0.00025.
    bool same = r.status == 0 && r.values.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i)
      same = std::fabs(r.values[i] - want[i]) <= 1e-6 * std::max(1.0, std::fabs(want[i]));
    std::string shown = r.status == 0 ? got : "status " + std::to_string(r.status);
    // The converted figure is for display only and has no part in the comparison. With scale 0.1
    // and offset 0, a raw 215 is shown as 21.5.
    if (g->entry.converted && r.status == 0 && r.values.size() == 1)
      shown += " (converted " + ShowNumber(r.values[0] * g->entry.scale + g->entry.offset) + ")";
    Check(same, what + ": " + address + " = " + shown + (same ? "" : ", expected " + wanted));
  }

  // Writes a single value and returns the host's status. The -100 is this helper's own answer for
  // a gate that G could not supply; nothing is written then, and the step has already failed.
  int32_t WriteGate(const std::string& address, uint32_t value) {
    HostGate* g = G(address);
    return g == nullptr ? -100 : host_.Write(*g, {value});
  }

  // Looks for a line that equals the text exactly, spaces included, from index from onwards.
  // Callers take that index from the log size before the action they check, so an identical line
  // from an earlier step cannot satisfy the check.
  bool Logged(const std::string& text, size_t from) {
    auto log = orvhost::Log();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].text == text) return true;
    return false;
  }

  // ---- the stations and the gate database --------------------------------

  void Append(peraxsim::Station& s, uint16_t file, uint16_t jbus, uint16_t wa, uint16_t wb,
              const std::string& gate) {
    // Puts a record into a station file and notes what the host should later log for it. The
    // gate's scale and offset come from entries_, so the gate database must be loaded before the
    // first call. The station clock is read before the record is appended.
    Expected e;
    e.station = s.number();
    e.file = file;
    e.clock = s.clock();
    e.stamp = LocalSeconds(e.clock);
    e.gate = gate;
    e.value = 0;
    // Without a gate the value stays 0, which does no harm because such records are filtered out
    // before values are compared.
    if (!gate.empty()) {
      const GateEntry* entry = EntryOf(gate);
      double scale = entry && entry->converted ? entry->scale : 1.0;
      double offset = entry && entry->converted ? entry->offset : 0.0;
      // The third character of an address is its memory type, after the two digits of the station:
      // '3' in 0230010, 'C' in 01C0200.
      e.value = RecordValue(s.model(), gate[2], wa, wb, scale, offset);
    }
    AppendStamped(s, file, jbus, wa, wb);
    expected_.push_back(e);
  }

  // Returns the first match, and the order of the database matters here: 0130010 appears twice,
  // once for VPI 1 and once for VPI 2, and the VPI 1 entry comes first. The pointer is into
  // entries_ and lasts only as long as that vector is left unchanged.
  const GateEntry* EntryOf(const std::string& address) {
    for (const GateEntry& g : entries_)
      if (g.address == address) return &g;
    return nullptr;
  }

  // Builds the text of gates.db. The fixed rows name the gates whose addresses the steps use as
  // literals, so a row changed here must be changed in those steps, in BuildStations and in the
  // refusal table as well.
  std::string GateDbText() {
    // id name address type count vpi source rate [scale offset]
    std::string t =
        "# Demonstration gate database: id name address type count vpi source rate [scale offset]\n"
        "# Station 01, P200\n"
        "*  S01_LEVEL      0130010   0  1   1 1 0\n"
        "*  S01_PULSES     01C0200   4  1   1 1 0\n"
        "*  S01_PUMP       0110012   6  1   1 1 0\n"
        "*  S01_MEMO40     0130040   0  1   1 1 0\n"
        "*  S01_ONLINE     01E0000   0  1   1 1 0\n"
        "*  S01_TSDATA     01I0000   0  1   1 1 0\n"
        "*  S01_HANGUP     01D0000   0  1   1 1 0\n"
        "# Station 02, P200X\n"
        "*  S02_PUMP       0210012   6  1   1 1 0\n"
        "*  S02_DOOR       0220013   6  1   1 1 0\n"
        "*  S02_TEMP       0230010   0  1   1 1 0  0.1 0\n"
        "*  S02_ALARM7     02300117  6  1   1 1 0\n"
        "*  S02_FLOW       0240020   0  1   1 1 0\n"
        "*  S02_ENERGY     02C0200   4  1   1 1 0\n"
        "*  S02_PRESSURE   02F0300   3  1   1 1 0\n"
        "*  S02_SETPOINTS  0230030   0  4   1 1 0\n"
        "*  S02_VALVES     0210040   6  16  1 1 0\n"
        "*  S02_CLOCK      02S0000   0  1   1 1 0\n"
        "*  S02_ONLINE     02E0000   0  1   1 1 0\n"
        "*  S02_TSDATA     02I0000   0  1   1 1 0\n"
        "*  S02_HANGUP     02D0000   0  1   1 1 0\n"
        "# Station 03, P200 V2.xx: it calls in\n"
        "*  S03_LEVEL      0330010   0  1   1 1 0\n"
        "*  S03_PULSES     03C0200   4  1   1 1 0\n"
        "*  S03_ONLINE     03E0000   0  1   1 1 0\n"
        "*  S03_TSDATA     03I0000   0  1   1 1 0\n"
        "*  S03_HANGUP     03D0000   0  1   1 1 0\n"
        "*  S03_INCALL     \"$A01-003\" 0  1   1 1 0\n";
    // Letters and names are paired by position, so A is the year, O the month and J the day.
    // CheckTimeGates lists its expected values in the same order.
    const char* letters = "AOJHMS";
    const char* names[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
    // Seven gates for each of the three stations, 21 in all. For station 1 and k = 0 the row is
    // S01_LQ_YEAR with address 01HA, and the last row of the group has address 01H0001.
    for (int s = 1; s <= 3; ++s) {
      char line[96];
      for (int k = 0; k < 6; ++k) {
        std::snprintf(line, sizeof line, "*  S%02d_LQ_%-7s %02dH%c      0  1   1 1 0\n", s,
                      names[k], s, letters[k]);
        t += line;
      }
      std::snprintf(line, sizeof line, "*  S%02d_LQ_ALL     %02dH0001   0  1   1 1 0\n", s, s);
      t += line;
    }
    // The seven BAD_ addresses must match the keys of the table in CheckRefusals one for one,
    // since the number of refusals is compared with the size of that table. The VPI 2 row repeats
    // the address of S01_LEVEL and must stay behind it, because EntryOf takes the first match.
    t += "# Gates the driver must refuse\n"
         "*  BAD_FLOAT      01F0300   3  1   1 1 0\n"
         "*  BAD_ODD        02C0101   4  1   1 1 0\n"
         "*  BAD_TYPE       0230012   6  1   1 1 0\n"
         "*  BAD_BITBIT     02100120  6  1   1 1 0\n"
         "*  BAD_VPI        \"$A02-003\" 0  1   1 1 0\n"
         "*  BAD_BLOCK      0230400   0  121 1 1 0\n"
         "*  BAD_CASE       02300a0   0  1   1 1 0\n"
         "# A gate of another instance: not offered to this one\n"
         "*  VPI2_LEVEL     0130010   0  1   2 1 0\n";
    return t;
  }

  // Creates the three stations with fixed clocks on 5 March of the current year, at 09:05:30,
  // 10:05:30 and 11:05:30. The differing hours make a time read from the wrong station show up.
  // Append needs entries_, so Parse calls this only after the database is loaded.
  void BuildStations() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    os::LocalTime(now, &tm);
    // tm_year counts from 1900; CheckDat takes the same 1900 off again for the stored year byte.
    year_ = tm.tm_year + 1900;
    peraxsim::Clock base;
    base.year = year_;
    base.month = 3;
    base.day = 5;
    base.hour = 9;
    base.minute = 5;
    base.second = 30;
    auto s1 = std::make_shared<peraxsim::Station>(peraxsim::Model::P200, 0x01);
    auto s2 = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, 0x02);
    auto s3 = std::make_shared<peraxsim::Station>(peraxsim::Model::P200V2, 0x03);
    s1->SetClock(base);
    base.hour = 10;
    s2->SetClock(base);
    base.hour = 11;
    s3->SetClock(base);

    // Station 01: registers, a counter, a journal and a memo file.
    s1->SetHolding(0x0010, 0x1400);
    s1->SetHolding32(0x0200, 290);
    s1->AddFile(1, 100, 0x1000);
    s1->AddFile(0x0040, 50, 0x2000);
    // Journal and memo records are appended alternately on purpose of the ordering check: station
    // 01 ends up with four journal lines and two memo lines, which are the positions 4 and 2 that
    // TimeGates expects. Their values are 21, 12, 291, none, 1 and 13.
    Append(*s1, 1, 0x0010, 0, 0x1500, "0130010");
    // Memo records carry JBUS address 0 here; the gate they belong to follows from the file
    // number, 0x0040 for 0130040.
    Append(*s1, 0x0040, 0, 0, 0x0C00, "0130040");
    Append(*s1, 1, 0x0200, 0x0001, 0x2300, "01C0200");
    Append(*s1, 1, 0x0077, 0, 0x0500, "");  // no gate has this address
    Append(*s1, 1, 0x0012, 0, 0x0100, "0110012");
    Append(*s1, 0x0040, 0, 0, 0x0D00, "0130040");

    // Station 02: every data type for the on-line session, and a journal.
    s2->SetCoil(0x0012, true);
    s2->SetInputBit(0x0013, true);
    s2->SetHolding(0x0010, 215);
    // 0x0080 sets bit 7 alone, the bit that gate 02300117 reads from register 0x0011.
    s2->SetHolding(0x0011, 0x0080);
    s2->SetInputRegister(0x0020, 4711);
    s2->SetHolding32(0x0200, 0xAB123456u);  // the counter keeps the low 24 bits
    s2->SetFloat(0x0300, 3.25f);
    for (int k = 0; k < 4; ++k)
      s2->SetHolding(static_cast<uint16_t>(0x0030 + k), static_cast<uint16_t>(100 * (k + 1)));
    // Bit k of the pattern goes to coil 0x0040 + k, lowest bit first. ReadAndWrite unpacks the
    // pattern in the same order to get its expected block.
    for (int k = 0; k < 16; ++k)
      s2->SetCoil(static_cast<uint16_t>(0x0040 + k), ((kValves >> k) & 1) != 0);
    s2->AddFile(1, 200, 0x1000);
    // The journal values differ from the live registers, 230 against 215 for 0230010, so a sampled
    // value cannot pass for a collected record.
    Append(*s2, 1, 0x0010, 0, 230, "0230010");
    Append(*s2, 1, 0x0200, 0x0002, 0x0003, "02C0200");
    Append(*s2, 1, 0x0012, 0, 0x0001, "0210012");

    // Station 03: a journal that it reports by calling in.
    s3->SetHolding(0x0010, 0x4100);
    s3->AddFile(1, 100, 0x1000);
    Append(*s3, 1, 0x0010, 0, 0x4200, "0330010");
    // On this model the counter is 0x10 * 256 + 0x05 = 4101, by the same rule as for station 01.
    Append(*s3, 1, 0x0200, 0x0010, 0x0500, "03C0200");

    // The steps index this by station number minus one: Online takes [1], Alarm [2] and Restart
    // [0].
    stations_ = {s1, s2, s3};
  }

  static constexpr uint16_t kValves = 0xA53C;

  // ---- steps ---------------------------------------------------------------

  bool DriverInfo() {
    VpiInfoRecord info{};
    int32_t rc = host_.GetVpiInfo(info);
    Check(rc == 0, "GetVpiInfo answered " + std::to_string(rc));
    // A null name or banner becomes an empty string, which fails the comparison instead of being
    // passed to the string constructor.
    std::string name = info.driverName ? info.driverName : "";
    std::fprintf(out_, "  driver name: %s\n", name.c_str());
    Check(name == "KTX - PERAX DRIVER", "driver name is 'KTX - PERAX DRIVER'");
    std::string banner = info.banner ? info.banner : "";
    std::string shown = Cp437ToUtf8(banner);
    std::fprintf(out_, "%s\n", shown.c_str());
    // The 240 bytes are a backspace at 0, 79 characters at 1 to 79, a newline at 80, 79 characters
    // at 81 to 159, a newline at 160, and 79 characters at 161 to 239 with no newline after them.
    bool framed = banner.size() == 240 && banner[0] == '\x08';
    // If there is no first newline, nl2 stays npos as well; npos + 1 would wrap to 0 and search
    // from the start again.
    size_t nl1 = banner.find('\n'),
           nl2 = nl1 == std::string::npos ? nl1 : banner.find('\n', nl1 + 1);
    framed = framed && nl1 == 80 && nl2 == 160 && banner.find('\n', nl2 + 1) == std::string::npos;
    // The four corners of the double-line box in code page 437. The casts are needed because plain
    // char may be signed, and 0xC9 would then compare as a negative number. These indexes are
    // reached only once the size is known to be 240.
    framed = framed && static_cast<unsigned char>(banner[1]) == 0xC9 &&
             static_cast<unsigned char>(banner[79]) == 0xBB &&
             static_cast<unsigned char>(banner[161]) == 0xC8 &&
             static_cast<unsigned char>(banner[239]) == 0xBC;
    Check(framed, "banner: 240 bytes, a backspace and a box of three 79-character lines");
    Check(
        banner.find(" VPIKTX:  PERAX  P200, P200X using MULTI MODEM Driver.") != std::string::npos,
        "banner names the driver");
    std::fprintf(out_, "  instance block: %u bytes (the host allocates it)\n", info.instanceSize);
    std::string why;
    // The block gets the size that the driver itself reported. A failure is returned from the
    // step, so the cold start is not attempted without an instance.
    bool allocated = host_.AllocateInstance(info.instanceSize, why);
    Check(allocated, allocated ? "instance block allocated" : why);
    return allocated;
  }

  bool ColdStart() {
    // The steps check what a first start creates: the positions and times of
    // an earlier run in this directory would make every later count wrong.
    std::error_code removeError;
    // remove gives false without an error when the file does not exist, so a fresh directory
    // passes silently and only a real failure to delete ends the step.
    if (std::filesystem::remove("VPIKTX01.DAT", removeError))
      std::fprintf(out_, "  VPIKTX01.DAT of an earlier run removed: the demo starts clean\n");
    if (removeError) {
      Check(false, "VPIKTX01.DAT of an earlier run removed: " + removeError.message());
      return false;
    }
    // Several checks hang on these settings: the station models must agree with those in
    // BuildStations and with the log lines tested below, and ONLINE_SAMPLE = ALWAYS is what the
    // flag check in Online names as its condition.
    const char* ini =
        "// Demonstration settings for VPI 1\n"
        "P200 = 01\n"
        "P200X = 02\n"
        "P200V2 = 03\n"
        "// no inter-frame gap: the simulated stations answer at once\n"
        "IFG = 0\n"
        "COMM_TIMEOUT = 2\n"
        "ALERTS = 2\n"
        "CLOCKSYNC = NO\n"
        "ONLINE_SAMPLE = ALWAYS\n"
        "DISCONNECT_READ_JOURNAL = NO\n";
    {
      // The enclosing block closes the stream, and so writes the file out, before ColdStart reads
      // it. Binary mode keeps the line ends as plain newlines on platforms that would translate
      // them.
      std::ofstream f("VPIKTX01.INT", std::ios::binary);
      f << ini;
    }
    std::fprintf(
        out_,
        "  VPIKTX01.INT written (IFG = 0: no inter-frame gap, the stations are in-process):\n");
    // Prints the settings line by line. Each line, the last included, must end in a newline,
    // because the loop finds the end of a line with strchr and moves on from there.
    for (const char* p = ini; *p;) {
      const char* e = std::strchr(p, '\n');
      std::fprintf(out_, "    | %.*s\n", static_cast<int>(e - p), p);
      p = e + 1;
    }
    host_.SetVpiNumber(kVpi);
    size_t mark = orvhost::Log().size();
    int32_t rc = host_.ColdStart(1);
    auto log = orvhost::Log();
    std::fprintf(out_, "  ColdStart (full start): status %d; the driver logged:\n", rc);
    for (size_t i = mark; i < log.size(); ++i)
      std::fprintf(out_, "    [%2d] %s\n", log[i].level, log[i].text.c_str());
    Check(rc == 0, "ColdStart status 0");
    Check(Logged("VPIKTX> ColdStart() reading initfile 'VPIKTX01.INT'", mark),
          "the .INT file was read");
    Check(Logged("VPIKTX> ReadIntFile() address 02h = P200X", mark) &&
              Logged("VPIKTX> ReadIntFile() address 03h = P200 V2.xx", mark),
          "station models configured: 02 P200X, 03 P200 V2.xx");
    std::error_code ec;
    auto size = std::filesystem::file_size("VPIKTX01.DAT", ec);
    // 1536 bytes are 256 entries of 6 bytes, one for each possible station number; CheckDat finds
    // a station's entry at number * 6. No zones follow yet, as nothing has been collected.
    Check(!ec && size == 1536, "VPIKTX01.DAT created with its 1536-byte last-query table");
    bool client = false;
    // An entry can be in the list with its removed mark set, so finding the name alone is not
    // enough.
    for (const auto& c : orvhost::Clients())
      client = client || (c.name == "LUDREX_No_01" && !c.removed);
    Check(client, "host client LUDREX_No_01 registered");
    return rc == 0;
  }

  // The gate table as parsed: the gates refused are those that should be,
  // each with its one refusal line.
  void CheckRefusals() {
    // Keyed by gate address, with the exact line expected for each. The texts are compared whole,
    // so the double space and the different prefix in the $A02-003 line are part of what is
    // expected.
    const std::map<std::string, std::string> refusals = {
        {"01F0300", "VPIKTX> Parse() float gates only supported on P200X"},
        {"02C0101", "VPIKTX> Parse() addr of counter/chrono should be even, '02C0101'"},
        {"0230012", "VPIKTX> SingleParse() gate type should be 16 bit, '0230012'"},
        {"02100120", "VPIKTX> Parse() spec. dig. gates only on 16 bit gates, '02100120'"},
        {"$A02-003", "VPIKT> Parse() ill. VPI number in  '$A02-003'"},
        {"0230400", "VPIKTX> BlockParse() illegal block size"},
        {"02300a0", "VPIKTX> Parse() illegal char #6 in 02300a0"},
    };
    int accepted = 0, refused = 0, offered = 0;
    bool asExpected = true;
    std::fprintf(out_, "  %s\n", GateTableHeader().c_str());
    for (HostGate& g : host_.gates()) {
      std::fprintf(out_, "  %s\n", GateRow(g).c_str());
      // A gate that was not offered must belong to another VPI. It is left out of the counts,
      // since the driver gave no verdict on it.
      if (!g.offered) {
        asExpected = asExpected && g.entry.vpi != kVpi;
        continue;
      }
      ++offered;
      auto it = refusals.find(g.entry.address);
      if (g.parseStatus == 0) {
        ++accepted;
        asExpected = asExpected && it == refusals.end();
      } else {
        ++refused;
        for (auto& l : g.refusal) std::fprintf(out_, "%s%s\n", kRefusalIndent, l.c_str());
        // The lookup result is tested first, because it->second may not be touched for an address
        // that is not in the table. A refusal counts as right only with status 1 and exactly one
        // line.
        bool right = it != refusals.end() && g.parseStatus == 1 && g.refusal.size() == 1 &&
                     g.refusal[0] == it->second;
        if (!right && it != refusals.end())
          std::fprintf(out_, "%sexpected: %s\n", kRefusalIndent, it->second.c_str());
        asExpected = asExpected && right;
      }
    }
    // Both halves are needed: asExpected catches a wrong or surprising verdict, and the count
    // catches a listed gate that is missing. With the database above, 54 gates are offered, 47 of
    // them to be accepted and 7 to be refused.
    Check(asExpected && refused == static_cast<int>(refusals.size()),
          std::to_string(offered) + " gates offered: " + std::to_string(accepted) + " accepted, " +
              std::to_string(refused) + " refused, each with its one refusal line");
  }

  // Loads the database, builds the stations and has the gates parsed. Only an unreadable database
  // ends the step early; a failed check further on is recorded through stepOk_.
  bool Parse() {
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // LoadGateDb opens it.
    std::ofstream("gates.db", std::ios::binary) << GateDbText();
    std::vector<std::string> errors;
    if (!Check(LoadGateDb("gates.db", entries_, errors), "gates.db loaded")) {
      for (auto& e : errors) std::fprintf(out_, "    %s\n", e.c_str());
      return false;
    }
    host_.SetGates(entries_);
    BuildStations();
    for (auto& s : stations_) {
      char number[4];
      std::snprintf(number, sizeof number, "%02X", static_cast<unsigned>(s->number()));
      Check(host_.AddStation(s), std::string("station ") + number + " (" + ModelName(s->model()) +
                                     ") listed in the modem directory");
    }
    std::fprintf(out_, "  stations: 01 P200, 02 P200X, 03 P200 V2.xx (simulated, in-process)\n");
    host_.ParseGates();
    CheckRefusals();
    HostGate* c = host_.Find("02C0200");
    // The address is counted in 32-bit items here: 0x0200 / 2 = 0x100. That also fits the refusal
    // of 02C0101, whose odd address does not fall on such an item.
    Check(c && c->address.address == 0x100 && c->address.width == 32,
          "counter 02C0200 parsed at item 0x100, 32 bits");
    HostGate* t = host_.Find("0230010");
    // Flag 16 is the state outside a session and flag 4 the one in sampling; Online checks the
    // change to 4 and back again.
    Check(t && orvhost::GetGate(t->entry.id).flag == 16,
          "data gates start out of sampling (flag 16)");
    return true;
  }

  // Ids of a station's accepted single-value data gates. Blocks such as 0230030 with count 4 are
  // left out, as are the control gates like E, I, D and S.
  std::vector<uint32_t> DataGateIds(int station) {
    std::vector<uint32_t> ids;
    for (HostGate& g : host_.gates()) {
      char m = static_cast<char>(g.address.memoryType);
      // The test of m against 0 is needed because strchr also matches the terminating zero of the
      // string it searches.
      if (g.parseStatus == 0 && g.address.station == station && g.entry.count == 1 &&
          std::strchr("1234CF", m) != nullptr && m != 0)
        ids.push_back(g.entry.id);
    }
    return ids;
  }

  // A station without data gates gives false, so the check cannot pass merely because there was
  // nothing to look at.
  bool FlagsAre(int station, uint16_t flag) {
    bool all = true;
    for (uint32_t id : DataGateIds(station)) all = all && orvhost::GetGate(id).flag == flag;
    return all && !DataGateIds(station).empty();
  }

  // The E gate written: the dial and the identity exchange as the modem
  // library saw it. Answers the write's status.
  int32_t Dial() {
    auto t0 = std::chrono::steady_clock::now();
    // Marks the end of the call record before the write, so that only calls made for this dial are
    // counted below.
    size_t callMark = mdmlnk::Calls().size();
    int32_t rc = WriteGate("02E0000", 1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    Check(rc == 0, "E gate written: dialled, identity checked (" + std::to_string(ms) +
                       " ms), status " + std::to_string(rc));
    // The identity exchange as the modem library saw it.
    auto calls = mdmlnk::Calls();
    int identitySends = 0;
    std::vector<uint8_t> reply;
    for (size_t i = callMark; i < calls.size(); ++i) {
      const mdmlnk::Call& c = calls[i];
      if (c.fn == "Send" && c.bytes.size() == 1 && c.bytes[0] == 0x93) ++identitySends;
      // Takes the first non-empty Receive after the identity bytes have begun; anything received
      // before them belongs to the dialling and is ignored.
      if (c.fn == "Receive" && reply.empty() && identitySends > 0) reply = c.bytes;
    }
    std::string hex = reply.empty() ? "nothing" : mdmlnk::ToHex(reply.data(), reply.size());
    // Expects 30 single-byte sends and a 10-byte answer with the station number 2 at positions 1,
    // 3, 5 and 7. The size is tested before those positions are read.
    Check(identitySends == 30 && reply.size() == 10 && reply[1] == 0x02 && reply[3] == 0x02 &&
              reply[5] == 0x02 && reply[7] == 0x02,
          "identity exchange: " + std::to_string(identitySends) +
              " bytes 0x93 sent, station answered " + hex);
    return rc;
  }

  // Every kind of data gate read, a word written and read back.
  void ReadAndWrite(peraxsim::Station& s2) {
    // The expected values are the ones BuildStations put into station 02, so the two must be
    // changed together. It needs an open connection; Online calls it only after the dial answered
    // 0.
    std::fprintf(out_, "  sampled values:\n");
    ExpectRead("0210012", {1}, "bit (coil)");
    ExpectRead("0220013", {1}, "input bit");
    ExpectRead("0230010", {215}, "word");
    ExpectRead("02300117", {1}, "bit 7 of a word");
    ExpectRead("0240020", {4711}, "input word");
    // The top byte 0xAB is not part of the counter value: the low 24 bits, 0x123456, are 1193046.
    ExpectRead("02C0200", {0x123456}, "counter (24 bits of 0xAB123456)");
    ExpectRead("02F0300", {3.25}, "float");
    ExpectRead("0230030", {100, 200, 300, 400}, "block of 4 words");
    std::vector<double> valves;
    for (int k = 0; k < 16; ++k) valves.push_back((kValves >> k) & 1);
    ExpectRead("0210040", valves, "block of 16 bits");

    const int32_t rc = WriteGate("0230010", 250);
    // Looks into the simulated station itself as well as at the status, so a write that was
    // accepted but never arrived is caught. The read after it then takes the way back through the
    // driver.
    Check(rc == 0 && s2.Holding(0x0010) == 250,
          "word write 0230010 := 250: status " + std::to_string(rc) +
              ", station register 0x0010 holds " + std::to_string(s2.Holding(0x0010)));
    ExpectRead("0230010", {250}, "read back");
  }

  void SyncClock(peraxsim::Station& s2) {
    // The station clock still stands on 5 March before this, so a difference of at most 5 seconds
    // from the host's time shows that the write took effect. The count of clock writes must rise
    // by exactly one.
    int writesBefore = s2.ClockWrites();
    const int32_t rc = WriteGate("02S0000", 1);
    peraxsim::Clock c = s2.clock();
    // Both times are widened to signed values before the subtraction, so a station clock that is
    // slightly behind gives a small negative number instead of wrapping.
    long long diff =
        static_cast<long long>(LocalSeconds(c)) - static_cast<long long>(std::time(nullptr));
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    Check(rc == 0 && s2.ClockWrites() == writesBefore + 1 && diff >= -5 && diff <= 5,
          std::string("clock synchronised: station 02 clock now ") + when + " (status " +
              std::to_string(rc) + ")");
  }

  // One complete session: dial, check the flags, read and write, set the clock, hang up. It also
  // accounts for one of the two outgoing calls that Figures expects for station 02.
  bool Online() {
    auto s2 = stations_[1];
    int32_t rc = Dial();
    HostGate* e = G("02E0000");
    if (e == nullptr) return false;
    Reading ref = host_.Read(*e);
    // 255 is what the E gate reads when there is no connection, so a reference has to be something
    // else.
    Check(ref.status == 0 && !ref.values.empty() && ref.values[0] != 255,
          "E gate reads the connection reference " +
              (ref.values.empty() ? "?" : ShowNumber(ref.values[0])));
    Check(FlagsAre(2, 4), "station 02 data gates in sampling (flag 4, ONLINE_SAMPLE = ALWAYS)");
    HostGate* sg = host_.Find("02S0000");
    Check(sg && orvhost::GetGate(sg->entry.id).flag == 16, "the clock gate keeps its flag");
    // The checks above are still made and shown after a failed dial, but without a connection
    // there is nothing to read or to hang up.
    if (rc != 0) return false;
    ReadAndWrite(*s2);
    SyncClock(*s2);

    rc = WriteGate("02D0000", 1);
    Reading after = host_.Read(*e);
    Check(rc == 0 && after.status == 0 && !after.values.empty() && after.values[0] == 255,
          "D gate written: disconnected, E gate reads 255");
    Check(FlagsAre(2, 16), "station 02 data gates out of sampling again (flag 16)");
    return true;
  }

  // Checks the value log entries [from, end) for the records of one station.
  void CheckCollected(uint8_t station, size_t from, const std::vector<Expected>& want,
                      const std::string& what) {
    // Compares the log with the expected records one by one, so the order counts as well as gate,
    // value and time stamp. Callers may pass records of all stations; only those of the given one,
    // with a gate, are used.
    std::map<uint32_t, std::string> addressOf;
    for (HostGate& g : host_.gates()) addressOf[g.entry.id] = g.entry.address;
    std::vector<orvhost::ValueEntry> got;
    auto log = orvhost::ValueLog();
    for (size_t i = from; i < log.size(); ++i) {
      // Logged entries are tied to a station through their gate address, whose first two
      // characters are the station number in hexadecimal. Entries with time stamp 0 are not
      // counted as collected records.
      const std::string& a = addressOf[log[i].gateId];
      uint64_t st = 0;
      if (a.size() >= 2 && ReadUnsigned("0x" + a.substr(0, 2), 0xFF, st) && st == station &&
          log[i].timestamp != 0)
        got.push_back(log[i]);
    }
    // For station 01 the append order 21, 12, 291, 1, 13 becomes 21, 291, 1 for the journal and
    // then 12, 13 for file 0x0040. The sort has to be stable, as it compares file numbers only and
    // the order within a file must survive.
    std::vector<Expected> logged;
    for (const Expected& e : want)
      if (e.station == station && !e.gate.empty()) logged.push_back(e);
    // Files are collected in file-table order (the journal first, then the
    // memo files as they were added, here in ascending number), each oldest
    // line first.
    std::stable_sort(logged.begin(), logged.end(),
                     [](const Expected& a, const Expected& b) { return a.file < b.file; });
    // A record that is missing at the end shows only in the sizes, since the loop runs over what
    // was received. Inside the loop, the test on i marks surplus entries as unexpected without
    // reading past the expected ones.
    bool same = got.size() == logged.size();
    for (size_t i = 0; i < got.size(); ++i) {
      bool line = i < logged.size() && addressOf[got[i].gateId] == logged[i].gate &&
                  std::fabs(got[i].value - logged[i].value) < 1e-6 &&
                  got[i].timestamp == logged[i].stamp;
      std::fprintf(out_, "    %-8s %-10s %s%s\n", addressOf[got[i].gateId].c_str(),
                   ShowNumber(got[i].value).c_str(), LocalText(got[i].timestamp).c_str(),
                   line ? "" : "   <- unexpected");
      same = same && line;
    }
    std::string expectedList;
    for (const Expected& e : logged)
      expectedList +=
          "\n      expected " + e.gate + " " + ShowNumber(e.value) + " " + LocalText(e.stamp);
    Check(same, what + ": " + std::to_string(got.size()) +
                    " records logged with their own time stamps" + (same ? "" : expectedList));
  }

  // Starts both collections before waiting for either, so the two calls may overlap. The marks are
  // taken before the first write, because records can be logged as soon as a collection runs.
  bool DialOut() {
    size_t logMark = orvhost::Log().size();
    size_t valueMark = orvhost::ValueLog().size();
    int32_t r1 = WriteGate("01I0000", 1);
    HostGate* i1 = G("01I0000");
    if (i1) {
      // This reading is printed but not checked: depending on how far the collection has come,
      // either the reference or 255 is correct.
      Reading now = host_.Read(*i1);
      std::fprintf(out_,
                   "  01I0000 read right after the write: %s (the reference while the collection "
                   "runs, 255 once it has hung up)\n",
                   now.values.empty() ? "?" : ShowNumber(now.values[0]).c_str());
    }
    int32_t r2 = WriteGate("02I0000", 1);
    Check(r1 == 0 && r2 == 0,
          "I gates written: both stations dialled and checked, collections started (status " +
              std::to_string(r1) + ", " + std::to_string(r2) + ")");
    std::string why;
    bool w1 = host_.WaitIdle(1, kWaitMs, why);
    Check(w1, w1 ? "station 01 collection ended, I gate reads 255" : why);
    bool w2 = host_.WaitIdle(2, kWaitMs, why);
    Check(w2, w2 ? "station 02 collection ended, I gate reads 255" : why);
    std::fprintf(out_, "  records logged (gate, value, time stamp):\n");
    CheckCollected(1, valueMark, expected_, "station 01 (P200: journal and memo file 0x0040)");
    CheckCollected(2, valueMark, expected_, "station 02 (P200X: journal)");
    // Comes from the journal record at 0x0077 that was appended without a gate. The trailing space
    // belongs to the text, as Logged compares whole lines.
    Check(Logged("VPIKTX> LogRecord() No tag was found for JBUS Address '77' ", logMark),
          "the record for JBUS address 0x77, which no gate has, was logged as such and skipped");
    auto alerts = orvhost::Alerts();
    Check(alerts.empty(), "no connection event raised an alert");
    for (auto& a : alerts) std::fprintf(out_, "    alert: %s\n", a.text.c_str());
    return true;
  }

  bool Alarm() {
    auto s3 = stations_[2];
    size_t valueMark = orvhost::ValueLog().size();
    // Stays negative if the call does not come about; the check below then shows the reason from
    // why and ends the step, as there would be no collection to wait for.
    int ref = -1;
    std::string why;
    int32_t rc = host_.AlarmCall(3, ref, why);
    if (!Check(ref >= 0,
               ref >= 0 ? "station 03 called in on reference " + std::to_string(ref) : why))
      return false;
    Check(rc == 0, "$A01-003 written with the reference: collection started (status " +
                       std::to_string(rc) + ")");
    bool idle = host_.WaitIdle(3, kWaitMs, why);
    Check(idle, idle ? "collection ended, the call was hung up" : why);
    std::fprintf(out_, "  records logged:\n");
    CheckCollected(3, valueMark, expected_, "station 03 (P200 V2.xx: journal)");
    Check(s3->AlarmAcknowledged(), "the station saw the alarm acknowledgement (bit 1034 set)");
    return true;
  }

  // Newest record of a station that has a gate.
  const Expected* Newest(uint8_t station) {
    // The comparison is strict, so of two records with the same stamp the earlier one is kept. The
    // result points into expected_ and must not be used after that vector changes; it is null for
    // a station without gated records.
    const Expected* n = nullptr;
    for (const Expected& e : expected_)
      if (e.station == station && !e.gate.empty() && (n == nullptr || e.stamp > n->stamp)) n = &e;
    return n;
  }

  // Checks the seven last-query gates of a station against its newest expected record: first the
  // six letter gates one at a time, then the H0001 gate, which pushes all six at once.
  void CheckTimeGates(uint8_t station, const std::string& when) {
    const Expected* n = Newest(station);
    if (n == nullptr) {
      Check(false, "station has records");
      return;
    }
    const peraxsim::Clock& c = n->clock;
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02X", station);
    std::string p(prefix);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    std::fprintf(out_, "  station %s, newest record %s%s:\n", p.c_str(), text, when.c_str());
    // Read on its own, the year gate gives two digits, so 2031 would read as 31. The push through
    // H0001 is expected to deliver the full year instead.
    ExpectRead(p + "HA", {static_cast<double>(c.year % 100)}, "  year (two digits)");
    ExpectRead(p + "HO", {static_cast<double>(c.month)}, "  month");
    ExpectRead(p + "HJ", {static_cast<double>(c.day)}, "  day");
    ExpectRead(p + "HH", {static_cast<double>(c.hour)}, "  hour");
    ExpectRead(p + "HM", {static_cast<double>(c.minute)}, "  minute");
    ExpectRead(p + "HS", {static_cast<double>(c.second)}, "  second");
    HostGate* all = G(p + "H0001");
    if (all == nullptr) return;
    // Taken after the six single reads, so that only values logged by the H0001 read itself are
    // looked at.
    size_t mark = orvhost::ValueLog().size();
    Reading r = host_.Read(*all);
    std::map<uint32_t, double> pushed;
    auto log = orvhost::ValueLog();
    for (size_t i = mark; i < log.size(); ++i) pushed[log[i].gateId] = log[i].value;
    const char* letters = "AOJHMS";
    const double want[6] = {static_cast<double>(c.year),   static_cast<double>(c.month),
                            static_cast<double>(c.day),    static_cast<double>(c.hour),
                            static_cast<double>(c.minute), static_cast<double>(c.second)};
    bool ok = r.status == 0;
    std::string got;
    for (int k = 0; k < 6; ++k) {
      // Uses Find and not G, so a missing gate shows as a dash in the one result line and fails it
      // there.
      HostGate* g = host_.Find(p + "H" + letters[k]);
      auto it = g ? pushed.find(g->entry.id) : pushed.end();
      ok = ok && it != pushed.end() && it->second == want[k];
      got += " " + (it == pushed.end() ? std::string("-") : ShowNumber(it->second));
    }
    Check(ok, "  " + p + "H0001 read: pushed" + got + " into the six letter gates");
  }

  // One stored collection position. The defaulted comparison covers all three fields, and as
  // vectors are compared in order, the expected lists must be sorted by station and then by file,
  // like the file itself.
  struct Zone {
    int station;
    int file;
    int lastLine;
    bool operator==(const Zone&) const = default;
  };

  // Reads VPIKTX01.DAT as its documented layout: the last-query table, then
  // the sorted 15-byte zones.
  void CheckDat(const std::vector<Zone>& want) {
    std::ifstream in("VPIKTX01.DAT", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // A missing file leaves the vector empty and fails here, which also keeps the code below from
    // indexing it. With four zones the size is 1536 + 4 * 15 = 1596 bytes.
    bool shaped = bytes.size() >= 1536 && (bytes.size() - 1536) % 15 == 0;
    std::vector<Zone> zones;
    for (size_t at = 1536; shaped && at + 15 <= bytes.size(); at += 15)
      zones.push_back(
          {bytes[at], bytes[at + 1] | (bytes[at + 2] << 8), bytes[at + 3] | (bytes[at + 4] << 8)});
    std::fprintf(out_, "  VPIKTX01.DAT: %zu bytes, %zu zones\n", bytes.size(), zones.size());
    for (const Zone& z : zones)
      std::fprintf(out_, "    station %02X file 0x%04X next line %d\n", z.station, z.file,
                   z.lastLine);
    Check(shaped && zones == want,
          "positions stored: one zone per collected file, at its next line");
    bool times = shaped;
    for (uint8_t station : {1, 3}) {
      const Expected* n = Newest(station);
      // Each station has six bytes, so station 03 starts at offset 18. The pointer is null for a
      // misshapen file, but times is then already false and the condition below stops before using
      // it.
      const unsigned char* e = shaped ? &bytes[station * 6u] : nullptr;
      // The year is stored less 1900, so 2031 would be the byte 131.
      times = times && n && e[0] == n->clock.year - 1900 && e[1] == n->clock.month &&
              e[2] == n->clock.day && e[3] == n->clock.hour && e[4] == n->clock.minute &&
              e[5] == n->clock.second;
    }
    Check(times, "last-query times of stations 01 and 03 stored in the file");
  }

  bool TimeGates() {
    CheckTimeGates(1, "");
    CheckTimeGates(3, "");
    // Lines count from 0, so the next line equals the number of records appended: 4 in the journal
    // of station 01, which includes the one without a gate, 2 in its memo file, 3 for station 02
    // and 2 for station 03.
    CheckDat({{1, 1, 4}, {1, 0x40, 2}, {2, 1, 3}, {3, 1, 2}});
    return true;
  }

  // Station 02 had the on-line call and a dial-out, 01 a dial-out, 03 the
  // alarm call: all collected on clean lines.
  bool Figures() {
    if (!PrintFigures(host_, {1, 2, 3}, out_)) return Check(false, "station figures read");
    struct Want {
      uint8_t station;
      uint32_t out, in;
    };
    // Expected calls out and in per station. They add up what Online, DialOut and Alarm did, so a
    // further call in one of those steps must be counted here.
    for (const Want& w : {Want{1, 1, 0}, Want{2, 2, 0}, Want{3, 0, 1}}) {
      std::vector<uint32_t> f;
      std::string why;
      // The figures are indexed only after a successful read; a station that fails is skipped and
      // the others are still checked.
      if (!Check(ReadFigures(host_, w.station, f, why), why.empty() ? "figures read" : why))
        continue;
      char who[16];
      std::snprintf(who, sizeof who, "station %02X", w.station);
      Check(f[vpiktx::kCallsOut] == w.out && f[vpiktx::kCallsIn] == w.in &&
                f[vpiktx::kCallsOutFailed] == 0 && f[vpiktx::kCallsInFailed] == 0,
            std::string(who) + ": " + std::to_string(w.out) + " call(s) out, " +
                std::to_string(w.in) + " in, none failed");
      Check(f[vpiktx::kLastResult] == 1 && f[vpiktx::kRetries] == 0 && f[vpiktx::kRequests] != 0 &&
                f[vpiktx::kLastRecordsLogged] != 0,
            std::string(who) + ": last call collected, " + std::to_string(f[vpiktx::kRequests]) +
                " requests, no retry, " + std::to_string(f[vpiktx::kLastRecordsLogged]) +
                " records logged");
    }
    return true;
  }

  // Shows that positions and times are taken from the .DAT file after EndVpi and a new ColdStart.
  // The file is deliberately not removed here, unlike in the first cold start.
  bool Restart() {
    auto s1 = stations_[0];
    std::vector<Expected> before = expected_;
    size_t mark = expected_.size();
    Append(*s1, 1, 0x0010, 0, 0x1600, "0130010");
    Append(*s1, 1, 0x0200, 0x0001, 0x2400, "01C0200");
    std::fprintf(out_, "  two new journal records added on station 01\n");
    int32_t rc = host_.EndVpi();
    Check(rc == 0, "EndVpi: status " + std::to_string(rc));
    rc = host_.ColdStart(1);
    Check(rc == 0, "new ColdStart on the same VPIKTX01.DAT: status " + std::to_string(rc));
    // The gates have to be offered again after the new cold start before any of them is read or
    // written.
    host_.ParseGates();
    int accepted = 0;
    for (HostGate& g : host_.gates()) accepted += g.parseStatus == 0;
    std::fprintf(out_, "  gates offered again: %d accepted\n", accepted);
    // The last-query time survived the restart in the .DAT file.
    std::vector<Expected> newOnes(expected_.begin() + static_cast<long>(mark), expected_.end());
    // The new records are set aside for a moment, because Newest would otherwise pick one that the
    // driver has not collected yet. They are put back afterwards, so that CheckDat compares the
    // stored time with the newest of them.
    expected_ = before;
    CheckTimeGates(1, " (kept in VPIKTX01.DAT across the restart)");
    expected_.insert(expected_.end(), newOnes.begin(), newOnes.end());

    size_t valueMark = orvhost::ValueLog().size();
    rc = WriteGate("01I0000", 1);
    Check(rc == 0, "I gate written: station 01 dialled again (status " + std::to_string(rc) + ")");
    std::string why;
    bool idle = host_.WaitIdle(1, kWaitMs, why);
    Check(idle, idle ? "collection ended" : why);
    std::fprintf(out_, "  records logged:\n");
    // Passing only the new records makes a repeated collection of old ones fail, as they would
    // appear as surplus entries.
    CheckCollected(1, valueMark, newOnes, "station 01 after the restart: only the new ones");
    // Only the journal of station 01 has moved, from 4 to 6; the other zones must be as they were
    // before the restart.
    CheckDat({{1, 1, 6}, {1, 0x40, 2}, {2, 1, 3}, {3, 1, 2}});
    return true;
  }

  Host& host_;
  FILE* out_;
  int stepNumber_ = 0;
  bool stepOk_ = true;
  std::string failed_;
  std::vector<std::pair<std::string, bool>> results_;
  std::vector<GateEntry> entries_;
  std::vector<std::shared_ptr<peraxsim::Station>> stations_;
  // Kept in the order of appending, which CheckCollected relies on within each file.
  std::vector<Expected> expected_;
  int year_ = 2006;
};

}  // namespace

// Returns 0 when the demonstration passed and 1 when a step failed. It works in the current
// directory, where it writes VPIKTX01.INT and gates.db and replaces the VPIKTX01.DAT of an earlier
// run.
int RunDemo(Host& host, const Options&, FILE* out) {
  Demo demo(host, out);
  return demo.Run();
}

}  // namespace vpihost
