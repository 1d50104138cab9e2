// liborvhost: our build of the host services library. A gate table, a log
// sink, a value log, an alert log and client registration, with a status
// injection for every function so tests can take the driver's failure paths.
//
// Every exported function takes one process-wide lock and never calls back
// into the driver or into err while holding it. No exception leaves an
// exported function: an allocation failure answers status 1 (err drops the
// line).
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "locking/locking.h"
#include "orvhost/orvhost_control.h"
#include "orvhost/orvhost.h"

namespace orvhost {
namespace {

constexpr uint32_t kFailed = 1;
constexpr uint32_t kBadId = 49;  // past the end of the table

// The record's layout written out again on purpose rather than taken from
// orvhost.h: a wrong offset there then shows as a gate the driver misreads.
constexpr size_t kDefSize = 328;
constexpr size_t kNameAt = 0, kNameMax = 163;
constexpr size_t kSourceKindAt = 164;
constexpr size_t kVpiIndexAt = 168;
constexpr size_t kAddressAt = 172, kAddressMax = 35;
constexpr size_t kSampleRateAt = 208;

struct Injection {
  uint32_t status;
  int times;  // < 0: every call
  int skip;
};

constexpr size_t kFnCount = static_cast<size_t>(Fn::Count_);

// The key of a gate's address in one VPI's database: the VPI's index's
// bytes, then the address.
std::string AddressKey(int32_t vpiIndex, std::string_view addressText) {
  std::string key(reinterpret_cast<const char*>(&vpiIndex), sizeof vpiIndex);
  key += addressText;
  return key;
}

// Looked up by a key built on the stack: the driver asks for a gate by its
// address for every record it logs, and a key made as a string each time
// cost more than the lookup.
// Keys are a dozen bytes: mixed eight at a time, cheaper than std::hash's
// byte-wise loop.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const {
    uint64_t h = key.size() * 0x9E3779B97F4A7C15u;
    size_t at = 0;
    for (; at + 8 <= key.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, key.data() + at, sizeof word);
      h = (h ^ word) * 0xFF51AFD7ED558CCDu;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    for (; at < key.size(); ++at) tail = (tail << 8) | static_cast<unsigned char>(key[at]);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53u;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
using AddressIndex = std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>>;

// The id of the gate at addressText in VPI vpiIndex, or false.
bool FindByAddress(const AddressIndex& index, int32_t vpiIndex, const char* addressText,
                   uint32_t* id) {
  char key[64];
  std::memcpy(key, &vpiIndex, sizeof vpiIndex);
  const size_t room = sizeof key - sizeof vpiIndex;
  const size_t length = strnlen(addressText, room);
  AddressIndex::const_iterator found;
  if (length < room) {
    std::memcpy(key + sizeof vpiIndex, addressText, length);
    found = index.find(std::string_view(key, sizeof vpiIndex + length));
  } else {
    found = index.find(AddressKey(vpiIndex, addressText));
  }
  if (found == index.end()) return false;
  *id = found->second;
  return true;
}

struct State {
  annotated::Mutex mutex;
  std::vector<Gate> gates GUARDED_BY(mutex);
  // Lookup by address: the lowest id of every (VPI, address) of a gate that
  // is no hole. A linear scan under the one lock made the stand-in the
  // bottleneck of collections from hundreds of stations.
  AddressIndex byAddress GUARDED_BY(mutex);
  std::vector<LogLine> log GUARDED_BY(mutex);
  std::vector<ValueEntry> values GUARDED_BY(mutex);
  std::vector<AlertEntry> alerts GUARDED_BY(mutex);
  std::vector<FlagCall> flagCalls GUARDED_BY(mutex);
  std::vector<SampleRateCall> sampleRateCalls GUARDED_BY(mutex);
  std::vector<Client> clients GUARDED_BY(mutex);
  std::vector<Injection> injections[kFnCount] GUARDED_BY(mutex);
  int calls[kFnCount] GUARDED_BY(mutex) = {};
  int printLevel GUARDED_BY(mutex) = -1;
  FILE* printTo GUARDED_BY(mutex) = nullptr;
  bool keeping GUARDED_BY(mutex) = true;  // keep log lines and values, or only count them
  uint64_t linesLogged GUARDED_BY(mutex) = 0;
  uint64_t valuesLogged GUARDED_BY(mutex) = 0;
  // Copied under the lock and called outside it.
  std::shared_ptr<const Observer> observer GUARDED_BY(mutex);
};

State& S() {
  static State* state = new State;  // never destroyed: reader threads may log at exit
  return *state;
}

// Counts a call of fn and consumes the injection it meets. Returns true with
// *status set when the call must answer that status without any effect.
// Caller holds the lock.
bool Injected(State& s, Fn fn, uint32_t* status) REQUIRES(s.mutex) {
  size_t i = static_cast<size_t>(fn);
  s.calls[i]++;
  bool hit = false;
  auto& list = s.injections[i];
  for (auto it = list.begin(); it != list.end();) {
    if (it->skip > 0) {
      it->skip--;
    } else if (!hit && it->times != 0) {
      hit = true;
      *status = it->status;
      if (it->times > 0) it->times--;
    }
    if (it->times == 0) {
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return hit;
}

// Gate by id; *status is kHole or kBadId when there is none. Caller holds the lock.
Gate* Find(State& s, uint32_t id, uint32_t* status) REQUIRES(s.mutex) {
  if (id >= s.gates.size()) {
    *status = kBadId;
    return nullptr;
  }
  if (s.gates[id].hole) {
    *status = kHole;
    return nullptr;
  }
  return &s.gates[id];
}

void CopyText(unsigned char* to, const std::string& text, size_t max) {
  size_t n = text.size() < max ? text.size() : max;
  std::memcpy(to, text.data(), n);
  to[n] = 0;
}

void Put32(unsigned char* to, int32_t v) { std::memcpy(to, &v, sizeof v); }

void Notify(const std::shared_ptr<const Observer>& observer, const Observed& what) {
  if (!observer) return;
  try {
    (*observer)(what);
  } catch (...) {
    // The observer is the host program's; the driver's call goes on.
  }
}

}  // namespace

// Under s.mutex: notes gate id in the lookup, unless a lower id has its address.
static void IndexGate(State& s, uint32_t id) REQUIRES(s.mutex) {
  const Gate& g = s.gates[id];
  if (!g.hole) s.byAddress.emplace(AddressKey(g.vpiIndex, g.addressText), id);
}

static void Reindex(State& s) REQUIRES(s.mutex) {
  s.byAddress.clear();
  for (size_t id = 0; id < s.gates.size(); ++id) IndexGate(s, static_cast<uint32_t>(id));
}

void Reset() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.gates.clear();
  s.byAddress.clear();
  s.log.clear();
  s.values.clear();
  s.alerts.clear();
  s.flagCalls.clear();
  s.sampleRateCalls.clear();
  s.clients.clear();
  for (auto& list : s.injections) list.clear();
  for (auto& c : s.calls) c = 0;
  s.keeping = true;
  s.linesLogged = s.valuesLogged = 0;
  // The print level is the user's choice for the whole run: it survives.
}

void SetKeeping(bool keep) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.keeping = keep;
}

uint64_t LinesLogged() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.linesLogged;
}

uint64_t ValuesLogged() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.valuesLogged;
}

uint32_t AddGate(const Gate& gate) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.gates.push_back(gate);
  const auto id = static_cast<uint32_t>(s.gates.size() - 1);
  IndexGate(s, id);
  return id;
}

void SetGates(const std::vector<Gate>& gates) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.gates = gates;
  Reindex(s);
}

std::vector<Gate> Gates() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.gates;
}

Gate GetGate(uint32_t id) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return id < s.gates.size() ? s.gates[id] : Gate{};
}

void SetGateFlagValue(uint32_t id, uint16_t flag) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  if (id < s.gates.size()) s.gates[id].flag = flag;
}

void InjectStatus(Fn fn, uint32_t status, int times, int skip) {
  if (fn >= Fn::Count_ || times == 0) return;
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.injections[static_cast<size_t>(fn)].push_back({status, times, skip < 0 ? 0 : skip});
}

void ClearInjections() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  for (auto& list : s.injections) list.clear();
}

int CallCount(Fn fn) {
  if (fn >= Fn::Count_) return 0;
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.calls[static_cast<size_t>(fn)];
}

std::vector<LogLine> Log() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.log;
}

void ClearLog() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.log.clear();
}

void SetObserver(Observer observer) {
  std::shared_ptr<const Observer> next;
  if (observer) next = std::make_shared<const Observer>(std::move(observer));
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.observer = std::move(next);
}

void SetPrintLevel(int level, FILE* out) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.printLevel = level;
  s.printTo = out;
}

std::vector<ValueEntry> ValueLog() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.values;
}

void ClearValueLog() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  s.values.clear();
}

std::vector<AlertEntry> Alerts() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.alerts;
}

std::vector<FlagCall> FlagCalls() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.flagCalls;
}

std::vector<SampleRateCall> SampleRateCalls() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.sampleRateCalls;
}

std::vector<Client> Clients() {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  return s.clients;
}

}  // namespace orvhost

using orvhost::S;
using orvhost::State;

extern "C" {

// Formats the line outside the lock, keeps it, and prints it when its level
// reaches the print level. A line that cannot be formatted or stored is dropped.
void err(int level, const char* format, ...) {
  if (format == nullptr) return;
  std::string text;
  bool ok = false;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, args);
  try {
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
      text.assign(small, static_cast<size_t>(n));
      ok = true;
    } else if (n >= 0) {
      text.resize(static_cast<size_t>(n) + 1);
      ok = std::vsnprintf(text.data(), text.size(), format, again) == n;
      text.resize(static_cast<size_t>(n));
    }
  } catch (...) {
    ok = false;
  }
  va_end(again);
  va_end(args);
  if (!ok) return;

  State& s = S();
  FILE* out = nullptr;
  std::shared_ptr<const orvhost::Observer> observer;
  try {
    annotated::MutexLock lock(s.mutex);
    if (s.printTo != nullptr && s.printLevel >= 0 && level >= s.printLevel) out = s.printTo;
    ++s.linesLogged;
    if (s.keeping) s.log.push_back({level, text});
    observer = s.observer;
  } catch (...) {
    return;
  }
  if (out != nullptr) {
    bool newline = !text.empty() && text.back() == '\n';
    std::fprintf(out, "%s%s", text.c_str(), newline ? "" : "\n");
    std::fflush(out);
  }
  if (observer) {
    orvhost::Observed what;
    what.kind = orvhost::Observed::Kind::Line;
    what.level = level;
    try {
      what.text = std::move(text);
    } catch (...) {
      return;
    }
    orvhost::Notify(observer, what);
  }
}

uint32_t OrvMkClient(const char* name, int32_t, int32_t, uint8_t* clientId) {
  State& s = S();
  try {
    annotated::MutexLock lock(s.mutex);
    uint32_t status;
    if (orvhost::Injected(s, orvhost::Fn::MkClient, &status)) return status;
    if (clientId == nullptr || s.clients.size() >= 255) return orvhost::kFailed;
    uint8_t id = static_cast<uint8_t>(s.clients.size() + 1);
    s.clients.push_back({name != nullptr ? name : "", id, false});
    *clientId = id;
    return orvhost::kOk;
  } catch (...) {
    return orvhost::kFailed;
  }
}

uint32_t OrvRmClient(uint8_t clientId) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  uint32_t status;
  if (orvhost::Injected(s, orvhost::Fn::RmClient, &status)) return status;
  for (auto& c : s.clients) {
    if (c.id == clientId && !c.removed) {
      c.removed = true;
      return orvhost::kOk;
    }
  }
  return orvhost::kFailed;
}

uint32_t OrvGetGateCount(int32_t, uint32_t* count, uint32_t* unused1, uint32_t* unused2,
                         uint32_t* unused3) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  uint32_t status;
  if (orvhost::Injected(s, orvhost::Fn::GetGateCount, &status)) return status;
  if (count == nullptr) return orvhost::kFailed;
  *count = static_cast<uint32_t>(s.gates.size());
  for (uint32_t* p : {unused1, unused2, unused3}) {
    if (p != nullptr) *p = 0;
  }
  return orvhost::kOk;
}

uint32_t OrvGetGateDef(int32_t, uint32_t gateId, void* definition) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  uint32_t status;
  if (orvhost::Injected(s, orvhost::Fn::GetGateDef, &status)) return status;
  if (definition == nullptr) return orvhost::kFailed;
  const orvhost::Gate* g = orvhost::Find(s, gateId, &status);
  if (g == nullptr) return status;
  auto* d = static_cast<unsigned char*>(definition);
  std::memset(d, 0, orvhost::kDefSize);
  orvhost::CopyText(d + orvhost::kNameAt, g->name, orvhost::kNameMax);
  d[orvhost::kSourceKindAt] = g->sourceKind;
  orvhost::Put32(d + orvhost::kVpiIndexAt, g->vpiIndex);
  orvhost::CopyText(d + orvhost::kAddressAt, g->addressText, orvhost::kAddressMax);
  orvhost::Put32(d + orvhost::kSampleRateAt, g->sampleRate);
  return orvhost::kOk;
}

// Sets the rate of every listed gate that exists; answers 1 when one does not.
uint32_t OrvSetGateSampleRate(int32_t, const uint32_t* gateIds, uint32_t listLength,
                              uint32_t rate) {
  State& s = S();
  try {
    annotated::MutexLock lock(s.mutex);
    uint32_t status;
    if (orvhost::Injected(s, orvhost::Fn::SetGateSampleRate, &status)) return status;
    if (gateIds == nullptr && listLength != 0) return orvhost::kFailed;
    uint32_t result = orvhost::kOk;
    for (uint32_t i = 0; i < listLength; i++) {
      s.sampleRateCalls.push_back({gateIds[i], rate});
      orvhost::Gate* g = orvhost::Find(s, gateIds[i], &status);
      if (g == nullptr) {
        result = orvhost::kFailed;
      } else {
        g->sampleRate = static_cast<int32_t>(rate);
      }
    }
    return result;
  } catch (...) {
    return orvhost::kFailed;
  }
}

uint32_t OrvSetGateFlag(int32_t, uint32_t gateId, uint16_t flag, int32_t) {
  State& s = S();
  try {
    annotated::MutexLock lock(s.mutex);
    uint32_t status;
    if (orvhost::Injected(s, orvhost::Fn::SetGateFlag, &status)) return status;
    s.flagCalls.push_back({gateId, flag});
    orvhost::Gate* g = orvhost::Find(s, gateId, &status);
    if (g == nullptr) return status;
    g->flag = flag;
    return orvhost::kOk;
  } catch (...) {
    return orvhost::kFailed;
  }
}

uint32_t OrvGetGateIdByAddressStr(int32_t, uint8_t vpi, const char* addressText, uint32_t* gateId) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  uint32_t status;
  if (orvhost::Injected(s, orvhost::Fn::GetGateIdByAddressStr, &status)) return status;
  if (gateId == nullptr) return orvhost::kFailed;
  if (addressText == nullptr) return orvhost::kNoSuchGate;
  try {
    const bool found =
        orvhost::FindByAddress(s.byAddress, static_cast<int32_t>(vpi) - 1, addressText, gateId);
    return found ? orvhost::kOk : orvhost::kNoSuchGate;
  } catch (...) {
    return orvhost::kFailed;  // a key longer than the stack's could not be made
  }
}

// Words (types 0, 1, 2, 6) are the upper 16 bits of raw, 32-bit types (4, 5)
// the whole of it, floats (3) its bit pattern; then the gate's scale and
// offset. Other types answer 1.
uint32_t OrvCook(int32_t, uint32_t gateId, uint32_t raw, double* value) {
  State& s = S();
  annotated::MutexLock lock(s.mutex);
  uint32_t status;
  if (orvhost::Injected(s, orvhost::Fn::Cook, &status)) return status;
  if (value == nullptr) return orvhost::kFailed;
  const orvhost::Gate* g = orvhost::Find(s, gateId, &status);
  if (g == nullptr) return status;
  double v;
  switch (g->hostGateType) {
    case 0:
    case 1:
    case 2:
    case 6: v = static_cast<double>(raw >> 16); break;
    case 4:
    case 5: v = static_cast<double>(raw); break;
    case 3: {
      float f;
      std::memcpy(&f, &raw, sizeof f);
      v = static_cast<double>(f);
      break;
    }
    default: return orvhost::kFailed;
  }
  *value = v * g->scale + g->offset;
  return orvhost::kOk;
}

uint32_t OrvPutGateVal(uint8_t clientId, uint32_t gateId, int32_t kind, double value,
                       uint32_t timestamp, int32_t) {
  State& s = S();
  std::shared_ptr<const orvhost::Observer> observer;
  try {
    annotated::MutexLock lock(s.mutex);
    uint32_t status;
    if (orvhost::Injected(s, orvhost::Fn::PutGateVal, &status)) return status;
    if (orvhost::Find(s, gateId, &status) == nullptr) return status;
    ++s.valuesLogged;
    if (s.keeping) s.values.push_back({clientId, gateId, kind, value, timestamp});
    observer = s.observer;
  } catch (...) {
    return orvhost::kFailed;
  }
  if (observer) {
    orvhost::Observed what;
    what.kind = orvhost::Observed::Kind::Value;
    what.gateId = gateId;
    what.value = value;
    what.timestamp = timestamp;
    orvhost::Notify(observer, what);
  }
  return orvhost::kOk;
}

uint32_t OrvStartAlert(int32_t a1, const char* source, const char* text, int32_t a4, uint32_t flags,
                       int32_t a6, int32_t a7, uint16_t options, int32_t a9, int32_t a10,
                       int32_t a11, uint32_t a12, uint32_t* out) {
  State& s = S();
  std::shared_ptr<const orvhost::Observer> observer;
  try {
    annotated::MutexLock lock(s.mutex);
    uint32_t status;
    if (orvhost::Injected(s, orvhost::Fn::StartAlert, &status)) return status;
    s.alerts.push_back({a1, source != nullptr ? source : "", text != nullptr ? text : "", a4, flags,
                        a6, a7, options, a9, a10, a11, a12});
    if (out != nullptr) *out = 0;
    observer = s.observer;
  } catch (...) {
    return orvhost::kFailed;
  }
  if (observer) {
    try {
      orvhost::Observed what;
      what.kind = orvhost::Observed::Kind::Alert;
      what.text = text != nullptr ? text : "";
      what.flags = flags;
      orvhost::Notify(observer, what);
    } catch (...) {
    }
  }
  return orvhost::kOk;
}

}  // extern "C"
