// A line over a socket or a serial port (a POSIX descriptor, a Windows
// SOCKET or COM-port HANDLE), with every wait bounded and a way for another
// thread to cut a wait short (an abort pipe on POSIX, a short wait slice on
// Windows); and the Hayes command helpers used by the serial modem line and
// the answering watcher. Internal to libmdmlnk.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mdmlnk/lines.h"

namespace mdmlnk::detail {

// The system's handle of a socket or a port; -1 when none.
#if defined(_WIN32)
using Fd = intptr_t;
#else
using Fd = int;
#endif

// Milliseconds of a monotonic clock.
int64_t NowMs();

// Outcome of one bounded wait for bytes.
enum class Io { Data, Timeout, Broken, Aborted };

class FdLine : public Line {
 public:
  // Takes fd (closed on failure too). socket: use send() without SIGPIPE.
  // Returns nullptr when the abort pipe cannot be made.
  static std::unique_ptr<FdLine> Adopt(Fd fd, bool socket, uint32_t baud);
  ~FdLine() override;

  uint32_t Send(const uint8_t* bytes, uint32_t length) override;
  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                   uint32_t timeoutMs) override;
  void Flush() override;
  uint32_t HangUp() override;
  void Abort() override;

  // Reads at most n bytes into out, waiting until deadlineMs (NowMs time)
  // for the first; *got is what arrived. Bytes a Receive read ahead come
  // first.
  Io ReadSome(uint8_t* out, size_t n, int64_t deadlineMs, size_t* got);
  // Writes all bytes within timeoutMs. Returns kOk, kWriteError (time-out)
  // or kBroken.
  uint32_t WriteAll(const uint8_t* bytes, size_t length, uint32_t timeoutMs);
  // Discards what is pending now (read ahead, and at most 64 KiB from the
  // descriptor) without waiting.
  void Discard();
  // Forgets an Abort, so a hang-up can still talk to the modem.
  void ClearAbort();
  // Gives up the descriptor (the line then reads as broken); -1 if none.
  // Bytes read ahead are dropped: only Receive reads ahead, and the modem
  // code that hands a descriptor on never calls it.
  Fd ReleaseFd();
  // Runs once, from HangUp or the destructor, whichever comes first.
  void OnRelease(std::function<void()> release) { release_ = std::move(release); }

 protected:
  FdLine(Fd fd, int abortRead, int abortWrite, bool socket, uint32_t baud);
  // Hook of the modem line, run by HangUp before the descriptor closes.
  virtual uint32_t BeforeClose() { return kOk; }
  void Close();

 private:
  uint32_t WriteTimeoutMs(uint32_t length) const;
  // The wait and read of ReadSome, on the descriptor only.
  Io WaitAndRead(uint8_t* out, size_t n, int64_t deadlineMs, size_t* got);
  // Moves up to n read-ahead bytes to out; returns how many.
  size_t TakeAhead(uint8_t* out, size_t n);

  Fd fd_;
  int abortRead_;
  int abortWrite_;
  bool socket_;
  uint32_t baud_;
  std::atomic<bool> aborted_{false};
#if defined(_WIN32)
  // A port that showed its carrier when the line was made is broken when
  // it drops; a port that cannot tell (GetCommModemStatus fails, as under
  // wine) leaves the connection state to the modem's answers.
  bool watchCarrier_ = false;
  // The port's time-outs as last set, so that a wait slice sets them only
  // when they change.
  uint32_t readSliceMs_ = UINT32_MAX;
  uint32_t writeTimeoutMs_ = UINT32_MAX;
  bool SetPortTimeouts(uint32_t readMs, uint32_t writeMs);
#endif
  std::function<void()> release_;
  // A reply's bytes usually arrive together: one read takes the whole frame
  // and the driver's later Receives of its parts make no system call. Holds
  // only what the peer sent beyond a Receive, which the kernel would
  // otherwise hold; Flush drops both.
  std::array<uint8_t, 512> ahead_{};
  size_t aheadPos_ = 0;
  size_t aheadLen_ = 0;
};

// Hayes modem results, verbose form (V1).
enum class Result {
  Ok,
  Connect,
  Ring,
  NoCarrier,
  Busy,
  NoDialtone,
  NoAnswer,
  Error,
  Silence,
  Broken
};

// Reads lines until a result arrives or deadlineMs passes (Silence). Echoed
// commands and unknown lines are skipped; a line is at most 80 bytes, the
// rest of a longer one is dropped.
Result ReadResult(FdLine& line, int64_t deadlineMs);
// Sends text and CR. False when the write fails.
bool SendCommand(FdLine& line, const std::string& command);
// The modem status for a result that ends a dial or an answer.
uint32_t StatusOf(Result result);

// Sets a tty raw at baud and parity (8 data bits, 1 stop bit, no flow
// control, modem lines ignored). False when the device refuses.
bool ConfigureTty(Fd fd, uint32_t baud, char parity);
// Opens, locks and configures a serial device; -1 when it cannot, or
// another of our lines has it. POSIX: a flock, exclusive. Windows: COMn
// (opened as \\.\COMn, so past COM9 too) or any \\.\ device name, opened
// without sharing. *inUse (when given) tells which: true when the device is
// there but held by another line or program, false when it cannot be used.
Fd OpenTty(const std::string& device, uint32_t baud, char parity, bool* inUse = nullptr);

// Escape sequence with its guard times, then ATH; kOk when the modem said
// OK, kNotResponding otherwise.
uint32_t ModemHangUp(FdLine& line, const ModemOptions& options);

// A serial line behind a modem that is on line: hang-up through the modem.
std::unique_ptr<FdLine> MakeModemLine(Fd fd, uint32_t baud, const ModemOptions& options);

// Sends the init string (when there is one) and dials number on a modem in
// command mode. Returns kOk once CONNECT came, else the status of the
// modem's answer; a dial that failed is cancelled and the modem left on hook.
uint32_t Dial(FdLine& line, const ModemOptions& options, const std::string& number);
// Ends a dial or answer the modem has not completed and puts it on hook
// (CR, then ATH); bounded by the command time-out.
void CancelCall(FdLine& line, const ModemOptions& options);
// Drops what the modem sends right after CONNECT; kOk, or kBroken.
uint32_t AfterConnect(FdLine& line);
// Sends the init string; kOk when the modem said OK (or there is none).
uint32_t Initialise(FdLine& line, const ModemOptions& options);

// The self-pipe that Abort writes to wake a blocked wait, non-blocking and
// close-on-exec (Windows: none, both -1). False (fd closed) when fd is
// invalid or no pipe is left.
bool OpenAbortPipe(Fd fd, int pipeFds[2]);
// Takes ownership of a line built on fd and the pipe; null (all closed) when
// the allocation failed.
std::unique_ptr<FdLine> OwnOrClose(FdLine* line, Fd fd, const int pipeFds[2]);

}  // namespace mdmlnk::detail
