// The waits of a line on Windows: a socket by select() and a COM port by
// ReadFile under COMMTIMEOUTS, each in slices of at most kSliceMs so that an
// Abort from another thread is seen within one slice; and the COM port's
// settings (DCB), the counterpart of the tty settings in hayes.cpp.
#if defined(_WIN32)

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <new>

#include "fd_line.h"

namespace mdmlnk::detail {
namespace {

constexpr size_t kDiscardLimit = 64 * 1024;
constexpr uint32_t kSliceMs = 50;

HANDLE PortOf(Fd fd) { return reinterpret_cast<HANDLE>(fd); }
SOCKET SocketOf(Fd fd) { return static_cast<SOCKET>(fd); }

// A handle that is a socket is closed as one; any other as a handle.
void CloseNative(Fd fd) {
  if (fd == -1) return;
  if (::closesocket(SocketOf(fd)) != 0) ::CloseHandle(PortOf(fd));
}

bool Interrupted() {
  const int e = ::WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS;
}

// Waits up to ms for the socket to be readable (or writable); -1 on error.
int SocketWait(SOCKET s, uint32_t ms, bool write) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  const int ready = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &tv);
  if (ready > 0 && FD_ISSET(s, &failed)) return -1;
  return ready;
}

}  // namespace

bool OpenAbortPipe(Fd fd, int pipeFds[2]) {
  pipeFds[0] = pipeFds[1] = -1;
  return fd != -1;
}

std::unique_ptr<FdLine> OwnOrClose(FdLine* line, Fd fd, const int[2]) {
  if (line == nullptr) CloseNative(fd);
  return std::unique_ptr<FdLine>(line);
}

std::unique_ptr<FdLine> FdLine::Adopt(Fd fd, bool socket, uint32_t baud) {
  int pipeFds[2];
  if (!OpenAbortPipe(fd, pipeFds)) return nullptr;
  if (socket) {
    u_long on = 1;
    ::ioctlsocket(SocketOf(fd), FIONBIO, &on);
  }
  return OwnOrClose(new (std::nothrow) FdLine(fd, pipeFds[0], pipeFds[1], socket, baud), fd,
                    pipeFds);
}

FdLine::FdLine(Fd fd, int abortRead, int abortWrite, bool socket, uint32_t baud)
    : fd_(fd),
      abortRead_(abortRead),
      abortWrite_(abortWrite),
      socket_(socket),
      baud_(baud == 0 ? 9600 : baud) {
  DWORD status = 0;
  if (!socket_ && fd_ != -1 && ::GetCommModemStatus(PortOf(fd_), &status) &&
      (status & MS_RLSD_ON) != 0)
    watchCarrier_ = true;
}

FdLine::~FdLine() { Close(); }

void FdLine::Close() {
  aheadPos_ = aheadLen_ = 0;
  if (fd_ != -1) {
    if (socket_) {
      ::closesocket(SocketOf(fd_));
    } else {
      ::CloseHandle(PortOf(fd_));
    }
    fd_ = -1;
  }
  if (release_) {
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

// readMs 0: a read returns at once with what is there; else as soon as a
// byte is there, or after readMs with none. writeMs bounds a whole write.
bool FdLine::SetPortTimeouts(uint32_t readMs, uint32_t writeMs) {
  if (readMs == readSliceMs_ && writeMs == writeTimeoutMs_) return true;
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = readMs == 0 ? 0 : MAXDWORD;
  t.ReadTotalTimeoutConstant = readMs;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = writeMs;
  if (!::SetCommTimeouts(PortOf(fd_), &t)) return false;
  readSliceMs_ = readMs;
  writeTimeoutMs_ = writeMs;
  return true;
}

Io FdLine::WaitAndRead(uint8_t* out, size_t n, int64_t deadlineMs, size_t* got) {
  *got = 0;
  if (fd_ == -1) return Io::Broken;
  if (n == 0) return Io::Data;
  n = std::min<size_t>(n, INT_MAX);
  for (;;) {
    if (aborted_.load()) return Io::Aborted;
    const int64_t left = deadlineMs - NowMs();
    const uint32_t slice = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, kSliceMs));
    if (socket_) {
      const int ready = SocketWait(SocketOf(fd_), slice, false);
      if (ready < 0) return Io::Broken;
      if (ready > 0) {
        const int r = ::recv(SocketOf(fd_), reinterpret_cast<char*>(out), static_cast<int>(n), 0);
        if (r > 0) {
          *got = static_cast<size_t>(r);
          return Io::Data;
        }
        if (r == 0) return Io::Broken;  // end of stream
        if (!Interrupted()) return Io::Broken;
        continue;
      }
    } else {
      DWORD r = 0;
      if (!SetPortTimeouts(slice, writeTimeoutMs_ == UINT32_MAX ? 1000 : writeTimeoutMs_) ||
          !::ReadFile(PortOf(fd_), out, static_cast<DWORD>(n), &r, nullptr))
        return Io::Broken;  // the port or the device behind it went away
      if (r > 0) {
        *got = r;
        return Io::Data;
      }
      DWORD status = 0;
      if (watchCarrier_ && ::GetCommModemStatus(PortOf(fd_), &status) && (status & MS_RLSD_ON) == 0)
        return Io::Broken;
    }
    if (NowMs() >= deadlineMs) return Io::Timeout;
  }
}

uint32_t FdLine::WriteAll(const uint8_t* bytes, size_t length, uint32_t timeoutMs) {
  if (fd_ == -1) return kBroken;
  const int64_t deadline = NowMs() + timeoutMs;
  size_t done = 0;
  while (done < length) {
    if (aborted_.load()) return kBroken;
    const int64_t left = deadline - NowMs();
    const size_t chunk = std::min<size_t>(length - done, INT_MAX);
    if (socket_) {
      const int w = ::send(SocketOf(fd_), reinterpret_cast<const char*>(bytes + done),
                           static_cast<int>(chunk), 0);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && !Interrupted()) return kBroken;
      if (left <= 0) return kWriteError;
      if (SocketWait(SocketOf(fd_), static_cast<uint32_t>(std::min<int64_t>(left, kSliceMs)),
                     true) < 0)
        return kBroken;
    } else {
      if (left <= 0) return kWriteError;
      DWORD w = 0;
      const uint32_t slice = static_cast<uint32_t>(std::min<int64_t>(left, 1000));
      if (!SetPortTimeouts(readSliceMs_ == UINT32_MAX ? 0 : readSliceMs_, slice) ||
          !::WriteFile(PortOf(fd_), bytes + done, static_cast<DWORD>(chunk), &w, nullptr))
        return kBroken;
      done += w;
    }
  }
  return kOk;
}

void FdLine::Discard() {
  aheadPos_ = aheadLen_ = 0;
  if (fd_ == -1) return;
  uint8_t scratch[512];
  size_t total = 0;
  while (total < kDiscardLimit) {
    if (socket_) {
      const int r = ::recv(SocketOf(fd_), reinterpret_cast<char*>(scratch), sizeof scratch, 0);
      if (r <= 0) break;
      total += static_cast<size_t>(r);
    } else {
      DWORD r = 0;
      if (!SetPortTimeouts(0, writeTimeoutMs_ == UINT32_MAX ? 1000 : writeTimeoutMs_) ||
          !::ReadFile(PortOf(fd_), scratch, sizeof scratch, &r, nullptr) || r == 0)
        break;
      total += r;
    }
  }
}

void FdLine::Flush() {
  aheadPos_ = aheadLen_ = 0;
  if (fd_ == -1) return;
  // As tcflush: what the port's driver holds goes too, in one call.
  if (!socket_ && ::PurgeComm(PortOf(fd_), PURGE_RXCLEAR)) return;
  Discard();
}

void FdLine::Abort() { aborted_.store(true); }

void FdLine::ClearAbort() { aborted_.store(false); }

bool ConfigureTty(Fd fd, uint32_t baud, char parity) {
  static constexpr uint32_t kBauds[] = {300,  600,   1200,  2400,  4800,
                                        9600, 19200, 38400, 57600, 115200};
  if (std::find(std::begin(kBauds), std::end(kBauds), baud) == std::end(kBauds)) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(PortOf(fd), &dcb)) return false;
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.StopBits = ONESTOPBIT;
  dcb.Parity = parity == 'E' ? EVENPARITY : parity == 'O' ? ODDPARITY : NOPARITY;
  dcb.fParity = parity != 'N';
  dcb.fBinary = TRUE;
  // No flow control, and the modem's lines do not hold back the data.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  return ::SetCommState(PortOf(fd), &dcb) != 0;
}

Fd OpenTty(const std::string& device, uint32_t baud, char parity, bool* inUse) {
  if (inUse != nullptr) *inUse = false;
  // "COM12" is reachable only as \\.\COM12; the form works for COM1 to COM9 too.
  std::string path = device;
  if (path.size() > 3 && std::toupper(static_cast<unsigned char>(path[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(path[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(path[2])) == 'M' &&
      std::all_of(path.begin() + 3, path.end(), [](char c) { return c >= '0' && c <= '9'; }))
    path = "\\\\.\\" + path;
  // No sharing: one user of a port at a time, as the flock on POSIX.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A port another handle has open answers access denied.
    const DWORD e = ::GetLastError();
    if (inUse != nullptr) *inUse = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION;
    return -1;
  }
  const Fd fd = reinterpret_cast<Fd>(h);
  if (!ConfigureTty(fd, baud, parity)) {
    ::CloseHandle(h);
    return -1;
  }
  ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return fd;
}

}  // namespace mdmlnk::detail

#endif  // _WIN32
