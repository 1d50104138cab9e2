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
#include "orvhost/orvhost_control.h"
#include "setup.h"
#include "maintenance_commands.h"

namespace vpihost {
namespace {

namespace fs = std::filesystem;

// Reports on one station in steps printed to standard output and stops at the first step that
// fails. RunProbe reads the arguments and, through WithOneStation, gets a host for a Probe, whose
// Run installs the gates, connects, checks the clock, walks the file table and hangs up. The steps
// share the gate list, which grows by a line gate for a history file that holds records, and the
// connected flag, which lets the destructor hang up after an early return. HEADER sits at a fixed
// address, so SELECT must be written before it is read.
constexpr uint16_t kClockAddress = 0x0001;
constexpr uint16_t kFileTable = 0x0900;
constexpr uint16_t kFileSelect = 0x0100;
constexpr uint16_t kFileHeader = 0x0102;

// The five header words the report uses, taken from words 3, 4, 5, 6 and 8 of the block, counted
// from 0. lastLine is where the next record goes, so the newest one lies just before it.
struct Header {
  uint16_t fileLines, lineWords, linesUsed, lastLine, address;
};

// Keeps a reference to the host and may still write the D gate from its destructor, so the host
// must outlive it.
class Probe {
 public:
  Probe(Host& host, uint8_t station, peraxsim::Model model)
      : host_(host), st_(station), model_(model) {}

  // Returns 0 when the steps held and 1 through Fail otherwise. With noCheck nothing has proved
  // the station a Perax, so register 1 must look like a clock before the file table is read.
  int Run(bool noCheck) {
    std::printf("station %02X, model %s\n", st_, ModelName(model_).c_str());
    // The gates of the fixed steps are all added before Install, since Gate finds them by name in
    // the host's own table.
    AddGate("E", 'E', 0, 1);
    AddGate("D", 'D', 0, 1);
    AddGate("I", 'I', 0, 1);  // lets the host see that no collection runs
    AddGate("CLOCK", '3', kClockAddress, 4);
    AddGate("TABLE", '3', kFileTable, TableWords());
    AddGate("SELECT", '3', kFileSelect, 1);
    AddGate("HEADER", '3', kFileHeader, 16);
    Install();

    // Fail prints driver lines from this log, so lines of the set-up must be gone before the first
    // step.
    orvhost::ClearLog();
    if (host_.Write(*Gate("E"), {1}) != 0) return Fail(RefusedConnectStep(host_, st_));
    connected_ = true;
    std::printf("dial: connected\n");
    if (noCheck) {
      std::printf("identity exchange: off (NOCHECK)\n");
      // A generic slave: whether it answers reads is all there is to know.
      // A Perax station listed with NOCHECK shows its clock there.
      Reading words;
      if (!DataChecks(words)) return Fail("data");
      // DataChecks also returns true for an exception answer, so the status is tested before the
      // values are looked at.
      if (words.status != 0 || !IsDate(words.values)) {
        std::printf(
            "clock, file table: not read (NOCHECK, and register 1 holds no Perax clock: a "
            "generic slave)\n");
        return HangUp() ? 0 : Fail("hang-up");
      }
    } else {
      std::printf("identity exchange: the station answered as station %02X\n", st_);
    }
    // A NOCHECK station that passed the date test is read again here, so both paths share the
    // steps below.
    Reading clock = host_.Read(*Gate("CLOCK"));
    if (clock.status != 0) return Fail("clock");
    if (!PrintClock(clock.values)) return Fail("clock");

    Reading table = host_.Read(*Gate("TABLE"));
    if (table.status != 0) return Fail("file table");
    std::vector<uint16_t> files;
    for (double v : table.values) {
      const auto e = static_cast<uint16_t>(v);
      // On a P200X entry 3 ends the table, while on other models it is skipped like 2 and 0xFFFF.
      // Entries 1, 0xFFFF, 5, 3, 7 give files 1 and 5 on a P200X, and 1, 5 and 7 elsewhere.
      if (model_ == peraxsim::Model::P200X && e == 3) break;
      if (e == 0xFFFF || e == 2 || e == 3) continue;
      files.push_back(e);
    }
    std::printf("file table: %zu history file(s)\n", files.size());
    for (uint16_t file : files) {
      // The first file that fails ends the probe; the destructor hangs up after Fail has printed
      // its report.
      if (!ProbeFile(file)) return Fail("file " + FileName(file));
    }
    return HangUp() ? 0 : Fail("hang-up");
  }

  ~Probe() {
    if (connected_) HangUp();
  }

 private:
  // A read of the four words at register 1: answered with data or with an
  // exception, the slave is on the line; no reply at all fails.
  bool DataChecks(Reading& words) {
    // ExceptionCode searches the log, so clearing it ties the code found below to this read.
    orvhost::ClearLog();
    words = host_.Read(*Gate("CLOCK"));
    if (words.status == 0) {
      std::printf("data: holding registers 0x0001 to 0x0004 read:");
      for (double v : words.values) std::printf(" %u", static_cast<unsigned>(v));
      std::printf("\n");
      return true;
    }
    const int code = ExceptionCode();
    if (code < 0) return false;
    std::printf(
        "data: the slave answered the read of holding registers 0x0001 to 0x0004 with %s; it "
        "answers on the line\n",
        ExceptionName(code).c_str());
    // The exception is already reported; left in the log, it would be printed by a later Fail as
    // the answer to another step.
    orvhost::ClearLog();
    return true;
  }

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

  // The id is the entry's position, which stays unique because entries are only appended. The host
  // does not know the gate until Install.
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

  // Looked up anew for each use, so no pointer is held across a later Install. Callers dereference
  // the result at once, so the name must already be installed.
  HostGate* Gate(const std::string& name) { return host_.FindName(name); }

  // Prints the driver lines of level 32 and above, then any exception the station answered with.
  // It returns 1 so that Run can return it directly.
  int Fail(const std::string& step) {
    std::printf("probe FAILED at step: %s\n", step.c_str());
    std::vector<orvhost::LogLine> log = orvhost::Log();
    for (const orvhost::LogLine& l : log) {
      if (l.level >= 32) std::printf("  driver: %s\n", l.text.c_str());
    }
    const int code = ExceptionCode();
    if (code >= 0) std::printf("  the station answered with %s\n", ExceptionName(code).c_str());
    return 1;
  }

  bool HangUp() {
    // Cleared before the write, so a hang-up that fails is not tried again by the destructor.
    connected_ = false;
    const int32_t rc = host_.Write(*Gate("D"), {1});
    if (rc == 0) std::printf("hung up\n");
    return rc == 0;
  }

  // Whether the clock block's bytes make a date and time.
  static bool IsDate(const std::vector<double>& words) {
    if (words.size() < 3) return false;
    // A first word of 0x0F03 gives day 15 from the high byte and month 3 from the low byte.
    auto hi = [&](size_t i) { return (static_cast<unsigned>(words[i]) >> 8) & 0xFF; };
    auto lo = [&](size_t i) { return static_cast<unsigned>(words[i]) & 0xFF; };
    const unsigned day = hi(0), month = lo(0), year = hi(1), hour = lo(1), minute = hi(2),
                   second = lo(2);
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The years are 2000 to 2099, where division by 4 alone decides, 2000 being a leap year.
    const bool leap = year % 4 == 0;
    // The month is tested before the day limit is worked out. Day 29 of month 2 passes for year 24
    // and fails for year 23, where 28 replaces the table's 29.
    return month >= 1 && month <= 12 && year <= 99 && day >= 1 &&
           day <= (month == 2 && !leap ? 28u : kDays[month >= 1 && month <= 12 ? month - 1 : 0]) &&
           hour <= 23 && minute <= 59 && second <= 59;
  }

  // Clock block: day and month, year of the century and hour, minute and
  // second, a byte each, high byte first in every word.
  // False when the clock is not a date; a clock more than a day off is flagged.
  bool PrintClock(const std::vector<double>& words) {
    auto hi = [&](size_t i) { return (static_cast<unsigned>(words[i]) >> 8) & 0xFF; };
    auto lo = [&](size_t i) { return static_cast<unsigned>(words[i]) & 0xFF; };
    const unsigned day = hi(0), month = lo(0), year = hi(1), hour = lo(1), minute = hi(2),
                   second = lo(2);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year + 2000, month, day, hour,
                  minute, second);
    if (!IsDate(words)) {
      std::printf(
          "clock: %s is not a date and time (day %u, month %u, year %u, %u:%u:%u): the station's "
          "clock is "
          "not set, or register 1 is not a Perax clock\n",
          text, day, month, year, hour, minute, second);
      return false;
    }
    std::tm tm{};
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = static_cast<int>(month) - 1;
    // tm_year counts from 1900, so year 24 of the century becomes 124.
    tm.tm_year = static_cast<int>(year) + 100;
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    // Lets mktime decide on daylight saving; the station's clock is read as local time of the
    // host.
    tm.tm_isdst = -1;
    const std::time_t station = std::mktime(&tm);
    const std::time_t now = std::time(nullptr);
    if (station == static_cast<std::time_t>(-1)) {
      std::printf("clock: %s (not a valid date)\n", text);
      return false;
    }
    // Positive when the station is ahead. An offset of +90000 s is beyond the 86400 s of a day and
    // gets the warning.
    const long long offset = static_cast<long long>(station) - static_cast<long long>(now);
    std::printf("clock: %s, %+lld s from the host's clock (%s)\n", text, offset,
                LocalText(static_cast<uint32_t>(now)).c_str());
    if (offset > 86400 || offset < -86400) {
      // Flagged, not failed: the station serves its gates all the same.
      if (model_ == peraxsim::Model::P200X) {
        std::printf(
            "clock: WARNING more than a day off the host's clock: set it (CLOCKSYNC = YES or an "
            "S gate write), or its records are logged at the wrong time\n");
      } else {
        std::printf(
            "clock: WARNING more than a day off the host's clock: set it at the station (the "
            "driver sets the clock of a P200X only), or its records are logged at the wrong "
            "time\n");
      }
    }
    return true;
  }

  // A record's date and time words: day, month and the year's place in the
  // 16-year block that starts in 1990, completed to the latest such year no
  // more than one year ahead of the host's date.
  static std::string RecordTime(uint16_t date, uint16_t time) {
    std::tm now{};
    const std::time_t t = std::time(nullptr);
    os::LocalTime(t, &now);
    const int limit = now.tm_year + 1900 + 1;
    // With a host date in 2024 the limit is 2025: a low digit of 8 starts at 1998, moves to 2014
    // and stops, since 2030 is past the limit.
    int year = 1990 + (date & 0x0F);
    while (year + 16 <= limit) year += 16;
    char text[40];
    // Date 0x0F38 holds day 15, month 3 and year digit 8. Time 0x6454 holds hour 12, minute 34 and
    // 20 two-second units, so 12:34:40.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", year, (date >> 4) & 0x0F,
                  date >> 8, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return text;
  }

  bool ProbeFile(uint16_t file) {
    if (host_.Write(*Gate("SELECT"), {file}) != 0) return false;
    Reading h = host_.Read(*Gate("HEADER"));
    if (h.status != 0 || h.values.size() < 9) return false;
    auto w = [&](size_t i) { return static_cast<uint16_t>(h.values[i]); };
    const Header hd{w(3), w(4), w(5), w(6), w(8)};
    // In an empty file the header's own value is ignored and 0 is reported.
    const unsigned lastLine = hd.linesUsed == 0 ? 0 : hd.lastLine;
    std::printf("file %s: %u of %u lines used, %u words a line, next line %u, lines at 0x%04X",
                FileName(file).c_str(), hd.linesUsed, hd.fileLines, hd.lineWords, lastLine,
                hd.address);
    if (hd.linesUsed == 0) {
      std::printf(", empty\n");
      return true;
    }
    // The first two words of a line are its date and time, so a narrower line cannot be dated.
    if (hd.lineWords < 2 || hd.lineWords > 120) {
      std::printf("\n");
      return false;
    }
    // A next line of 0 means the file has wrapped, so the newest record is the last used line: 500
    // lines used give 499. A next line of 37 gives 36.
    const unsigned newest = (lastLine == 0 ? hd.linesUsed : lastLine) - 1;
    const std::string name = "LINE" + std::to_string(file);
    // Lines are one address apart whatever their width: lines at 0x2000 and newest 36 give 0x2024,
    // read as lineWords words.
    AddGate(name, '3', static_cast<uint16_t>(hd.address + newest), hd.lineWords);
    Install();
    Reading line = host_.Read(*Gate(name));
    if (line.status != 0 || line.values.size() < 2) {
      std::printf("\n");
      return false;
    }
    std::printf(", newest record %s\n", RecordTime(static_cast<uint16_t>(line.values[0]),
                                                   static_cast<uint16_t>(line.values[1]))
                                            .c_str());
    return true;
  }

  Host& host_;
  uint8_t st_;
  peraxsim::Model model_;
  // Kept whole because Install hands the host the complete list again for each added line gate.
  std::vector<GateEntry> entries_;
  bool connected_ = false;
};

void Usage(const std::string& fault) {
  std::fprintf(stderr, "vpihost: probe: %s\n", fault.c_str());
  std::fprintf(stderr, "usage: vpihost [options] probe STATION --stations FILE [--int FILE]\n");
}

}  // namespace

int RunProbe(const std::vector<std::string>& args, const Options& options) {
  std::string stationText, stationsFile, intFile;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stations" || args[i] == "--int") {
      // The comma operator prints the usage and then returns 2, the exit code of a usage fault.
      if (i + 1 >= args.size()) return Usage(args[i] + ": a FILE is missing"), 2;
      (args[i] == "--stations" ? stationsFile : intFile) = args[i + 1];
      ++i;
    } else if (stationText.empty()) {
      stationText = args[i];
    } else {
      return Usage("unexpected '" + args[i] + "'"), 2;
    }
  }
  if (stationText.empty()) return Usage("a STATION is missing"), 2;
  return WithOneStation("probe", stationText, stationsFile, intFile, options.driver, Usage,
                        [](Host& host, const StationSetup& setup) {
                          // The probe lives inside the callback, so its destructor can still hang
                          // up before WithOneStation gets control back.
                          Probe probe(host, setup.station, setup.entry.model);
                          return probe.Run(host.instance()->noCheck[setup.station] != 0);
                        });
}

}  // namespace vpihost
