// What probe, read and write share: one station of a stations file and the
// instance configuration the driver would read here, with the station's
// model added, for a scratch instance of the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gate_db.h"

namespace vpihost {

struct StationSetup {
  uint8_t station = 0;
  StationEntry entry;
  std::string config;  // the .INT text for the scratch instance
};

// station: two hex digits; intFile empty: VPIKTX01.INT, VPIKTX1.INT or
// VPIKTX.INT of the current directory, when there is one. False with the
// fault in error (the OS's text for a file that cannot be read).
bool LoadStationSetup(const std::string& station, const std::string& stationsFile,
                      std::string intFile, StationSetup& setup, std::string& error);

// After a failed identity exchange, from the driver's lines: a silent peer
// (a generic slave: NOCHECK) or another station answering.
std::string IdentityAdvice(uint8_t station);

// The code of the station's exception reply behind a failed read or write,
// from the driver's lines (those from fromLine on); -1 when none came.
int ExceptionCode(size_t fromLine = 0);
// "exception 02h: illegal data address" (a code without a Modbus name: its
// number alone).
std::string ExceptionName(int code);

// Writes VPIKTX01.INT into the current directory.
bool WriteConfig(const std::string& config, std::string& error);

class Host;

// After the driver refused to connect station (its E gate's write failed):
// prints the line's cause of a failed dial, or the advice after a failed
// identity exchange, and returns the step that failed.
std::string RefusedConnectStep(Host& host, uint8_t station);

// What probe, read and write start with: the driver at driverPath with
// STATION alone configured, cold-started in a scratch directory, handed to
// use. 2 with the fault on stderr (through usage when it is the caller's),
// 1 when the cold start fails, else what use returns.
int WithOneStation(const std::string& command, const std::string& station,
                   const std::string& stationsFile, const std::string& intFile,
                   const std::string& driverPath,
                   const std::function<void(const std::string&)>& usage,
                   const std::function<int(Host&, const StationSetup&)>& use);

}  // namespace vpihost
