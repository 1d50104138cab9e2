// The station side of a link: a line that answers with the fuzzer's bytes,
// driving reads of every memory type and width, writes, clock setting and
// the identity check of both model forms. Value buffers are sized exactly
// to what the gate's layout allows, so any write past them is caught.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connect/connect.h"
#include "frame/frame.h"
#include "fuzz_support.h"
#include "jbus/jbus.h"
#include "orvhost/orvhost_control.h"

namespace {
struct Shape {
  char type;
  int width;
};
constexpr Shape kShapes[] = {{'1', 1},  {'2', 1},  {'3', 16}, {'4', 16}, {'C', 32},
                             {'F', 32}, {'S', 16}, {'E', 16}, {'I', 16}, {'D', 16}};

size_t LayoutBytes(int width, int count) {
  if (count == 1) return 4;
  if (count <= 0) return 4;
  if (width == 1) return static_cast<size_t>((count + 7) / 8);
  return static_cast<size_t>(count) * (width == 16 ? 2 : 4);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Init();
  static fuzz::Instance* inst = nullptr;
  if (inst == nullptr) {
    orvhost::Reset();
    inst = new fuzz::Instance(0);
  }
  orvhost::ClearLog();
  auto stream = std::make_shared<fuzz::Stream>(data, size);
  const uint8_t station = stream->Byte();
  VpiInstance* in = inst->instance;
  in->stationModel[station] = stream->Byte() % 3;
  in->interFrameGap = 0;
  int ref = mdmlnk::AddIncomingCall(fuzz::MakeFuzzLine(stream));
  if (ref < 0) std::abort();
  in->connection[station] = static_cast<uint8_t>(ref);

  for (int op = 0; op < 8 && !stream->Empty(); ++op) {
    uint8_t what = stream->Byte();
    const Shape& shape = kShapes[what % (sizeof kShapes / sizeof kShapes[0])];
    int limit = shape.width == 1 ? 1920 : shape.width == 16 ? 120 : 60;
    int count = (stream->Byte() & 1) ? 1 : 1 + stream->Word() % limit;
    GateIoRecord rec{};
    rec.gate.station = station;
    rec.gate.memoryType = shape.type;
    rec.gate.address = stream->Word();
    rec.gate.bitNumber = shape.width == 16 && (what & 0x80) ? stream->Byte() % 16 : -1;
    rec.gate.width = shape.width;
    rec.count = count;
    std::vector<uint8_t> buffer(LayoutBytes(shape.width, count));
    rec.data = buffer.data();
    VpiRequest r = inst->Request(VPI_SINGLE_READ, &rec);
    r.disconnectOnBreak = (what & 0x40) ? 1 : 0;
    switch ((what >> 4) % 6) {
      case 0: vpiktx::SingleRead(&r); break;
      case 1:
        r.command = VPI_BLOCK_READ;
        vpiktx::BlockRead(&r);
        break;
      case 2:
        if (count == 1 && (shape.type == '1' || shape.type == '3')) {
          r.command = VPI_SINGLE_WRITE;
          vpiktx::SingleWrite(&r);
        }
        break;
      case 3: {
        std::vector<uint8_t> eight(8);
        rec.gate.memoryType = '3';
        rec.gate.width = 16;
        rec.gate.bitNumber = -1;
        rec.count = 4;
        rec.data = eight.data();
        r.command = VPI_BLOCK_WRITE;
        vpiktx::BlockWrite(&r);
        break;
      }
      case 4: vpiktx::SyncClocks(&r); break;
      case 5: vpiktx::CheckStation(&r); break;
    }
    if (r.argument != &rec) std::abort();                     // every path puts the record back
    if (in->connection[station] == VPI_NO_CONNECTION) break;  // emergency disconnect ran
  }
  in->connection[station] = VPI_NO_CONNECTION;
  mdmlnk::Reset();
  return 0;
}
