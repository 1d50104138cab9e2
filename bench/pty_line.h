// A lean serial line for the side-by-side run: the system calls libmodbus
// makes for a request and its reply (one write; a wait and a read per part),
// and a flush that is one tcflush. It tells the driver's own cost apart from
// that of libmdmlnk's serial line, which also watches an abort pipe and keeps
// a record of calls. POSIX only; no Abort (the bench never disconnects from
// another thread).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "mdmlnk/mdmlnk_control.h"

namespace bench {

class PtyLine final : public mdmlnk::Line {
 public:
  // Opens device raw; nullptr when it cannot.
  static std::unique_ptr<PtyLine> Open(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
      ::close(fd);
      return nullptr;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetspeed(&t, B9600);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<PtyLine>(new PtyLine(fd));
  }
  ~PtyLine() override {
    if (fd_ >= 0) ::close(fd_);
  }

  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    uint32_t done = 0;
    while (done < length) {
      const ssize_t w = ::write(fd_, bytes + done, length - done);
      if (w > 0) {
        done += static_cast<uint32_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        return mdmlnk::kBroken;
      } else if (w < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return mdmlnk::kWriteError;
      }
    }
    return mdmlnk::kOk;
  }

  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                   uint32_t timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t got = 0;
    while (got < wanted) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t r = ::read(fd_, destination + got, wanted - got);
      if (r > 0) got += static_cast<uint32_t>(r);
      if (r < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    *received = got;
    return got == 0 && wanted != 0 ? mdmlnk::kCommError : mdmlnk::kOk;
  }

  void Flush() override { ::tcflush(fd_, TCIFLUSH); }
  uint32_t HangUp() override { return mdmlnk::kOk; }

 private:
  explicit PtyLine(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace bench
