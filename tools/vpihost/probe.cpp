// vpihost probe: the commissioning report of one station, made through the
// driver's own gates in a scratch instance: the E gate dials and runs the
// identity exchange, word gates read the clock block, the file table and
// each file's header and newest line, the D gate hangs up.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "host_os.h"
#include "orvhost/control.h"
#include "scratch.h"
#include "tools.h"

namespace vpihost {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kClockAddress = 0x0001;
constexpr uint16_t kFileTable = 0x0900;
constexpr uint16_t kFileSelect = 0x0100;
constexpr uint16_t kFileHeader = 0x0102;

struct Header {
  uint16_t fileLines, lineWords, linesUsed, lastLine, address;
};

class Probe {
 public:
  Probe(Host& host, uint8_t station, peraxsim::Model model) : host_(host), st_(station), model_(model) {}

  int Run(bool noCheck) {
    std::printf("station %02X, model %s\n", st_, ModelName(model_).c_str());
    AddGate("E", 'E', 0, 1);
    AddGate("D", 'D', 0, 1);
    AddGate("I", 'I', 0, 1);  // lets the host see that no collection runs
    AddGate("CLOCK", '3', kClockAddress, 4);
    AddGate("TABLE", '3', kFileTable, TableWords());
    AddGate("SELECT", '3', kFileSelect, 1);
    AddGate("HEADER", '3', kFileHeader, 16);
    Install();

    orvhost::ClearLog();
    if (host_.Write(*Gate("E"), {1}) != 0) {
      const bool dialled = !Logged("connection failed");
      return Fail(dialled ? "identity exchange" : "dial");
    }
    connected_ = true;
    std::printf("dial: connected\n");
    if (noCheck) {
      std::printf("identity exchange: off (NOCHECK)\n");
    } else {
      std::printf("identity exchange: the station answered as station %02X\n", st_);
    }

    Reading clock = host_.Read(*Gate("CLOCK"));
    if (clock.status != 0) return Fail("clock");
    PrintClock(clock.values);

    Reading table = host_.Read(*Gate("TABLE"));
    if (table.status != 0) return Fail("file table");
    std::vector<uint16_t> files;
    for (double v : table.values) {
      const auto e = static_cast<uint16_t>(v);
      if (model_ == peraxsim::Model::P200X && e == 3) break;
      if (e == 0xFFFF || e == 2 || e == 3) continue;
      files.push_back(e);
    }
    std::printf("file table: %zu history file(s)\n", files.size());
    for (uint16_t file : files) {
      if (!ProbeFile(file)) return Fail("file " + FileName(file));
    }
    return HangUp() ? 0 : Fail("hang-up");
  }

  ~Probe() {
    if (connected_) HangUp();
  }

 private:
  int TableWords() const { return model_ == peraxsim::Model::P200X ? 120 : 52; }

  static std::string FileName(uint16_t file) {
    char text[32];
    std::snprintf(text, sizeof text, file == 1 ? "0x%04X (journal)" : "0x%04X (memo)", file);
    return text;
  }

  std::string Text(char type, uint16_t address) const {
    char text[16];
    if (type == 'E' || type == 'D' || type == 'I') {
      std::snprintf(text, sizeof text, "%02X%c0000", st_, type);
    } else {
      std::snprintf(text, sizeof text, "%02X%c%04X", st_, type, address);
    }
    return text;
  }

  void AddGate(const std::string& name, char type, uint16_t address, int32_t count) {
    GateEntry g;
    g.id = static_cast<uint32_t>(entries_.size());
    g.name = name;
    g.address = Text(type, address);
    g.count = count;
    entries_.push_back(g);
  }

  void Install() {
    host_.SetGates(entries_);
    host_.ParseGates();
  }

  HostGate* Gate(const std::string& name) { return host_.FindName(name); }

  static bool Logged(const std::string& part) {
    for (const orvhost::LogLine& l : orvhost::Log()) {
      if (l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  int Fail(const std::string& step) {
    std::printf("probe FAILED at step: %s\n", step.c_str());
    std::vector<orvhost::LogLine> log = orvhost::Log();
    for (const orvhost::LogLine& l : log) {
      if (l.level >= 32) std::printf("  driver: %s\n", l.text.c_str());
    }
    return 1;
  }

  bool HangUp() {
    connected_ = false;
    const int32_t rc = host_.Write(*Gate("D"), {1});
    if (rc == 0) std::printf("hung up\n");
    return rc == 0;
  }

  // Clock block: day and month, year of the century and hour, minute and
  // second, a byte each, high byte first in every word.
  void PrintClock(const std::vector<double>& words) {
    auto hi = [&](size_t i) { return (static_cast<unsigned>(words[i]) >> 8) & 0xFF; };
    auto lo = [&](size_t i) { return static_cast<unsigned>(words[i]) & 0xFF; };
    std::tm tm{};
    tm.tm_mday = static_cast<int>(hi(0));
    tm.tm_mon = static_cast<int>(lo(0)) - 1;
    tm.tm_year = static_cast<int>(hi(1)) + 100;
    tm.tm_hour = static_cast<int>(lo(1));
    tm.tm_min = static_cast<int>(hi(2));
    tm.tm_sec = static_cast<int>(lo(2));
    tm.tm_isdst = -1;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::time_t station = std::mktime(&tm);
    const std::time_t now = std::time(nullptr);
    if (station == static_cast<std::time_t>(-1)) {
      std::printf("clock: %s (not a valid date)\n", text);
      return;
    }
    const long long offset = static_cast<long long>(station) - static_cast<long long>(now);
    std::printf("clock: %s, %+lld s from the host's clock (%s)\n", text, offset, LocalText(static_cast<uint32_t>(now)).c_str());
  }

  // A record's date and time words: day, month and the year's place in the
  // 16-year block that starts in 1990, completed to the latest such year no
  // more than one year ahead of the host's date.
  static std::string RecordTime(uint16_t date, uint16_t time) {
    std::tm now{};
    const std::time_t t = std::time(nullptr);
    os::LocalTime(t, &now);
    const int limit = now.tm_year + 1900 + 1;
    int year = 1990 + (date & 0x0F);
    while (year + 16 <= limit) year += 16;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", year, (date >> 4) & 0x0F, date >> 8,
                  time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return text;
  }

  bool ProbeFile(uint16_t file) {
    if (host_.Write(*Gate("SELECT"), {file}) != 0) return false;
    Reading h = host_.Read(*Gate("HEADER"));
    if (h.status != 0 || h.values.size() < 9) return false;
    auto w = [&](size_t i) { return static_cast<uint16_t>(h.values[i]); };
    const Header hd{w(3), w(4), w(5), w(6), w(8)};
    const unsigned lastLine = hd.linesUsed == 0 ? 0 : hd.lastLine;
    std::printf("file %s: %u of %u lines used, %u words a line, next line %u, lines at 0x%04X", FileName(file).c_str(),
                hd.linesUsed, hd.fileLines, hd.lineWords, lastLine, hd.address);
    if (hd.linesUsed == 0) {
      std::printf(", empty\n");
      return true;
    }
    if (hd.lineWords < 2 || hd.lineWords > 120) {
      std::printf("\n");
      return false;
    }
    const unsigned newest = (lastLine == 0 ? hd.linesUsed : lastLine) - 1;
    const std::string name = "LINE" + std::to_string(file);
    AddGate(name, '3', static_cast<uint16_t>(hd.address + newest), hd.lineWords);
    Install();
    Reading line = host_.Read(*Gate(name));
    if (line.status != 0 || line.values.size() < 2) {
      std::printf("\n");
      return false;
    }
    std::printf(", newest record %s\n",
                RecordTime(static_cast<uint16_t>(line.values[0]), static_cast<uint16_t>(line.values[1])).c_str());
    return true;
  }

  Host& host_;
  uint8_t st_;
  peraxsim::Model model_;
  std::vector<GateEntry> entries_;
  bool connected_ = false;
};

void Usage() {
  std::fprintf(stderr, "usage: vpihost [options] probe STATION --stations FILE [--int FILE]\n");
}

}  // namespace

int RunProbe(const std::vector<std::string>& args, const Options& options) {
  std::string stationText, stationsFile, intFile;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stations" && i + 1 < args.size()) {
      stationsFile = args[++i];
    } else if (args[i] == "--int" && i + 1 < args.size()) {
      intFile = args[++i];
    } else if (stationText.empty()) {
      stationText = args[i];
    } else {
      return Usage(), 2;
    }
  }
  uint64_t number = 0;
  if (stationText.empty() || stationText.size() > 2 || stationsFile.empty() ||
      !ReadUnsigned("0x" + stationText, 0xFF, number)) {
    return Usage(), 2;
  }
  const auto station = static_cast<uint8_t>(number);
  std::vector<StationEntry> entries;
  std::vector<std::string> errors;
  if (!LoadStations(Absolute(stationsFile), entries, errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    return 2;
  }
  const StationEntry* entry = nullptr;
  for (const StationEntry& e : entries) {
    if (e.number == station) entry = &e;
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "vpihost: station %02X is not in %s\n", station, stationsFile.c_str());
    return 2;
  }
  // The instance's configuration as the driver would find it here, then the
  // station's model from the stations file.
  std::string config;
  if (intFile.empty()) {
    for (const char* name : {"VPIKTX01.INT", "VPIKTX1.INT", "VPIKTX.INT"}) {
      if (fs::is_regular_file(name)) {
        intFile = name;
        break;
      }
    }
  }
  if (!intFile.empty()) {
    FILE* f = std::fopen(intFile.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "vpihost: cannot read '%s'\n", intFile.c_str());
      return 2;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) config.append(buf, n);
    std::fclose(f);
    if (!config.empty() && config.back() != '\n') config += '\n';
  }
  const char* modelKey = entry->model == peraxsim::Model::P200X    ? "P200X"
                         : entry->model == peraxsim::Model::P200V2 ? "P200V2"
                                                                   : "P200";
  char modelLine[32];
  std::snprintf(modelLine, sizeof modelLine, "%s = %02X\n", modelKey, station);
  config += modelLine;

  Scratch scratch;
  if (!scratch.ok()) {
    std::fprintf(stderr, "vpihost: cannot create a scratch directory\n");
    return 2;
  }
  FILE* f = std::fopen("VPIKTX01.INT", "wb");
  if (f == nullptr || std::fwrite(config.data(), 1, config.size(), f) != config.size()) {
    if (f != nullptr) std::fclose(f);
    std::fprintf(stderr, "vpihost: cannot write the configuration\n");
    return 2;
  }
  std::fclose(f);
  orvhost::SetPrintLevel(options.logLevel, stdout);
  int rc = 2;
  {
    Host host;
    std::string why;
    VpiInfoRecord info{};
    if (!host.LoadDriver(options.driver, why) || (host.GetVpiInfo(info), !host.AllocateInstance(info.instanceSize, why))) {
      std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    } else if (!host.AddStations({*entry}, why)) {
      std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    } else if (host.ColdStart(0) != 0) {
      std::printf("probe FAILED at step: cold start\n");
      rc = 1;
    } else {
      const bool noCheck = host.instance()->noCheck[station] != 0;
      Probe probe(host, station, entry->model);
      rc = probe.Run(noCheck);
    }
    std::fflush(stdout);
  }
  orvhost::SetPrintLevel(-1, stdout);
  return rc;
}

}  // namespace vpihost
