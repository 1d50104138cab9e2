// Modem calls on a station's connection, made only while the station still
// owns the reference, and hang-ups that let no call be on its way when they
// hand a reference back.
//
// A reference the driver hands back with MDMLNK_Disconnect may be given at
// once to another dial, of this instance or another. A call that read the
// station's entry before a hang-up must then not reach that new connection.
// Each call below is counted on its reference before it looks at the entry
// and until its modem call has returned; a hang-up takes the entry first
// (it reads 255 from then on) and waits until no call is counted before it
// disconnects. So either the call sees the entry gone and makes no modem
// call, or the hang-up sees the call and waits for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "instance/instance.h"
#include "vpiktx/vpi.h"

namespace vpiktx {

// Each makes its one modem call on ref while the station's entry holds
// ref (VPI_NO_CONNECTION included, which the modem library refuses);
// otherwise it answers kIllegalRef ("ill. conn. reference"), as the modem
// library answers a reference that is not in use, with nothing received.
uint32_t OwnSend(VpiInstance* instance, uint8_t station, uint8_t ref, const uint8_t* bytes,
                 uint32_t length);
uint32_t OwnReceive(VpiInstance* instance, uint8_t station, uint8_t ref, uint8_t* destination,
                    uint32_t wanted, uint32_t* received);
uint32_t OwnFlush(VpiInstance* instance, uint8_t station, uint8_t ref);
uint32_t OwnTimeout(VpiInstance* instance, uint8_t station, uint8_t ref, uint32_t commTimeout);

// A reader's own call: the reference its station's entry held when the
// reader was started, the generation of that connection, and the start of
// the instance block it was started on. A reference handed back may come
// again to a new dial of the same station; a block the host freed may come
// again to a new cold start: neither is the reader's any more.
struct HeldCall {
  uint8_t ref = VPI_NO_CONNECTION;
  uint32_t generation = 0;
  InstanceUse start;
  uint32_t boundMs = 0;  // CallsBoundMs of the instance when held
};
// The call the station's entry holds now, on the instance's start `start`.
HeldCall HoldCall(VpiInstance* instance, uint8_t station, const InstanceUse& start);
// Called before a new connection is stored under ref: every call held on
// an earlier connection of ref is over from then on.
void NoteNewConnection(uint8_t ref);
// Whether the held call's reference still names its connection (no newer
// one came on it), and whether its block is still the one it was held on.
bool SameConnection(const HeldCall& held);
bool SameBlock(const HeldCall& held);
// While one lives, the modem calls above made by the thread that made it go
// out only on the held call: on a newer connection under the same reference,
// or on a block started anew, they answer kIllegalRef as on a stale entry.
class OnHeldCallOnly {
 public:
  explicit OnHeldCallOnly(const HeldCall* held);
  ~OnHeldCallOnly();
  OnHeldCallOnly(const OnHeldCallOnly&) = delete;
  OnHeldCallOnly& operator=(const OnHeldCallOnly&) = delete;

 private:
  const HeldCall* outer_;
};
// Hangs up the held call's reference once the calls on it have ended;
// reads nothing of the block. Returns the modem status.
uint32_t HangUpHeld(const HeldCall& held);

// How long a hang-up of the instance waits for the calls on its way: the
// longest one modem call may take (the receive time-out) with a margin.
uint32_t CallsBoundMs(const VpiInstance* instance);
// Waits until no call is on its way on any of the count references
// (VPI_NO_CONNECTION ones skipped), at most boundMs. The references must
// already be out of their entries. Never called inside one of the calls
// above, so a thread never waits for itself.
void WaitForCallsOn(const uint8_t* refs, size_t count, uint32_t boundMs);
// Hangs up a reference already taken out of its station's entry, after the
// calls on it have ended; VPI_NO_CONNECTION hangs up nothing and answers 0.
// Returns the modem status.
uint32_t HangUpTaken(const VpiInstance* instance, uint8_t ref);

}  // namespace vpiktx
