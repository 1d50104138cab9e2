// A whole collection against a station whose file table, headers and lines
// come from the fuzzer, with a real .DAT file. The station frames its
// replies correctly (valid CRC) so the fuzzer explores what the data says.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "history/history.h"
#include "orvhost/orvhost_control.h"

namespace {
// Modbus CRC-16: the reflected polynomial 0xA001 from a start value of 0xFFFF, low bit first. An
// empty range returns 0xFFFF.
uint16_t Crc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Plays the station's side of the line: Send builds the whole reply in out_, and Receive hands it
// out in as many pieces as the driver asks for, pos_ marking the next byte.
class DataStation : public mdmlnk::Line {
 public:
  DataStation(std::shared_ptr<fuzz::Stream> s, uint8_t station) : s_(std::move(s)), st_(station) {}
  uint32_t Send(const uint8_t* b, uint32_t n) override {
    out_.clear();
    if (n == 1 && b[0] == 0x93) {  // identity: answer the station number
      out_.push_back(st_);
      out_.push_back(st_);
      return 0;
    }
    if (n < 8) return 0;
    uint8_t fn = b[1];
    if (fn == 3) {
      uint16_t qty = static_cast<uint16_t>(b[4] << 8 | b[5]);
      // The reply's byte count is a single byte: 125 registers give 250, while 128 would wrap to
      // 0.
      if (qty > 125) qty = 125;
      out_ = {st_, 3, static_cast<uint8_t>(qty * 2)};
      for (int i = 0; i < qty; ++i) {
        uint16_t w = s_->Word();
        out_.push_back(static_cast<uint8_t>(w >> 8));
        out_.push_back(static_cast<uint8_t>(w));
      }
    } else {
      out_.assign(b, b + 6);  // echo of a write
    }
    // Cut before the CRC is computed, so a shortened reply still passes that check: two registers
    // make 7 bytes, cut to 3, sent as 5 with the CRC.
    if (s_->Byte() == 0xEE) out_.resize(out_.size() / 2);  // sometimes a torn reply
    uint16_t crc = Crc(out_.data(), out_.size());
    out_.push_back(static_cast<uint8_t>(crc));
    out_.push_back(static_cast<uint8_t>(crc >> 8));
    return 0;
  }
  uint32_t Receive(uint8_t* dst, uint32_t wanted, uint32_t* received, uint32_t) override {
    uint32_t n = std::min<uint32_t>(wanted, static_cast<uint32_t>(out_.size() - pos_));
    std::memcpy(dst, out_.data() + pos_, n);
    pos_ += n;
    *received = n;
    if (pos_ >= out_.size()) {
      out_.clear();
      pos_ = 0;
    }
    return n == 0 ? uint32_t{mdmlnk::kCommError} : uint32_t{0};
  }
  void Flush() override {
    out_.clear();
    pos_ = 0;
  }
  uint32_t HangUp() override { return 0; }

 private:
  std::shared_ptr<fuzz::Stream> s_;
  uint8_t st_;
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
};

// Registers 24 gates, addresses 0 to 7 of types 1, 3 and C, all on station 0A, the one the target
// serves; the first text is 0A10000.
void AddGates() {
  std::vector<orvhost::Gate> gates;
  const char* types = "13C";
  for (int t = 0; t < 3; ++t) {
    for (int a = 0; a < 8; ++a) {
      orvhost::Gate g;
      char text[16];
      std::snprintf(text, sizeof text, "0A%c%04X", types[t], a);
      g.name = text;
      g.addressText = text;
      g.vpiIndex = 2;
      g.hostGateType = types[t] == '1' ? 6 : types[t] == '3' ? 0 : 4;
      gates.push_back(g);
    }
  }
  orvhost::SetGates(gates);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Init();
  orvhost::Reset();
  AddGates();
  // Positions stored by an earlier input would make the result depend on the order of inputs.
  std::remove("VPIKTX03.DAT");
  auto stream = std::make_shared<fuzz::Stream>(data, size);
  const uint8_t station = 0x0A;
  uint8_t model = stream->Byte() % 3;
  for (int round = 0; round < 2; ++round) {  // a second collection sees the stored positions
    // Lives for one round: its destructor closes the .DAT file before the next round's cold start.
    fuzz::Instance inst(1);
    if (inst.coldStartStatus != 0) std::abort();
    VpiInstance* in = inst.instance;
    in->stationModel[station] = model;
    in->interFrameGap = 0;
    in->clockSync = 0;
    int ref = mdmlnk::AddIncomingCall(std::make_unique<DataStation>(stream, station));
    if (ref < 0) std::abort();
    in->connection[station] = static_cast<uint8_t>(ref);
    uint8_t value[4] = {};
    GateIoRecord gate{};
    gate.gate.station = station;
    gate.gate.memoryType = 'I';
    gate.gate.bitNumber = -1;
    gate.gate.width = 16;
    gate.count = 1;
    gate.data = value;
    VpiRequest r = inst.Request(VPI_SINGLE_WRITE, &gate);
    // Called directly, past VpiMain. No particular outcome is demanded, as fuzzed data may rightly
    // be refused; only the checks below must hold.
    vpiktx::ReadHoroData(&r);
    if (r.argument != &gate) std::abort();
    if (in->zoneCount > in->zoneCapacity) std::abort();
    // inst outlives these two lines, so its destructor sends VPI_END_VPI with no connection
    // recorded for the station.
    in->connection[station] = VPI_NO_CONNECTION;
    mdmlnk::Reset();
  }
  return 0;
}
