// A line over a descriptor: bounded reads and writes, a way to cut them
// short for Disconnect from another thread, and a bounded flush. Receive
// reads ahead at most one small buffer: what the peer sends beyond waits
// there or in the kernel until the next call or the next Flush. The waits
// themselves are the system's: poll() and an abort pipe here on POSIX,
// fd_line_win32.cpp on Windows.
#include "fd_line.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace mdmlnk::detail {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

#if !defined(_WIN32)
namespace {

constexpr size_t kDiscardLimit = 64 * 1024;

void CloseFd(int* fd) {
  if (*fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
}

}  // namespace

bool OpenAbortPipe(int fd, int pipeFds[2]) {
  if (fd < 0) return false;
  if (::pipe(pipeFds) != 0) {
    ::close(fd);
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    ::fcntl(pipeFds[i], F_SETFL, ::fcntl(pipeFds[i], F_GETFL) | O_NONBLOCK);
    ::fcntl(pipeFds[i], F_SETFD, FD_CLOEXEC);
  }
  return true;
}

std::unique_ptr<FdLine> OwnOrClose(FdLine* line, int fd, const int pipeFds[2]) {
  if (line == nullptr) {
    ::close(fd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
  return std::unique_ptr<FdLine>(line);
}

std::unique_ptr<FdLine> FdLine::Adopt(int fd, bool socket, uint32_t baud) {
  int pipeFds[2];
  if (!OpenAbortPipe(fd, pipeFds)) return nullptr;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return OwnOrClose(new (std::nothrow) FdLine(fd, pipeFds[0], pipeFds[1], socket, baud), fd,
                    pipeFds);
}

FdLine::FdLine(int fd, int abortRead, int abortWrite, bool socket, uint32_t baud)
    : fd_(fd),
      abortRead_(abortRead),
      abortWrite_(abortWrite),
      socket_(socket),
      baud_(baud == 0 ? 9600 : baud) {}

FdLine::~FdLine() {
  Close();
  CloseFd(&abortRead_);
  CloseFd(&abortWrite_);
}

void FdLine::Close() {
  aheadPos_ = aheadLen_ = 0;
  CloseFd(&fd_);
  if (release_) {
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

#endif  // !_WIN32

uint32_t FdLine::WriteTimeoutMs(uint32_t length) const {
  // Twice the time the bytes take on the wire, and a second for the rest.
  const uint64_t wire = uint64_t{length} * 11u * 1000u / baud_;
  const uint64_t ms = 1000u + 2u * wire;
  return ms > 600000u ? 600000u : static_cast<uint32_t>(ms);
}

size_t FdLine::TakeAhead(uint8_t* out, size_t n) {
  const size_t take = std::min(n, aheadLen_ - aheadPos_);
  if (take != 0) std::memcpy(out, ahead_.data() + aheadPos_, take);
  aheadPos_ += take;
  if (aheadPos_ == aheadLen_) aheadPos_ = aheadLen_ = 0;
  return take;
}

Io FdLine::ReadSome(uint8_t* out, size_t n, int64_t deadlineMs, size_t* got) {
  *got = n == 0 ? 0 : TakeAhead(out, n);
  if (*got != 0) return Io::Data;
  return WaitAndRead(out, n, deadlineMs, got);
}

#if !defined(_WIN32)
Io FdLine::WaitAndRead(uint8_t* out, size_t n, int64_t deadlineMs, size_t* got) {
  *got = 0;
  if (fd_ < 0) return Io::Broken;
  if (n == 0) return Io::Data;
  for (;;) {
    if (aborted_.load()) return Io::Aborted;
    const int64_t left = deadlineMs - NowMs();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {abortRead_, POLLIN, 0}};
    const int ready =
        ::poll(fds, 2, left > 0 ? static_cast<int>(left > 1000000 ? 1000000 : left) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Io::Broken;
    }
    if (fds[1].revents != 0) return Io::Aborted;
    if (ready == 0) {
      if (NowMs() >= deadlineMs) return Io::Timeout;
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t r = ::read(fd_, out, n);
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return Io::Data;
      }
      if (r == 0) return Io::Broken;  // end of stream
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Io::Broken;  // EIO: the other side of a tty went away
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Io::Broken;
  }
}

uint32_t FdLine::WriteAll(const uint8_t* bytes, size_t length, uint32_t timeoutMs) {
  if (fd_ < 0) return kBroken;
  const int64_t deadline = NowMs() + timeoutMs;
  size_t done = 0;
  while (done < length) {
    if (aborted_.load()) return kBroken;
    ssize_t w = socket_ ? ::send(fd_, bytes + done, length - done, MSG_NOSIGNAL)
                        : ::write(fd_, bytes + done, length - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kBroken;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return kWriteError;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {abortRead_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return kBroken;
    if (ready > 0 && fds[1].revents != 0) return kBroken;
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return kBroken;
  }
  return kOk;
}

#endif  // !_WIN32

uint32_t FdLine::Send(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr && length != 0) return kWriteError;
  return WriteAll(bytes, length, WriteTimeoutMs(length));
}

uint32_t FdLine::Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                         uint32_t timeoutMs) {
  uint32_t got = 0;
  if (received != nullptr) *received = 0;
  if (destination == nullptr && wanted != 0) return kCommError;
  got = static_cast<uint32_t>(TakeAhead(destination, wanted));
  const int64_t deadline = got < wanted ? NowMs() + timeoutMs : 0;
  uint32_t status = kOk;
  while (got < wanted) {
    size_t n = 0;
    const size_t need = wanted - got;
    Io io;
    if (need < ahead_.size()) {
      // Empty here: everything read ahead was taken above.
      io = WaitAndRead(ahead_.data(), ahead_.size(), deadline, &aheadLen_);
      n = TakeAhead(destination + got, need);
    } else {
      io = WaitAndRead(destination + got, need, deadline, &n);
    }
    got += static_cast<uint32_t>(n);
    if (io == Io::Timeout) break;
    if (io == Io::Broken || io == Io::Aborted) {
      status = kBroken;
      break;
    }
  }
  if (received != nullptr) *received = got;
  if (status == kOk && got == 0 && wanted != 0) status = kCommError;
  return status;
}

#if !defined(_WIN32)
void FdLine::Discard() {
  aheadPos_ = aheadLen_ = 0;
  if (fd_ < 0) return;
  uint8_t scratch[512];
  size_t total = 0;
  while (total < kDiscardLimit) {
    const ssize_t r = socket_ ? ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT)
                              : ::read(fd_, scratch, sizeof scratch);
    if (r > 0) {
      total += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
}

void FdLine::Flush() {
  aheadPos_ = aheadLen_ = 0;
  if (fd_ < 0) return;
  // On a tty tcflush also drops what the port's driver has not handed on
  // yet; one call, and a read after it would find nothing.
  if (!socket_ && ::tcflush(fd_, TCIFLUSH) == 0) return;
  Discard();
}

#endif  // !_WIN32

uint32_t FdLine::HangUp() {
  ClearAbort();
  const uint32_t status = fd_ >= 0 ? BeforeClose() : kOk;
  Close();
  return status;
}

Fd FdLine::ReleaseFd() {
  aheadPos_ = aheadLen_ = 0;
  const Fd fd = fd_;
  fd_ = -1;
  return fd;
}

#if !defined(_WIN32)
void FdLine::Abort() {
  aborted_.store(true);
  const uint8_t one = 1;
  // A full pipe already wakes the waiter; nothing else to do on failure.
  if (::write(abortWrite_, &one, 1) < 0) return;
}

void FdLine::ClearAbort() {
  uint8_t scratch[64];
  while (::read(abortRead_, scratch, sizeof scratch) > 0) {
  }
  aborted_.store(false);
}

#endif  // !_WIN32

}  // namespace mdmlnk::detail
