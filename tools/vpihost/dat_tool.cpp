// vpihost dat: a .DAT file as an operator needs it. The driver itself reads
// the file: a copy is opened by a full cold start in a scratch directory,
// and the last-query table and the zone list are taken from the instance
// block as OpenLastHoro left them, with the lines it logged. The original is
// never opened for writing, except by `forget`, which keeps a .bak copy and
// never writes over an earlier one.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "host_os.h"
#include "orvhost/orvhost_control.h"
#include "scratch_dir.h"
#include "maintenance_commands.h"

namespace vpihost {
namespace {

namespace fs = std::filesystem;

// The file's layout is read here on its own, not through the driver's
// headers: the operator sees what the file holds, whatever the driver thinks.
constexpr size_t kQueryArea = VPI_STATIONS * VPI_LAST_QUERY_ENTRY;

struct Zone {
  uint8_t station = 0;
  uint16_t file = 0;
  uint16_t nextLine = 0;
  uint8_t copy[10] = {};
};

struct Loaded {
  int32_t coldStart = -1;
  std::vector<orvhost::LogLine> lines;  // what the driver logged about the file
  uint8_t lastQuery[VPI_STATIONS][VPI_LAST_QUERY_ENTRY] = {};
  std::vector<Zone> zones;  // in the driver's order
};

// Zone record: station, file number and next line little-endian, line copy.
Zone ZoneOf(const uint8_t* r) {
  Zone z;
  z.station = r[0];
  z.file = static_cast<uint16_t>(r[1] | (r[2] << 8));
  z.nextLine = static_cast<uint16_t>(r[3] | (r[4] << 8));
  std::memcpy(z.copy, r + 5, sizeof z.copy);
  return z;
}

void PutZone(const Zone& z, std::vector<uint8_t>& out) {
  out.push_back(z.station);
  out.push_back(static_cast<uint8_t>(z.file));
  out.push_back(static_cast<uint8_t>(z.file >> 8));
  out.push_back(static_cast<uint8_t>(z.nextLine));
  out.push_back(static_cast<uint8_t>(z.nextLine >> 8));
  out.insert(out.end(), z.copy, z.copy + sizeof z.copy);
}

bool ReadAll(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Loads a copy of the file through the driver. False with why when the
// driver could not be run at all.
bool Load(const std::string& path, const Options& options, Loaded& out, std::string& why) {
  Scratch scratch;
  if (!scratch.ok()) {
    why = "cannot create a scratch directory";
    return false;
  }
  std::error_code ec;
  fs::copy_file(path, scratch.dir() / "VPIKTX01.DAT", ec);
  if (ec) {
    why = "cannot copy '" + path + "': " + ec.message();
    return false;
  }
  Host host;
  if (!host.LoadDriver(options.driver, why)) return false;
  VpiInfoRecord info{};
  host.GetVpiInfo(info);
  if (!host.AllocateInstance(info.instanceSize, why)) return false;
  orvhost::ClearLog();
  out.coldStart = host.ColdStart(1);
  for (const orvhost::LogLine& line : orvhost::Log()) {
    const std::string& t = line.text;
    // The lines of the cold start itself say nothing about the file.
    if (t.find("ColdStart() version compiled") != std::string::npos ||
        t.find("no initfile found") != std::string::npos ||
        t.find("opened:") != std::string::npos) {
      continue;
    }
    out.lines.push_back(line);
  }
  const VpiInstance* in = host.instance();
  std::memcpy(out.lastQuery, in->lastQuery, sizeof out.lastQuery);
  if (in->zones != nullptr) {
    for (unsigned i = 0; i < in->zoneCount; ++i)
      out.zones.push_back(ZoneOf(in->zones + i * VPI_ZONE_SIZE));
  }
  return true;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += b;
  }
  return s;
}

std::string QueryTime(const uint8_t* e) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", 1900 + e[0], e[1], e[2], e[3],
                e[4], e[5]);
  return text;
}

bool Queried(const uint8_t* e) {
  for (int i = 0; i < VPI_LAST_QUERY_ENTRY; ++i) {
    if (e[i] != 0) return true;
  }
  return false;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned char>(c));
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int Show(const std::string& path, const Loaded& d, bool json) {
  if (json) {
    std::printf("{\n  \"file\": %s,\n  \"opened\": %s,\n  \"warnings\": [", JsonText(path).c_str(),
                d.coldStart == 0 ? "true" : "false");
    for (size_t i = 0; i < d.lines.size(); ++i) {
      std::printf("%s%s", i == 0 ? "" : ", ", JsonText(d.lines[i].text).c_str());
    }
    std::printf("],\n  \"lastQuery\": [");
    bool first = true;
    for (int s = 0; s < VPI_STATIONS; ++s) {
      if (!Queried(d.lastQuery[s])) continue;
      std::printf("%s\n    {\"station\": \"%02X\", \"time\": \"%s\"}", first ? "" : ",", s,
                  QueryTime(d.lastQuery[s]).c_str());
      first = false;
    }
    std::printf("%s],\n  \"zones\": [", first ? "" : "\n  ");
    for (size_t i = 0; i < d.zones.size(); ++i) {
      const Zone& z = d.zones[i];
      std::printf(
          "%s\n    {\"station\": \"%02X\", \"file\": %u, \"nextLine\": %u, \"lineCopy\": \"%s\"}",
          i == 0 ? "" : ",", z.station, z.file, z.nextLine, Hex(z.copy, sizeof z.copy).c_str());
    }
    std::printf("%s]\n}\n", d.zones.empty() ? "" : "\n  ");
    return d.coldStart == 0 ? 0 : 1;
  }
  std::printf("%s\n", path.c_str());
  for (const orvhost::LogLine& line : d.lines) std::printf("  driver: %s\n", line.text.c_str());
  if (d.coldStart != 0) {
    std::printf("the driver cannot open this file (cold start status %d)\n", d.coldStart);
    return 1;
  }
  std::printf("last query\n  station  time\n");
  int queried = 0;
  for (int s = 0; s < VPI_STATIONS; ++s) {
    if (!Queried(d.lastQuery[s])) continue;
    std::printf("  %02X       %s\n", s, QueryTime(d.lastQuery[s]).c_str());
    ++queried;
  }
  if (queried == 0) std::printf("  (no station queried yet)\n");
  std::printf("zones: %zu\n  station  file    next line  line copy\n", d.zones.size());
  for (const Zone& z : d.zones) {
    std::printf("  %02X       0x%04X  %9u  %s\n", z.station, z.file, z.nextLine,
                Hex(z.copy, sizeof z.copy).c_str());
  }
  return 0;
}

// Other processes that hold the file open. The instance's named mutex is no
// help here: it is private to the driver's process on Linux (and held only
// around each store operation everywhere), while a running instance keeps
// its .DAT open from its cold start on.
// FILE.bak, or the first of FILE.bak.1, FILE.bak.2, ... that does not
// exist: a backup once made is never written over.
bool Backup(const std::string& path, std::string& backup, std::string& why) {
  for (int n = 0; n < 1000; ++n) {
    backup = path + ".bak" + (n == 0 ? std::string() : "." + std::to_string(n));
    std::error_code ec;
    if (fs::exists(backup, ec)) continue;
    if (fs::copy_file(path, backup, fs::copy_options::none, ec)) return true;
    if (ec != std::errc::file_exists) {
      why = ec.message();
      return false;
    }
  }
  why = "1000 backups exist already";
  return false;
}

// True, after saying who holds it, when another process has the file open.
bool HeldElsewhere(const std::string& path) {
  const std::vector<int> holders = os::FileHolders(path);
  if (holders.empty()) return false;
  const int pid = holders[0];
  if (pid <= 0) {
    std::printf(
        "refused: %s is open in another process; close it there (or stop the instance) first\n",
        path.c_str());
  } else if (os::ProcessLoadsDriver(pid)) {
    std::printf("refused: %s is open in process %d (%s), a running instance; stop it first\n",
                path.c_str(), pid, os::ProcessText(pid).c_str());
  } else {
    std::printf("refused: %s is open in process %d (%s); close the file there first\n",
                path.c_str(), pid, os::ProcessText(pid).c_str());
  }
  return true;
}

// The file replaced by bytes, through a new file renamed over it, after a
// copy of the old one (its name in backup); false after saying why not.
bool Replace(const std::string& path, const std::vector<uint8_t>& bytes, std::string& backup) {
  std::string why;
  const std::string fresh = path + ".new";
  std::error_code ec;
  if (!Backup(path, backup, why)) {
    std::printf("refused: cannot write the copy %s: %s\n", backup.c_str(), why.c_str());
    return false;
  }
  {
    std::ofstream o(fresh, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    o.flush();
    if (!o) {
      std::printf("refused: cannot write %s\n", fresh.c_str());
      fs::remove(fresh, ec);
      return false;
    }
  }
  fs::rename(fresh, path, ec);
  if (ec) {
    std::printf("refused: cannot replace %s: %s\n", path.c_str(), ec.message().c_str());
    fs::remove(fresh, ec);
    return false;
  }
  return true;
}

int Forget(const std::string& path, const Loaded& d, uint8_t station, bool oneFile, uint16_t file) {
  if (HeldElsewhere(path)) return 1;
  if (d.coldStart != 0) {
    std::printf("refused: the driver cannot open %s (cold start status %d); nothing changed\n",
                path.c_str(), d.coldStart);
    return 1;
  }
  std::vector<uint8_t> original;
  if (!ReadAll(path, original) || original.size() < kQueryArea) {
    std::printf("refused: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> out(original.begin(), original.begin() + kQueryArea);
  std::vector<Zone> removed;
  for (const Zone& z : d.zones) {
    if (z.station == station && (!oneFile || z.file == file)) {
      removed.push_back(z);
    } else {
      PutZone(z, out);
    }
  }
  if (removed.empty()) {
    std::printf("no zone of station %02X%s in %s; nothing changed\n", station,
                oneFile ? (" file " + std::to_string(file)).c_str() : "", path.c_str());
    return 1;
  }
  std::string backup;
  if (!Replace(path, out, backup)) return 1;
  for (const Zone& z : removed) {
    std::printf("forgot station %02X file 0x%04X (next line was %u)\n", z.station, z.file,
                z.nextLine);
  }
  std::printf("%zu zone(s) removed, %zu kept; the old file is %s\n", removed.size(),
              d.zones.size() - removed.size(), backup.c_str());
  return 0;
}

void Usage(const std::string& fault) {
  std::fprintf(stderr, "vpihost: dat: %s\n", fault.c_str());
  std::fprintf(stderr,
               "usage: vpihost dat show FILE [--json]\n"
               "       vpihost dat check FILE\n"
               "       vpihost dat forget FILE STATION [FILE-NUMBER]\n");
}

// What dat was given after its command word and FILE.
struct DatArgs {
  bool json = false;
  uint8_t station = 0;
  bool oneFile = false;
  uint16_t file = 0;
};

// "" or the fault.
std::string ReadDatArgs(const std::vector<std::string>& args, DatArgs& a) {
  const std::string& what = args[0];
  if (what == "show") {
    if (args.size() == 3 && args[2] == "--json") {
      a.json = true;
    } else if (args.size() != 2) {
      return "unexpected '" + args[2] + "' after show FILE";
    }
  } else if (what == "check") {
    if (args.size() != 2) return "unexpected '" + args[2] + "' after check FILE";
  } else if (what == "forget") {
    uint64_t v = 0;
    if (args.size() < 3) return "forget FILE needs a STATION";
    if (args.size() > 4)
      return "unexpected '" + args[4] + "' after forget FILE STATION FILE-NUMBER";
    if (args[2].size() > 2 || !ReadUnsigned("0x" + args[2], 0xFF, v))
      return "station '" + args[2] + "' is not two hexadecimal digits";
    a.station = static_cast<uint8_t>(v);
    if (args.size() == 4) {
      if (!ReadUnsigned(args[3], 0xFFFF, v))
        return "file number '" + args[3] + "' is not a number 0 to 65535";
      a.oneFile = true;
      a.file = static_cast<uint16_t>(v);
    }
  } else {
    return "unknown dat command '" + what + "'";
  }
  return "";
}

// dat check: what the driver's cold start on the file would log.
int CheckDat(const std::string& path, const Loaded& d) {
  if (d.lines.empty() && d.coldStart == 0) {
    std::printf("%s: %zu zones, nothing to warn about\n", path.c_str(), d.zones.size());
    return 0;
  }
  std::printf("%s: the driver's cold start would log:\n", path.c_str());
  for (const orvhost::LogLine& line : d.lines) std::printf("  %s\n", line.text.c_str());
  if (d.coldStart != 0) {
    std::printf("and fail (status %d): the instance would not start\n", d.coldStart);
  } else {
    std::printf("and go on with %zu zones (this file is unchanged)\n", d.zones.size());
  }
  return 1;
}

}  // namespace

int RunDat(const std::vector<std::string>& args, const Options& options) {
  if (args.empty()) return Usage("show, check or forget?"), 2;
  if (args.size() < 2) return Usage("'" + args[0] + "' needs a FILE"), 2;
  const std::string& what = args[0];
  const std::string path = Absolute(args[1]);
  DatArgs a;
  if (const std::string fault = ReadDatArgs(args, a); !fault.empty()) return Usage(fault), 2;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    std::fprintf(stderr, "vpihost: cannot read '%s': %s\n", args[1].c_str(),
                 fs::exists(path, ec) ? "not a regular file" : "No such file or directory");
    return 2;
  }
  Loaded d;
  std::string why;
  if (!Load(path, options, d, why)) {
    std::fprintf(stderr, "vpihost: %s\n", why.c_str());
    return 2;
  }
  if (what == "show") return Show(path, d, a.json);
  if (what == "forget") return Forget(path, d, a.station, a.oneFile, a.file);
  return CheckDat(path, d);
}

}  // namespace vpihost
