// A raw TCP byte stream, as a serial-over-IP gateway or p200sim gives it.
// The connect is non-blocking and bounded. A numeric address needs no
// resolver; a host name is looked up by getaddrinfo on a thread of its own,
// so that a resolver that does not answer costs the dial no more than its
// time-out (the lookup is left to finish alone, and only a few may be left
// at once). On Windows the same with Winsock.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "fd_line.h"
#include "locking/locking.h"

namespace mdmlnk {
namespace {

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { ::closesocket(s); }
Socket NewSocket(const addrinfo* a) {
  return ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
}

// Winsock once per process, left to the process's end.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int LastSocketError() { return ::WSAGetLastError(); }
std::string SocketErrorText(int error) { return "socket error " + std::to_string(error); }

// Connects s to addr within the time left; true when connected.
// *osError: the Winsock error of a refusal.
bool ConnectWithin(Socket s, const addrinfo* addr, int64_t deadlineMs, bool* timedOut,
                   int* osError) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  if (::connect(s, addr->ai_addr, static_cast<int>(addr->ai_addrlen)) == 0) return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    *osError = ::WSAGetLastError();
    return false;
  }
  const int64_t left = deadlineMs - detail::NowMs();
  if (left <= 0) {
    *timedOut = true;
    return false;
  }
  // A refused connect shows in the exception set.
  fd_set done, failed;
  FD_ZERO(&done);
  FD_SET(s, &done);
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
  const int ready = ::select(0, nullptr, &done, &failed, &tv);
  if (ready == 0) *timedOut = true;
  if (ready <= 0) return false;
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
    return false;
  if (error != 0) *osError = error;
  return error == 0;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
Socket NewSocket(const addrinfo* a) {
  return ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
}
bool StartWinsock() { return true; }
int LastSocketError() { return errno; }
std::string SocketErrorText(int error) { return std::strerror(error); }

// Connects fd to addr within the time left; true when connected.
// *osError: the errno of a refusal.
bool ConnectWithin(int fd, const addrinfo* addr, int64_t deadlineMs, bool* timedOut, int* osError) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, addr->ai_addr, addr->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) {
    *osError = errno;
    return false;
  }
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
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    *osError = error;
    return error == 0;
  }
}
#endif

// Lookups left running after their dial gave up; beyond this many a dial
// with a host name is refused rather than leave another thread behind.
constexpr int kMaxAbandonedLookups = 4;
std::atomic<int> gAbandoned{0};

// Never destroyed: a lookup left running may still read them at exit.
struct ResolverSlot {
  annotated::Mutex lock;
  Resolver resolver GUARDED_BY(lock);  // empty: getaddrinfo
};
ResolverSlot& CurrentResolver() {
  static ResolverSlot* slot = new ResolverSlot;
  return *slot;
}

int Resolve(const std::string& host, const std::string& service, const addrinfo* hints,
            addrinfo** out) {
  Resolver resolver;
  {
    ResolverSlot& slot = CurrentResolver();
    annotated::MutexLock guard(slot.lock);
    resolver = slot.resolver;
  }
  if (resolver) return resolver(host, service, hints, out);
  return ::getaddrinfo(host.c_str(), service.c_str(), hints, out);
}

struct Lookup {
  annotated::Mutex lock;
  std::condition_variable done;
  bool finished GUARDED_BY(lock) = false;
  bool abandoned GUARDED_BY(lock) = false;
  int rc GUARDED_BY(lock) = EAI_FAIL;
  addrinfo* found GUARDED_BY(lock) = nullptr;
};

// Looks host up within timeoutMs. 0 with *found set, or an EAI_ code;
// *timedOut when the resolver did not answer in time.
int LookUpWithin(const std::string& host, const std::string& service, uint32_t timeoutMs,
                 addrinfo** found, bool* timedOut) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, found) == 0) return 0;
  hints.ai_flags = AI_NUMERICSERV;
  if (gAbandoned.load() >= kMaxAbandonedLookups) return EAI_AGAIN;
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service, hints] {
      addrinfo* result = nullptr;
      const int rc = Resolve(host, service, &hints, &result);
      annotated::MutexLock guard(lookup->lock);
      if (lookup->abandoned) {
        if (rc == 0 && result != nullptr) ::freeaddrinfo(result);
        gAbandoned.fetch_sub(1);
        return;
      }
      lookup->rc = rc;
      lookup->found = rc == 0 ? result : nullptr;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (...) {  // no thread or no memory
    return EAI_MEMORY;
  }
  annotated::MutexLock guard(lookup->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!lookup->finished && guard.WaitUntil(lookup->done, deadline)) {
  }
  if (!lookup->finished) {
    lookup->abandoned = true;
    gAbandoned.fetch_add(1);
    *timedOut = true;
    return EAI_AGAIN;
  }
  *found = lookup->found;
  return lookup->rc;
}

}  // namespace

void SetResolver(Resolver resolver) {
  ResolverSlot& slot = CurrentResolver();
  annotated::MutexLock guard(slot.lock);
  slot.resolver = std::move(resolver);
}

int AbandonedLookups() { return gAbandoned.load(); }

std::unique_ptr<Line> OpenTcpLine(const std::string& host, uint16_t port, uint32_t* status,
                                  uint32_t timeoutMs) {
  uint32_t dummy = 0;
  if (status == nullptr) status = &dummy;
  *status = kNotResponding;
  const std::string peer = host + ":" + std::to_string(port);
  if (port == 0) return NoteCause("no port to connect to on " + host), nullptr;
  if (!StartWinsock()) return NoteCause("the sockets of this system could not be started"), nullptr;
  const int64_t deadline = detail::NowMs() + timeoutMs;
  addrinfo* found = nullptr;
  bool timedOut = false;
  if (LookUpWithin(host, std::to_string(port), timeoutMs, &found, &timedOut) != 0 ||
      found == nullptr) {
    if (timedOut) *status = kConnectionTimeout;
    NoteCause(timedOut ? "the name " + host + " was not resolved within " +
                             std::to_string(timeoutMs) + " ms"
                       : "unknown host " + host);
    return nullptr;
  }
  Socket fd = kNoSocket;
  int osError = 0;
  for (const addrinfo* a = found; a != nullptr && fd == kNoSocket && !timedOut; a = a->ai_next) {
    fd = NewSocket(a);
    if (fd == kNoSocket) {
      osError = LastSocketError();
      continue;
    }
    if (!ConnectWithin(fd, a, deadline, &timedOut, &osError)) {
      CloseSocket(fd);
      fd = kNoSocket;
    }
  }
  ::freeaddrinfo(found);
  if (fd == kNoSocket) {
    *status = timedOut ? kConnectionTimeout : kNotResponding;
    NoteCause(timedOut ? "no answer from " + peer + " within " + std::to_string(timeoutMs) + " ms"
                       : "cannot connect to " + peer + ": " + SocketErrorText(osError));
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  std::unique_ptr<detail::FdLine> line =
      detail::FdLine::Adopt(static_cast<detail::Fd>(fd), true, 0);
  if (!line) {
    *status = kNoFreeConnection;
    return nullptr;
  }
  *status = kOk;
  return line;
}

}  // namespace mdmlnk
