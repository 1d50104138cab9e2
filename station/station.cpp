// The simulated station's state and its plain controls: memory, faults,
// the identity answer, and the counts of what it was asked.
#include <utility>

#include "station/station.h"

#include <bit>
#include <optional>
#include <utility>

#include "station/station_internal.h"

namespace peraxsim {

// Gives locked access to the state a station answers from, and takes request frames in. Setters
// write the raw memory or a control under the Impl mutex, while Holding reads through
// ReadHoldingLocked, as the station itself reports a register. A frame enters at Handle, which
// first shows the request to the hook with the mutex free, then locks again and lets ServeLocked
// build the reply.
Station::Impl::Impl(Model m, uint8_t n)
    : model(m), number(n), coils(65536), inputBits(65536), holding(65536), inputs(65536) {
  table.fill(kEmptySlot);
  if (model == Model::P200X) {
    // A P200X uses the whole array and starts with the end mark in slot 0; endMark remembers where
    // that mark stands. The other models keep the defaults: 52 words and endMark -1.
    tableWords = kMaxTableWords;
    table[0] = kTableEnd;
    endMark = 0;
  }
}

Station::Station(Model model, uint8_t number)
    : model_(model), number_(number), impl_(std::make_shared<Impl>(model, number)) {}

void Station::SetCoil(uint16_t address, bool value) {
  annotated::MutexLock lock(impl_->mutex);
  // A uint16_t address cannot leave the 65536 elements, so the memory accessors need no range
  // check.
  impl_->coils[address] = value ? 1 : 0;
}

bool Station::Coil(uint16_t address) const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->coils[address] != 0;
}

void Station::SetInputBit(uint16_t address, bool value) {
  annotated::MutexLock lock(impl_->mutex);
  impl_->inputBits[address] = value ? 1 : 0;
}

bool Station::InputBit(uint16_t address) const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->inputBits[address] != 0;
}

void Station::SetHolding(uint16_t address, uint16_t value) {
  annotated::MutexLock lock(impl_->mutex);
  impl_->holding[address] = value;
}

uint16_t Station::Holding(uint16_t address) const {
  annotated::MutexLock lock(impl_->mutex);
  std::vector<uint16_t> word;
  // Reading impl_->holding directly would miss the overlays: register 1, for example, holds a
  // clock word whatever SetHolding stored there.
  impl_->ReadHoldingLocked(address, 1, word);
  return word[0];
}

void Station::SetInputRegister(uint16_t address, uint16_t value) {
  annotated::MutexLock lock(impl_->mutex);
  impl_->inputs[address] = value;
}

uint16_t Station::InputRegister(uint16_t address) const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->inputs[address];
}

void Station::SetHolding32(uint16_t address, uint32_t value) {
  annotated::MutexLock lock(impl_->mutex);
  // High word first: 70000 is 0x00011170, so address gets 1 and address + 1 gets 4464.
  impl_->holding[address] = static_cast<uint16_t>(value >> 16);
  // address + 1u is computed wider than 16 bits, so 0xFFFF would index element 65536, past the
  // end, rather than wrap to 0.
  if (address != 0xFFFF) impl_->holding[address + 1u] = static_cast<uint16_t>(value);
}

void Station::SetFloat(uint16_t address, float value) {
  // Stores the bit pattern, not a converted number: 3.25 becomes the words 0x4050 and 0x0000.
  // SetHolding32 takes the lock.
  SetHolding32(address, std::bit_cast<uint32_t>(value));
}

void Station::SetFault(Fault fault, bool always, uint8_t exceptionCode) {
  // The rule's other fields keep their defaults, so it acts on any function and address with
  // nothing skipped.
  FaultRule rule;
  rule.fault = fault;
  rule.always = always;
  rule.exceptionCode = exceptionCode;
  SetFault(rule);
}

void Station::SetFault(const FaultRule& rule) {
  annotated::MutexLock lock(impl_->mutex);
  // One rule is held at a time, and a new one replaces it whole. A cut already pending for TakeCut
  // stays.
  impl_->fault = rule;
}

void Station::ClearFault() { SetFault(Fault::None); }

bool Station::TakeCut() {
  annotated::MutexLock lock(impl_->mutex);
  // Read and reset happen under one lock, so two callers cannot both see the same cut.
  return std::exchange(impl_->cut, false);
}

void Station::SetIdentity(uint8_t number) {
  annotated::MutexLock lock(impl_->mutex);
  impl_->identity = number;
}

void Station::SetIdentitySilent(bool silent) {
  annotated::MutexLock lock(impl_->mutex);
  impl_->identitySilent = silent;
}

int Station::Requests() const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->requests;
}

int Station::RequestCount(uint8_t function) const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->byFunction[function];
}

std::vector<Request> Station::RequestLog() const {
  annotated::MutexLock lock(impl_->mutex);
  return {impl_->log.begin(), impl_->log.end()};
}

int Station::IdentityRequests() const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->identityRequests;
}

void Station::ClearRequests() {
  annotated::MutexLock lock(impl_->mutex);
  impl_->requests = 0;
  impl_->byFunction.fill(0);
  impl_->log.clear();
  impl_->identityRequests = 0;
}

void Station::SetRequestHook(RequestHook hook) {
  // Shared ownership lets a Handle call in progress finish with the hook it took, even if another
  // thread replaces or removes it meanwhile.
  auto shared = hook ? std::make_shared<const RequestHook>(std::move(hook)) : nullptr;
  annotated::MutexLock lock(impl_->mutex);
  impl_->requestHook = std::move(shared);
}

std::vector<uint8_t> Station::Handle(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length == 0) return {};
  std::shared_ptr<const RequestHook> hook;
  {
    annotated::MutexLock lock(impl_->mutex);
    hook = impl_->requestHook;
  }
  if (hook) {
    // The mutex is free here because the hook may call the station's own members, which lock it. A
    // frame that RequestOf rejects skips the hook but still reaches ServeLocked, which also
    // handles the identity bytes.
    if (const std::optional<Request> request = RequestOf(number_, frame, length)) (*hook)(*request);
  }
  annotated::MutexLock lock(impl_->mutex);
  return impl_->ServeLocked(frame, length);
}

}  // namespace peraxsim
