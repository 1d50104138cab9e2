// The station's side of JBUS: request frames checked and served (functions
// 1, 2, 3, 4, 5, 6, 16), exception replies, the identity exchange, and the
// reply faults a test asked for. Replies are standard Modbus RTU frames.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "station/station_internal.h"

namespace peraxsim {
namespace {

// Kept in 32 bits so that address + quantity can be compared without wrapping: 65535 + 1 just
// reaches the limit and passes, 65535 + 2 goes over it.
constexpr uint32_t kRegisters = 65536;
constexpr uint32_t kHeaderEnd = kFileHeader + kHeaderWords;
constexpr uint32_t kClockEnd = kClockRegister + kClockWords;

// The high byte comes first on the line: bytes 0x12 0x34 give 0x1234.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The CRC covers all that out already holds, so it must be appended last. It goes low byte first,
// unlike the register values.
void PutCrc(std::vector<uint8_t>& out) {
  const uint16_t crc = Crc16(out.data(), out.size());
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
}

// The top bit of the function marks a refusal: function 3 refused with code 2 gives station, 0x83,
// 0x02 and the CRC.
std::vector<uint8_t> ExceptionReply(uint8_t station, uint8_t function, uint8_t code) {
  std::vector<uint8_t> out{station, static_cast<uint8_t>(function | 0x80), code};
  PutCrc(out);
  return out;
}

// Does [start, start + count) meet [from, to)?
bool Meets(uint32_t start, uint32_t count, uint32_t from, uint32_t to) {
  // Ranges that only touch do not meet: [10, 12) against [12, 14) fails on 12 < 12.
  return start < to && from < start + count;
}

bool ValidFrame(const uint8_t* frame, size_t length) {
  // Station, function and two CRC bytes are the least a frame can hold; the test also keeps length
  // - 2 from wrapping below zero.
  if (length < 4) return false;
  const uint16_t crc = Crc16(frame, length - 2);
  return frame[length - 2] == static_cast<uint8_t>(crc) &&
         frame[length - 1] == static_cast<uint8_t>(crc >> 8);
}

}  // namespace

std::optional<Request> RequestOf(uint8_t number, const uint8_t* frame, size_t length) {
  if (!ValidFrame(frame, length) || frame[0] != number) return std::nullopt;
  const size_t dataLength = length - 4;
  const uint8_t* data = frame + 2;
  // A field the frame is too short to hold reads 0. No refusal is made here: the serving methods
  // check dataLength themselves.
  Request request{frame[1], dataLength >= 2 ? Be16(data) : uint16_t{0},
                  dataLength >= 4 ? Be16(data + 2) : uint16_t{0}};
  // In functions 5 and 6 the second word is the value to write, not a count, so WriteCoilLocked
  // and WriteRegisterLocked take it from the frame data.
  if (request.function == 5 || request.function == 6) request.quantity = 1;
  return request;
}

const HistoryFile* Station::Impl::FindFileLocked(uint16_t fileNumber) const {
  for (const HistoryFile& f : files)
    if (f.number == fileNumber) return &f;
  return nullptr;
}

HistoryFile* Station::Impl::FindFileLocked(uint16_t fileNumber) {
  return const_cast<HistoryFile*>(static_cast<const Impl*>(this)->FindFileLocked(fileNumber));
}

uint16_t Station::Impl::HeaderWordLocked(const HistoryFile& f, int word) const {
  if (word < 0 || word >= kHeaderWords) return 0;
  // An override wins over the file's own state even when its value is 0, as the test is for its
  // presence.
  if (f.overrides[word]) return *f.overrides[word];
  switch (word) {
    case kSelectedAddr: return f.number;
    case kDataFormat: return f.number == kJournalFile ? 1 : 2;
    case kCircBuff: return 1;
    case kFileLines: return f.fileLines;
    case kLineLenWords: return f.lineWords;
    case kLinesUsed: return f.linesUsed;
    case kLastLine: return f.lastLine;
    case kHorodatage: return 1;
    case kAddress: return f.address;
    default: return 0;
  }
}

// The order of the tests sets which meaning of a register wins: clock, file selector, header of
// the selected file, file table, then plain storage. holding needs an entry for each of the 65536
// addresses.
uint16_t Station::Impl::WordAtLocked(uint16_t reg) const {
  if (reg >= kClockRegister && reg < kClockEnd)
    return (rawClock ? *rawClock : ClockWords(clock))[reg - kClockRegister];
  if (reg == kFileSelect) return selected;
  if (reg >= kFileHeader && reg < kHeaderEnd) {
    const HistoryFile* f = FindFileLocked(selected);
    return f ? HeaderWordLocked(*f, reg - kFileHeader) : 0;
  }
  if (reg >= kFileTable && reg < kFileTable + tableWords) return table[reg - kFileTable];
  return holding[reg];
}

void Station::Impl::ReadHoldingLocked(uint16_t start, uint16_t count,
                                      std::vector<uint16_t>& out) const {
  // The start address alone decides: a read that starts in the selected file is served wholly from
  // it, while one that starts before it and runs into it gets ordinary registers.
  const HistoryFile* f = FindFileLocked(selected);
  if (f != nullptr && f->Contains(start)) {
    // Lines follow one another; words past the file's last line read 0.
    const size_t first = size_t{static_cast<uint16_t>(start - f->address)} * f->lineWords;
    // One address stands for a whole line, but count is in words. With lineWords 8, a read at
    // f->address + 2 has first = 16 and returns lines[16] onwards.
    for (size_t w = 0; w < count; ++w)
      out.push_back(first + w < f->lines.size() ? f->lines[first + w] : 0);
    return;
  }
  // r is wider than a register address so that a read up to 65535 can end; 16 bits would wrap to 0
  // and never reach 65536.
  for (uint32_t r = start; r < uint32_t{start} + count; ++r)
    out.push_back(WordAtLocked(static_cast<uint16_t>(r)));
}

// Returns 0 or an exception code. Every refusal comes before the first change, so a refused write
// leaves the station's registers as they were.
uint8_t Station::Impl::WriteRegistersLocked(uint8_t function, uint16_t start,
                                            const std::vector<uint16_t>& words) {
  const uint32_t count = static_cast<uint32_t>(words.size());
  // The clock can be set only as one whole block by function 16; a single word of it, or a larger
  // block that covers it, is refused below.
  const bool clockBlock = function == 16 && start == kClockRegister && count == kClockWords;
  if (Meets(start, count, kClockRegister, kClockEnd) && !clockBlock) return kIllegalAddress;
  if (Meets(start, count, kFileHeader, kHeaderEnd)) return kIllegalAddress;
  if (Meets(start, count, kFileTable, kFileTable + static_cast<uint32_t>(tableWords)))
    return kIllegalAddress;
  // A file takes up one address per line, not per word: 50 lines at address 1000 block 1000 to
  // 1049, whether or not that file is selected.
  for (const HistoryFile& f : files)
    if (Meets(start, count, f.address, uint32_t{f.address} + f.fileLines)) return kIllegalAddress;

  if (clockBlock) {
    uint8_t bytes[8];
    for (int i = 0; i < kClockWords; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(words[i] >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(words[i]);
    }
    const std::optional<Clock> c = ClockFromBytes(bytes);
    if (!c) return kIllegalValue;
    clock = *c;
    // Raw clock words would hide the new time from WordAtLocked, so a good clock write ends them.
    rawClock.reset();
    ++clockWrites;
    return 0;
  }
  std::optional<uint16_t> select;
  if (Meets(start, count, kFileSelect, kFileSelect + 1u)) {
    // The selector may lie inside a longer block: with start two registers before it, its value is
    // words[2].
    select = words[kFileSelect - start];
    if (FindFileLocked(*select) == nullptr) return kIllegalValue;
  }
  for (uint32_t i = 0; i < count; ++i) holding[start + i] = words[i];
  if (select) selected = *select;
  return 0;
}

// Gives one answer per byte received, so a probe of three bytes gets three. Each is the id alone
// on a P200V2, and kIdentityByte followed by the id on other models.
std::vector<uint8_t> Station::Impl::IdentityLocked(size_t count) {
  identityRequests += static_cast<int>(count);
  std::vector<uint8_t> out;
  if (identitySilent) return out;
  const uint8_t id = identity.value_or(number);
  for (size_t i = 0; i < count; ++i) {
    if (model != Model::P200V2) out.push_back(kIdentityByte);
    out.push_back(id);
  }
  return out;
}

namespace {

bool IdentityProbe(const uint8_t* frame, size_t length) {
  // A frame with a good CRC is a request even if all its bytes equal kIdentityByte, so the CRC is
  // tried first.
  return !ValidFrame(frame, length) &&
         std::all_of(frame, frame + length, [](uint8_t b) { return b == kIdentityByte; });
}

}  // namespace

uint8_t Station::Impl::ReadBitsLocked(const Served& q, std::vector<uint8_t>& reply) {
  const uint16_t address = q.request.address, quantity = q.request.quantity;
  // 2000 bits fill 250 bytes, which still fits the one-byte count in the reply.
  if (q.dataLength != 4 || quantity < 1 || quantity > 2000) return kIllegalValue;
  if (uint32_t{address} + quantity > kRegisters) return kIllegalAddress;
  const std::vector<uint8_t>& bits = q.request.function == 1 ? coils : inputBits;
  reply = {number, q.request.function, static_cast<uint8_t>((quantity + 7) / 8)};
  for (uint32_t i = 0; i < quantity; ++i) {
    if (i % 8 == 0) reply.push_back(0);
    // The first bit asked for goes into the lowest bit of the first byte; i = 9 sets 0x02 in the
    // second.
    if (bits[address + i]) reply.back() |= static_cast<uint8_t>(1u << (i % 8));
  }
  return 0;
}

uint8_t Station::Impl::ReadWordsLocked(const Served& q, std::vector<uint8_t>& reply) {
  const uint16_t address = q.request.address, quantity = q.request.quantity;
  if (q.dataLength != 4 || quantity < 1 || quantity > 125) return kIllegalValue;
  if (uint32_t{address} + quantity > kRegisters) return kIllegalAddress;
  std::vector<uint16_t> words;
  if (q.request.function == 3) {
    ReadHoldingLocked(address, quantity, words);
  } else {
    words.assign(inputs.begin() + address, inputs.begin() + address + quantity);
  }
  reply = {number, q.request.function, static_cast<uint8_t>(2 * quantity)};
  for (uint16_t w : words) PutBe16(reply, w);
  return 0;
}

uint8_t Station::Impl::WriteCoilLocked(const Served& q, std::vector<uint8_t>& reply) {
  if (q.dataLength != 4) return kIllegalValue;
  const uint16_t value = Be16(q.data + 2);
  if (value != 0xFF00 && value != 0x0000) return kIllegalValue;
  coils[q.request.address] = value == 0xFF00;
  // The reply repeats station, function, address and value; AnswerLocked adds a new CRC.
  reply.assign(q.frame, q.frame + 6);
  return 0;
}

uint8_t Station::Impl::WriteRegisterLocked(const Served& q, std::vector<uint8_t>& reply) {
  if (q.dataLength != 4) return kIllegalValue;
  if (uint8_t code = WriteRegistersLocked(6, q.request.address, {Be16(q.data + 2)})) return code;
  reply.assign(q.frame, q.frame + 6);
  return 0;
}

uint8_t Station::Impl::WriteRegisterBlockLocked(const Served& q, std::vector<uint8_t>& reply) {
  const uint16_t address = q.request.address, quantity = q.request.quantity;
  // data[4], the byte count, exists only from five data bytes on, so the length is tested first.
  // Two registers need a byte count of 4 and a dataLength of 9.
  if (q.dataLength < 5 || quantity < 1 || quantity > 123 || q.data[4] != 2 * quantity ||
      q.dataLength != 5u + q.data[4])
    return kIllegalValue;
  if (uint32_t{address} + quantity > kRegisters) return kIllegalAddress;
  std::vector<uint16_t> words;
  for (uint16_t i = 0; i < quantity; ++i) words.push_back(Be16(q.data + 5 + 2 * i));
  if (uint8_t code = WriteRegistersLocked(16, address, words)) return code;
  reply.assign(q.frame, q.frame + 6);
  return 0;
}

void Station::Impl::CountLocked(const Request& request) {
  ++requests;
  ++byFunction[request.function];
  log.push_back(request);
  if (log.size() > kRequestLogLimit) log.pop_front();
}

// The armed fault when it matches the request and its skips are spent; one
// not armed for always is spent by it.
Fault Station::Impl::TakeFaultLocked(const Request& request) {
  if (fault.fault == Fault::None || (fault.function >= 0 && fault.function != request.function) ||
      (fault.address >= 0 && fault.address != request.address))
    return Fault::None;
  // Only matching requests use up a skip: with skip 2, two of them are answered normally and the
  // third gets the fault.
  if (fault.skip > 0) {
    --fault.skip;
    return Fault::None;
  }
  const Fault kind = fault.fault;
  if (!fault.always) fault.fault = Fault::None;
  return kind;
}

std::vector<uint8_t> Station::Impl::AnswerLocked(const Served& q) {
  using Step = uint8_t (Impl::*)(const Served&, std::vector<uint8_t>&);
  struct FunctionRule {
    uint8_t function;
    Step serve;
  };
  // The function codes a station serves; any other is refused as illegal.
  static constexpr FunctionRule kFunctions[] = {
      {1, &Impl::ReadBitsLocked},             // coils
      {2, &Impl::ReadBitsLocked},             // input bits
      {3, &Impl::ReadWordsLocked},            // holding registers, history files overlaid
      {4, &Impl::ReadWordsLocked},            // input registers
      {5, &Impl::WriteCoilLocked},            // one coil
      {6, &Impl::WriteRegisterLocked},        // one register
      {16, &Impl::WriteRegisterBlockLocked},  // registers
  };
  std::vector<uint8_t> reply;
  // Stays in force when no rule matches, so an unlisted function ends in an exception reply.
  uint8_t code = kIllegalFunction;
  for (const FunctionRule& rule : kFunctions)
    if (rule.function == q.request.function) code = (this->*rule.serve)(q, reply);
  if (code != 0) return ExceptionReply(number, q.request.function, code);
  PutCrc(reply);
  return reply;
}

void Station::Impl::SpoilLocked(Fault kind, std::vector<uint8_t>& reply) {
  switch (kind) {
    case Fault::BadCrc:
      reply[reply.size() - 2] ^= 0xFF;
      reply[reply.size() - 1] ^= 0xFF;
      break;
    case Fault::WrongStation:
      reply.erase(reply.end() - 2, reply.end());  // the CRC, made again below
      reply[0] = static_cast<uint8_t>(number + 1);
      // With a good CRC over the changed number, the reply is wrong in its station only.
      PutCrc(reply);
      break;
    case Fault::Silence: reply.clear(); break;
    case Fault::Short: reply.pop_back(); break;
    case Fault::Cut:
      reply.resize(reply.size() / 2);
      cut = true;
      break;
    case Fault::None:
    case Fault::Exception: break;
  }
}

// Handles one received frame: identity probes first, since RequestOf would drop them for their
// CRC, then requests, which are counted, matched against the armed fault, answered and perhaps
// spoilt. An empty result means nothing is sent.
std::vector<uint8_t> Station::Impl::ServeLocked(const uint8_t* frame, size_t length) {
  if (IdentityProbe(frame, length)) return IdentityLocked(length);
  // A multi-drop line: frames for others or spoilt on the way get no answer.
  const std::optional<Request> request = RequestOf(number, frame, length);
  if (!request) return {};
  CountLocked(*request);
  const Fault kind = TakeFaultLocked(*request);
  // A forced exception bypasses AnswerLocked, so a write refused this way changes nothing. The
  // other faults spoil the reply only after the request has taken effect.
  if (kind == Fault::Exception)
    return ExceptionReply(number, request->function, fault.exceptionCode);
  std::vector<uint8_t> reply = AnswerLocked({*request, frame, frame + 2, length - 4});
  SpoilLocked(kind, reply);
  return reply;
}

}  // namespace peraxsim
