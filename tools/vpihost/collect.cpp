// The collection of several stations and what vpihost prints of it; the
// collect command, which sets up the instance as a script would.
#include "collect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "orvhost/orvhost_control.h"
#include "output.h"
#include "stats.h"

namespace vpihost {
namespace {

// Only prints; callers join it with a comma to "false", so that one return statement both names
// the fault and ends the parsing.
void Usage(const std::string& fault) {
  std::fprintf(stderr, "vpihost: collect: %s\n", fault.c_str());
  std::fprintf(stderr,
               "usage: vpihost [options] collect STATION...|all --stations FILE [--int FILE] "
               "[--gates DB] [--csv FILE] [threads=N] [ms=MS]\n");
}

// Two upper-case digits, zero-padded: station 10 gives "0A". Gate addresses and the .INT lines are
// built from this form as well.
std::string Hex(uint8_t station) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", station);
  return text;
}

// Appends to text without clearing it, and sets why only when the file cannot be opened. Binary
// mode keeps line ends as they are in the file.
bool ReadText(const std::string& path, std::string& text, std::string& why) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = "cannot read '" + path + "': " + OsError(errno);
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return true;
}

}  // namespace

// The map holds a station once and in ascending order, so the list is sorted by number whatever
// order the results came in. One miss among three reads "1 of 3 station(s) did not collect: 0A
// (...)".
std::string MissedText(const std::map<uint8_t, std::string>& missed, size_t stations) {
  std::string names;
  for (const auto& [station, result] : missed)
    names += std::string(names.empty() ? "" : ", ") + Hex(station) + " (" + result + ")";
  return std::to_string(missed.size()) + " of " + std::to_string(stations) +
         " station(s) did not collect: " + names;
}

// Host::Collect hands over each result through the callback while its totals gather in r. What is
// printed afterwards depends on the result: nothing for NoGate, no figures for Stopped, everything
// otherwise. The caller turns the outcome into an exit status.
CollectOutcome CollectAndReport(Host& host, const std::vector<uint8_t>& stations, int threads,
                                int ms, FILE* out) {
  CollectOutcome outcome;
  CollectReport r;
  outcome.result =
      host.Collect(stations, threads, ms, r, outcome.why, [&](const CollectionRecord& rec) {
        Report("  " + ResultLine(rec));
        host.watch().NoteResult(rec);
        // A later miss of the same station replaces the text of the earlier one, but a later
        // success does not take the station out again.
        if (!Collected(rec)) outcome.missed[rec.station] = ResultOf(rec);
      });
  // No totals are printed here; the reason is in outcome.why, which CollectInto prints.
  if (outcome.result == Host::Collected::NoGate) return outcome;
  std::string counts = std::to_string(r.collected) + " collected, " + std::to_string(r.failed) +
                       " failed, " + std::to_string(r.refused) + " refused";
  if (r.stopped > 0) counts += ", " + std::to_string(r.stopped) + " stopped";
  Report("  collect: " + std::to_string(r.stations) + " station" + (r.stations == 1 ? "" : "s") +
         " from " + std::to_string(threads) + " host thread" + (threads == 1 ? "" : "s") + " in " +
         std::to_string(r.ms) + " ms: " + counts + "; " + std::to_string(r.retries) +
         " refused writes tried again");
  std::fprintf(out,
               "  collect: at most %d collecting at once; values logged %llu, log lines %llu\n",
               r.busyPeak, static_cast<unsigned long long>(r.values),
               static_cast<unsigned long long>(r.lines));
  std::fprintf(
      out,
      "  collect: resident %ld kB before, peak %ld kB; heap in use %ld kB before, peak %ld kB; "
      "threads %d before, peak %d\n",
      r.residentBeforeKb, r.residentPeakKb, r.heapBeforeKb, r.heapPeakKb, r.threadsBefore,
      r.threadsPeak);
  // The growth of the whole process shared out over the highest number of collections at once:
  // 20000 kB before, 26000 kB at the peak and 4 running give 1500.0 kB each. The test also keeps
  // the division from a zero peak.
  if (r.busyPeak > 0)
    std::fprintf(out, "  collect: per running collection: resident %.1f kB, heap %.1f kB\n",
                 static_cast<double>(r.residentPeakKb - r.residentBeforeKb) / r.busyPeak,
                 static_cast<double>(r.heapPeakKb - r.heapBeforeKb) / r.busyPeak);
  if (outcome.result == Host::Collected::Stopped) {
    // The instance is ended: its figures are no more to be read.
    Report(r.leftOpen == 0
               ? std::string("  collect: stopped: EndVpi hung up every connection (0 left open)")
               : "  collect: stopped: EndVpi returned with " + std::to_string(r.leftOpen) +
                     " connection(s) left open");
    return outcome;
  }
  // Whether the figures could be read counts towards the exit status in CollectInto.
  outcome.figuresRead = PrintFigures(host, stations, out);
  return outcome;
}

namespace {

// What the collect command was given.
struct CollectArgs {
  std::string stationsFile, intFile, gatesFile, csvFile;
  // Filled from the command line or, with all, by LoadCollectStations from the stations file;
  // ReadCollectArgs refuses both together.
  std::vector<uint8_t> stations;
  bool all = false;
  // Both are bounded while parsing, to 256 and 3600000, so the later casts to int lose nothing.
  uint64_t threads = 1, ms = 0;
};

// A path given on the command line, from the directory vpihost started in.
std::string Under(const std::filesystem::path& base, const std::string& p) {
  // Needed because relative names would otherwise be taken from the current directory, which need
  // not be base. An absolute path passes through unchanged.
  const std::filesystem::path given(p);
  return (given.is_absolute() ? given : base / given).string();
}

// False after naming the fault, with the usage.
bool ReadCollectArgs(const std::vector<std::string>& args, CollectArgs& c) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The argument after the option is taken as its FILE whatever it looks like, and the increment
    // skips it in the loop. An option given twice keeps the last FILE.
    if (a == "--stations" || a == "--int" || a == "--gates" || a == "--csv") {
      if (i + 1 >= args.size()) return Usage(a + ": a FILE is missing"), false;
      (a == "--stations" ? c.stationsFile
       : a == "--int"    ? c.intFile
       : a == "--gates"  ? c.gatesFile
                         : c.csvFile) = args[++i];
    } else if (a.rfind("threads=", 0) == 0) {
      // The limit passed to ReadUnsigned covers only the upper end, so zero needs its own test.
      if (!ReadUnsigned(a.substr(8), 256, c.threads) || c.threads == 0)
        return Usage("'" + a + "': threads=N, N 1 to 256"), false;
    } else if (a.rfind("ms=", 0) == 0) {
      if (!ReadUnsigned(a.substr(3), 3600000, c.ms))
        return Usage("'" + a + "': ms=0 to 3600000"), false;
    } else if (a == "all") {
      c.all = true;
    } else if (a.rfind("--", 0) == 0) {
      // Comes after the known options and before the station branch, so that a mistyped option is
      // reported as an option and not as a bad station.
      return Usage("unknown option '" + a + "'"), false;
    } else {
      uint64_t v = 0;
      // The added "0x" makes the digits read as hexadecimal: "1F" becomes 31. A single digit
      // passes too, "A" being the same station as "0A".
      if (a.empty() || a.size() > 2 || !ReadUnsigned("0x" + a, 0xFF, v))
        return Usage("station '" + a + "' is not two hexadecimal digits"), false;
      c.stations.push_back(static_cast<uint8_t>(v));
    }
  }
  // Checked only after the loop, because the arguments may come in any order.
  if (c.stationsFile.empty())
    return Usage("--stations FILE is missing (the stations' lines)"), false;
  if (c.stations.empty() && !c.all) return Usage("a STATION (or all) is missing"), false;
  if (c.all && !c.stations.empty()) return Usage("all and stations named both"), false;
  return true;
}

// The stations file's entries; with all, every station of it is collected.
bool LoadCollectStations(const std::filesystem::path& base, CollectArgs& c,
                         std::vector<StationEntry>& entries) {
  std::vector<std::string> errors;
  if (!LoadStations(Under(base, c.stationsFile), entries, errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    std::fprintf(stderr, "vpihost: stations file '%s' refused, nothing collected\n",
                 c.stationsFile.c_str());
    return false;
  }
  // The set sorts the numbers and drops repeats, so all collects each station once, in ascending
  // order.
  std::set<uint8_t> listed;
  for (const StationEntry& e : entries) listed.insert(e.number);
  if (c.all) c.stations.assign(listed.begin(), listed.end());
  // A station named on the command line needs an entry, since its model line and its start both
  // come from the stations file.
  for (uint8_t st : c.stations)
    if (listed.count(st) == 0) {
      std::fprintf(stderr, "vpihost: station %s is not in %s\n", Hex(st).c_str(),
                   c.stationsFile.c_str());
      return false;
    }
  return true;
}

// The instance's configuration: the .INT file given, else the one the
// driver would read where vpihost was started; each station's model from
// the stations file after it.
bool WriteIntFile(const Host& host, const std::filesystem::path& base, CollectArgs& c,
                  const std::vector<StationEntry>& entries) {
  std::string config, why;
  if (c.intFile.empty()) {
    // The first name that is a regular file wins. With the error_code form a name that cannot be
    // examined counts as absent instead of throwing. If none is found, the configuration starts
    // empty and holds just the model lines.
    for (const char* name : {"VPIKTX01.INT", "VPIKTX1.INT", "VPIKTX.INT"}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(base / name, ec)) {
        c.intFile = name;
        break;
      }
    }
  }
  if (!c.intFile.empty() && !ReadText(Under(base, c.intFile), config, why)) {
    std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    return false;
  }
  // Without the line end, the first model line would be joined to the last line of the file read.
  if (!config.empty() && config.back() != '\n') config += '\n';
  for (const StationEntry& e : entries)
    if (std::find(c.stations.begin(), c.stations.end(), e.number) != c.stations.end())
      config += ModelName(e.model) + " = " + Hex(e.number) + "\n";
  char name[32];
  // The bare name puts the file in the current directory, not under base, and replaces one already
  // there. Instance 1 gives VPIKTX01.INT.
  std::snprintf(name, sizeof name, "VPIKTX%02u.INT", host.vpiNumber());
  FILE* f = std::fopen(name, "wb");
  // A short write fails like a failed open, which is why f may still be open in this branch. The
  // message is printed before fclose, which could change errno.
  if (f == nullptr || std::fwrite(config.data(), 1, config.size(), f) != config.size()) {
    std::fprintf(stderr, "vpihost: cannot write %s: %s\n", name, OsError(errno).c_str());
    if (f != nullptr) std::fclose(f);
    return false;
  }
  std::fclose(f);
  return true;
}

// The gates: the database's, and an I gate for every station without one.
bool CollectGates(const Host& host, const std::filesystem::path& base, const CollectArgs& c,
                  std::vector<GateEntry>& gates) {
  std::vector<std::string> errors;
  if (!c.gatesFile.empty() && !LoadGateDb(Under(base, c.gatesFile), gates, errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    std::fprintf(stderr, "vpihost: gate database '%s' refused, nothing collected\n",
                 c.gatesFile.c_str());
    return false;
  }
  uint32_t nextId = 0;
  // New ids start above the highest one in the database: ids 3 and 7 give 8, an empty list gives
  // 0. They must not collide, because ParseCollectGates keys the names by id.
  for (const GateEntry& g : gates) nextId = std::max(nextId, g.id + 1);
  for (uint8_t st : c.stations) {
    const std::string address = Hex(st) + "I0000";
    bool has = false;
    for (const GateEntry& g : gates)
      has = has || (g.vpi == host.vpiNumber() && g.address == address);
    if (has) continue;
    GateEntry g;
    g.id = nextId++;
    g.name = "vpihost_I" + Hex(st);
    g.address = address;
    g.vpi = host.vpiNumber();
    gates.push_back(g);
  }
  return true;
}

// The stations started and the instance cold-started; -1, else the exit
// status.
int StartInstance(Host& host, const std::vector<StationEntry>& entries) {
  std::string why;
  // The steps build on each other: the stations are added, the instance is allocated with the size
  // GetVpiInfo reports, then it is cold-started. A failure before the cold start answers 2, a
  // refused cold start 1.
  if (!host.AddStations(entries, why)) {
    std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    return 2;
  }
  VpiInfoRecord info{};
  // The allocation is tried only once the size is known. If why is still empty, the message blames
  // GetVpiInfo.
  if (host.GetVpiInfo(info) != 0 || !host.AllocateInstance(info.instanceSize, why)) {
    std::fprintf(stderr, "vpihost: %s\n", why.empty() ? "GetVpiInfo refused" : why.c_str());
    return 2;
  }
  const int32_t cold = host.ColdStart(1);
  if (cold != 0) {
    std::printf("collect FAILED: ColdStart answered %d\n", cold);
    // The answer is only a number, so the driver's own lines of level 1 and of level 32 and up are
    // printed with it as the reason.
    for (const orvhost::LogLine& l : orvhost::Log())
      if (l.level >= 32 || l.level == 1) std::printf("  driver: %s\n", l.text.c_str());
    return 1;
  }
  // No exit status is negative, so RunCollect can take every value from 0 up as a reason to end.
  return -1;
}

// Parses the gates, naming the refused ones; answers every gate's name by
// its id.
std::map<uint32_t, std::string> ParseCollectGates(Host& host, bool noDatabase) {
  host.ParseGates();
  std::map<uint32_t, std::string> names;
  for (const HostGate& g : host.gates()) {
    // Stored before the skip below, so the map names refused gates too.
    names[g.entry.id] = g.entry.name;
    // What is left was offered and answered with a status other than 0. It is listed with its
    // refusal lines, but the collection still goes ahead.
    if (!g.offered || g.parseStatus == 0) continue;
    std::printf("  refused %-8s %s\n", g.entry.address.c_str(), g.entry.name.c_str());
    for (const std::string& l : g.refusal) std::printf("          %s\n", l.c_str());
  }
  if (noDatabase)
    std::printf("  no gate database (--gates DB): records read find no gate and are not logged\n");
  return names;
}

// The collection, with its records into the CSV file when one is given;
// the exit status.
int CollectInto(Host& host, const std::filesystem::path& base, const CollectArgs& c,
                const std::map<uint32_t, std::string>& names) {
  FILE* csv = nullptr;
  if (!c.csvFile.empty()) {
    // Opened before any station is collected, so a path that cannot be written ends the command
    // without a collection. An existing file is emptied.
    csv = std::fopen(Under(base, c.csvFile).c_str(), "w");
    if (csv == nullptr) {
      std::fprintf(stderr, "vpihost: cannot write '%s': %s\n", c.csvFile.c_str(),
                   OsError(errno).c_str());
      return 2;
    }
    host.watch().SetCsv(csv, names);
  }
  const CollectOutcome outcome = CollectAndReport(host, c.stations, static_cast<int>(c.threads),
                                                  static_cast<int>(c.ms), stdout);
  if (csv != nullptr) {
    // The watch holds this FILE pointer, so it is detached before the file is closed. This stands
    // ahead of the returns below, so each outcome closes the file.
    host.watch().SetCsv(nullptr, {});
    std::fclose(csv);
  }
  if (outcome.result == Host::Collected::NoGate) {
    std::fprintf(stderr, "vpihost: %s\n", outcome.why.c_str());
    return 2;
  }
  // A stopped collection has a status of its own and returns before missed stations are listed.
  if (outcome.result == Host::Collected::Stopped) return 130;
  if (outcome.result == Host::Collected::TimedOut)
    std::printf("collect FAILED: %s\n", outcome.why.c_str());
  if (!outcome.missed.empty())
    std::printf("collect FAILED: %s\n", MissedText(outcome.missed, c.stations.size()).c_str());
  // Success needs all three: no station missed, figures read, and the collection run to its end. A
  // time-out therefore answers 1 even if no station was noted as missed.
  return outcome.missed.empty() && outcome.figuresRead && outcome.result == Host::Collected::Done
             ? 0
             : 1;
}

}  // namespace

int RunCollect(Host& host, const std::vector<std::string>& args,
               const std::filesystem::path& base) {
  CollectArgs c;
  std::vector<StationEntry> entries;
  std::vector<GateEntry> gates;
  if (!ReadCollectArgs(args, c)) return 2;
  // The order matters: LoadCollectStations fills c.stations for all, and the two calls after it
  // work from that list. Each prints its own fault, so only the status is left to return.
  if (!LoadCollectStations(base, c, entries) || !WriteIntFile(host, base, c, entries) ||
      !CollectGates(host, base, c, gates))
    return 2;
  host.SetGates(gates);
  if (const int rc = StartInstance(host, entries); rc >= 0) return rc;
  // The gates are parsed after the cold start, and the names that come back label the records in
  // the CSV file.
  return CollectInto(host, base, c, ParseCollectGates(host, c.gatesFile.empty()));
}

}  // namespace vpihost
