// pymodbus, a Modbus implementation nobody here wrote, on both ends:
// - as a generic RTU slave dialled by vpihost with the built driver over a
//   TCP line and over a pty pair made by socat, listed in NOCHECK: every
//   kind of read and the writes, each value checked against the map the
//   server itself reports;
// - as a master of p200sim over --tcp and --pty, exceptions included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kHost = std::string(VPIKTX_BUILD_DIR) + "/vpihost";
const std::string kServer =
    std::string(VPIKTX_SOURCE_DIR) + "/tests/interop/pymodbus_rtu_server.py";
const std::string kClient =
    std::string(VPIKTX_SOURCE_DIR) + "/tests/interop/pymodbus_rtu_client.py";
constexpr int kSlave = 0x11;

// Why pymodbus cannot be used here, or "" when it can.
std::string PymodbusMissing() {
  const std::string python = VPIKTX_PYTHON3;
  if (python.empty()) return "python3 is not installed";
  std::string out;
  const int rc =
      interop::Run(python +
                       " -c 'import pymodbus, serial, serial_asyncio; "
                       "assert pymodbus.__version__.startswith(\"3.\"), pymodbus.__version__'",
                   &out);
  if (rc != 0) {
    return "pymodbus 3 is not importable by " + python +
           " (Debian packages python3-pymodbus python3-serial python3-serial-asyncio): " + out;
  }
  return "";
}

using Map = std::map<std::string, std::vector<long>>;

// The server's map file: one line per table, its name and its values.
Map ReadMap(const fs::path& path) {
  Map map;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    long v;
    while (fields >> v) map[name].push_back(v);
  }
  return map;
}

std::string Join(const std::vector<long>& values, size_t from, size_t count) {
  std::string out;
  // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict) on the sum of strings.
  for (size_t i = from; i < from + count; ++i) {
    if (!out.empty()) out += ' ';
    out += std::to_string(values.at(i));
  }
  return out;
}

// Words high first as an IEEE float, printed as vpihost compares it.
std::string FloatOf(long high, long low) {
  const uint32_t bits = (static_cast<uint32_t>(high) << 16) | static_cast<uint32_t>(low);
  float f;
  std::memcpy(&f, &bits, 4);
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
  return text;
}

class PymodbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = PymodbusMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    char pattern[] = "/tmp/pymodbus-interop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    server_.reset();
    socat_.reset();
    sim_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A pty pair; the two ends' paths, or "" when socat is missing.
  bool PtyPair(std::string* a, std::string* b) {
    if (std::string(VPIKTX_SOCAT).empty()) return false;
    *a = (dir_ / "pty-a").string();
    *b = (dir_ / "pty-b").string();
    socat_ = std::make_unique<interop::Child>(
        std::vector<std::string>{VPIKTX_SOCAT, "pty,raw,echo=0,link=" + *a,
                                 "pty,raw,echo=0,link=" + *b},
        false);
    for (int i = 0; i < 3000 && !(fs::exists(*a) && fs::exists(*b)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(*a) && fs::exists(*b);
  }

  // The pymodbus slave on "--tcp 0" or "--serial DEVICE"; returns its
  // ready line.
  std::string StartServer(const std::vector<std::string>& where) {
    std::vector<std::string> argv = {VPIKTX_PYTHON3, kServer};
    argv.insert(argv.end(), where.begin(), where.end());
    argv.insert(argv.end(),
                {"--slave", std::to_string(kSlave), "--map", (dir_ / "map.txt").string()});
    server_ = std::make_unique<interop::Child>(argv);
    return server_->Started() ? server_->FirstLine() : "";
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  fs::path dir_;
  std::unique_ptr<interop::Child> socat_;
  std::unique_ptr<interop::Child> server_;
  std::unique_ptr<interop::Child> sim_;
};

// The first coil from 0xA10 on that holds value: the coil writes go where
// the value changes.
size_t CoilHolding(const Map& m, long value) {
  size_t at = 0xA10;
  while (m.at("co").at(at) != value) ++at;
  return at;
}

std::string CoilText(size_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "111%04zX", address);
  return text;
}

// A session script whose expectations are the server's map.
std::string Session(const Map& m, bool withNoCheck) {
  const auto& hr = m.at("hr");
  const auto& ir = m.at("ir");
  const auto& co = m.at("co");
  const auto& di = m.at("di");
  const std::string wcoOn = CoilText(CoilHolding(m, 0));   // set a coil that is 0
  const std::string wcoOff = CoilText(CoilHolding(m, 1));  // clear one that is 1
  std::string s =
      "int VPIKTX01.INT\ngates gates.db\nstations stations.txt\ncoldstart partial\nparse\n"
      "write S_ON 1\n";
  if (!withNoCheck) {
    return s +
           "expect status 1\nexpect log VPIKTX> CheckStation() MDMLNK_Receive() comm. error "
           "(0/10)\n"
           "expect log VPIKTX01 11: OUTCALL (on-line) wrong PLC address\n";
  }
  s += "expect status 0\n";
  s += "expect value S_WORD " + std::to_string(hr.at(0x10)) + "\n";
  s += "expect value S_BIT " + std::to_string((hr.at(0x11) >> 3) & 1) + "\n";
  s += "expect value S_INWORD " + std::to_string(ir.at(0x20)) + "\n";
  s += "expect value S_COIL " + std::to_string(co.at(0x12)) + "\n";
  s += "expect value S_INBIT " + std::to_string(di.at(0x13)) + "\n";
  s += "expect value S_COUNTER " +
       std::to_string(((hr.at(0x200) << 16) | hr.at(0x201)) & 0xFFFFFF) + "\n";
  s += "expect value S_FLOAT " + FloatOf(hr.at(0x302), hr.at(0x303)) + "\n";
  s += "expect value S_FLOATS " + FloatOf(hr.at(0x300), hr.at(0x301)) + " " +
       FloatOf(hr.at(0x302), hr.at(0x303)) + " " + FloatOf(hr.at(0x304), hr.at(0x305)) + "\n";
  s += "expect value S_WORDS120 " + Join(hr, 0x800, 120) + "\n";
  s += "expect value S_INWORDS120 " + Join(ir, 0x900, 120) + "\n";
  s += "expect value S_COILS1920 " + Join(co, 0x100, 1920) + "\n";
  s += "expect value S_INBITS1920 " + Join(di, 0x400, 1920) + "\n";
  s += "write S_WWORD 4242\nexpect status 0\nexpect value S_WWORD 4242\n";
  s += "write " + wcoOn + " 1\nexpect status 0\nexpect value " + wcoOn + " 1\n";
  s += "write " + wcoOff + " 0\nexpect status 0\nexpect value " + wcoOff + " 0\n";
  s += "write S_WBLOCK 1 2 43981 65535\nexpect status 0\nexpect value S_WBLOCK 1 2 43981 65535\n";
  // Past the server's map: its illegal-address exception.
  s +=
      "read S_BEYOND\nexpect status 1\nexpect log VPIKTX> DoRead() received 0x80 error code, 02h\n";
  s += "write S_OFF 1\nexpect status 0\n";
  return s;
}

std::string Gates(const Map& m) {
  const std::string extra = "*  S_CO_ON " + CoilText(CoilHolding(m, 0)) +
                            " 6 1 1 1 0\n*  S_CO_OFF " + CoilText(CoilHolding(m, 1)) +
                            " 6 1 1 1 0\n";
  return std::string(
             "*  S_ON         11E0000   0 1    1 1 0\n"
             "*  S_OFF        11D0000   0 1    1 1 0\n"
             "*  S_HISTORY    11I0000   0 1    1 1 0\n"  // lets vpihost see no collection runs
             "*  S_WORD       1130010   0 1    1 1 0\n"
             "*  S_BIT        11300113  6 1    1 1 0\n"
             "*  S_INWORD     1140020   0 1    1 1 0\n"
             "*  S_COIL       1110012   6 1    1 1 0\n"
             "*  S_INBIT      1120013   6 1    1 1 0\n"
             "*  S_COUNTER    11C0200   4 1    1 1 0\n"
             "*  S_FLOAT      11F0302   3 1    1 1 0\n"
             "*  S_FLOATS     11F0300   3 3    1 1 0\n"
             "*  S_WORDS120   1130800   0 120  1 1 0\n"
             "*  S_INWORDS120 1140900   0 120  1 1 0\n"
             "*  S_COILS1920  1110100   6 1920 1 1 0\n"
             "*  S_INBITS1920 1120400   6 1920 1 1 0\n"
             "*  S_WWORD      1130A00   0 1    1 1 0\n"
             "*  S_WBLOCK     1130B00   0 4    1 1 0\n"
             "*  S_BEYOND     1131000   0 1    1 1 0\n") +
         extra;
}

TEST_F(PymodbusTest, VpihostDialsAGenericSlaveListedInNoCheck) {
  const bool socat = !std::string(VPIKTX_SOCAT).empty();
  for (const char* transport : {"tcp", "pty"}) {
    if (!socat && std::string(transport) == "pty") continue;
    SCOPED_TRACE(transport);
    std::string line;
    if (std::string(transport) == "tcp") {
      const std::string ready = StartServer({"--tcp", "0"});
      ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
      line = "tcp:127.0.0.1:" + ready.substr(6);
    } else {
      std::string a, b;
      ASSERT_TRUE(PtyPair(&a, &b));
      ASSERT_EQ(StartServer({"--serial", a}), "ready");
      line = "serial:" + b + ":9600";
    }
    const Map before = ReadMap(dir_ / "map.txt");
    ASSERT_EQ(before.size(), 4u);
    // The failing dial last: what it leaves on the line is not read again.
    for (bool noCheck : {true, false}) {
      SCOPED_TRACE(noCheck ? "NOCHECK" : "without NOCHECK");
      Write("stations.txt", "11 P200X " + line + "\n");
      Write("VPIKTX01.INT", std::string("P200X = 11\nIFG = 0\nCOMM_TIMEOUT = 1\n") +
                                (noCheck ? "NOCHECK = 11\n" : ""));
      Write("gates.db", Gates(before));
      const std::string script = Write("session.vpi", Session(before, noCheck));
      std::string out;
      const int rc = interop::Run("'" + kHost + "' run '" + script + "'", &out, 60);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(out.find("expect failed"), std::string::npos) << out;
    }
    // The writes as the server holds them; nothing else changed.
    Map after = ReadMap(dir_ / "map.txt");
    Map want = before;
    want["hr"][0xA00] = 4242;
    want["hr"][0xB00] = 1;
    want["hr"][0xB01] = 2;
    want["hr"][0xB02] = 43981;
    want["hr"][0xB03] = 65535;
    want["co"][CoilHolding(before, 0)] = 1;
    want["co"][CoilHolding(before, 1)] = 0;
    EXPECT_TRUE(after == want) << "the server's map differs from the writes made";
    server_.reset();
    socat_.reset();
  }
  if (!socat) GTEST_SKIP() << "the pty transport was not run: socat is not installed";
}

// vpihost's tools against a generic slave: the probe stops after the data
// check and passes; a poll over one call reads the slave's floats, every
// frame traced.
TEST_F(PymodbusTest, VpihostProbesAndPollsAGenericSlave) {
  const std::string ready = StartServer({"--tcp", "0"});
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  Write("stations.txt", "11 P200X tcp:127.0.0.1:" + ready.substr(6) + "\n");
  Write("slave.INT", "P200X = 11\nIFG = 0\nCOMM_TIMEOUT = 1\nNOCHECK = 11\n");
  const std::string files = " --stations '" + (dir_ / "stations.txt").string() + "' --int '" +
                            (dir_ / "slave.INT").string() + "'";
  std::string out;
  int rc = interop::Run("'" + kHost + "' probe 11" + files, &out, 60);
  EXPECT_EQ(rc, 0) << out;
  for (const char* line :
       {"identity exchange: off (NOCHECK)\n", "data: holding registers 0x0001 to 0x0004 read: ",
        "clock, file table: not read (NOCHECK, and register 1 holds no Perax clock: a generic "
        "slave)\n",
        "hung up\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  rc = interop::Run(
      "'" + kHost + "' --trace read 11 30300 6 --every 50 --count 3 --format float" + files, &out,
      60);
  EXPECT_EQ(rc, 0) << out;
  size_t polls = 0;
  for (size_t at = out.find(" 3.25 -1234.5 0.1\n"); at != std::string::npos;
       at = out.find(" 3.25 -1234.5 0.1\n", at + 1))
    ++polls;
  EXPECT_EQ(polls, 3u) << out;
  EXPECT_NE(out.find("VPIKTX: TRACE plc 11 read sent 11 03 03 00 00 06 "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("identity sent"), std::string::npos) << out;
}

// pymodbus as a master of p200sim's built-in stations.
TEST_F(PymodbusTest, MasterOfP200simOverTcpAndPty) {
  const std::string ops =
      " hr 2 0x10 10 ir 1 0x40 1 co 1 0x20 4 di 3 0x30 2 hr 1 0x50 2 hr 2 0x60 2"
      " whr 3 500 4242 hr 3 500 1 whr 2 600 11 22 33 hr 2 600 3 wco 3 0x50 1 co 3 0x50 1"
      " fc7 2 hr 2 0xFFFF 2 whr 2 0x0102 5 hr 9 0x10 1";
  const std::vector<std::string> expected = {
      "hr 2 16 = 100 101 102 103 104 105 106 107 108 109",
      "ir 1 64 = 1000",
      "co 1 32 = 1 0 1 0",
      "di 3 48 = 1 0",
      "hr 1 80 = 1 4464",   // 70000, high word first
      "hr 2 96 = 16464 0",  // 3.25
      "whr 3 500 = ok",
      "hr 3 500 = 4242",
      "whr 2 600 = ok",
      "hr 2 600 = 11 22 33",
      "wco 3 80 = ok",
      "co 3 80 = 1",
      "fc7 2 = exception 1",       // illegal function
      "hr 2 65535 = exception 2",  // illegal address: past the registers
      "whr 2 258 = exception 2",   // illegal address: the file header
      "hr 9 16 = no reply",        // no such station on the line
  };
  for (const char* transport : {"--tcp", "--pty"}) {
    SCOPED_TRACE(transport);
    sim_ = std::make_unique<interop::Child>(
        std::string(transport) == "--tcp" ? std::vector<std::string>{VPIKTX_P200SIM, "--tcp", "0"}
                                          : std::vector<std::string>{VPIKTX_P200SIM, "--pty"});
    const std::string first = sim_->FirstLine();
    ASSERT_FALSE(first.empty());
    const std::string where =
        std::string(transport) == "--tcp" ? "--tcp 127.0.0.1:" + first : "--serial " + first;
    std::string out;
    EXPECT_EQ(
        interop::Run(std::string(VPIKTX_PYTHON3) + " '" + kClient + "' " + where + ops, &out, 60),
        0)
        << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines, expected) << out;
    sim_.reset();
  }
}

}  // namespace
