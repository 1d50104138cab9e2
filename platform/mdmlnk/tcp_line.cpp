// A raw TCP byte stream, as a serial-over-IP gateway or p200sim gives it.
// The connect is non-blocking and bounded; the name of the host is looked
// up with getaddrinfo (numeric addresses need no resolver).
#if !defined(_WIN32)

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fd_line.h"

namespace mdmlnk {
namespace {

// Connects fd to addr within the time left; true when connected.
bool ConnectWithin(int fd, const addrinfo* addr, int64_t deadlineMs, bool* timedOut) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, addr->ai_addr, addr->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    const int64_t left = deadlineMs - detail::NowMs();
    if (left <= 0) {
      *timedOut = true;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    return error == 0;
  }
}

}  // namespace

std::unique_ptr<Line> OpenTcpLine(const std::string& host, uint16_t port, uint32_t* status,
                                  uint32_t timeoutMs) {
  uint32_t dummy = 0;
  if (status == nullptr) status = &dummy;
  *status = kNotResponding;
  if (port == 0) return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return nullptr;
  }
  const int64_t deadline = detail::NowMs() + timeoutMs;
  int fd = -1;
  bool timedOut = false;
  for (const addrinfo* a = found; a != nullptr && fd < 0 && !timedOut; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (!ConnectWithin(fd, a, deadline, &timedOut)) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    *status = timedOut ? kConnectionTimeout : kNotResponding;
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<detail::FdLine> line = detail::FdLine::Adopt(fd, true, 0);
  if (!line) {
    *status = kNoFreeConnection;
    return nullptr;
  }
  *status = kOk;
  return line;
}

}  // namespace mdmlnk

#endif  // !_WIN32
