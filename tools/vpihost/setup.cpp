// The station and configuration of a scratch instance.
#include "setup.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "orvhost/orvhost_control.h"
#include "output.h"
#include "scratch_dir.h"

namespace vpihost {

bool LoadStationSetup(const std::string& stationText, const std::string& stationsFile,
                      std::string intFile, StationSetup& setup, std::string& error) {
  uint64_t number = 0;
  if (stationText.empty() || stationText.size() > 2 ||
      !ReadUnsigned("0x" + stationText, 0xFF, number)) {
    error = "station '" + stationText + "' is not two hexadecimal digits";
    return false;
  }
  if (stationsFile.empty()) {
    error = "--stations FILE is missing (the station's line)";
    return false;
  }
  setup.station = static_cast<uint8_t>(number);
  std::vector<StationEntry> entries;
  std::vector<std::string> errors;
  if (!LoadStations(stationsFile, entries, errors)) {
    error.clear();
    for (const std::string& e : errors) error += (error.empty() ? "" : "\n") + e;
    return false;
  }
  const StationEntry* entry = nullptr;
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
    if (!setup.config.empty() && setup.config.back() != '\n') setup.config += '\n';
  }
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

}  // namespace vpihost
