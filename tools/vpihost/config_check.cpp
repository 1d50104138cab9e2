// vpihost check: a configuration judged by the driver itself before it goes
// on site. The .INT file is cold-started (partial start, no .DAT file) in a
// scratch directory, once whole for the verdict and once per line for the
// line numbers; every gate of the instance is offered to the driver's parser
// commands under that configuration; the stations file is read by the
// host's own parser, its serial devices are looked for, and its stations are
// held against the .INT file's model lines.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "vpiktx/int_keys.h"
#include "host_os.h"
#include "mdmlnk/lines.h"
#include "orvhost/orvhost_control.h"
#include "scratch_dir.h"
#include "maintenance_commands.h"

namespace vpihost {
namespace {

// What the .INT file's table of keys says of a refused line's key: how it
// is written, its values and what holds without it; or that it is no key.
std::string KeyHint(const std::string& line) {
  const size_t end = line.find_first_of(" =\t\r\n");
  const std::string word = line.substr(0, end);
  for (const vpiktx::IntKeyRow& k : vpiktx::kIntKeys) {
    if (k.key != word) continue;
    std::string form(k.form);
    std::erase(form, '`');
    return form + (k.values.empty() ? "" : ": " + std::string(k.values)) +
           "; without the line: " + std::string(k.byDefault);
  }
  std::string keys;
  for (const vpiktx::IntKeyRow& k : vpiktx::kIntKeys)
    keys += (keys.empty() ? "" : ", ") + std::string(k.key);
  return "'" + word + "' is no key of the .INT file; the keys: " + keys;
}

namespace fs = std::filesystem;

struct Args {
  std::string intFile, gates, stations;
  uint32_t vpi = 1;
};

// Where the .INT file names a station, and how.
struct Named {
  int modelLine = 0;  // last model line (P200, P200X, P200V2), 0 = none
  std::string model;  // as that line names it
  int anyLine = 0;    // first line that names it at all (NOCHECK included)
};

// The driver's log lines hold the .INT line as read, line end included:
// shown without it, any other control character as an escape.
std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') continue;
    if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ReadFile(const std::string& path, std::string& text, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Lines as the driver's fgets takes them, each with its line end.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// What the driver calls a station model in the instance block.
std::string DriverModel(uint8_t model) {
  return model == 1 ? "P200X" : model == 2 ? "P200V2" : "P200";
}

class Check {
 public:
  Check(Host& host, const Args& args) : host_(host), args_(args) {}

  // The .INT file's lines, one cold start each, then the whole file.
  bool Configuration(const std::string& label, const std::string* text) {
    char name[32];
    std::snprintf(name, sizeof name, "VPIKTX%02u.INT", args_.vpi);
    intLabel_ = label;
    if (text == nullptr) {
      std::printf(
          "no .INT file here (VPIKTX%02u.INT, VPIKTX%u.INT, VPIKTX.INT): the driver's defaults\n",
          args_.vpi, args_.vpi);
    } else {
      const std::vector<std::string> lines = SplitLines(*text);
      std::vector<std::string> faults;  // every driver line of every refused line
      int refused = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        if (!WriteFile(name, lines[i])) return false;
        std::vector<orvhost::LogLine> log;
        if (!ColdStart(log)) return false;
        bool bad = false;
        for (const orvhost::LogLine& l : log) {
          unsigned station = 0;
          char model[16] = {};
          if (std::sscanf(l.text.c_str(), "VPIKTX> ReadIntFile() address %2xh = %15[^\n]", &station,
                          model) == 2) {
            Named& n = named_[static_cast<uint8_t>(station)];
            if (n.anyLine == 0) n.anyLine = number;
            if (std::strcmp(model, "NOCHECK") != 0) {
              n.modelLine = number;
              n.model = std::strcmp(model, "P200 V2.xx") == 0 ? "P200V2" : model;
            }
          }
          // Level 32 with "VPIKTX> " is a refusal; "VPIKTX: " a notice.
          if (l.level == 32 && l.text.rfind("VPIKTX> ", 0) == 0) {
            faults.push_back(label + ":" + std::to_string(number) + ": " + Shown(l.text));
            bad = true;
          }
        }
        if (bad) faults.push_back(label + ":" + std::to_string(number) + ": " + KeyHint(lines[i]));
        refused += bad;
      }
      std::printf("%s: %zu lines, %d refused by the driver\n", label.c_str(), lines.size(),
                  refused);
      Problems(faults, refused);
    }
    if (text != nullptr && !WriteFile(name, *text)) return false;
    std::error_code ec;
    if (text == nullptr) fs::remove(name, ec);
    std::vector<orvhost::LogLine> log;
    return ColdStart(log);
  }

  // stations: the stations file's entries when one is checked, else null.
  void Gates(const std::string& label, const std::vector<GateEntry>& gates,
             const std::vector<StationEntry>* stations, const std::string& stationsLabel) {
    host_.SetGates(gates);
    host_.ParseGates();
    int offered = 0, accepted = 0;
    std::vector<std::string> faults, unusable;
    std::map<uint32_t, int> otherVpis;  // VPI number: gates
    int otherSources = 0;
    for (const HostGate& g : host_.gates()) {
      if (!g.offered) {
        if (g.entry.sourceKind != 1) {
          ++otherSources;
        } else {
          ++otherVpis[g.entry.vpi];
        }
        continue;
      }
      ++offered;
      const std::string at = label + ":" + std::to_string(g.entry.line) + ": " + g.entry.name +
                             " '" + Shown(g.entry.address) + "': ";
      if (g.parseStatus == 0) {
        ++accepted;
        const std::string why = Unusable(g, stations, stationsLabel);
        if (!why.empty()) unusable.push_back(at + why);
        continue;
      }
      if (g.refusal.empty())
        faults.push_back(at + "refused (status " + std::to_string(g.parseStatus) +
                         "), no line logged");
      for (const std::string& line : g.refusal) faults.push_back(at + Shown(line));
    }
    std::printf("%s: %d gates, %d accepted by the driver, %d refused\n", label.c_str(), offered,
                accepted, offered - accepted);
    for (const auto& [vpi, n] : otherVpis) {
      std::printf("%s: %d gate%s of VPI %u not checked (--vpi %u checks that instance)\n",
                  label.c_str(), n, n == 1 ? "" : "s", vpi, vpi);
    }
    if (otherSources > 0) {
      std::printf("%s: %d gate%s of other source kinds, not offered to a driver\n", label.c_str(),
                  otherSources, otherSources == 1 ? "" : "s");
    }
    Problems(faults, offered - accepted);
    if (!unusable.empty()) {
      std::printf("%s: %zu accepted gate%s cannot work\n", label.c_str(), unusable.size(),
                  unusable.size() == 1 ? "" : "s");
      Problems(unusable, static_cast<int>(unusable.size()));
    }
  }

  void Stations(const std::string& label, const std::vector<StationEntry>& stations) {
    std::vector<std::string> faults;
    for (const StationEntry& s : stations) {
      char station[4];
      std::snprintf(station, sizeof station, "%02X", s.number);
      const std::string at = label + ":" + std::to_string(s.line) + ": station " + station;
      if (s.lineSpec.rfind("serial:", 0) == 0) {
        mdmlnk::LineSpec spec;
        std::string why;
        if (mdmlnk::ParseLineSpec(s.lineSpec, &spec, &why)) {
          const std::string fault = DeviceFault(spec.device);
          if (!fault.empty()) faults.push_back(at + ": " + fault);
        }
      }
      const uint8_t driverModel = host_.instance()->stationModel[s.number];
      const std::string model = DriverModel(driverModel);
      const auto n = named_.find(s.number);
      if (n == named_.end()) {
        faults.push_back(at + " is not named in " + IntName() + ": the driver takes it for a " +
                         model);
      } else if (n->second.modelLine == 0) {
        faults.push_back(at + " has only a NOCHECK line in " + intLabel_ + ":" +
                         std::to_string(n->second.anyLine) + ": the driver takes it for a " +
                         model);
      } else if (ModelName(s.model) != model) {
        faults.push_back(at + " is a " + ModelName(s.model) + " here, a " + n->second.model +
                         " in " + intLabel_ + ":" + std::to_string(n->second.modelLine) +
                         ": the driver takes it for a " + model);
      }
    }
    for (const auto& [number, n] : named_) {
      bool listed = false;
      for (const StationEntry& s : stations) listed = listed || s.number == number;
      if (listed) continue;
      char text[160];
      std::snprintf(text, sizeof text, "%s:%d: station %02X (%s) is not in %s", intLabel_.c_str(),
                    n.modelLine != 0 ? n.modelLine : n.anyLine, number,
                    DriverModel(host_.instance()->stationModel[number]).c_str(), label.c_str());
      faults.push_back(text);
    }
    std::printf("%s: %zu stations\n", label.c_str(), stations.size());
    Problems(faults);
  }

  // The lines that tell count problems: a refused line or gate may take
  // several of the driver's lines.
  void Problems(const std::vector<std::string>& lines, int count) {
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    problems_ += count;
  }
  // Each line one problem: the host's readers, the stations file.
  void Problems(const std::vector<std::string>& lines) {
    Problems(lines, static_cast<int>(lines.size()));
  }

  int problems() const { return problems_; }

 private:
  std::string IntName() const { return intLabel_.empty() ? "any .INT file" : intLabel_; }

  // Why a gate the parser accepted fails once the host uses it, or "".
  std::string Unusable(const HostGate& g, const std::vector<StationEntry>* stations,
                       const std::string& stationsLabel) const {
    const auto station = static_cast<uint8_t>(g.address.station);
    char text[16];
    std::snprintf(text, sizeof text, "%02X", station);
    if (stations != nullptr) {
      bool listed = false;
      for (const StationEntry& s : *stations) listed = listed || s.number == station;
      if (!listed) return std::string("station ") + text + " is not in " + stationsLabel;
    }
    const uint8_t model = host_.instance()->stationModel[station];
    if (g.address.memoryType == 'S' && model != 1) {
      return std::string("the driver sets the clock of a P200X only, and takes station ") + text +
             " for a " + DriverModel(model) +
             ": every read and write of this gate fails (SyncClocks() only supported on P200-X)";
    }
    return "";
  }

  // What opening the device would meet, without opening it: a modem may
  // take an open for a call.
  static std::string DeviceFault(const std::string& device) {
    return os::SerialDeviceFault(device);
  }

  // A partial cold start and its lines, then EndVpi, so that the next start
  // finds the instance as a host leaves it.
  bool ColdStart(std::vector<orvhost::LogLine>& log) {
    if (host_.coldStarted()) host_.EndVpi();
    orvhost::ClearLog();
    const int32_t rc = host_.ColdStart(0);
    log = orvhost::Log();
    if (rc != 0) {
      std::printf("the driver's cold start failed (status %d)\n", rc);
      for (const orvhost::LogLine& l : log) std::printf("  driver: %s\n", Shown(l.text).c_str());
      ++problems_;
      return false;
    }
    return true;
  }

  Host& host_;
  const Args& args_;
  std::string intLabel_;
  std::map<uint8_t, Named> named_;
  int problems_ = 0;
};

void Usage() {
  std::fprintf(stderr,
               "usage: vpihost check [--int FILE] [--gates DB] [--stations FILE] [--vpi N]\n"
               "       vpihost check DB [STATIONS]\n");
}

bool ParseArgs(const std::vector<std::string>& args, Args& out) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--int" && hasValue) {
      out.intFile = args[++i];
    } else if (a == "--gates" && hasValue) {
      out.gates = args[++i];
    } else if (a == "--stations" && hasValue) {
      out.stations = args[++i];
    } else if (a == "--vpi" && hasValue) {
      uint64_t v = 0;
      if (!ReadUnsigned(args[++i], 99, v) || v == 0) return false;
      out.vpi = static_cast<uint32_t>(v);
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() > 2 || (!positional.empty() && !out.gates.empty())) return false;
  if (!positional.empty()) out.gates = positional[0];
  if (positional.size() == 2) {
    if (!out.stations.empty()) return false;
    out.stations = positional[1];
  }
  return !out.gates.empty() || !out.stations.empty() || !out.intFile.empty();
}

// What check reads before it enters its scratch directory: the .INT file
// (without --int, the one the driver itself would pick here), the gate
// database and the stations file, with their faults.
struct CheckInputs {
  std::string intLabel, intText;
  std::vector<GateEntry> gates;
  std::vector<std::string> gateErrors;
  bool gatesOk = true;
  std::vector<StationEntry> stations;
  std::vector<std::string> stationErrors;
  bool stationsOk = true;
};

// The readers name the file as they were given it; the user gave it relative.
void Relabel(std::vector<std::string>& errors, const std::string& given) {
  const std::string absolute = Absolute(given);
  for (std::string& e : errors) {
    if (e.rfind(absolute, 0) == 0) e = given + e.substr(absolute.size());
  }
}

// False after naming a file that cannot be read.
bool ReadCheckInputs(const Args& args, CheckInputs& in) {
  std::string why;
  in.intLabel = args.intFile;
  if (in.intLabel.empty()) {
    char names[3][32];
    std::snprintf(names[0], sizeof names[0], "VPIKTX%02u.INT", args.vpi);
    std::snprintf(names[1], sizeof names[1], "VPIKTX%u.INT", args.vpi);
    std::snprintf(names[2], sizeof names[2], "VPIKTX.INT");
    for (const char* n : names) {
      if (fs::is_regular_file(n)) {
        in.intLabel = n;
        break;
      }
    }
  }
  if (!in.intLabel.empty() && !ReadFile(in.intLabel, in.intText, why)) {
    std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    return false;
  }
  for (const std::string* path : {&args.gates, &args.stations}) {
    if (path->empty()) continue;
    std::FILE* f = std::fopen(path->c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "vpihost: cannot read '%s': %s\n", path->c_str(), std::strerror(errno));
      return false;
    }
    std::fclose(f);
  }
  in.gatesOk = args.gates.empty() || LoadGateDb(Absolute(args.gates), in.gates, in.gateErrors);
  in.stationsOk =
      args.stations.empty() || LoadStations(Absolute(args.stations), in.stations, in.stationErrors);
  Relabel(in.gateErrors, args.gates);
  Relabel(in.stationErrors, args.stations);
  return true;
}

// The configuration, then the gates and the stations file it accepts.
void CheckEach(Check& check, const Args& args, const CheckInputs& in) {
  if (!check.Configuration(in.intLabel, in.intLabel.empty() ? nullptr : &in.intText)) return;
  if (!args.gates.empty() && in.gatesOk) {
    check.Gates(args.gates, in.gates,
                !args.stations.empty() && in.stationsOk ? &in.stations : nullptr, args.stations);
  } else if (!args.gates.empty()) {
    std::printf("%s: refused by the host, nothing loaded\n", args.gates.c_str());
    check.Problems(in.gateErrors);
  }
  if (!args.stations.empty() && in.stationsOk) {
    check.Stations(args.stations, in.stations);
  } else if (!args.stations.empty()) {
    std::printf("%s: refused by the host, nothing loaded\n", args.stations.c_str());
    check.Problems(in.stationErrors);
  }
}

}  // namespace

int RunCheck(const std::vector<std::string>& argv, const Options& options) {
  Args args;
  if (!ParseArgs(argv, args)) return Usage(), 2;
  CheckInputs in;
  if (!ReadCheckInputs(args, in)) return 2;
  Scratch scratch;
  if (!scratch.ok()) {
    std::fprintf(stderr, "vpihost: cannot create a scratch directory\n");
    return 2;
  }
  orvhost::SetPrintLevel(options.logLevel, stdout);
  int problems = 0;
  {
    Host host;
    VpiInfoRecord info{};
    std::string why;
    if (!host.LoadDriver(options.driver, why) ||
        (host.GetVpiInfo(info), !host.AllocateInstance(info.instanceSize, why))) {
      std::fprintf(stderr, "vpihost: %s\n", why.c_str());
      orvhost::SetPrintLevel(-1, stdout);
      return 2;
    }
    host.SetVpiNumber(args.vpi);
    Check check(host, args);
    CheckEach(check, args, in);
    problems = check.problems();
    if (host.coldStarted()) host.EndVpi();
  }
  orvhost::SetPrintLevel(-1, stdout);
  if (problems == 0) {
    std::printf("check passed: the driver accepts the configuration%s%s\n",
                args.gates.empty() ? "" : " and every gate",
                args.stations.empty() ? "" : ", and the stations file agrees");
    return 0;
  }
  std::printf("check FAILED: %d problem%s\n", problems, problems == 1 ? "" : "s");
  return 1;
}

}  // namespace vpihost
