// Cold start of an instance: start values, the .INT configuration file, the
// history resources of a full start and the host client.
//
// Configuration lines are matched with C formatted input and the formats
// below, character for character: a key at the very start of the line, any
// white space around "=", text after the value ignored.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "frame/frame.h"
#include "format/station_model.h"
#include "instance/accessors.h"
#include "instance/figures.h"
#include "instance/instance.h"
#include "history/last_horo_store.h"
#include "host/host.h"
#include "os/os.h"
#include "vpiktx/int_keys.h"

namespace vpiktx {
namespace {

constexpr const char* kBaseName = "VPIKTX";
constexpr int kLineSize = 256;  // fgets: at most 255 characters at a time

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when the value of a matched "KEY = value" line is one or two
// hexadecimal digits with nothing but blanks after them. Formatted input
// alone reads "0x1A" as 0, "100" as 10h, "-1" as a huge number: each would
// quietly configure another station.
bool PlainStationDigits(const char* line) {
  const char* p = std::strchr(line, '=');
  if (p == nullptr) return false;
  ++p;
  while (IsBlank(*p)) ++p;
  int digits = 0;
  while (IsHexDigit(*p)) {
    ++p;
    ++digits;
  }
  if (digits < 1 || digits > 2) return false;
  while (IsBlank(*p)) ++p;
  return *p == 0;
}

// The first character of the value of a matched "KEY = value" line.
char ValueStart(const char* line) {
  const char* p = std::strchr(line, '=');
  if (p == nullptr) return 0;
  ++p;
  while (IsBlank(*p)) ++p;
  return *p;
}

bool ValueHasSign(const char* line) { return ValueStart(line) == '-' || ValueStart(line) == '+'; }

// The "%u" value of a matched "KEY = value" line: past 32 bits it is the
// largest 32-bit number, as a 32-bit run-time reads it (a 64-bit one would
// keep the low 32 bits, 4294967316 reading as 20). A negative number is out
// of range too: negated modulo 2^32, as C input does, -4294967295 would read
// as 1.
uint32_t DecimalValue(const char* line) {
  const char* p = std::strchr(line, '=');
  if (p == nullptr) return 0;
  ++p;
  while (IsBlank(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    if (magnitude > UINT32_MAX) return UINT32_MAX;
  }
  if (negative && magnitude != 0) return UINT32_MAX;
  return static_cast<uint32_t>(magnitude);
}

// True when a matched station number may index the tables; else the line is
// reported as illegal and changes nothing.
bool StationValue(const char* line, unsigned value) {
  if (PlainStationDigits(line) && value <= 0xFF) return true;
  err(32, "VPIKTX> ReadInitFile() ILLEGAL LINE '%s'", line);
  return false;
}

bool EqualsIgnoringCase(char a, char b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

// The three characters of a "%1c%1c%1c" value: 0 for NO, 1 for YES, -1 else.
// NO is tested first and needs only the first two.
int YesNo(const char c[3]) {
  if (EqualsIgnoringCase(c[0], 'n') && EqualsIgnoringCase(c[1], 'o')) return 0;
  if (EqualsIgnoringCase(c[0], 'y') && EqualsIgnoringCase(c[1], 'e') &&
      EqualsIgnoringCase(c[2], 's')) {
    return 1;
  }
  return -1;
}

// The two lines of a key whose value is not understood; check is the second.
void IllegalFormat(const char* check) {
  err(32, "VPIKTX> Illegal format of Int File:");
  err(32, "%s", check);
}

// A YES/NO key's value: 1 for YES, 0 for NO; anything else logs the two
// lines with check and gives otherwise.
uint8_t YesNoValue(const char c[3], const char* check, uint8_t otherwise) {
  const int yes = YesNo(c);
  if (yes >= 0) return static_cast<uint8_t>(yes);
  IllegalFormat(check);
  return otherwise;
}

bool StartsWithIgnoringCase(const char* word, const char* prefix) {
  for (; *prefix != 0; ++word, ++prefix) {
    if (*word == 0 || !EqualsIgnoringCase(*word, *prefix)) return false;
  }
  return true;
}

// The keys whose value is a station address.
struct StationKey {
  std::string_view key;
  const char* shown;  // in the line that confirms the key
  bool unchecked;     // NOCHECK: the station's identity is not checked
  StationModel model;
};
constexpr std::array<StationKey, kStationKeyCount> kStationKeys = {{
    {"P200X", "P200X", false, kP200X},
    {"P200", "P200", false, kP200},
    {"P200V2", "P200 V2.xx", false, kP200V2},
    {"NOCHECK", "NOCHECK", true, kP200},
}};

// true when line set a station key (or was refused as one).
bool ApplyStationKey(VpiInstance* instance, const char* line) {
  char key[16];
  unsigned value = 0;
  if (std::sscanf(line, "%15[A-Z0-9] = %02x", key, &value) != 2) return false;
  for (const StationKey& k : kStationKeys) {
    if (k.key != key) continue;
    if (!StationValue(line, value)) return true;
    if (k.unchecked) {
      instance->noCheck[value] = 1;
    } else {
      instance->stationModel[value] = k.model;
    }
    err(64, "VPIKTX> ReadIntFile() address %02Xh = %s", value, k.shown);
    return true;
  }
  return false;
}

// The handlers of the other keys, each true when the line was its own (a
// refused value included), false to let the next one try.
bool ApplyIfg(VpiRequest* request, const char* line) {
  unsigned value = 0;
  if (std::sscanf(line, "IFG = %u", &value) != 1) return false;
  value = DecimalValue(line);
  // C input reads "-1" as a huge number; cut to 16 bits it would be a gap
  // of a minute before every frame.
  if (ValueHasSign(line) || value > 0xFFFF) {
    IllegalFormat("VPIKTX> Check for IFG = in your int file.");
    return true;
  }
  request->instance->interFrameGap = static_cast<uint16_t>(value);
  return true;
}

bool ApplyAlerts(VpiRequest* request, const char* line) {
  unsigned value = 0;
  if (std::sscanf(line, "ALERTS = %u", &value) != 1) return false;
  value = DecimalValue(line);
  if (value > 4 || ValueStart(line) == '-') {
    IllegalFormat("VPIKTX> Check for ALERTS = in your int file. Assuming ANNUNCIATOR");
    value = 2;
  }
  request->instance->alertMode = value;
  return true;
}

bool ApplyClockSync(VpiRequest* request, const char* line) {
  char c[3] = {0, 0, 0};
  if (std::sscanf(line, "CLOCKSYNC = %1c%1c%1c", &c[0], &c[1], &c[2]) < 2) return false;
  VpiInstance* instance = request->instance;
  instance->clockSync = YesNoValue(
      c, "VPIKTX> Check for CLOCKSYNC = in your int file. Assuming no synchronisation", 0);
  if (instance->clockSync == 1) {
    err(32, "VPIKTX: CLOCK_SYNC enable for VPI %d", static_cast<int>(request->vpiNumber));
  }
  return true;
}

bool ApplyCommTimeout(VpiRequest* request, const char* line) {
  unsigned value = 0;
  if (std::sscanf(line, "COMM_TIMEOUT = %u", &value) != 1) return false;
  value = DecimalValue(line);
  if (value < 1 || value > 25) {
    err(32, "VPIKTX> COMM_TIMEOUT in seconds, %u illegal value", value);
  } else {
    request->instance->commTimeout = value * 100;
  }
  return true;
}

bool ApplyModemWait(VpiRequest* request, const char* line) {
  unsigned value = 0;
  if (std::sscanf(line, "MODEM_WAIT = %u", &value) != 1) return false;
  value = DecimalValue(line);
  if (ValueHasSign(line) || value > kModemWaitMaxSeconds) {
    err(32, "VPIKTX> MODEM_WAIT in seconds, %u illegal value", value);
  } else {
    SetModemWaitSeconds(request->instance, value);
  }
  return true;
}

bool ApplyOnlineSample(VpiRequest* request, const char* line) {
  char word[kLineSize];
  if (std::sscanf(line, "ONLINE_SAMPLE = %255s", word) != 1) return false;
  VpiInstance* instance = request->instance;
  if (StartsWithIgnoringCase(word, "ALWAYS")) {
    instance->sampleFlag = 4;
  } else if (StartsWithIgnoringCase(word, "MONITOR")) {
    instance->sampleFlag = 8;
  } else {
    IllegalFormat("VPIKTX> Check for ONLINE_SAMPLE = in your int file. Assuming SAMPLE ALWAYS");
    instance->sampleFlag = 4;
  }
  return true;
}

bool ApplyDisconnectReadJournal(VpiRequest* request, const char* line) {
  char c[3] = {0, 0, 0};
  if (std::sscanf(line, "DISCONNECT_READ_JOURNAL = %1c%1c%1c", &c[0], &c[1], &c[2]) < 2)
    return false;
  request->instance->disconnectReadJournal =
      YesNoValue(c, "VPIKTX> Check for DISCONNECT_READ_JOURNAL = in your int file.", 0);
  return true;
}

bool ApplyInCallCheck(VpiRequest* request, const char* line) {
  char c[3] = {0, 0, 0};
  if (std::sscanf(line, "INCALL_CHECK = %1c%1c%1c", &c[0], &c[1], &c[2]) < 2) return false;
  request->instance->inCallCheck = YesNoValue(
      c, "VPIKTX> Check for INCALL_CHECK = in your int file. Assuming check of incoming calls", 1);
  return true;
}

bool ApplyTraceFrames(VpiRequest* request, const char* line) {
  char c[3] = {0, 0, 0};
  if (std::sscanf(line, "TRACE_FRAMES = %1c%1c%1c", &c[0], &c[1], &c[2]) < 2) return false;
  const uint8_t on =
      YesNoValue(c, "VPIKTX> Check for TRACE_FRAMES = in your int file. Assuming no trace", 0);
  SetFramesTraced(request->instance, on == 1);
  if (on == 1) {
    err(32, "VPIKTX: TRACE_FRAMES enable for VPI %d", static_cast<int>(request->vpiNumber));
  }
  return true;
}

// The keys after the station keys, in the order of kIntKeys.
struct KeyHandler {
  std::string_view key;
  bool (*apply)(VpiRequest* request, const char* line);
};
constexpr KeyHandler kKeyHandlers[] = {
    {"IFG", ApplyIfg},
    {"ALERTS", ApplyAlerts},
    {"CLOCKSYNC", ApplyClockSync},
    {"COMM_TIMEOUT", ApplyCommTimeout},
    {"MODEM_WAIT", ApplyModemWait},
    {"ONLINE_SAMPLE", ApplyOnlineSample},
    {"DISCONNECT_READ_JOURNAL", ApplyDisconnectReadJournal},
    {"INCALL_CHECK", ApplyInCallCheck},
    {"TRACE_FRAMES", ApplyTraceFrames},
};

constexpr bool KeysFollowTheTable() {
  if (std::size(kStationKeys) != kStationKeyCount ||
      std::size(kKeyHandlers) + kStationKeyCount != std::size(kIntKeys))
    return false;
  for (size_t i = 0; i < kStationKeyCount; ++i)
    if (kStationKeys[i].key != kIntKeys[i].key) return false;
  for (size_t i = 0; i < std::size(kKeyHandlers); ++i)
    if (kKeyHandlers[i].key != kIntKeys[kStationKeyCount + i].key) return false;
  return true;
}
static_assert(KeysFollowTheTable(), "every key of kIntKeys has its handler, in its order");

// Applies one line as read by fgets (line feed included when there was one).
void ApplyLine(VpiRequest* request, const char* line) {
  if (ApplyStationKey(request->instance, line)) return;
  for (const KeyHandler& k : kKeyHandlers)
    if (k.apply(request, line)) return;
  if (line[0] == '/' && line[1] == '/') return;
  if (line[0] == '\n') return;
  err(32, "VPIKTX> ReadInitFile() ILLEGAL LINE '%s'", line);
}

// Reads one line as fgets does: through its line feed, at most
// kLineSize - 1 characters; *length counts them, NUL bytes included. False
// at the end of the file.
bool ReadLine(FILE* f, char* line, size_t* length) {
  size_t n = 0;
  int c = 0;
  while (n + 1 < kLineSize && (c = std::getc(f)) != EOF) {
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[n] = '\0';
  *length = n;
  return n > 0;
}

// A line holding a NUL byte: formatted input would stop there and take what
// comes before it as the whole line ("P200X = 0<NUL>1" as station 00). It is
// an illegal line, each NUL shown as \0; a comment stays a comment.
void IllegalLineWithNul(const char* line, size_t length) {
  if (line[0] == '/' && line[1] == '/') return;
  char shown[2 * kLineSize];
  size_t k = 0;
  for (size_t i = 0; i < length; ++i) {
    if (line[i] == '\0') {
      shown[k++] = '\\';
      shown[k++] = '0';
    } else {
      shown[k++] = line[i];
    }
  }
  shown[k] = '\0';
  err(32, "VPIKTX> ReadInitFile() ILLEGAL LINE '%s'", shown);
}

// A start the host refused a client: without one the instance can log
// nothing and the host need not call EndVpi for it, so its place in the
// table of instances, the zone list and the file go back now. (A start that
// failed on its store still serves on-line requests and keeps its place.)
// The mutex is named and shared; it stays.
int32_t FailedStart(VpiInstance* instance, int32_t rc) {
  std::free(instance->zones);
  instance->zones = nullptr;
  instance->zoneCount = 0;
  instance->zoneCapacity = 0;
  if (instance->datFile != nullptr) {
    std::fclose(instance->datFile);
    instance->datFile = nullptr;
  }
  FreeFigures(instance->figures);
  instance->figures = nullptr;
  NoteInstanceEnded(instance);
  return rc;
}

}  // namespace

void ReadIntFile(VpiRequest* request) {
  const int vpi = static_cast<int>(request->vpiNumber);
  char names[3][32];
  std::snprintf(names[0], sizeof names[0], "%s%02d.INT", kBaseName, vpi);
  std::snprintf(names[1], sizeof names[1], "%s%01d.INT", kBaseName, vpi);
  std::snprintf(names[2], sizeof names[2], "%s.INT", kBaseName);

  FILE* f = nullptr;
  const char* name = nullptr;
  for (const char* candidate : names) {
    f = std::fopen(candidate, "r");
    if (f != nullptr) {
      name = candidate;
      break;
    }
  }
  if (f == nullptr) {
    err(32, "VPIKTX> ColdStart() no initfile found, defaults used");
    return;
  }
  err(64, "VPIKTX> ColdStart() reading initfile '%s'", name);
  char line[kLineSize];
  size_t n = 0;
  while (ReadLine(f, line, &n)) {
    // A file written on Windows: its CR LF reads as the line feed it ends with.
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line[n - 2] = '\n';
      line[--n] = '\0';
    }
    if (std::memchr(line, 0, n) != nullptr) {
      IllegalLineWithNul(line, n);
      continue;
    }
    ApplyLine(request, line);
  }
  std::fclose(f);
}

int32_t ColdStart(VpiRequest* request) {
  ended.store(false);
  err(64, "VPIKTX> ColdStart() version compiled on Jan 11 2006 at time 17:22:14");
  VpiInstance* instance = request->instance;
  if (ForgetUnmarkedInstance(instance)) {
    // Freed without EndVpi and handed back by the host's allocator: nothing
    // in it is ours, so nothing of it is hung up, waited for or released.
    err(32, "VPIKTX> ColdStart() block not started here, its old start forgotten");
  } else if (InstanceStarted(instance)) {
    // Its readers, connections, zone list and file would otherwise be
    // dropped under them by the start values below.
    err(32, "VPIKTX> ColdStart() instance still running, ended first");
    EndInstance(instance, false);
  }
  // Only a noted block is served: VpiMain refuses the others.
  if (!NoteInstanceStarted(instance)) {
    err(32, "VPIKTX> ColdStart() ERROR, more than %d instances", kMaxInstances);
    return 2;
  }

  instance->clockSync = 0;
  instance->disconnectReadJournal = 0;
  instance->inCallCheck = 1;
  instance->interFrameGap = 10;
  instance->alertMode = 2;
  instance->sampleFlag = 4;
  for (int s = 0; s < VPI_STATIONS; ++s) {
    instance->stationModel[s] = kP200;
    StoreStationConnection(instance, static_cast<uint8_t>(s), VPI_NO_CONNECTION);
    ReleaseStationBusy(instance, static_cast<uint8_t>(s));
    instance->noCheck[s] = 0;
  }
  instance->commTimeout = 500;
  // Without a full start the history resources stay empty, so that EndVpi
  // releases nothing and every store operation fails cleanly.
  instance->datFile = nullptr;
  instance->zones = nullptr;
  instance->zoneCount = 0;
  instance->zoneCapacity = 0;
  instance->mutex = nullptr;
  std::memset(instance->lastQuery, 0, sizeof instance->lastQuery);
  // A block not started holds no table of ours: whatever the field held is
  // the host's garbage, not a table to release.
  instance->figures = NewFigures();
  if (instance->figures == nullptr) {
    err(1, "VPIKTX> ColdStart() FATAL ERROR allocating station figures");
    return 2;
  }
  SetModemWaitSeconds(instance, kModemWaitDefaultSeconds);

  ReadIntFile(request);

  const auto* record = static_cast<const ColdStartRecord*>(request->argument);
  if (record->fullStart != 0) {
    char mutexName[32];
    std::snprintf(mutexName, sizeof mutexName, "VPIKTX%02uMUTEX",
                  static_cast<unsigned>(request->vpiNumber));
    uint32_t lastError = 0;
    instance->mutex = os::CreateNamedMutex(mutexName, &lastError);
    if (instance->mutex == nullptr) {
      err(32, "VPIKTX> ColdStart() ERROR, CreateMutex() err %u", lastError);
      return 1;
    }
    void* zones = os::Realloc(nullptr, static_cast<size_t>(kInitialZoneCapacity) * kZoneSize);
    if (zones == nullptr) {
      err(1, "VPIKTX> ColdStart() FATAL ERROR allocating last horo buffer");
      return 2;
    }
    instance->zones = static_cast<uint8_t*>(zones);
    instance->zoneCapacity = kInitialZoneCapacity;
    instance->zoneCount = 0;
    if (OpenLastHoro(request) != 0) {
      err(32, "VPIKTX> ColdStart() unrecoverable error opening");
      err(32, "VPIKTX>    last horo file, delete VPIKTxxH.DAT");
      err(32, "VPIKTX>    and restart Orvane");
      return 1;
    }
  }

  char client[32];
  std::snprintf(client, sizeof client, "LUDREX_No_%.2d", static_cast<int>(request->vpiNumber));
  if (HostFailed(OrvMkClient(client, 1, 0, &instance->clientId))) {
    err(32, "VPIKTX: ColdStart() Error: Failed to make client");
    return FailedStart(instance, 1);
  }
  return 0;
}

}  // namespace vpiktx
