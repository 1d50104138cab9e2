// The station and configuration of a scratch instance.
#include "setup.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "host.h"
#include "orvhost/orvhost_control.h"
#include "output.h"
#include "scratch_dir.h"

namespace vpihost {

// Sets up a scratch instance of the driver around one station and finds the reason when a connect
// or a request fails. WithOneStation runs the sequence: LoadStationSetup turns the command's texts
// into a StationSetup, WriteConfig stores its .INT text, and a Host loads the driver, takes the
// station's entry and cold-starts before the caller's function runs. The setup is loaded before
// the scratch directory is made, as relative file names belong to the user's own directory. The
// helpers for failures search the driver's log, so they depend on its exact wording.
bool LoadStationSetup(const std::string& stationText, const std::string& stationsFile,
                      std::string intFile, StationSetup& setup, std::string& error) {
  uint64_t number = 0;
  if (stationText.empty() || stationText.size() > 2 ||
      !ReadUnsigned("0x" + stationText, 0xFF, number)) {
    // WithOneStation tells usage errors by how the text starts: "station '" here and "--stations"
    // below. Reword either and the test there must follow. The later "station 1F is not in" has no
    // quote and is printed plainly.
    error = "station '" + stationText + "' is not two hexadecimal digits";
    return false;
  }
  if (stationsFile.empty()) {
    error = "--stations FILE is missing (the station's line)";
    return false;
  }
  // setup changes from here on, so a later false can leave it partly filled.
  setup.station = static_cast<uint8_t>(number);
  std::vector<StationEntry> entries;
  std::vector<std::string> errors;
  if (!LoadStations(stationsFile, entries, errors)) {
    error.clear();
    for (const std::string& e : errors) error += (error.empty() ? "" : "\n") + e;
    return false;
  }
  const StationEntry* entry = nullptr;
  // There is no break: of two entries with the same number the later one wins.
  for (const StationEntry& e : entries)
    if (e.number == setup.station) entry = &e;
  if (entry == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "station %02X is not in ", setup.station);
    error = text + stationsFile;
    return false;
  }
  setup.entry = *entry;
  setup.config.clear();
  if (intFile.empty()) {
    // The first name that exists wins. With none of them the configuration is the model line
    // alone, which is not an error.
    for (const char* name : {"VPIKTX01.INT", "VPIKTX1.INT", "VPIKTX.INT"}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(name, ec)) {
        intFile = name;
        break;
      }
    }
  }
  if (!intFile.empty()) {
    FILE* f = std::fopen(intFile.c_str(), "rb");
    if (f == nullptr) {
      error = "cannot read '" + intFile + "': " + OsError(errno);
      return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) setup.config.append(buf, n);
    std::fclose(f);
    // A last line without its newline would otherwise run into the model line added below.
    if (!setup.config.empty() && setup.config.back() != '\n') setup.config += '\n';
  }
  // Models other than P200X and P200V2 fall to P200: station 1F then adds "P200 = 1F".
  const char* modelKey = entry->model == peraxsim::Model::P200X    ? "P200X"
                         : entry->model == peraxsim::Model::P200V2 ? "P200V2"
                                                                   : "P200";
  char modelLine[32];
  std::snprintf(modelLine, sizeof modelLine, "%s = %02X\n", modelKey, setup.station);
  setup.config += modelLine;
  return true;
}

std::string IdentityAdvice(uint8_t station) {
  bool silent = false;
  // The whole log is searched for lines that start with this text (rfind at 0 is a prefix test).
  // One such line is enough for the silent advice, whichever station it came from.
  for (const orvhost::LogLine& l : orvhost::Log())
    if (l.text.rfind("VPIKTX> CheckStation() MDMLNK_Receive()", 0) == 0) silent = true;
  char text[256];
  if (silent) {
    std::snprintf(text, sizeof text,
                  "identity exchange: nothing answered as station %02X; a generic JBUS/Modbus "
                  "slave never answers "
                  "it: list it with NOCHECK = %02X in the .INT file (--int FILE)",
                  station, station);
  } else {
    std::snprintf(text, sizeof text,
                  "identity exchange: another station answered, not %02X: a wrong number, or "
                  "several stations "
                  "share the line",
                  station);
  }
  return text;
}

int ExceptionCode(size_t fromLine) {
  int code = -1;
  const std::vector<orvhost::LogLine> log = orvhost::Log();
  // A later match replaces an earlier one, so the last exception at or after fromLine is returned.
  // A caller that passes the log's size from before its request leaves out older replies.
  for (size_t i = fromLine; i < log.size(); ++i) {
    const orvhost::LogLine& l = log[i];
    unsigned c = 0;
    if (std::sscanf(l.text.c_str(), "VPIKTX> DoRead() received 0x80 error code, %xh", &c) == 1 ||
        std::sscanf(l.text.c_str(), "VPIKTX> DoWrite() plc sent 0x80 error code %xh", &c) == 1)
      code = static_cast<int>(c);
  }
  return code;
}

std::string ExceptionName(int code) {
  // Indexed by the code itself; codes without a name hold nullptr. The last entry is 0Bh, and 09h
  // yields just "exception 09h".
  static const char* const kNames[] = {
      nullptr,
      "illegal function",
      "illegal data address",
      "illegal data value",
      "slave device failure",
      "acknowledge",
      "slave device busy",
      nullptr,
      "memory parity error",
      nullptr,
      "gateway path unavailable",
      "gateway target failed to respond",
  };
  char text[96];
  const bool named =
      code >= 0 && code < static_cast<int>(std::size(kNames)) && kNames[code] != nullptr;
  if (named) {
    std::snprintf(text, sizeof text, "exception %02Xh: %s", static_cast<unsigned>(code),
                  kNames[code]);
  } else {
    std::snprintf(text, sizeof text, "exception %02Xh", static_cast<unsigned>(code));
  }
  return text;
}

bool WriteConfig(const std::string& config, std::string& error) {
  FILE* f = std::fopen("VPIKTX01.INT", "wb");
  if (f == nullptr || std::fwrite(config.data(), 1, config.size(), f) != config.size()) {
    error = "cannot write the configuration: " + OsError(errno);
    if (f != nullptr) std::fclose(f);
    return false;
  }
  std::fclose(f);
  return true;
}

std::string RefusedConnectStep(Host& host, uint8_t station) {
  // One "connection failed" line anywhere in the log makes it a dial failure; without one the
  // identity exchange is blamed.
  for (const orvhost::LogLine& l : orvhost::Log()) {
    if (l.text.find("connection failed") == std::string::npos) continue;
    const std::string cause = host.watch().Get(station).cause;
    if (!cause.empty()) std::printf("dial: %s\n", cause.c_str());
    return "dial";
  }
  std::printf("%s\n", IdentityAdvice(station).c_str());
  return "identity exchange";
}

int WithOneStation(const std::string& command, const std::string& station,
                   const std::string& stationsFile, const std::string& intFile,
                   const std::string& driverPath,
                   const std::function<void(const std::string&)>& usage,
                   const std::function<int(Host&, const StationSetup&)>& use) {
  StationSetup setup;
  std::string why;
  if (!LoadStationSetup(station, stationsFile, intFile, setup, why)) {
    if (why.rfind("station '", 0) == 0 || why.rfind("--stations", 0) == 0) return usage(why), 2;
    std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    return 2;
  }
  Scratch scratch;
  if (!scratch.ok()) {
    std::fprintf(stderr, "vpihost: cannot create a scratch directory\n");
    return 2;
  }
  if (!WriteConfig(setup.config, why)) {
    std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    return 2;
  }
  // Stays 2 unless the cold start fails or use returns its own code. The inner block destroys host
  // before scratch.
  int rc = 2;
  {
    Host host;
    VpiInfoRecord info{};
    // The order matters: the info record is asked for once the driver is loaded, and its
    // instanceSize is what AllocateInstance needs. The || skips both when loading fails.
    if (!host.LoadDriver(driverPath, why) ||
        (host.GetVpiInfo(info), !host.AllocateInstance(info.instanceSize, why))) {
      std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    } else if (!host.AddStations({setup.entry}, why)) {
      std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    } else if (host.ColdStart(0) != 0) {
      std::printf("%s FAILED at step: cold start\n", command.c_str());
      rc = 1;
    } else {
      rc = use(host, setup);
    }
    std::fflush(stdout);
  }
  return rc;
}

}  // namespace vpihost
