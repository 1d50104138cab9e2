// Real lines of libmdmlnk: line specs and the station directory, the TCP
// line against a local peer, the serial line on a pseudo-terminal, dialling
// and hanging up through the simulated Hayes modem, and answering calls.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "mdmlnk/mdmlnk_control.h"
#include "mdmlnk/lines.h"
#include "station/rtu_server.h"
#include "wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock cannot upset the timing checks. The result
// is cut down to whole milliseconds, which is one reason the lower bounds in the tests sit a
// little under the time-out, such as 190 for a wait of 200.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    // The address keeps port 0, so the kernel picks a free port at bind. The backlog lets a
    // connect complete before Accept is called, which is why a test can dial this peer without
    // accepting.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // Only getsockname can tell which port the kernel chose. It arrives in network byte order and
    // is stored in host order, ready to go into a line spec or an OpenTcpLine call.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // The poll bounds the wait to two seconds. A dial that never arrives gives -1 instead of
  // blocking accept, so the threads that call this can still be joined.
  int Accept() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
  ~Listener() { ::close(fd); }
};

// ASSERT_EQ returns only from this helper, so a short write marks the test as failed but the
// caller carries on. The bytes have to go out in one write; there is no loop for the rest.
void WriteText(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

using vpiktx::test::WaitUntil;

// Bytes that wait to be read on fd (a tty or a socket).
int Readable(int fd) {
  // The -1 on failure can never equal an awaited count, so a WaitUntil on this times out rather
  // than passing on a broken descriptor.
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
// Bytes sent on a socket that its peer has not taken in yet.
int NotTakenIn(int fd) {
  // SIOCOUTQ counts what the peer's kernel has not acknowledged. At 0 the bytes sit in the peer's
  // receive buffer, whether or not its program has read them.
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// ---- line specs --------------------------------------------------------------

struct SpecCase {
  const char* text;
  // When this is false the fields after it are fillers: the loop goes to the next row before it
  // compares them.
  bool ok;
  mdmlnk::LineSpec::Kind kind;
  const char* where;  // host or device
  uint32_t portOrBaud;
  char parity;
  bool modem;
};

TEST(LineSpec, ParsesTheKindsAndRefusesWhatIsWrong) {
  using K = mdmlnk::LineSpec::Kind;
  // The odd shapes are deliberate. Brackets around an IPv6 host are stripped, a device path may
  // itself hold colons so that ":1:1200:O" splits into a path ending in ":1", baud 1200 and parity
  // O, and a lower-case parity comes out in upper case. Ports 0 and 70000 fall on either side of
  // the range 1 to 65535.
  const SpecCase cases[] = {
      {"tcp:127.0.0.1:502", true, K::Tcp, "127.0.0.1", 502, 'N', false},
      {"tcp:[::1]:5020", true, K::Tcp, "::1", 5020, 'N', false},
      {"tcp:gateway.local:65535", true, K::Tcp, "gateway.local", 65535, 'N', false},
      {"serial:/dev/ttyS0:9600", true, K::Serial, "/dev/ttyS0", 9600, 'N', false},
      {"serial:/dev/ttyS0:19200:e", true, K::Serial, "/dev/ttyS0", 19200, 'E', false},
      {"serial:/dev/serial/by-path/pci-0:1:1200:O", true, K::Serial, "/dev/serial/by-path/pci-0:1",
       1200, 'O', false},
      {"serial:/dev/ttyUSB0:9600 number=0612345678", true, K::Serial, "/dev/ttyUSB0", 9600, 'N',
       true},
      {"serial:/dev/ttyUSB0:9600 modem", true, K::Serial, "/dev/ttyUSB0", 9600, 'N', true},
      {"udp:127.0.0.1:502", false, K::Tcp, "", 0, 'N', false},
      {"tcp:127.0.0.1", false, K::Tcp, "", 0, 'N', false},
      {"tcp::502", false, K::Tcp, "", 0, 'N', false},
      {"tcp:host:0", false, K::Tcp, "", 0, 'N', false},
      {"tcp:host:70000", false, K::Tcp, "", 0, 'N', false},
      {"tcp:host:50x", false, K::Tcp, "", 0, 'N', false},
      {"tcp:host:502 number=1", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0:9601", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0:9600:X", false, K::Tcp, "", 0, 'N', false},
      {"serial::9600", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0:9600 init=XYZ", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0:9600 number=12a", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0:9600 guard=5", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0:9600 speed=1", false, K::Tcp, "", 0, 'N', false},
      {"serial:/dev/ttyS0:9600 init=\"AT E0", false, K::Tcp, "", 0, 'N', false},
      {"", false, K::Tcp, "", 0, 'N', false},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.text);
    mdmlnk::LineSpec spec;
    // A marker that shows whether a refused spec wrote into the caller's struct. Parsing has to be
    // all or nothing, so the marker must survive each refusal.
    spec.host = "untouched";
    std::string error;
    ASSERT_EQ(mdmlnk::ParseLineSpec(c.text, &spec, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(spec.host, "untouched");
      continue;
    }
    EXPECT_EQ(spec.kind, c.kind);
    // The kind decides which pair of fields is filled: host and port for TCP, device and baud for
    // serial.
    EXPECT_EQ(c.kind == K::Tcp ? spec.host : spec.device, c.where);
    EXPECT_EQ(c.kind == K::Tcp ? spec.port : spec.baud, c.portOrBaud);
    if (c.kind == K::Serial) {
      EXPECT_EQ(spec.parity, c.parity);
    }
    EXPECT_EQ(spec.modem, c.modem);
  }
}

// The refusals quote the field they refuse.
TEST(LineSpec, RefusalNamesTheField) {
  // The texts are compared whole, so a change of wording in the parser, or a new baud rate in its
  // list, has to be made here too.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"tcp:host:50x", "bad port '50x' (1 to 65535)"},
      {"serial:/dev/ttyS0:9600:X", "bad parity 'X' (N, E or O)"},
      {"serial:/dev/ttyS0:9601",
       "bad baud rate '9601' (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)"},
  };
  for (const auto& c : cases) {
    mdmlnk::LineSpec spec;
    std::string error;
    EXPECT_FALSE(mdmlnk::ParseLineSpec(c.text, &spec, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// The init string holds two blanks inside quotes, which must not split it into further options.
// The comma in the number must survive as well.
TEST(LineSpec, ModemOptionsKeepQuotedBlanks) {
  mdmlnk::LineSpec spec;
  std::string error;
  ASSERT_TRUE(mdmlnk::ParseLineSpec(
      "serial:/dev/ttyS1:2400:E init=\"AT&F E0 V1\" number=0,123 guard=200 dial=5 rings=2", &spec,
      &error))
      << error;
  // The spec has no bare "modem" word: giving modem options is enough to make the line a modem
  // line.
  EXPECT_TRUE(spec.modem);
  EXPECT_EQ(spec.modemOptions.init, "AT&F E0 V1");
  EXPECT_EQ(spec.modemOptions.number, "0,123");
  EXPECT_EQ(spec.modemOptions.guardMs, 200u);
  // The units differ between options: dial is given in seconds and stored in milliseconds, so 5
  // becomes 5000, while guard is in milliseconds already and stays 200.
  EXPECT_EQ(spec.modemOptions.dialTimeoutMs, 5000u);
  EXPECT_EQ(spec.modemOptions.rings, 2u);
}

// The directory and the open connections belong to the process, not to an object, so they are
// reset on both sides of a test. Otherwise a station listed by one test would be found by the
// next.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { mdmlnk::Reset(); }
  void TearDown() override { mdmlnk::Reset(); }
};

TEST_F(DirectoryTest, ListsEveryStationOfAGoodFile) {
  Listener peer;
  // Covers what a directory may hold besides entries: a comment line, a blank line, a comment
  // after an entry, and a station in lower-case hexadecimal, where 0a is dialled as 0x0A.
  const std::string text = "# stations\n\n05 tcp:127.0.0.1:" + std::to_string(peer.port) +
                           "   # gateway\n0a serial:/dev/null-device-absent:9600 number=10\n";
  std::string error;
  ASSERT_TRUE(mdmlnk::ParseStationDirectory(text, "dir.txt", &error)) << error;
  // Starts at a value other than the expected 0, so the check on ref proves that the connect wrote
  // it.
  uint16_t ref = 0xFFFF;
  EXPECT_EQ(MDMLNK_Connect(0x05, 500, &ref), mdmlnk::kOk);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(MDMLNK_Disconnect(ref), mdmlnk::kOk);
  // Listed, but the device cannot be opened: "modem not responding", not
  // "no free modem", which would make the dial wait for it.
  EXPECT_EQ(MDMLNK_Connect(0x0A, 500, &ref), mdmlnk::kNotResponding);
}

TEST_F(DirectoryTest, ABadLineListsNothingAndEveryFaultIsNamed) {
  const std::string text =
      "05 tcp:127.0.0.1:1502\n"
      "5 tcp:127.0.0.1:1503\n"
      "123 tcp:127.0.0.1:1\n"
      "07 serial:/dev/ttyS0:9600 modem\n"
      "08 ftp:somewhere\n";
  std::string error;
  ASSERT_FALSE(mdmlnk::ParseStationDirectory(text, "dir.txt", &error));
  // The faults come in file order, joined by newlines with none at the end, each led by the file
  // name and its line counted from 1.
  EXPECT_EQ(
      error,
      "dir.txt:2: station 5 already listed on line 1\n"
      "dir.txt:3: bad station '123' (two hexadecimal digits)\n"
      "dir.txt:4: a modem line needs number=DIGITS to dial\n"
      "dir.txt:5: unknown line 'ftp:somewhere' (tcp:HOST:PORT or serial:DEVICE:BAUD[:PARITY])");
  uint16_t ref = 0;
  EXPECT_EQ(MDMLNK_Connect(0x05, 500, &ref), mdmlnk::kNotResponding);  // not listed
  EXPECT_FALSE(mdmlnk::LoadStationDirectory("/nonexistent/dir.txt", &error));
  EXPECT_EQ(error, "/nonexistent/dir.txt: cannot read the station directory");
}

// ---- TCP line ------------------------------------------------------------------

class TcpLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t status = 99;
    // Accepting runs beside the dial, and the thread is joined before the first ASSERT. An early
    // return with the thread still joinable would end the process. The join comes back even if the
    // dial fails, because Accept gives up after two seconds.
    std::thread accept([&] { peer_ = listener_.Accept(); });
    line_ = mdmlnk::OpenTcpLine("127.0.0.1", listener_.port, &status);
    accept.join();
    ASSERT_EQ(status, mdmlnk::kOk);
    ASSERT_TRUE(line_);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    // A test that closes the peer itself sets peer_ to -1, so the descriptor is not closed a
    // second time here.
    if (peer_ >= 0) ::close(peer_);
  }
  Listener listener_;
  int peer_ = -1;
  std::unique_ptr<mdmlnk::Line> line_;
};

TEST_F(TcpLineTest, ReceiveTakesOnlyWhatIsWantedAndReturnsAtOnce) {
  // Ten bytes are waiting, and the two calls want 4 and then 6. The first must leave bytes 5 to 10
  // for the second, and neither may sit out its five seconds once it has what it wants.
  WriteText(peer_, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  uint8_t buf[16] = {};
  uint32_t got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(line_->Receive(buf, 4, &got, 5000), mdmlnk::kOk);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(line_->Receive(buf, 6, &got, 5000), mdmlnk::kOk);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[5], 10);
  EXPECT_LT(MsSince(start), 1000);
}

// Silence gives kCommError with a count of 0, but one byte out of three gives kOk with a count of
// 1. A caller therefore has to compare the count with what it asked for; the status alone does not
// prove a full reply.
TEST_F(TcpLineTest, TimeOutsAreBoundedAndTellSilenceFromAShortReply) {
  uint8_t buf[8] = {};
  uint32_t got = 99;
  auto start = Clock::now();
  EXPECT_EQ(line_->Receive(buf, 2, &got, 200), mdmlnk::kCommError);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(MsSince(start), 190);
  EXPECT_LT(MsSince(start), 1500);
  WriteText(peer_, {0x42});
  start = Clock::now();
  EXPECT_EQ(line_->Receive(buf, 3, &got, 200), mdmlnk::kOk);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], 0x42);
  EXPECT_LT(MsSince(start), 1500);
}

TEST_F(TcpLineTest, SendArrivesAndFlushDropsWhatIsPending) {
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x01, 0x85, 0xCF};
  EXPECT_EQ(line_->Send(frame, sizeof frame), mdmlnk::kOk);
  uint8_t seen[8] = {};
  // MSG_WAITALL makes recv wait for all eight bytes, since a stream may hand them over in parts.
  ASSERT_EQ(::recv(peer_, seen, sizeof seen, MSG_WAITALL), 8);
  EXPECT_EQ(std::memcmp(seen, frame, 8), 0);
  WriteText(peer_, {9, 9, 9});
  // Without this wait Flush could run before the nines arrive, and the Receive below would then
  // read a 9 in place of the 7.
  ASSERT_TRUE(WaitUntil([&] { return NotTakenIn(peer_) == 0; }));  // pending at the line
  line_->Flush();
  WriteText(peer_, {7});
  uint8_t buf[4] = {};
  uint32_t got = 0;
  EXPECT_EQ(line_->Receive(buf, 1, &got, 1000), mdmlnk::kOk);
  EXPECT_EQ(buf[0], 7);
}

TEST_F(TcpLineTest, APeerThatGoesAwayBreaksTheLineWithoutKillingUs) {
  ::close(peer_);
  // The descriptor number may be reused at once, so TearDown must not close it again.
  peer_ = -1;
  uint8_t buf[4] = {};
  uint32_t got = 0;
  EXPECT_EQ(line_->Receive(buf, 2, &got, 2000), mdmlnk::kBroken);
  // Writing to a closed socket must answer a status, not raise SIGPIPE.
  const std::vector<uint8_t> frame(200, 0x55);
  uint32_t status = mdmlnk::kOk;
  // The first sends after the close can still succeed, because the kernel takes the bytes before
  // the peer's reset comes back. The loop allows up to 20 tries for the break to show.
  for (int i = 0; i < 20 && status == mdmlnk::kOk; ++i) status = line_->Send(frame.data(), 200);
  EXPECT_EQ(status, mdmlnk::kBroken);
}

TEST_F(TcpLineTest, AbortCutsAWaitShort) {
  uint8_t buf[4] = {};
  uint32_t got = 0;
  uint32_t status = 0;
  const auto start = Clock::now();
  std::thread waiter([&] { status = line_->Receive(buf, 4, &got, 10000); });
  // Gives the waiter time to enter its ten-second Receive, so that Abort cuts a wait that is
  // really under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  line_->Abort();
  waiter.join();
  // Reading status here is free of a race because the waiter has been joined.
  EXPECT_EQ(status, mdmlnk::kBroken);
  EXPECT_LT(MsSince(start), 2000);
}

TEST(TcpLine, RefusedConnectionAnswersNotResponding) {
  uint16_t port;
  {
    // The inner scope closes the listener again, which leaves a port number that was free a moment
    // ago and on which nothing listens, so the connect is refused.
    Listener gone;
    port = gone.port;
  }
  uint32_t status = 0;
  EXPECT_EQ(mdmlnk::OpenTcpLine("127.0.0.1", port, &status), nullptr);
  EXPECT_EQ(status, mdmlnk::kNotResponding);
  // Names under .invalid are reserved and do not resolve. A failed lookup has to answer the same
  // status as a refused connection.
  EXPECT_EQ(mdmlnk::OpenTcpLine("no-such-host.invalid", 502, &status), nullptr);
  EXPECT_EQ(status, mdmlnk::kNotResponding);
}

// A resolver that answers only when released, and counts its calls.
struct StalledResolver {
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  // The returned function holds a bare pointer to this object, so the object has to outlive the
  // lookups that are still blocked in it.
  mdmlnk::Resolver Function() {
    return [this](const std::string&, const std::string&, const addrinfo*, addrinfo**) {
      // Counted before the wait, so a lookup that is still stuck is already in the total.
      calls.fetch_add(1);
      std::unique_lock guard(lock);
      cv.wait(guard, [this] { return released; });
      return EAI_NONAME;
    };
  }
  void Release() {
    {
      // The flag is set under the lock so that a lookup between its check and its wait cannot miss
      // the wake-up. It stays set, so later calls return without waiting.
      std::lock_guard guard(lock);
      released = true;
    }
    cv.notify_all();
  }
};

// A resolver that never answers must not hold a dial past its time-out,
// nor pile up threads dial after dial; a name it answers is dialled.
TEST(TcpLine, AHostNameLookupIsBoundedByTheConnectTimeOut) {
  auto resolver = std::make_shared<StalledResolver>();
  mdmlnk::SetResolver(resolver->Function());
  uint32_t status = 0;
  // Each dial gives up after its 150 ms and leaves one blocked lookup behind, so four dials leave
  // four.
  for (int i = 0; i < 4; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(mdmlnk::OpenTcpLine("gateway.test", 4001, &status, 150), nullptr);
    EXPECT_EQ(status, mdmlnk::kConnectionTimeout);
    EXPECT_GE(MsSince(start), 140);
    EXPECT_LT(MsSince(start), 1000);
  }
  EXPECT_EQ(mdmlnk::AbandonedLookups(), 4);
  const auto start = Clock::now();
  // With four lookups abandoned, a fifth dial is refused at once: it answers kNotResponding
  // instead of a time-out, takes under 100 ms, and the resolver's count stays at 4, which shows
  // that no new lookup was started.
  EXPECT_EQ(mdmlnk::OpenTcpLine("gateway.test", 4001, &status, 150), nullptr);
  EXPECT_EQ(status, mdmlnk::kNotResponding);
  EXPECT_LT(MsSince(start), 100);
  EXPECT_EQ(resolver->calls.load(), 4);
  // A numeric address needs no resolver, stalled or not.
  {
    Listener listener;
    std::thread accept([&] { ::close(listener.Accept()); });
    EXPECT_NE(mdmlnk::OpenTcpLine("127.0.0.1", listener.port, &status, 1000), nullptr);
    accept.join();
  }
  resolver->Release();
  // Waits up to two seconds for the released lookups to end. They use the resolver object, which
  // goes away at the end of the test.
  for (int i = 0; i < 200 && mdmlnk::AbandonedLookups() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mdmlnk::AbandonedLookups(), 0);

  // Only one name leads anywhere here, to the loopback address, so the test can tell a name that
  // resolves from one that does not without asking a real name server.
  mdmlnk::SetResolver([](const std::string& host, const std::string& service, const addrinfo* hints,
                         addrinfo** out) {
    return host == "gateway.test" ? ::getaddrinfo("127.0.0.1", service.c_str(), hints, out)
                                  : EAI_NONAME;
  });
  {
    Listener listener;
    std::thread accept([&] { ::close(listener.Accept()); });
    EXPECT_NE(mdmlnk::OpenTcpLine("gateway.test", listener.port, &status, 1000), nullptr);
    EXPECT_EQ(status, mdmlnk::kOk);
    accept.join();
    EXPECT_EQ(mdmlnk::OpenTcpLine("unknown.test", listener.port, &status, 1000), nullptr);
    EXPECT_EQ(status, mdmlnk::kNotResponding);
  }
  // The resolver is a process-wide setting; left in place, this one would serve the tests that run
  // later.
  mdmlnk::SetResolver(nullptr);
}

// ---- serial line on a pty -----------------------------------------------------

// A pty whose master is the peer; path names the slave for the line.
struct Pty {
  int master = -1;
  int held = -1;  // the slave kept open so the master never reads as hung up
  std::string path;
  Pty() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process,
    // where a hang-up could signal it.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    path = ::ptsname(master);
    held = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode turns off echo, line buffering and newline translation. Without it, bytes written
    // to the master could be echoed back or held until a newline. The master is then made
    // non-blocking, so the threads that write to it see a failed write when the buffer is full and
    // can still notice their stop flag.
    termios t{};
    ::tcgetattr(held, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(held, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (held >= 0) ::close(held);
    if (master >= 0) ::close(master);
  }
};

TEST(SerialLine, CarriesBytesBothWaysAndBreaksWhenThePeerCloses) {
  Pty pty;
  uint32_t status = 99;
  auto line = mdmlnk::OpenSerialLine(pty.path, 9600, 'N', nullptr, "", &status);
  ASSERT_TRUE(line) << status;
  const uint8_t frame[] = {0x02, 0x03, 0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(line->Send(frame, sizeof frame), mdmlnk::kOk);
  // The master does not block, so a read before the bytes have crossed the terminal would fail or
  // come up short.
  EXPECT_TRUE(WaitUntil([&] { return Readable(pty.master) >= 6; }));
  uint8_t seen[16] = {};
  EXPECT_EQ(::read(pty.master, seen, sizeof seen), 6);
  WriteText(pty.master, {0xAA, 0xBB, 0xCC});
  // The held descriptor and the line share one terminal, so the count seen here is what the line
  // has pending.
  ASSERT_TRUE(WaitUntil([&] { return Readable(pty.held) == 3; }));  // pending at the line
  line->Flush();
  uint8_t buf[4] = {};
  uint32_t got = 0;
  EXPECT_EQ(line->Receive(buf, 1, &got, 100), mdmlnk::kCommError);
  ::close(pty.held);
  // Marks both ends as closed, so the destructor does not close the numbers again.
  pty.held = -1;
  ::close(pty.master);
  pty.master = -1;
  EXPECT_EQ(line->Receive(buf, 1, &got, 2000), mdmlnk::kBroken);
}

TEST(SerialLine, APeerThatStopsReadingGivesAWriteErrorNotAHang) {
  Pty pty;  // nobody reads the master: the tty's buffer fills
  uint32_t status = 99;
  auto line = mdmlnk::OpenSerialLine(pty.path, 115200, 'N', nullptr, "", &status);
  ASSERT_TRUE(line) << status;
  const std::vector<uint8_t> frame(260, 0x5A);
  status = mdmlnk::kOk;
  int64_t longest = 0;
  // Up to 2000 frames of 260 bytes make 520,000 bytes, far more than the terminal buffers, so an
  // unread line is bound to fill. The slowest single Send is recorded because that one meets the
  // full buffer.
  for (int i = 0; i < 2000 && status == mdmlnk::kOk; ++i) {
    const auto start = Clock::now();
    status = line->Send(frame.data(), 260);
    longest = std::max(longest, MsSince(start));
  }
  EXPECT_EQ(status, mdmlnk::kWriteError);
  EXPECT_LT(longest, 2000);
}

TEST(SerialLine, AFloodingPeerNeitherStallsAReceiveNorAFlush) {
  Pty pty;
  uint32_t status = 99;
  auto line = mdmlnk::OpenSerialLine(pty.path, 9600, 'N', nullptr, "", &status);
  ASSERT_TRUE(line) << status;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::vector<uint8_t> junk(512, 0xFF);
    while (!stop) {
      // A negative result usually means the buffer is full. The short sleep leaves the processor
      // to the line under test.
      if (::write(pty.master, junk.data(), junk.size()) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  uint8_t buf[5] = {};
  uint32_t got = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    // The peer refills the input as fast as it is emptied, so a Flush that went on until nothing
    // was left might never return. The Receive after it must still find its five bytes promptly.
    line->Flush();
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(line->Receive(buf, 5, &got, 1000), mdmlnk::kOk);
    EXPECT_EQ(got, 5u);
    EXPECT_LT(MsSince(start), 1000);
  }
  stop = true;
  flood.join();
}

// Receive reads ahead: a reply taken in the driver's parts must come out in
// order, bytes beyond a reply must wait for the next Receive, Flush must drop
// them with the kernel's, and a Receive longer than the buffer still works.
// Writes in pieces of every size against Receives of every size, the
// buffer's edges (511, 512, 513) included: the stream comes out whole.
TEST(SerialLine, AStreamInRandomPiecesComesOutWholeThroughReadAhead) {
  Pty pty;
  uint32_t status = 99;
  auto line = mdmlnk::OpenSerialLine(pty.path, 115200, 'N', nullptr, "", &status);
  ASSERT_TRUE(line) << status;
  std::vector<uint8_t> stream(40000);
  // A fixed seed gives the same bytes and sizes on each run, so a failure can be repeated. The low
  // bits of such a generator have short cycles, so they are shifted out.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (uint8_t& b : stream) b = static_cast<uint8_t>(next());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer has its own generator state, because the main thread keeps drawing from seed for
    // its Receive sizes while this thread runs.
    uint32_t local = 777;
    size_t at = 0;
    while (at < stream.size() && !stop) {
      local = local * 1103515245u + 12345u;
      // Pieces run from 1 to 900 bytes, with the last one cut to what remains.
      const size_t n = std::min<size_t>(stream.size() - at, 1 + (local >> 8) % 900);
      size_t done = 0;
      while (done < n && !stop) {
        // A non-blocking write may take only part of a piece, so done counts what went out and the
        // rest is tried again.
        const ssize_t w = ::write(pty.master, stream.data() + at + done, n - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      at += n;
      // The low three bits run through a cycle of eight values, so one piece in eight is followed
      // by a pause. From 777 they go 6, 7, 4, 5, 2, 3, 0, which puts the first pause after the
      // seventh piece.
      if ((local & 7) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint32_t edges[] = {511, 512, 513, 1, 2, 3, 242, 700};
  std::vector<uint8_t> seen;
  std::vector<uint8_t> buf(1024);
  for (int i = 0; seen.size() < stream.size(); ++i) {
    // Every third call takes the next edge size, so calls 0, 3 and 6 want 511, 512 and 513; the
    // others want 1 to 1000. The cap at what is left keeps the last call from waiting for bytes
    // that will not come, and buf holds 1024, more than the largest request.
    const uint32_t want =
        std::min<uint32_t>(static_cast<uint32_t>(stream.size() - seen.size()),
                           i % 3 == 0 ? edges[(i / 3) % std::size(edges)] : 1 + next() % 1000);
    uint32_t got = 0;
    const uint32_t rc = line->Receive(buf.data(), want, &got, 2000);
    // The bytes are kept before the check, so that seen.size() - got gives the offset at which the
    // failed Receive began.
    seen.insert(seen.end(), buf.begin(), buf.begin() + got);
    if (rc != mdmlnk::kOk || got != want) {
      ADD_FAILURE() << "Receive of " << want << " answered " << rc << " with " << got
                    << " bytes at byte " << seen.size() - got;
      break;
    }
  }
  // After an early break nobody empties the terminal any more, and without this flag the writer
  // would retry for good and the join would hang.
  stop = true;
  writer.join();
  EXPECT_EQ(seen, stream);
}

TEST(SerialLine, BytesReadAheadComeOutInOrderUntilAFlushDropsThem) {
  Pty pty;
  uint32_t status = 99;
  auto line = mdmlnk::OpenSerialLine(pty.path, 9600, 'N', nullptr, "", &status);
  ASSERT_TRUE(line) << status;
  std::vector<uint8_t> reply(245 + 4);
  // Steps of 7 do not repeat a value within 256 bytes, so no two of these 249 bytes are equal and
  // a lost or swapped byte shows up.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 7 + 1);
  WriteText(pty.master, reply);
  ASSERT_TRUE(WaitUntil([&] { return Readable(pty.held) == static_cast<int>(reply.size()); }));
  std::vector<uint8_t> seen;
  uint8_t buf[1024] = {};
  uint32_t got = 0;
  // The parts add up to 2 + 1 + 242 + 2 = 247 of the 249 bytes, which leaves two unread for the
  // Flush below. All the bytes had arrived before the first part, so none of these calls should
  // have to wait.
  for (const uint32_t part : {2u, 1u, 242u, 2u}) {
    const auto start = Clock::now();
    ASSERT_EQ(line->Receive(buf, part, &got, 1000), mdmlnk::kOk);
    ASSERT_EQ(got, part);
    EXPECT_LT(MsSince(start), 500);
    seen.insert(seen.end(), buf, buf + got);
  }
  EXPECT_EQ(seen, std::vector<uint8_t>(reply.begin(), reply.end() - 2));
  line->Flush();  // two bytes are still held
  // Silence proves that Flush also dropped bytes the line had already taken from the terminal;
  // clearing the kernel's queue alone would leave them to turn up here.
  EXPECT_EQ(line->Receive(buf, 1, &got, 100), mdmlnk::kCommError);

  // More than the buffer holds, arriving in pieces, some of it read ahead.
  std::vector<uint8_t> big(700);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i ^ 0x5A);
  std::thread writer([&] {
    for (size_t at = 0; at < big.size(); at += 100) {
      WriteText(pty.master, std::vector<uint8_t>(big.begin() + static_cast<long>(at),
                                                 big.begin() + static_cast<long>(at + 100)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Asking for three bytes first lets the line read ahead while the rest is still coming. The next
  // call wants the other 697, so it has to join what is held with what arrives later, in order.
  ASSERT_EQ(line->Receive(buf, 3, &got, 2000), mdmlnk::kOk);
  ASSERT_EQ(got, 3u);
  seen.assign(buf, buf + 3);
  ASSERT_EQ(line->Receive(buf, 697, &got, 2000), mdmlnk::kOk);
  writer.join();
  ASSERT_EQ(got, 697u);
  seen.insert(seen.end(), buf, buf + got);
  EXPECT_EQ(seen, big);
}

TEST(SerialLine, APortInUseIsNoFreeModemUntilItIsHungUp) {
  Pty pty;
  uint32_t status = 99;
  auto first = mdmlnk::OpenSerialLine(pty.path, 9600, 'N', nullptr, "", &status);
  ASSERT_TRUE(first) << status;
  EXPECT_EQ(mdmlnk::OpenSerialLine(pty.path, 9600, 'N', nullptr, "", &status), nullptr);
  EXPECT_EQ(status, mdmlnk::kNoFreeModem);
  // HangUp itself gives the port back: the second open below succeeds while the first line object
  // still exists.
  EXPECT_EQ(first->HangUp(), mdmlnk::kOk);
  EXPECT_TRUE(mdmlnk::OpenSerialLine(pty.path, 9600, 'N', nullptr, "", &status)) << status;
}

// A port that is not there is no busy modem: nothing to wait for.
TEST(SerialLine, ADeviceThatCannotBeOpenedIsNotResponding) {
  uint32_t status = 0;
  EXPECT_EQ(mdmlnk::OpenSerialLine("/dev/no-such-tty", 9600, 'N', nullptr, "", &status), nullptr);
  EXPECT_EQ(status, mdmlnk::kNotResponding);
  // This device opens without trouble but is not a terminal, so the refusal has to come from a
  // later step than the open.
  EXPECT_EQ(mdmlnk::OpenSerialLine("/dev/null", 9600, 'N', nullptr, "", &status),
            nullptr);  // no tty
  EXPECT_EQ(status, mdmlnk::kNotResponding);
}

// The simulated stations served on a pty by a thread.
class ModemSim {
 public:
  // The guard time of 50 ms matches the one in FastModem, which keeps the escape to command mode
  // short. The ring interval can be shortened for tests that wait for a call.
  explicit ModemSim(std::vector<peraxsim::SimStation> stations, uint32_t ringIntervalMs = 2000) {
    peraxsim::ServeOptions options;
    options.modem = true;
    options.guardMs = 50;
    options.ringIntervalMs = ringIntervalMs;
    // The thread starts in the constructor body, when the members it uses already exist. The
    // lambda is mutable because it moves the stations out of its own capture.
    thread_ = std::thread([this, stations = std::move(stations), options]() mutable {
      peraxsim::ServeStream(pty_.master, std::move(stations), options, stop_, rings_, 0);
    });
  }
  ~ModemSim() {
    // The server has to be stopped and joined before the members go, as it still uses the pty and
    // both counters.
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return pty_.path; }
  void Ring() { rings_.fetch_add(1); }

 private:
  Pty pty_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rings_{0};
  std::thread thread_;
};

// Five stations, numbered 2 to 6, one for each way a dial can end. Only phone "2" connects. Each
// holds 0x1234 at holding address 0x10, the value the reading tests look for.
std::vector<peraxsim::SimStation> Stations() {
  std::vector<peraxsim::SimStation> stations;
  const std::pair<peraxsim::DialAnswer, const char*> answers[] = {
      {peraxsim::DialAnswer::Connect, "2"},    {peraxsim::DialAnswer::Busy, "30"},
      {peraxsim::DialAnswer::NoCarrier, "31"}, {peraxsim::DialAnswer::NoDialtone, "32"},
      {peraxsim::DialAnswer::Silent, "33"},
  };
  uint8_t number = 2;
  for (const auto& [answer, phone] : answers) {
    auto s = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, number++);
    s->SetHolding(0x10, 0x1234);
    stations.push_back({s, phone, answer});
  }
  return stations;
}

// Short time-outs keep failed dials quick: a modem that says nothing costs about half a second per
// wait.
mdmlnk::ModemOptions FastModem() {
  mdmlnk::ModemOptions m;
  m.init = "ATE0";
  m.guardMs = 50;
  m.commandTimeoutMs = 500;
  m.dialTimeoutMs = 500;
  return m;
}

TEST(ModemLine, DialAnswersMapToModemStatuses) {
  ModemSim sim(Stations());
  const mdmlnk::ModemOptions modem = FastModem();
  const struct {
    const char* number;
    uint32_t status;
  } cases[] = {
      {"30", mdmlnk::kTempError},          // BUSY
      {"31", mdmlnk::kConnectionTimeout},  // NO CARRIER
      {"32", mdmlnk::kNoFreeModem},        // NO DIALTONE
      {"33", mdmlnk::kNotResponding},      // nothing at all
      {"99", mdmlnk::kConnectionTimeout},  // nobody has that number
  };
  // The cases share one simulated modem, so each failed dial must also let go of the port and
  // leave the modem ready for the next number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    uint32_t status = 99;
    const auto start = Clock::now();
    EXPECT_EQ(mdmlnk::OpenSerialLine(sim.path(), 9600, 'N', &modem, c.number, &status), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_LT(MsSince(start), 3000);
  }
}

TEST(ModemLine, DialsReadsAndHangsUpSoTheNextDialWorks) {
  ModemSim sim(Stations());
  mdmlnk::ModemOptions modem = FastModem();
  modem.init = "ATZ";  // echo stays on: the dialler must skip its own command
  // The second round dials on the same simulator, so it succeeds only if the first HangUp really
  // ended the call and released the port.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    uint32_t status = 99;
    auto line = mdmlnk::OpenSerialLine(sim.path(), 9600, 'N', &modem, "2", &status);
    ASSERT_TRUE(line) << status;
    // Asks station 2 to read one holding register at 0x0010; the last two bytes are the checksum.
    // The reply has 7 bytes: station, function, byte count, two data bytes and a checksum of two,
    // so the value lies in reply[3] and reply[4], high byte first.
    const uint8_t request[] = {0x02, 0x03, 0x00, 0x10, 0x00, 0x01, 0x85, 0xFC};
    ASSERT_EQ(line->Send(request, sizeof request), mdmlnk::kOk);
    uint8_t reply[7] = {};
    uint32_t got = 0;
    EXPECT_EQ(line->Receive(reply, 7, &got, 2000), mdmlnk::kOk);
    ASSERT_EQ(got, 7u);
    EXPECT_EQ(reply[3], 0x12);
    EXPECT_EQ(reply[4], 0x34);
    EXPECT_EQ(line->HangUp(), mdmlnk::kOk);
  }
}

TEST(ModemLine, AModemThatNeverAnswersIsNotRespondingWithinTheCommandTimeOut) {
  Pty quiet;  // nobody serves it
  const mdmlnk::ModemOptions modem = FastModem();
  uint32_t status = 99;
  const auto start = Clock::now();
  EXPECT_EQ(mdmlnk::OpenSerialLine(quiet.path, 9600, 'N', &modem, "2", &status), nullptr);
  EXPECT_EQ(status, mdmlnk::kNotResponding);
  // The command time-out is 500 ms; the bound leaves slack for a slow machine yet still catches a
  // dial that hangs.
  EXPECT_LT(MsSince(start), 2000);
}

// ---- answering ----------------------------------------------------------------

class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { mdmlnk::Reset(); }
  void TearDown() override { mdmlnk::Reset(); }
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit. Otherwise it is tried again about every 10 ms.
  static bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto start = Clock::now();
    while (!done()) {
      if (MsSince(start) > ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(AnswerTest, RingBecomesAnIncomingCallAndTheWatcherWatchesAgainAfterHangUp) {
  ModemSim sim(Stations(), 300);
  // The spec has no number, which is fine for answering; the station directory refuses such a line
  // because it would have to dial.
  mdmlnk::LineSpec spec;
  std::string error;
  ASSERT_TRUE(mdmlnk::ParseLineSpec(
      "serial:" + sim.path() + ":9600 modem init=ATE0 guard=50 dial=2", &spec, &error))
      << error;
  // Set from the callback and polled by the test, hence atomic. A reference of 0 is valid, so -1
  // stands for no call yet. It is declared before the answerer, so it outlives the callback that
  // refers to it.
  std::atomic<int> lastRef{-1};
  auto answerer = mdmlnk::StartAnswering(
      spec, [&](int ref) { lastRef = ref; }, &error);
  ASSERT_TRUE(answerer) << error;
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    // Cleared before the ring, or the second round would take the first call's reference for a new
    // one.
    lastRef = -1;
    // The simulated modem rings only on hook: after the last call's hang-up.
    ASSERT_TRUE(WaitFor([&] { return answerer->Watching(); }, 30000));
    sim.Ring();
    ASSERT_TRUE(WaitFor([&] { return lastRef.load() >= 0; }, 30000));
    EXPECT_EQ(answerer->Calls(), call);
    const uint16_t ref = static_cast<uint16_t>(lastRef.load());
    // The ring station (the first) is on the line.
    const uint8_t request[] = {0x02, 0x03, 0x00, 0x10, 0x00, 0x01, 0x85, 0xFC};
    ASSERT_EQ(MDMLNK_Send(ref, request, sizeof request), mdmlnk::kOk);
    uint8_t reply[7] = {};
    uint32_t got = 0;
    EXPECT_EQ(MDMLNK_Receive(ref, reply, 7, &got), mdmlnk::kOk);
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(reply[4], 0x34);
    // Ending the call through the library is what lets the watcher have the line again; the next
    // round waits for that before it rings.
    EXPECT_EQ(MDMLNK_Disconnect(ref), mdmlnk::kOk);
  }
}

TEST_F(AnswerTest, EndlessRingingWithoutCarrierMakesNoCallAndStopsPromptly) {
  Pty pty;
  std::atomic<bool> stop{false};
  // A peer that rings without pause and answers ATA with NO CARRIER.
  std::thread flood([&] {
    const std::string ring = "\r\nRING\r\n";
    uint8_t scratch[256];
    while (!stop) {
      (void)!::write(pty.master, ring.data(), ring.size());
      // Whatever the line writes, an init string or an answer command, gets NO CARRIER, so no
      // attempt can end in a connection.
      if (::read(pty.master, scratch, sizeof scratch) > 0) {
        const std::string nc = "\r\nNO CARRIER\r\n";
        (void)!::write(pty.master, nc.data(), nc.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  mdmlnk::LineSpec spec;
  std::string error;
  ASSERT_TRUE(mdmlnk::ParseLineSpec("serial:" + pty.path + ":9600 modem dial=1", &spec, &error))
      << error;
  auto answerer = mdmlnk::StartAnswering(
      spec, [](int) {}, &error);
  ASSERT_TRUE(answerer) << error;
  // Longer than the one second given by dial=1, so an answer attempt has time to run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(answerer->Calls(), 0);
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);
  const auto start = Clock::now();
  // The ringing goes on during the reset, so the watcher has to stop in the middle of the traffic
  // and not wait for a quiet line. The flood is stopped only after the time has been taken.
  answerer.reset();
  EXPECT_LT(MsSince(start), 1500);
  stop = true;
  flood.join();
}

TEST(Answering, NeedsASerialModemLine) {
  mdmlnk::LineSpec spec;
  std::string error;
  // The spec itself is valid, so the refusal below comes from StartAnswering and not from the
  // parser.
  ASSERT_TRUE(mdmlnk::ParseLineSpec("tcp:127.0.0.1:502", &spec, &error));
  EXPECT_EQ(mdmlnk::StartAnswering(
                spec, [](int) {}, &error),
            nullptr);
  EXPECT_EQ(error, "answering needs a serial line through a modem");
}

}  // namespace

#endif  // !_WIN32
