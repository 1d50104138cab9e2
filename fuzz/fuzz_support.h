// Shared pieces of the fuzz targets: a quiet driver environment in a
// temporary directory, an instance block, and lines that answer with the
// fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mdmlnk/mdmlnk_control.h"
#include "vpiktx/vpi.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

// Reads the fuzzer's bytes in order; past the end every read gives 0.
class Stream {
 public:
  Stream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  bool Empty() const { return pos_ >= size_; }
  size_t Remaining() const { return size_ - pos_; }
  std::vector<uint8_t> Take(size_t n) {
    n = std::min(n, Remaining());
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Process set-up once: temporary directory as cwd, no sleeps, quiet host.
// LLVMFuzzerInitialize (here, also called by the replay program) runs it
// after making the command line's paths absolute.
void Init();

// An instance block cold-started through VpiMain in the current directory.
struct Instance {
  explicit Instance(uint32_t fullStart, uint32_t vpiNumber = 3);
  ~Instance();  // EndVpi, closes the .DAT file
  VpiRequest Request(uint32_t command, void* argument);
  std::vector<unsigned char> block;
  VpiInstance* instance;
  uint32_t vpi;
  int32_t coldStartStatus;
};

// A line whose every receive is decided by the fuzzer: the bytes delivered,
// short deliveries, silence or a modem status.
std::unique_ptr<mdmlnk::Line> MakeFuzzLine(std::shared_ptr<Stream> stream);

}  // namespace fuzz
