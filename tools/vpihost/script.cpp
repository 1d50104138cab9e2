// Scripted sessions: one command a line, run in order against the driver and
// the simulated stations. Expectations that do not hold are reported with
// their line and make the run fail; the run goes on so that every failing
// expectation of a script is seen at once.
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_os.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"
#include "setup.h"
#include "output.h"
#include "collect.h"
#include "demo_and_script.h"
#include "stats.h"

namespace vpihost {
namespace {

// Runs a text script against one host. RunScript reads the file, Runner::Run takes it line by
// line, and Runner::Execute finds the handler in kScriptCommands by the first field, or by the
// first two. A handler returns false to end the run, on an error or a stop, while an expectation
// that does not hold is counted by Fail and the run goes on. Handlers share the last status, which
// expect status tests, and the marks that clear moves forward in the logs. Reading or writing a
// gate needs coldstart and then parse first.
bool SameValue(double got, double want) {
  // The tolerance is relative above 1 and absolute below it: a wanted 5000 accepts a difference of
  // 0.005, a wanted 0.1 one of 0.000001.
  return std::fabs(got - want) <= 1e-6 * std::max(1.0, std::fabs(want));
}

// The text after the first `skip` fields of a line: to its end, '#' and
// blanks inside included; surrounding double quotes are removed.
std::string RestOfLine(std::string_view line, size_t skip) {
  // Works on the raw line, since the split fields no longer show how many blanks stood between
  // them. For expect log "a  # b" a skip of 2 gives a  # b with both blanks kept.
  size_t i = 0;
  for (size_t k = 0; k < skip; ++k) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // A quoted field is skipped to its closing quote, so blanks inside it do not end it. Without a
    // closing quote the rest of the line belongs to it.
    if (i < line.size() && line[i] == '"') {
      size_t close = line.find('"', i + 1);
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    }
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view rest = line.substr(std::min(i, line.size()));
  // Trimmed before the quote test, so blanks after a closing quote do not hide it, while blanks
  // inside the quotes are kept.
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
    rest.remove_suffix(1);
  // Takes off one pair at most; the size test keeps a text that is a single quote character as it
  // is.
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
    rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

// A backslash and n in the text stand for a line end (some driver lines
// hold one), two backslashes for one; any other backslash stays as it is.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
      // The increment consumes the character after the backslash too. Two backslashes followed by
      // n therefore give one backslash and a plain n, not a line end.
      out += text[++i] == 'n' ? '\n' : '\\';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Named ahead of its definition because ScriptCommand below holds pointers to its member
// functions.
class Runner;
using Fields = std::vector<std::string>;

// A script command, or a word after show or expect: its handler gets the
// line (for the commands that take the rest of it as text) and its fields.
struct ScriptCommand {
  const char* name;
  // An empty word makes Execute take this row for any line with its name, so a later row of the
  // same name would not be reached.
  const char* word;  // the field after the name that routes on, or ""
  const char* args;  // after the name and word, as the help shows them
  const char* help;
  // The table takes these addresses from outside the class, so the handlers have to be in its
  // public part. A handler returns false only to end the run.
  bool (Runner::*run)(std::string_view line, const Fields& f);
};

// The state of one script run. It keeps a reference to the host and the output stream without
// closing it, so both must outlive the run.
class Runner {
 public:
  // The label stands for the script in messages, and base is the folder that relative file names
  // in the script start from.
  Runner(Host& host, FILE* out, std::string label, std::filesystem::path base)
      : host_(host), out_(out), label_(std::move(label)), base_(std::move(base)) {}

  // Returns 0 when passed, 1 when expectations failed, 2 at the first error and 130 when a
  // collection was stopped. After an error or a stop the remaining lines are not run, and the
  // failures counted so far are not summed up.
  int Run(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The last line may lack its line end.
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      // Scripts with CR LF line ends are accepted; the CR would otherwise stick to the last field
      // or to the echoed line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
      // Counted before empty lines are skipped, so the numbers in messages match the script file.
      ++line_;
      std::vector<std::string> f;
      if (!SplitFields(line, f)) return Error("unclosed quote"), 2;
      if (f.empty()) continue;
      // The line is a view into the whole script with no terminator of its own, so its length goes
      // along with it.
      std::fprintf(out_, "[%d] %.*s\n", line_, static_cast<int>(line.size()), line.data());
      if (!Execute(line, f)) {
        // The handler has already printed its error; stopped_ is what tells a stop apart from one.
        if (!stopped_) return 2;
        std::fprintf(out_, "%s:%d: stopped, the rest not run\n", label_.c_str(), line_);
        return 130;
      }
      // Flushed line by line, so that the results so far can be seen while a later command waits.
      std::fflush(out_);
    }
    if (failures_ != 0) {
      std::fprintf(out_, "%s: FAILED, %d expectation%s did not hold\n", label_.c_str(), failures_,
                   failures_ == 1 ? "" : "s");
      return 1;
    }
    std::fprintf(out_, "%s: passed\n", label_.c_str());
    return 0;
  }

 private:
  // Returns false so that a handler can report and leave in one statement. It does not count as a
  // failed expectation.
  bool Error(const std::string& what) {
    std::fprintf(out_, "%s:%d: error: %s\n", label_.c_str(), line_, what.c_str());
    return false;
  }
  // A file refused: its faults, then the error.
  bool Refused(const std::vector<std::string>& faults, const std::string& what) {
    for (const std::string& e : faults) std::fprintf(out_, "  %s\n", e.c_str());
    return Error(what);
  }
  // Counts and reports but returns nothing: the handler goes on to return true, which keeps the
  // script running.
  void Fail(const std::string& what) {
    ++failures_;
    std::fprintf(out_, "%s:%d: expect failed: %s\n", label_.c_str(), line_, what.c_str());
  }
  // Relative names start from the script's folder, not from the working directory. The target of
  // int and the file of await do not pass through here and are taken from the working directory.
  std::string Path(const std::string& p) const {
    std::filesystem::path path(p);
    return (path.is_absolute() ? path : base_ / path).string();
  }

  // Always hexadecimal, as the 0x put in front makes it: 10 means station 16. More than two
  // characters are refused, so 0x05 is not accepted.
  bool Station(const std::string& text, uint8_t& number) {
    uint64_t v = 0;
    if (text.empty() || text.size() > 2 || !ReadUnsigned("0x" + text, 0xFF, v))
      return Error("bad station number '" + text + "' (two hexadecimal digits)");
    number = static_cast<uint8_t>(v);
    return true;
  }
  // For commands that look into or change a station's own memory, which works for simulated
  // stations alone.
  bool Sim(const std::string& text, std::shared_ptr<peraxsim::Station>& station) {
    uint8_t n = 0;
    if (!Station(text, n)) return false;
    station = host_.StationOf(n);
    if (!station) return Error("no simulated station " + text + " (see the stations command)");
    return true;
  }
  bool Number(const std::string& text, uint64_t max, uint64_t& v) {
    if (!ReadUnsigned(text, max, v)) return Error("bad number '" + text + "'");
    return true;
  }
  // On true, gate points at an entry of the host's table that the parser has accepted. The cold
  // start is tested first, so a script with its steps in the wrong order is told so.
  bool Gate(const std::string& key, HostGate*& gate) {
    if (!host_.coldStarted()) return Error("no cold start yet");
    gate = host_.Find(key);
    if (gate == nullptr)
      return Error("no gate '" + key + "' for VPI " + std::to_string(host_.vpiNumber()));
    if (gate->parseStatus != 0)
      return Error("gate '" + key + "' was not accepted by the parser (run parse first)");
    return true;
  }
  // An id that is not in the present gate table is still shown, by its number.
  std::string GateName(uint32_t id) {
    for (HostGate& g : host_.gates())
      if (g.entry.id == id) return g.entry.name + " " + g.entry.address;
    return "gate " + std::to_string(id);
  }
  static std::string Values(const std::vector<double>& v) {
    std::string s;
    for (double d : v) s += (s.empty() ? "" : " ") + ShowNumber(d);
    return s;
  }

 public:
  // The commands, one handler each, routed by the tables below.

  // The set-up commands.

  bool Vpi(std::string_view, const Fields& f) {
    uint64_t v = 0;
    // ReadUnsigned checks the upper limit alone, so 0 needs its own test.
    if (f.size() != 2 || !ReadUnsigned(f[1], 99, v) || v == 0) return Error("usage: vpi N (1-99)");
    if (host_.coldStarted()) return Error("vpi must come before the cold start");
    host_.SetVpiNumber(static_cast<uint32_t>(v));
    return true;
  }

  bool Int(std::string_view, const Fields& f) {
    if (f.size() != 2 && f.size() != 3) return Error("usage: int FILE [NAME]");
    char name[32];
    // VPI number 1 gives VPIKTX01.INT, so a vpi command has to come before an int command that
    // relies on the default name.
    std::snprintf(name, sizeof name, "VPIKTX%02u.INT", host_.vpiNumber());
    std::string target = f.size() == 3 ? f[2] : name;
    std::error_code ec;
    // Without overwrite_existing a second copy to the same name would fail, and a script could not
    // change the file between two starts.
    std::filesystem::copy_file(Path(f[1]), target,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Error("cannot copy '" + f[1] + "' to " + target + ": " + ec.message());
    std::fprintf(out_, "  %s written\n", target.c_str());
    return true;
  }

  bool Gates(std::string_view, const Fields& f) {
    std::vector<GateEntry> gates;
    std::vector<std::string> errors;
    if (f.size() != 2) return Error("usage: gates FILE");
    // All or nothing: the host's table is touched only after the whole file has loaded.
    if (!LoadGateDb(Path(f[1]), gates, errors))
      return Refused(errors, "gate database '" + f[1] + "' refused, nothing loaded");
    host_.SetGates(gates);
    std::fprintf(out_, "  %zu gates loaded\n", gates.size());
    return true;
  }

  bool Stations(std::string_view, const Fields& f) {
    if (f.size() != 2) return Error("usage: stations FILE");
    std::vector<StationEntry> stations;
    std::vector<std::string> errors;
    if (!LoadStations(Path(f[1]), stations, errors))
      return Refused(errors, "stations file '" + f[1] + "' refused, nothing started");
    std::string why;
    if (!host_.AddStations(stations, why)) return Error(why);
    // An empty line specification marks a station that is simulated, not reached over a real line.
    for (const StationEntry& s : stations)
      std::fprintf(out_, "  station %02X %s %s\n", s.number, ModelName(s.model).c_str(),
                   s.lineSpec.empty() ? "(simulated)" : ("on " + s.lineSpec).c_str());
    return true;
  }

  bool ColdStart(std::string_view, const Fields& f) {
    int32_t full = 1;
    if (f.size() > 2 || (f.size() == 2 && f[1] != "full" && f[1] != "partial"))
      return Error("usage: coldstart [full|partial]");
    if (f.size() == 2 && f[1] == "partial") full = 0;
    // The driver is asked for its size and the block allocated once; a later coldstart uses the
    // instance that is there.
    if (!host_.HasInstance()) {
      VpiInfoRecord info{};
      int32_t rc = host_.GetVpiInfo(info);
      if (rc != 0) return Error("GetVpiInfo answered " + std::to_string(rc));
      std::string why;
      if (!host_.AllocateInstance(info.instanceSize, why)) return Error(why);
      std::fprintf(out_, "  driver '%s', instance block %u bytes\n",
                   info.driverName ? info.driverName : "(none)", info.instanceSize);
    }
    // A status other than 0 is no script error. It is kept, so that a script can expect a cold
    // start to fail.
    status_ = host_.ColdStart(full);
    std::fprintf(out_, "  ColdStart: status %d\n", status_);
    return true;
  }

  // Refused gates are listed with their refusal lines but do not fail the script. Gates that were
  // not offered are left out of all three counts.
  bool Parse(std::string_view, const Fields&) {
    if (!host_.coldStarted()) return Error("no cold start yet");
    host_.ParseGates();
    int offered = 0, accepted = 0;
    for (HostGate& g : host_.gates()) {
      if (!g.offered) continue;
      ++offered;
      if (g.parseStatus == 0) {
        ++accepted;
        continue;
      }
      std::fprintf(out_, "  refused %-8s %s\n", g.entry.address.c_str(), g.entry.name.c_str());
      for (const std::string& l : g.refusal) std::fprintf(out_, "          %s\n", l.c_str());
    }
    std::fprintf(out_, "  %d gates offered, %d accepted, %d refused\n", offered, accepted,
                 offered - accepted);
    return true;
  }

  // endvpi and warmstart.
  bool Restart(std::string_view, const Fields& f) {
    if (!host_.coldStarted()) return Error("no cold start yet");
    // One handler serves both table rows, and the command's own name picks the call.
    status_ = f[0] == "endvpi" ? host_.EndVpi() : host_.WarmStart();
    std::fprintf(out_, "  status %d\n", status_);
    return true;
  }

  // The session commands.

  bool Read(std::string_view, const Fields& f) {
    HostGate* g = nullptr;
    if (f.size() != 2) return Error("usage: read GATE");
    if (!Gate(f[1], g)) return false;
    // Log lines from before this point are ignored by ExceptionCode, so an exception that an
    // earlier command met is not blamed on this read.
    const size_t mark = orvhost::Log().size();
    Reading r = host_.Read(*g);
    status_ = r.status;
    if (r.status != 0) {
      std::fprintf(out_, "  %s: status %d\n", g->entry.address.c_str(), r.status);
      if (const int code = ExceptionCode(mark); code >= 0)
        std::fprintf(out_, "  the station answered with %s\n", ExceptionName(code).c_str());
    } else if (g->address.memoryType == 'H' && g->address.address == 1) {
      std::fprintf(out_, "  %s: status 0, the last-query time went to the six letter gates\n",
                   g->entry.address.c_str());
    } else if (g->entry.converted && !r.isFloat && g->address.width != 1 &&
               g->address.bitNumber < 0) {
      // Shown beside the raw values, not instead of them: raw 100 with scale 0.1 and offset -5 is
      // converted to 5. Floating-point and bit gates take the branch below and are shown as read.
      std::vector<double> cooked;
      for (double v : r.values) cooked.push_back(v * g->entry.scale + g->entry.offset);
      std::fprintf(out_, "  %s = %s (converted: %s)\n", g->entry.address.c_str(),
                   Values(r.values).c_str(), Values(cooked).c_str());
    } else {
      std::fprintf(out_, "  %s = %s\n", g->entry.address.c_str(), Values(r.values).c_str());
    }
    return true;
  }

  // The words of a write's value buffer for gate g from fields 2 on, each
  // within what the buffer carries for it: a single write one value word, a
  // block its elements; a bit 0 or 1.
  bool WriteValues(const Fields& f, const HostGate& g, std::vector<uint32_t>& values) {
    const bool bit = g.address.width == 1 || g.address.bitNumber >= 0;
    // The width of 32 counts for a block only: a gate with count 1 and width 32 is still limited
    // to 65535, and a block of two or more takes up to 0xFFFFFFFF.
    const uint64_t max = bit                                            ? 1
                         : (g.entry.count > 1 && g.address.width == 32) ? 0xFFFFFFFF
                                                                        : 0xFFFF;
    for (size_t i = 2; i < f.size(); ++i) {
      uint64_t v = 0;
      // Found out separately so that the message can name the range. For a 16-bit gate -5 and
      // 70000 are out of range, while text that is no number falls through to Number and is called
      // bad.
      const bool negative =
          f[i].size() > 1 && f[i][0] == '-' && ReadUnsigned(f[i].substr(1), UINT64_MAX, v);
      if (negative || (ReadUnsigned(f[i], UINT64_MAX, v) && v > max))
        return Error("value " + f[i] + " out of range for " + f[1] + " (0 to " +
                     std::to_string(max) + ")");
      if (!Number(f[i], max, v)) return false;
      values.push_back(static_cast<uint32_t>(v));
    }
    return true;
  }

  bool Write(std::string_view, const Fields& f) {
    HostGate* g = nullptr;
    if (f.size() < 3) return Error("usage: write GATE VALUE...");
    if (!Gate(f[1], g)) return false;
    // Fewer values than the gate's count are let through; only too many are refused.
    if (f.size() - 2 > static_cast<size_t>(g->entry.count))
      return Error("gate '" + f[1] + "' takes " + std::to_string(g->entry.count) + " value(s)");
    std::vector<uint32_t> values;
    if (!WriteValues(f, *g, values)) return false;
    const size_t mark = orvhost::Log().size();
    status_ = host_.Write(*g, values);
    std::fprintf(out_, "  %s: status %d\n", g->entry.address.c_str(), status_);
    // Looked up only after a failed write, and only in the log lines from mark on.
    if (const int code = status_ != 0 ? ExceptionCode(mark) : -1; code >= 0)
      std::fprintf(out_, "  the station answered with %s\n", ExceptionName(code).c_str());
    const char type = static_cast<char>(g->address.memoryType);
    if (status_ != 0 && (type == 'E' || type == 'I')) {
      const CollectionRecord rec = host_.watch().Get(static_cast<uint8_t>(g->address.station));
      if (!rec.cause.empty()) Report("  line: " + rec.cause);
    }
    return true;
  }

  bool Wait(std::string_view, const Fields& f) {
    uint8_t s = 0;
    uint64_t ms = 0;
    if (f.size() < 2 || f.size() > 3) return Error("usage: wait STATION [MILLISECONDS]");
    if (!Station(f[1], s)) return false;
    // An absent limit is passed on as 0, so a 0 written in the script is refused to keep the two
    // apart.
    if (f.size() == 3 && (!Number(f[2], 600000, ms) || ms == 0))
      return Error("wait: MILLISECONDS must be 1 to 600000");
    if (!host_.coldStarted()) return Error("no cold start yet");
    std::string why;
    auto t0 = std::chrono::steady_clock::now();
    const bool idle = host_.WaitCollection(s, static_cast<int>(ms), why);
    const CollectionRecord rec = host_.watch().Get(s);
    const bool collection =
        rec.begun && (rec.gate == 'I' || rec.gate == 'A' || (rec.gate == 'D' && rec.files > 0));
    if (!idle) {
      if (collection) Report("  " + ResultLine(rec));
      // Running out of time counts as a failed expectation, so the following lines still run.
      Fail(why);
      return true;
    }
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    std::fprintf(out_, "  station %02X has no connection (waited %lld ms)\n", s,
                 static_cast<long long>(spent.count()));
    if (collection) Report("  " + ResultLine(rec));
    return true;
  }

  bool Alarm(std::string_view, const Fields& f) {
    uint8_t s = 0;
    uint64_t waitMs = 20000;
    if ((f.size() != 2 && f.size() != 3) || (f.size() == 3 && !Number(f[2], 600000, waitMs)))
      return Error("usage: alarm STATION [MS]");
    if (!Station(f[1], s)) return false;
    if (!host_.coldStarted()) return Error("no cold start yet");
    int ref = -1;
    std::string why;
    status_ = host_.AlarmCall(s, ref, why, static_cast<uint32_t>(waitMs));
    // Without a reference there is no call to speak of, and the run ends. A status other than 0
    // from the auto-answer write is printed and left for expect status.
    if (ref < 0) return Error(why);
    std::fprintf(out_,
                 "  station %02X called in on reference %d, auto-answer gate written: status %d\n",
                 s, ref, status_);
    return true;
  }

  bool ChangeStation(std::string_view, const Fields& f) {
    std::shared_ptr<peraxsim::Station> s;
    if (f.size() < 3) return Error("usage: station STATION SETTING...");
    if (!Sim(f[1], s)) return false;
    // The settings are all parsed before the first is applied, so a misspelt one leaves the
    // station unchanged.
    std::vector<StationSetting> settings;
    for (size_t i = 2; i < f.size(); ++i) {
      StationSetting st;
      std::string why;
      if (!ParseStationSetting(f[i], st, why)) return Error(why);
      if (st.kind == StationSetting::Kind::Link)
        return Error("link= is a setting of the stations file");
      settings.push_back(st);
    }
    for (const StationSetting& st : settings) {
      // Applied in the order written; when one is refused, those before it stay in force.
      const std::string why = ApplySetting(*s, st);
      if (!why.empty()) return Error(why);
      if (st.kind == StationSetting::Kind::Answer) SetDialAnswer(s->number(), st.answer);
    }
    return true;
  }

  // The stations of collect's fields and its threads= and ms=; false after
  // an error.
  bool CollectFields(const Fields& f, std::vector<uint8_t>& stations, bool& all, uint64_t& threads,
                     uint64_t& ms) {
    for (size_t i = 1; i < f.size(); ++i) {
      // rfind with position 0 tests for a prefix, and the 8 below is the length of threads=. The
      // options and stations may come in any order, and a station named twice is listed twice.
      if (f[i].rfind("threads=", 0) == 0) {
        if (!Number(f[i].substr(8), 256, threads) || threads == 0) return Error(kCollectUsage);
      } else if (f[i].rfind("ms=", 0) == 0) {
        if (!Number(f[i].substr(3), 3600000, ms)) return Error(kCollectUsage);
      } else if (f[i] == "all") {
        all = true;
      } else {
        uint8_t st = 0;
        if (!Station(f[i], st)) return false;
        stations.push_back(st);
      }
    }
    return true;
  }

  // collect all: every station of the stations files that has an I gate to
  // write; those without one are named.
  bool AllStations(std::vector<uint8_t>& stations) {
    // Gathers the skipped stations as text for the note below, so that a station missing from the
    // results is explained.
    std::string without;
    const std::vector<uint8_t> listed = host_.Stations();
    for (uint8_t st : listed) {
      if (host_.HasConnectionGate(st, 'I')) {
        stations.push_back(st);
      } else {
        char text[4];
        std::snprintf(text, sizeof text, "%02X", st);
        without += std::string(without.empty() ? "" : " ") + text;
      }
    }
    if (listed.empty())
      return Error(
          "collect all: no stations started (all means every station of the stations command)");
    if (stations.empty())
      return Error(
          "collect all: no station of the stations file has a parsed I gate (SSI0000 in the gate "
          "database)");
    if (!without.empty())
      std::fprintf(out_,
                   "  collect all: %zu station(s) of the stations file; without an I gate, not "
                   "collected: %s\n",
                   stations.size(), without.c_str());
    return true;
  }

  bool Collect(std::string_view, const Fields& f) {
    if (!host_.coldStarted()) return Error("no cold start yet");
    std::vector<uint8_t> stations;
    uint64_t threads = 1, ms = 0;
    bool all = false;
    if (!CollectFields(f, stations, all, threads, ms)) return false;
    // all cannot be combined with named stations, wherever in the line they stand.
    if (all) {
      if (!stations.empty()) return Error(kCollectUsage);
      if (!AllStations(stations)) return false;
    }
    if (stations.empty()) return Error(kCollectUsage);
    const CollectOutcome outcome =
        CollectAndReport(host_, stations, static_cast<int>(threads), static_cast<int>(ms), out_);
    // A missing gate is a fault of the script and ends it. A time limit passed or a station missed
    // is a failed expectation, and one collect can count more than one of these.
    if (outcome.result == Host::Collected::NoGate) return Error(outcome.why);
    if (!outcome.figuresRead) Fail("station figures not read");
    // For collect the status is the number of stations missed, so expect status 0 afterwards asks
    // that none was.
    status_ = static_cast<int32_t>(outcome.missed.size());
    if (outcome.result == Host::Collected::Stopped) {
      // The instance is ended: the rest of the script has nothing to run on.
      stopped_ = true;
      return false;
    }
    if (outcome.result == Host::Collected::TimedOut) Fail(outcome.why);
    if (!outcome.missed.empty()) Fail(MissedText(outcome.missed, stations.size()));
    return true;
  }

  // Switches two records together. The count of values goes on with keep off, which expect values
  // relies on, while show values and expect logged need the kept entries.
  bool Keep(std::string_view, const Fields& f) {
    if (f.size() != 2 || (f[1] != "on" && f[1] != "off")) return Error("usage: keep on|off");
    // The host's log and values, and the modem library's record of calls.
    orvhost::SetKeeping(f[1] == "on");
    mdmlnk::SetCallRecording(f[1] == "on");
    return true;
  }

  bool Await(std::string_view, const Fields& f) {
    uint64_t ms = 10000;
    if (f.size() < 2 || f.size() > 3) return Error("usage: await FILE [MILLISECONDS]");
    if (f.size() == 3 && !Number(f[2], 600000, ms)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::error_code ec;
    // The file is looked for before the time is checked, so one that is already there passes even
    // with a limit of 0. The name is relative to the working directory.
    while (!std::filesystem::exists(f[1], ec)) {
      if (std::chrono::steady_clock::now() >= end) {
        Fail("no file " + f[1] + " after " + std::to_string(ms) + " ms");
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The command runs on a thread of its own that cannot start threads: the
  // driver meets a host process out of threads.
  bool NoThreads(std::string_view line, const Fields& f) {
    if (f.size() < 2 || (f[1] != "write" && f[1] != "read" && f[1] != "alarm"))
      return Error("usage: nothreads write|read|alarm ...");
    // The leading word is dropped from the fields and from the raw line alike, because Execute
    // passes both on and they must describe the same command.
    const Fields rest(f.begin() + 1, f.end());
    const std::string restLine = RestOfLine(line, 1);
    bool refused = false, done = false;
    std::string why;
    // The lambda writes to locals of this function by reference, so the join must come before they
    // are read. If the refusal could not be set up, the command is not run at all.
    std::thread worker([&] {
      refused = os::RefuseNewThreadsHere(&why);
      if (refused) done = Execute(restLine, rest);
    });
    worker.join();
    if (!refused) return Error("nothreads: " + why);
    return done;
  }

  bool Sleep(std::string_view, const Fields& f) {
    uint64_t ms = 0;
    if (f.size() != 2 || !Number(f[1], 600000, ms)) return Error("usage: sleep MILLISECONDS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }

  // Nothing is deleted: the marks move to the present end of each log, and show and expect start
  // from there.
  bool Clear(std::string_view, const Fields& f) {
    if (f.size() != 2) return Error("usage: clear log|values|alerts|all");
    bool all = f[1] == "all";
    if (!all && f[1] != "log" && f[1] != "values" && f[1] != "alerts") return Error("clear what?");
    if (all || f[1] == "log") logMark_ = orvhost::Log().size();
    if (all || f[1] == "values") {
      valueMark_ = orvhost::ValueLog().size();
      // Values need a second mark, as the kept list stops growing with keep off while the total
      // count does not.
      valueCountMark_ = orvhost::ValuesLogged();
    }
    if (all || f[1] == "alerts") alertMark_ = orvhost::Alerts().size();
    return true;
  }

  bool Print(std::string_view line, const Fields&) {
    std::fprintf(out_, "  %s\n", RestOfLine(line, 1).c_str());
    return true;
  }

  // What show shows.

  bool ShowValues(std::string_view, const Fields&) {
    auto log = orvhost::ValueLog();
    for (size_t i = valueMark_; i < log.size(); ++i) {
      const auto& e = log[i];
      // A time stamp of 0 is taken as none.
      std::fprintf(out_, "  %-24s %-10s %s (client %u)\n", GateName(e.gateId).c_str(),
                   ShowNumber(e.value).c_str(),
                   e.timestamp ? LocalText(e.timestamp).c_str() : "no time stamp", e.clientId);
    }
    return true;
  }

  bool ShowLog(std::string_view, const Fields& f) {
    uint64_t level = 0;
    // Without a LEVEL the limit stays 0.
    if (f.size() == 3 && !Number(f[2], 1000, level)) return false;
    auto log = orvhost::Log();
    for (size_t i = logMark_; i < log.size(); ++i)
      if (log[i].level >= static_cast<int>(level))
        std::fprintf(out_, "  [%2d] %s\n", log[i].level, log[i].text.c_str());
    return true;
  }

  bool ShowAlerts(std::string_view, const Fields&) {
    auto alerts = orvhost::Alerts();
    for (size_t i = alertMark_; i < alerts.size(); ++i)
      std::fprintf(out_, "  alert %s flags 0x%08X: %s\n", alerts[i].source.c_str(), alerts[i].flags,
                   alerts[i].text.c_str());
    return true;
  }

  bool ShowGates(std::string_view, const Fields&) {
    std::fprintf(out_, "  %s\n", GateTableHeader().c_str());
    for (HostGate& g : host_.gates()) {
      std::fprintf(out_, "  %s\n", GateRow(g).c_str());
      for (const std::string& l : g.refusal)
        std::fprintf(out_, "%s%s\n", kRefusalIndent, l.c_str());
    }
    return true;
  }

  // The driver's station figures, of one station or of every station
  // vpihost knows.
  bool ShowStats(std::string_view, const Fields& f) {
    if (f.size() > 3) return Error("usage: show stats [STATION]");
    if (!host_.coldStarted()) return Error("no cold start yet");
    std::vector<uint8_t> stations;
    if (f.size() == 3) {
      uint8_t st = 0;
      if (!Station(f[2], st)) return false;
      stations.push_back(st);
    } else {
      stations = KnownStations(host_);
    }
    // Figures that cannot be read count as a failed expectation, although this is a show command.
    if (!PrintFigures(host_, stations, out_)) Fail("station figures not read");
    return true;
  }

  // The expectations.

  bool ExpectStatus(std::string_view, const Fields& f) {
    uint64_t v = 0;
    int32_t want = 0;
    // Number reads unsigned values, so -1 is the one negative status a script can ask for and is
    // matched as text.
    if (f.size() == 3 && f[2] == "-1")
      want = -1;
    else if (f.size() != 3 || !Number(f[2], 0x7FFFFFFF, v))
      return Error("usage: expect status N");
    else
      want = static_cast<int32_t>(v);
    if (status_ != want)
      Fail("status " + std::to_string(status_) + ", expected " + std::to_string(want));
    return true;
  }

  bool ExpectValue(std::string_view, const Fields& f) {
    if (f.size() < 4) return Error("usage: expect value GATE VALUE...");
    HostGate* g = nullptr;
    if (!Gate(f[2], g)) return false;
    std::vector<double> want;
    for (size_t i = 3; i < f.size(); ++i) {
      double d = 0;
      if (!ReadDouble(f[i], d)) return Error("bad value '" + f[i] + "'");
      want.push_back(d);
    }
    // Makes a new read of its own and replaces the last status, so an expect status after this
    // line tests this read and not the command before it.
    Reading r = host_.Read(*g);
    status_ = r.status;
    // The number of values must match as well: a gate that answers four values does not meet an
    // expectation of its first two.
    bool same = r.status == 0 && r.values.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i) same = SameValue(r.values[i], want[i]);
    if (!same)
      Fail(f[2] + " reads " + (r.status ? "status " + std::to_string(r.status) : Values(r.values)) +
           ", expected " + Values(want));
    return true;
  }

  // expect log and expect nolog.
  bool ExpectLog(std::string_view line, const Fields& f) {
    // Serves both words, and f[1] decides which outcome fails.
    const std::string& what = f[1];
    std::string text = Unescape(RestOfLine(line, 2));
    if (text.empty()) return Error("usage: expect " + what + " TEXT");
    auto log = orvhost::Log();
    bool found = false;
    // The whole line must be equal; a part of it does not match. Lines from before the last clear
    // log are not searched.
    for (size_t i = logMark_; i < log.size() && !found; ++i) found = log[i].text == text;
    if (what == "log" && !found) Fail("no log line '" + text + "'");
    if (what == "nolog" && found) Fail("log line '" + text + "' was logged");
    return true;
  }

  bool ExpectAlert(std::string_view line, const Fields&) {
    std::string text = Unescape(RestOfLine(line, 2));
    auto alerts = orvhost::Alerts();
    bool found = false;
    // Compares the text alone, not the alert's source or flags.
    for (size_t i = alertMark_; i < alerts.size() && !found; ++i) found = alerts[i].text == text;
    if (!found) Fail("no alert '" + text + "'");
    return true;
  }

  // expect logged GATE VALUE [YYYY-MM-DD HH:MM:SS]
  bool ExpectLogged(std::string_view, const Fields& f) {
    // Date and time are two fields, which makes six with them and four without; five fields are
    // refused.
    if (f.size() != 4 && f.size() != 6) return Error("usage: expect logged GATE VALUE [DATE TIME]");
    // Looked up directly, so the gate need not have been accepted by parse.
    HostGate* g = host_.Find(f[2]);
    if (g == nullptr) return Error("no gate '" + f[2] + "'");
    double want = 0;
    if (!ReadDouble(f[3], want)) return Error("bad value '" + f[3] + "'");
    std::string when = f.size() == 6 ? f[4] + " " + f[5] : "";
    auto log = orvhost::ValueLog();
    bool found = false;
    // Collects what was logged into this gate, so that a failure shows the values and times that
    // did arrive.
    std::string seen;
    for (size_t i = valueMark_; i < log.size() && !found; ++i) {
      if (log[i].gateId != g->entry.id) continue;
      std::string t = log[i].timestamp ? LocalText(log[i].timestamp) : "no time stamp";
      seen += " " + ShowNumber(log[i].value) + "@" + t;
      // Without a time in the script a matching value is enough; with one, both must match in the
      // same entry.
      found = SameValue(log[i].value, want) && (when.empty() || when == t);
    }
    if (!found)
      Fail("no value " + f[3] + (when.empty() ? "" : " at " + when) + " logged into " + f[2] +
           (seen.empty() ? " (nothing logged into it)" : " (logged:" + seen + ")"));
    return true;
  }

  bool ExpectValues(std::string_view, const Fields& f) {
    uint64_t n = 0;
    if (f.size() != 3 || !Number(f[2], 100000000, n)) return Error("usage: expect values N");
    // Counted, so that it holds with keep off too.
    const uint64_t have = orvhost::ValuesLogged() - valueCountMark_;
    if (have != n) Fail(std::to_string(have) + " values logged, expected " + std::to_string(n));
    return true;
  }

  // expect holding and expect coil.
  bool ExpectMemory(std::string_view, const Fields& f) {
    const std::string& what = f[1];
    std::shared_ptr<peraxsim::Station> s;
    uint64_t a = 0, v = 0;
    if (f.size() != 5) return Error("usage: expect " + what + " STATION ADDRESS VALUE");
    if (!Sim(f[2], s) || !Number(f[3], 0xFFFF, a) || !Number(f[4], 0xFFFF, v)) return false;
    // Both reads go to the simulated station directly, not through the driver, so they show what a
    // write really left there.
    uint32_t got = what == "holding" ? s->Holding(static_cast<uint16_t>(a))
                                     : s->Coil(static_cast<uint16_t>(a));
    if (got != v)
      Fail("station " + f[2] + " " + what + " " + f[3] + " is " + std::to_string(got) +
           ", expected " + f[4]);
    return true;
  }

  bool ExpectAck(std::string_view, const Fields& f) {
    std::shared_ptr<peraxsim::Station> s;
    if (f.size() < 3 || f.size() > 4) return Error("usage: expect ack STATION [0|1]");
    if (!Sim(f[2], s)) return false;
    // Without a last field an acknowledgement is expected; 0 expects that there was none.
    bool want = f.size() == 3 || f[3] != "0";
    if (s->AlarmAcknowledged() != want)
      Fail(std::string("station ") + f[2] + (want ? " did not see" : " saw") +
           " the alarm acknowledgement");
    return true;
  }

  bool ExpectFlag(std::string_view, const Fields& f) {
    uint64_t v = 0;
    if (f.size() != 4) return Error("usage: expect flag GATE FLAG");
    HostGate* g = host_.Find(f[2]);
    // The flag can be asked for by the gate's name as well, when Find has no match for the key.
    if (g == nullptr) g = host_.FindName(f[2]);
    if (g == nullptr) return Error("no gate '" + f[2] + "'");
    if (!Number(f[3], 0xFFFF, v)) return false;
    uint16_t got = orvhost::GetGate(g->entry.id).flag;
    if (got != v) Fail(f[2] + " has flag " + std::to_string(got) + ", expected " + f[3]);
    return true;
  }

  // expect clock STATION YYYY-MM-DD HH:MM:SS
  bool ExpectClock(std::string_view, const Fields& f) {
    std::shared_ptr<peraxsim::Station> s;
    if (f.size() != 5) return Error("usage: expect clock STATION DATE TIME");
    if (!Sim(f[2], s)) return false;
    peraxsim::Clock want;
    if (!ReadClock(f[3] + " " + f[4], want)) return Error("bad date and time");
    peraxsim::Clock c = s->clock();
    // Each part must be equal, to the second; there is no tolerance.
    if (c.year != want.year || c.month != want.month || c.day != want.day || c.hour != want.hour ||
        c.minute != want.minute || c.second != want.second)
      Fail("station " + f[2] + " clock differs");
    return true;
  }

  // A command to its handler, through the table below.
  bool Execute(std::string_view line, const Fields& f);

 private:
  static constexpr const char* kCollectUsage =
      "usage: collect all|STATION... [threads=N] [ms=MILLISECONDS]";

  Host& host_;
  FILE* out_;
  std::string label_;
  std::filesystem::path base_;
  int line_ = 0;
  int failures_ = 0;
  bool stopped_ = false;  // by a signal during a collection
  // Set by the commands that call the driver and by expect value; it starts at 0, so expect status
  // 0 holds before any of them.
  int32_t status_ = 0;
  // Indexes into the kept logs, at which show and expect begin.
  size_t logMark_ = 0, valueMark_ = 0, alertMark_ = 0;
  // Not an index but a total of values logged, taken when the values were last cleared.
  uint64_t valueCountMark_ = 0;
};

// In the order of the guide's tables of script commands; show and expect
// are routed on by the word after them.
constexpr ScriptCommand kScriptCommands[] = {
    {"vpi", "", "N", "the VPI number (default 1); before coldstart", &Runner::Vpi},
    {"int", "", "FILE [NAME]", "copies FILE in as VPIKTXnn.INT, or as NAME", &Runner::Int},
    {"gates", "", "FILE", "loads a gate database into the host's gate table", &Runner::Gates},
    {"stations", "", "FILE", "starts the stations of a stations file", &Runner::Stations},
    {"coldstart", "", "[full|partial]", "GetVpiInfo once, then ColdStart", &Runner::ColdStart},
    {"parse", "", "", "offers every gate to the address parsers", &Runner::Parse},
    {"endvpi", "", "", "EndVpi", &Runner::Restart},
    {"warmstart", "", "", "WarmStart", &Runner::Restart},
    {"read", "", "GATE", "reads GATE; prints its values or the status", &Runner::Read},
    {"write", "", "GATE VALUE...", "writes GATE; prints the status", &Runner::Write},
    {"wait", "", "STATION [MS]", "waits for the end of the station's connection", &Runner::Wait},
    {"alarm", "", "STATION [MS]", "the station calls in; the host takes the call", &Runner::Alarm},
    {"station", "", "STATION SETTING...", "changes a simulated station", &Runner::ChangeStation},
    {"collect", "", "all|STATION... [threads=N] [ms=MS]", "collects and waits", &Runner::Collect},
    {"keep", "", "on|off", "off: log lines and values counted, not kept", &Runner::Keep},
    {"await", "", "FILE [MS]", "waits until FILE exists", &Runner::Await},
    {"nothreads", "", "write|read|alarm ...", "no new threads for it", &Runner::NoThreads},
    {"sleep", "", "MS", "waits", &Runner::Sleep},
    {"clear", "", "log|values|alerts|all", "show and expect see only what follows", &Runner::Clear},
    {"show", "values", "", "the value log: gate, value, time stamp, client", &Runner::ShowValues},
    {"show", "log", "[LEVEL]", "the log lines (of LEVEL and above)", &Runner::ShowLog},
    {"show", "alerts", "", "the host alerts", &Runner::ShowAlerts},
    {"show", "gates", "", "the gate table, each gate's parse result", &Runner::ShowGates},
    {"show", "stats", "[STATION]", "the driver's station figures", &Runner::ShowStats},
    {"print", "", "TEXT", "prints TEXT", &Runner::Print},
    {"expect", "status", "N", "the last driver command answered N", &Runner::ExpectStatus},
    {"expect", "value", "GATE V...", "a read of GATE answers these values", &Runner::ExpectValue},
    {"expect", "log", "TEXT", "a log line equal to TEXT was logged", &Runner::ExpectLog},
    {"expect", "nolog", "TEXT", "no such line was logged", &Runner::ExpectLog},
    {"expect", "alert", "TEXT", "a host alert with this text was started", &Runner::ExpectAlert},
    {"expect", "logged", "GATE V [YYYY-MM-DD HH:MM:SS]", "V logged in GATE", &Runner::ExpectLogged},
    {"expect", "values", "N", "exactly N values were logged", &Runner::ExpectValues},
    {"expect", "flag", "GATE N", "the host's sampling flag of GATE is N", &Runner::ExpectFlag},
    {"expect", "holding", "STATION A V", "the simulated register A holds V", &Runner::ExpectMemory},
    {"expect", "coil", "STATION A V", "the simulated coil A holds V", &Runner::ExpectMemory},
    {"expect", "ack", "STATION [0|1]", "the alarm was acknowledged (0: not)", &Runner::ExpectAck},
    {"expect", "clock", "STATION YYYY-MM-DD HH:MM:SS", "the clock reads it", &Runner::ExpectClock},
};

// Joins the parts that are not empty with single blanks, as in expect value GATE V... or sleep MS.
std::string Usage(const ScriptCommand& c) {
  std::string usage = c.name;
  for (const char* part : {c.word, c.args})
    if (*part != '\0') usage += std::string(" ") + part;
  return usage;
}

bool Runner::Execute(std::string_view line, const Fields& f) {
  bool words = false;  // f[0] is a command routed on by its next field
  for (const ScriptCommand& c : kScriptCommands) {
    if (f[0] != c.name) continue;
    // A row without a word ends the search at once. Rows with one go on until the second field
    // fits.
    if (*c.word == '\0') return (this->*c.run)(line, f);
    words = true;
    if (f.size() >= 2 && f[1] == c.word) return (this->*c.run)(line, f);
  }
  // With words still false no row had this name. Past this point the name is known and its second
  // field is missing or wrong.
  if (!words) return Error("unknown command '" + f[0] + "'");
  if (f[0] == "expect")
    return Error(f.size() < 2 ? "expect what?" : "unknown expectation '" + f[1] + "'");
  // show: its words and their arguments.
  std::string usage, list;
  // Counts the rows of this name still to come, so that the last can be joined with or. The five
  // show rows give: values, log, alerts, gates or stats.
  size_t left = 0;
  for (const ScriptCommand& c : kScriptCommands) left += f[0] == c.name;
  for (const ScriptCommand& c : kScriptCommands) {
    if (f[0] != c.name) continue;
    --left;
    // Cuts the command's name and the blank after it, so show log [LEVEL] adds log [LEVEL] to the
    // list.
    usage += (usage.empty() ? "" : "|") + Usage(c).substr(f[0].size() + 1);
    list += std::string(list.empty() ? "" : left == 0 ? " or " : ", ") + c.word;
  }
  // A bare show gets its words with their arguments; a show with an unknown word gets the plain
  // list of words.
  return Error(f.size() < 2 ? "usage: " + f[0] + " " + usage : f[0] + " what? " + list);
}

}  // namespace

// Prints from the table that Execute searches, so a new row there appears in the help as well.
void PrintScriptCommands(FILE* out) {
  constexpr size_t kWidth = 27;  // a longer usage has its help on the next line
  std::fprintf(out, "script commands (vpihost run SCRIPT):\n");
  for (const ScriptCommand& c : kScriptCommands) {
    const std::string usage = Usage(c);
    // A usage of exactly 27 characters still shares the line with its help.
    if (usage.size() <= kWidth)
      std::fprintf(out, "  %-*s  %s\n", static_cast<int>(kWidth), usage.c_str(), c.help);
    else
      std::fprintf(out, "  %s\n  %-*s  %s\n", usage.c_str(), static_cast<int>(kWidth), "", c.help);
  }
}

// Returns 2 when the file cannot be opened, and otherwise what Run returns.
int RunScript(Host& host, const std::string& scriptPath, const Options&, FILE* out,
              const std::string& label) {
  // Opened as binary so that the text arrives unchanged on every platform; Run takes off the CR
  // itself.
  std::ifstream in(scriptPath, std::ios::binary);
  if (!in) {
    std::fprintf(out, "%s: cannot read the script\n", scriptPath.c_str());
    return 2;
  }
  std::ostringstream s;
  s << in.rdbuf();
  // Made absolute first, so a script named without a folder gets the working directory as its base
  // and not an empty path.
  std::filesystem::path base = std::filesystem::absolute(scriptPath).parent_path();
  // An empty label is replaced by the path, so messages still name the script.
  Runner runner(host, out, label.empty() ? scriptPath : label, base);
  return runner.Run(s.str());
}

}  // namespace vpihost
