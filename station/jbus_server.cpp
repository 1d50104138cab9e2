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

constexpr uint32_t kRegisters = 65536;
constexpr uint32_t kHeaderEnd = kFileHeader + kHeaderWords;
constexpr uint32_t kClockEnd = kClockRegister + kClockWords;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutCrc(std::vector<uint8_t>& out) {
  const uint16_t crc = Crc16(out.data(), out.size());
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
}

std::vector<uint8_t> ExceptionReply(uint8_t station, uint8_t function, uint8_t code) {
  std::vector<uint8_t> out{station, static_cast<uint8_t>(function | 0x80), code};
  PutCrc(out);
  return out;
}

// Does [start, start + count) meet [from, to)?
bool Meets(uint32_t start, uint32_t count, uint32_t from, uint32_t to) {
  return start < to && from < start + count;
}

bool ValidFrame(const uint8_t* frame, size_t length) {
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
  Request request{frame[1], dataLength >= 2 ? Be16(data) : uint16_t{0},
                  dataLength >= 4 ? Be16(data + 2) : uint16_t{0}};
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
  const HistoryFile* f = FindFileLocked(selected);
  if (f != nullptr && f->Contains(start)) {
    // Lines follow one another; words past the file's last line read 0.
    const size_t first = size_t{static_cast<uint16_t>(start - f->address)} * f->lineWords;
    for (size_t w = 0; w < count; ++w)
      out.push_back(first + w < f->lines.size() ? f->lines[first + w] : 0);
    return;
  }
  for (uint32_t r = start; r < uint32_t{start} + count; ++r)
    out.push_back(WordAtLocked(static_cast<uint16_t>(r)));
}

uint8_t Station::Impl::WriteRegistersLocked(uint8_t function, uint16_t start,
                                            const std::vector<uint16_t>& words) {
  const uint32_t count = static_cast<uint32_t>(words.size());
  const bool clockBlock = function == 16 && start == kClockRegister && count == kClockWords;
  if (Meets(start, count, kClockRegister, kClockEnd) && !clockBlock) return kIllegalAddress;
  if (Meets(start, count, kFileHeader, kHeaderEnd)) return kIllegalAddress;
  if (Meets(start, count, kFileTable, kFileTable + static_cast<uint32_t>(tableWords)))
    return kIllegalAddress;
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
    rawClock.reset();
    ++clockWrites;
    return 0;
  }
  std::optional<uint16_t> select;
  if (Meets(start, count, kFileSelect, kFileSelect + 1u)) {
    select = words[kFileSelect - start];
    if (FindFileLocked(*select) == nullptr) return kIllegalValue;
  }
  for (uint32_t i = 0; i < count; ++i) holding[start + i] = words[i];
  if (select) selected = *select;
  return 0;
}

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

std::vector<uint8_t> Station::Impl::ServeLocked(const uint8_t* frame, size_t length) {
  const bool valid = ValidFrame(frame, length);
  if (!valid && std::all_of(frame, frame + length, [](uint8_t b) { return b == kIdentityByte; }))
    return IdentityLocked(length);
  // A multi-drop line: frames for others or spoilt on the way get no answer.
  const std::optional<Request> parsed = RequestOf(number, frame, length);
  if (!parsed) return {};

  const Request request = *parsed;
  const uint8_t function = request.function;
  const size_t dataLength = length - 4;  // between function code and CRC
  const uint8_t* data = frame + 2;
  ++requests;
  ++byFunction[function];
  log.push_back(request);
  if (log.size() > kRequestLogLimit) log.pop_front();

  Fault kind = Fault::None;
  if (fault.fault != Fault::None && (fault.function < 0 || fault.function == function) &&
      (fault.address < 0 || fault.address == request.address)) {
    if (fault.skip > 0) {
      --fault.skip;
    } else {
      kind = fault.fault;
      if (!fault.always) fault.fault = Fault::None;
    }
  }
  if (kind == Fault::Exception) return ExceptionReply(number, function, fault.exceptionCode);

  std::vector<uint8_t> reply;
  auto serve = [&]() REQUIRES(mutex) -> uint8_t {
    const uint16_t address = request.address;
    const uint16_t quantity = request.quantity;
    switch (function) {
      case 1:
      case 2: {
        if (dataLength != 4 || quantity < 1 || quantity > 2000) return kIllegalValue;
        if (uint32_t{address} + quantity > kRegisters) return kIllegalAddress;
        const std::vector<uint8_t>& bits = function == 1 ? coils : inputBits;
        reply = {number, function, static_cast<uint8_t>((quantity + 7) / 8)};
        for (uint32_t i = 0; i < quantity; ++i) {
          if (i % 8 == 0) reply.push_back(0);
          if (bits[address + i]) reply.back() |= static_cast<uint8_t>(1u << (i % 8));
        }
        return 0;
      }
      case 3:
      case 4: {
        if (dataLength != 4 || quantity < 1 || quantity > 125) return kIllegalValue;
        if (uint32_t{address} + quantity > kRegisters) return kIllegalAddress;
        std::vector<uint16_t> words;
        if (function == 3) {
          ReadHoldingLocked(address, quantity, words);
        } else {
          words.assign(inputs.begin() + address, inputs.begin() + address + quantity);
        }
        reply = {number, function, static_cast<uint8_t>(2 * quantity)};
        for (uint16_t w : words) PutBe16(reply, w);
        return 0;
      }
      case 5: {
        if (dataLength != 4) return kIllegalValue;
        const uint16_t value = Be16(data + 2);
        if (value != 0xFF00 && value != 0x0000) return kIllegalValue;
        coils[address] = value == 0xFF00;
        reply.assign(frame, frame + 6);
        return 0;
      }
      case 6: {
        if (dataLength != 4) return kIllegalValue;
        if (uint8_t code = WriteRegistersLocked(6, address, {Be16(data + 2)})) return code;
        reply.assign(frame, frame + 6);
        return 0;
      }
      case 16: {
        if (dataLength < 5 || quantity < 1 || quantity > 123 || data[4] != 2 * quantity ||
            dataLength != 5u + data[4])
          return kIllegalValue;
        if (uint32_t{address} + quantity > kRegisters) return kIllegalAddress;
        std::vector<uint16_t> words;
        for (uint16_t i = 0; i < quantity; ++i) words.push_back(Be16(data + 5 + 2 * i));
        if (uint8_t code = WriteRegistersLocked(16, address, words)) return code;
        reply.assign(frame, frame + 6);
        return 0;
      }
      default: return kIllegalFunction;
    }
  };
  if (uint8_t code = serve()) {
    reply = ExceptionReply(number, function, code);
  } else {
    PutCrc(reply);
  }

  switch (kind) {
    case Fault::BadCrc:
      reply[reply.size() - 2] ^= 0xFF;
      reply[reply.size() - 1] ^= 0xFF;
      break;
    case Fault::WrongStation:
      reply.erase(reply.end() - 2, reply.end());  // the CRC, made again below
      reply[0] = static_cast<uint8_t>(number + 1);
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
  return reply;
}

}  // namespace peraxsim
