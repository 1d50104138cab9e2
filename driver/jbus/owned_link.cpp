// Calls in flight per modem reference: the reference is the modem library's
// name for a connection in the whole process, so one table serves every
// instance; a call of a stale owner counted here for a moment only delays a
// hang-up, it never lets one through.
#include "jbus/owned_link.h"

#include <array>
#include <atomic>

#include "host/host.h"
#include "instance/accessors.h"
#include "instance/modem_turns.h"
#include "os/os.h"

namespace vpiktx {
namespace {

std::array<std::atomic<uint32_t>, VPI_NO_CONNECTION> gCalls{};
// Per reference, how many connections have been stored under it.
std::array<std::atomic<uint32_t>, VPI_NO_CONNECTION> gGenerations{};
// The call this thread's modem calls are kept to, or nullptr for any.
thread_local const HeldCall* tHeld = nullptr;

// A call of this thread on ref that its hold, if any, allows: read after
// the entry, so an entry that shows a newer connection shows its generation
// too (NoteNewConnection comes before the entry is stored).
bool HeldAllows(uint8_t ref) {
  const HeldCall* held = tHeld;
  if (held == nullptr) return true;
  if (ref != held->ref) return false;
  return SameConnection(*held) && SameBlock(*held);
}

constexpr uint32_t kPollMs = 1;
// A loaded machine's share of a wait, beyond the modem call's own time-out.
constexpr uint32_t kLoadedMachineSlackMs = 1000;

// Counts one call on ref for its lifetime; owned() tells whether the station
// still holds ref once counted. Sequentially consistent both ways: a
// hang-up's taking of the entry and its reading of the count, against the
// count's rise and the reading of the entry here.
class CountedCall {
 public:
  CountedCall(VpiInstance* instance, uint8_t station, uint8_t ref) : ref_(ref) {
    // No connection is no one's to hang up: the call goes out on it as the
    // entry reads, and the modem library refuses it.
    if (ref_ < VPI_NO_CONNECTION) gCalls[ref_].fetch_add(1);
    owned_ = StationConnection(instance, station) == ref_ && HeldAllows(ref_);
  }
  ~CountedCall() {
    if (ref_ < VPI_NO_CONNECTION) gCalls[ref_].fetch_sub(1);
  }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
  bool owned() const { return owned_; }

 private:
  uint8_t ref_;
  bool owned_ = false;
};

bool AnyCallOn(const uint8_t* refs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (refs[i] < VPI_NO_CONNECTION && gCalls[refs[i]].load() != 0) return true;
  }
  return false;
}

}  // namespace

uint32_t OwnSend(VpiInstance* instance, uint8_t station, uint8_t ref, const uint8_t* bytes,
                 uint32_t length) {
  const CountedCall call(instance, station, ref);
  return call.owned() ? MDMLNK_Send(ref, bytes, length) : uint32_t{mdmlnk::kIllegalRef};
}

uint32_t OwnReceive(VpiInstance* instance, uint8_t station, uint8_t ref, uint8_t* destination,
                    uint32_t wanted, uint32_t* received) {
  const CountedCall call(instance, station, ref);
  if (call.owned()) return MDMLNK_Receive(ref, destination, wanted, received);
  *received = 0;
  return mdmlnk::kIllegalRef;
}

uint32_t OwnFlush(VpiInstance* instance, uint8_t station, uint8_t ref) {
  const CountedCall call(instance, station, ref);
  return call.owned() ? MDMLNK_Flush(ref) : uint32_t{mdmlnk::kIllegalRef};
}

uint32_t OwnTimeout(VpiInstance* instance, uint8_t station, uint8_t ref, uint32_t commTimeout) {
  const CountedCall call(instance, station, ref);
  return call.owned() ? MDMLNK_Timeout(ref, commTimeout) : uint32_t{mdmlnk::kIllegalRef};
}

HeldCall HoldCall(VpiInstance* instance, uint8_t station, const InstanceUse& start) {
  HeldCall held;
  held.ref = StationConnection(instance, station);
  if (held.ref < VPI_NO_CONNECTION) held.generation = gGenerations[held.ref].load();
  held.start = start;
  held.boundMs = CallsBoundMs(instance);
  return held;
}

void NoteNewConnection(uint8_t ref) {
  if (ref < VPI_NO_CONNECTION) gGenerations[ref].fetch_add(1);
}

bool SameConnection(const HeldCall& held) {
  // No connection: the modem library refuses its calls, as ever.
  return held.ref >= VPI_NO_CONNECTION || gGenerations[held.ref].load() == held.generation;
}

bool SameBlock(const HeldCall& held) { return StillStarted(held.start); }

OnHeldCallOnly::OnHeldCallOnly(const HeldCall* held) : outer_(tHeld) { tHeld = held; }
OnHeldCallOnly::~OnHeldCallOnly() { tHeld = outer_; }

uint32_t HangUpHeld(const HeldCall& held) {
  if (held.ref >= VPI_NO_CONNECTION) return 0;
  WaitForCallsOn(&held.ref, 1, held.boundMs);
  return MDMLNK_Disconnect(held.ref);
}

uint32_t CallsBoundMs(const VpiInstance* instance) {
  const uint64_t receiveMs = uint64_t{instance->commTimeout} * 10u;
  const uint64_t bound = receiveMs + receiveMs / 4 + kLoadedMachineSlackMs;
  return bound < UINT32_MAX ? static_cast<uint32_t>(bound) : UINT32_MAX;
}

void WaitForCallsOn(const uint8_t* refs, size_t count, uint32_t boundMs) {
  // Past the longest call, what is still counted is a modem call that hangs,
  // which the hang-up is there to end.
  os::PollUntil([&] { return !AnyCallOn(refs, count); }, kPollMs, boundMs, os::kNoBound, [] {});
}

uint32_t HangUpTaken(const VpiInstance* instance, uint8_t ref) {
  if (ref >= VPI_NO_CONNECTION) return 0;
  WaitForCallsOn(&ref, 1, CallsBoundMs(instance));
  const uint32_t status = MDMLNK_Disconnect(ref);
  NoteModemFreed();
  return status;
}

}  // namespace vpiktx
