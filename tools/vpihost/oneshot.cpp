// vpihost read and write: one gate of a station read or written through the
// driver's own parser, dial, read or write and hang-up, in a scratch
// instance, with no gate database or script.
#include <chrono>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "host_os.h"
#include "orvhost/orvhost_control.h"
#include "output.h"
#include "setup.h"
#include "maintenance_commands.h"

namespace vpihost {
namespace {

// Gives no exit code itself: RunOneShot pairs the call with 2 through the comma operator. All of
// it goes to stderr, so stdout stays empty on a usage error.
void Usage(const std::string& command, const std::string& fault) {
  std::fprintf(stderr, "vpihost: %s: %s\n", command.c_str(), fault.c_str());
  std::fprintf(
      stderr,
      "usage: vpihost [options] read STATION ADDRESS [COUNT] --stations FILE [--int FILE]\n"
      "                 [--every MS [--count N]] [--format int|hex|float|csv|json]\n"
      "       vpihost [options] write STATION ADDRESS VALUE... --stations FILE [--int FILE]\n"
      "ADDRESS: a gate address without its station: TYPE AAAA [BIT], TYPE one of 1 2 3 4 C F\n"
      "(30100: word 0x0100; 30100F: its bit 15; F0300: a float; C0200: a counter)\n");
}

// The host gate type that fits a memory type.
int32_t HostTypeOf(char type, bool bit) {
  // Types 1 and 2 hold bits whatever the caller passes, so `bit` matters only in the default
  // branch, for types 3 and 4: 30100 gives 2, a word, and 30100F gives 6, a bit.
  switch (type) {
    case '1':
    case '2': return 6;
    case 'C': return 5;
    case 'F': return 3;
    default: return bit ? 6 : 2;
  }
}

// How a read is shown: the list of elements with their registers, or one
// line a read in a format for tools.
enum class Format { kList, kInt, kHex, kFloat, kCsv, kJson };

// The defaults mean one read shown as a list. ReadOneShotArgs refuses 0 for both numbers, so a
// negative value can only mean "not given".
struct Polling {
  int64_t everyMs = -1;  // < 0: one read
  int64_t count = -1;    // polls; < 0 until interrupted
  Format format = Format::kList;
};

// Atomic: the handler may run on one of the driver's threads.
std::atomic<int> gStop{0};
// Only sets the flag, since little else is allowed in a signal handler. Poll looks at it between
// reads and does the hanging up.
extern "C" void OnStopSignal(int) { gStop = 1; }

// SIGINT and SIGTERM end a poll that has no count, between two reads, so
// that the station is hung up; the handlers before are put back after.
class StopSignals {
 public:
  StopSignals() {
    // Cleared before the handlers go in: the other order could wipe out a signal that came in
    // between, and a stop left from an earlier poll would end this one before its first read.
    gStop = 0;
    oldInt_ = std::signal(SIGINT, OnStopSignal);
    oldTerm_ = std::signal(SIGTERM, OnStopSignal);
  }
  ~StopSignals() {
    std::signal(SIGINT, oldInt_);
    std::signal(SIGTERM, oldTerm_);
  }
  // A copy would put the old handlers back at its own end, while the first object still counted on
  // the new ones.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void (*oldInt_)(int);
  void (*oldTerm_)(int);
};

// One command over one connection. Run sets connected_ once the dial succeeds, HangUp clears it,
// and the destructor hangs up if it is still set, so an early return needs no clean-up of its own.
// The Host is only borrowed and must outlive the object.
class OneShot {
 public:
  OneShot(Host& host, const std::string& command, uint8_t station, const Polling& polling)
      : host_(host),
        command_(command),
        st_(station),
        polling_(polling),
        info_(polling.format == Format::kList ? stdout : stderr) {}

  // Parses the gate, dials, reads or writes, and hangs up, stopping at the first step that fails.
  // The address must have passed ReadOneShotArgs, as its type and digits are taken by position.
  // For a write, count must be the number of values.
  int Run(const std::string& address, int32_t count, const std::vector<uint32_t>& values,
          bool noCheck) {
    char text[16];
    // The full gate address is the station as two hex digits, then the user's text: station 10
    // with 30100 makes 0A30100.
    std::snprintf(text, sizeof text, "%02X", st_);
    gateText_ = text + address;
    const char type = address[0];
    // Six characters are the type, four digits and a bit digit. Types 1 and 2 need no flag here,
    // since HostTypeOf settles them by the type alone.
    const bool bit = (type == '3' || type == '4') && address.size() == 6;
    std::vector<GateEntry> gates;
    auto add = [&](const std::string& name, const std::string& addr, int32_t hostType, int32_t n) {
      GateEntry g;
      // The id is the gate's place in the list, taken before the push, so the ids run from 0 to 3.
      g.id = static_cast<uint32_t>(gates.size());
      g.name = name;
      g.address = addr;
      g.hostGateType = hostType;
      g.count = n;
      gates.push_back(g);
    };
    // E and D control the connection: writing 1 to E dials, reading E in Poll tells whether the
    // connection still stands, and writing 1 to D hangs up.
    add("E", std::string(text) + "E0000", 0, 1);
    add("D", std::string(text) + "D0000", 0, 1);
    add("I", std::string(text) + "I0000", 0, 1);
    add("GATE", gateText_, HostTypeOf(type, bit), count);
    host_.SetGates(gates);
    // The log is emptied before a step so that the driver lines Fail prints belong to that step
    // and not to an earlier one.
    orvhost::ClearLog();
    host_.ParseGates();
    HostGate* gate = host_.FindName("GATE");
    if (gate == nullptr || gate->parseStatus != 0) return Fail("address " + gateText_);
    // Takes the four digits after the type and leaves a bit digit out, so 30100F gives 0x0100. The
    // base must be 16: with base 0 the leading zero would make the text octal.
    register_ = static_cast<unsigned>(std::strtoul(address.substr(1, 4).c_str(), nullptr, 16));
    std::fprintf(info_, "gate %s: station %02X type %c address 0x%04X%s, %d element(s)\n",
                 gateText_.c_str(), st_, type, register_,
                 gate->address.bitNumber >= 0
                     ? (" bit " + std::to_string(gate->address.bitNumber)).c_str()
                     : "",
                 count);

    orvhost::ClearLog();
    if (host_.Write(*host_.FindName("E"), {1}) != 0) return Fail(RefusedConnectStep(host_, st_));
    // Set only after the dial succeeded, so a refused one leaves the destructor nothing to hang
    // up.
    connected_ = true;
    std::fprintf(info_, "dial: connected%s\n",
                 noCheck ? " (NOCHECK: no identity exchange)" : ", identity checked");

    orvhost::ClearLog();
    if (command_ == "read") {
      const int rc = polling_.everyMs < 0 ? ReadOnce(*gate) : Poll(*gate);
      // A code other than 0 goes straight out. Poll may have hung up by then; if not, the
      // destructor does.
      if (rc != 0) return rc;
    } else {
      const int32_t rc = host_.Write(*gate, values);
      if (rc != 0) return Fail("write");
      // What is shown after a write is the values sent, not a read back from the station. They
      // become doubles because that is what Print takes from a Reading.
      std::vector<double> shown(values.begin(), values.end());
      Reading r;
      r.values = shown;
      std::printf("written:\n");
      Print(*gate, r);
    }
    // A failed hang-up turns an otherwise good run into exit code 1.
    return HangUp() ? 0 : Fail("hang-up");
  }

  ~OneShot() {
    // Covers the returns made with the line up, such as a failed read or write. The result is
    // dropped, as the exit code is settled by then.
    if (connected_) HangUp();
  }

 private:
  int ReadOnce(HostGate& gate) {
    Reading r = host_.Read(gate);
    if (r.status != 0) return Fail("read");
    if (polling_.format == Format::kList) {
      Print(gate, r);
    } else {
      Show(gate, r, false);
    }
    return 0;
  }

  // Reads every everyMs over the one connection, each read on its line
  // with its time; a read that takes longer starts the next at once.
  int Poll(HostGate& gate) {
    // Lives until Poll returns, so the HangUp after a stop still runs under these handlers, and a
    // second Ctrl-C does not cut it short.
    StopSignals signals;
    using Clock = std::chrono::steady_clock;
    const auto every = std::chrono::milliseconds(polling_.everyMs);
    // Due at once, so the first read does not wait for an interval.
    auto next = Clock::now();
    int64_t done = 0, failed = 0;
    while (polling_.count < 0 || done < polling_.count) {
      while (gStop == 0 && Clock::now() < next) {
        const auto left = next - Clock::now();
        // Sleeps at most 50 ms at a time, so a stop is noticed quickly even when the interval is
        // hours long.
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
      }
      if (gStop != 0) break;
      next += every;
      // Keeps missed intervals from piling up into a burst of reads. With 1000 ms, a first read
      // lasting 2500 ms leaves next at 1000; the step above makes it 2000, already past, so it
      // moves up to 2500.
      if (next < Clock::now()) next = Clock::now();
      orvhost::ClearLog();
      Reading r = host_.Read(gate);
      // Failed reads count too: --count 10 ends after ten attempts, not ten good readings.
      ++done;
      if (r.status == 0) {
        Show(gate, r, true);
        continue;
      }
      ++failed;
      const int code = ExceptionCode();
      std::fprintf(info_, "%s read failed%s%s\n", Stamp().c_str(), code >= 0 ? ": " : "",
                   code >= 0 ? ExceptionName(code).c_str() : "");
      // A failed read need not mean a lost line, since a station can answer with an exception and
      // stay connected. E decides: polling goes on only if it can be read and holds less than 255.
      const Reading e = host_.Read(*host_.FindName("E"));
      if (e.status != 0 || e.values.empty() || e.values[0] >= 255) {
        // With the connection gone there is nothing to hang up, so the destructor must not try.
        connected_ = false;
        return Fail("poll " + std::to_string(done) + " (the connection is gone)");
      }
    }
    if (gStop != 0) {
      std::fprintf(info_, "stopped after %lld poll(s)\n", static_cast<long long>(done));
      HangUp();
      // 130 is the shell's usual code for a program ended by SIGINT, 128 + 2; a stop by SIGTERM
      // gets it as well.
      return 130;
    }
    // One failed poll is enough for exit code 1, even if later ones succeeded. When none failed,
    // the line is left up and Run hangs up.
    if (failed != 0) {
      std::fprintf(info_, "%lld of %lld poll(s) failed\n", static_cast<long long>(failed),
                   static_cast<long long>(done));
      HangUp();
      return 1;
    }
    return 0;
  }

  // The register of element k, as the address text counts them.
  unsigned RegisterOf(const HostGate& gate, size_t k) const {
    // A 32-bit element takes two registers: for F0300, element 2 is at 0x0300 + 2 * 2 = 0x0304.
    const unsigned step = gate.address.width == 32 ? 2 : 1;
    return register_ + static_cast<unsigned>(k) * step;
  }

  // The element's content as an integer: a bit, a word, a counter, or a
  // float's 32 bits.
  static uint32_t Raw(const Reading& r, size_t k) {
    if (!r.isFloat) return static_cast<uint32_t>(r.values[k]);
    // The double is narrowed to a float first, so the copied bits are the 32-bit pattern: 1.0
    // gives 0x3F800000.
    const auto f = static_cast<float>(r.values[k]);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
  }

  // Word pairs read as floats, the first word high.
  static std::vector<float> Floats(const Reading& r) {
    std::vector<float> out;
    if (r.isFloat) {
      for (double v : r.values) out.push_back(static_cast<float>(v));
      return out;
    }
    // Takes two words a turn: 0x3F80 and 0x0000 join to 0x3F800000, which is 1.0. A last word
    // without a partner would be left out, but ReadCount has already refused odd counts for this
    // format.
    for (size_t k = 0; k + 1 < r.values.size(); k += 2) {
      const uint32_t bits = (static_cast<uint32_t>(r.values[k]) << 16) |
                            (static_cast<uint32_t>(r.values[k + 1]) & 0xFFFFu);
      float f = 0;
      std::memcpy(&f, &bits, sizeof f);
      out.push_back(f);
    }
    return out;
  }

  // A value of a CSV or JSON row: a float's, else the word's.
  std::string ValueText(const Reading& r, size_t k) const {
    char text[64];
    if (r.isFloat) {
      // Seven significant digits hide the noise of a float widened to double: 0.1 prints as 0.1,
      // not 0.1000000015.
      std::snprintf(text, sizeof text, "%.7g", r.values[k]);
    } else {
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(Raw(r, k)));
    }
    return text;
  }

  // The values as the words of the list, int, hex or float format.
  std::string Words(const HostGate& gate, const Reading& r) const {
    const GateAddress& a = gate.address;
    char text[64];
    std::string line;
    if (polling_.format == Format::kFloat) {
      const std::vector<float> floats = Floats(r);
      for (size_t k = 0; k < floats.size(); ++k) {
        std::snprintf(text, sizeof text, "%.7g", static_cast<double>(floats[k]));
        line += (k == 0 ? "" : " ") + std::string(text);
      }
      return line;
    }
    for (size_t k = 0; k < r.values.size(); ++k) {
      const unsigned v = static_cast<unsigned>(Raw(r, k));
      // Single bits stay 0 or 1 even in hex format. A float gate shows its bit pattern here: 1.0
      // is 1065353216 in int format and 0x3F800000 in hex.
      if (polling_.format != Format::kHex || a.width == 1 || a.bitNumber >= 0) {
        std::snprintf(text, sizeof text, "%u", v);
      } else if (a.width == 32) {
        std::snprintf(text, sizeof text, "0x%08X", v);
      } else {
        std::snprintf(text, sizeof text, "0x%04X", v);
      }
      line += (k == 0 ? "" : " ") + std::string(text);
    }
    return line;
  }

  // A CSV row, after the header the first time.
  void ShowCsv(const HostGate& gate, const Reading& r) {
    // The columns are named by register from the first read that succeeds: F0300 with a COUNT of 2
    // gives time,0x0300,0x0302. The flag lasts for the whole run, so later polls add rows only.
    if (!csvHeader_) {
      std::string header = "time";
      char text[16];
      for (size_t k = 0; k < r.values.size(); ++k) {
        std::snprintf(text, sizeof text, ",0x%04X", RegisterOf(gate, k));
        header += text;
      }
      std::printf("%s\n", header.c_str());
      csvHeader_ = true;
    }
    std::string line = Stamp();
    for (size_t k = 0; k < r.values.size(); ++k) line += "," + ValueText(r, k);
    std::printf("%s\n", line.c_str());
  }

  // One read on one line in the chosen format; polled: with its time first.
  void Show(const HostGate& gate, const Reading& r, bool polled) {
    // CSV and JSON rows carry their time even for a single read, so `polled` matters only to the
    // plain formats below.
    if (polling_.format == Format::kCsv) return ShowCsv(gate, r);
    if (polling_.format == Format::kJson) {
      // Each read is a complete object on a line of its own, so a tool can parse the output line
      // by line while polling goes on.
      std::string line =
          "{\"time\": \"" + Stamp() + "\", \"gate\": \"" + gateText_ + "\", \"values\": [";
      for (size_t k = 0; k < r.values.size(); ++k) line += (k == 0 ? "" : ", ") + ValueText(r, k);
      std::printf("%s]}\n", line.c_str());
      return;
    }
    const std::string line = Words(gate, r);
    if (polled) {
      std::printf("%s %s\n", Stamp().c_str(), line.c_str());
    } else {
      std::printf("%s\n", line.c_str());
    }
  }

  void Print(const HostGate& gate, const Reading& r) {
    const GateAddress& a = gate.address;
    for (size_t k = 0; k < r.values.size(); ++k) {
      const unsigned at = RegisterOf(gate, k);
      const double v = r.values[k];
      if (r.isFloat) {
        std::printf("  0x%04X = %.7g (float)\n", at, v);
      } else if (a.bitNumber >= 0) {
        std::printf("  0x%04X bit %d = %.0f\n", at, static_cast<int>(a.bitNumber), v);
      } else if (a.width == 1) {
        std::printf("  0x%04X = %.0f\n", at, v);
      } else if (a.width == 32) {
        std::printf("  0x%04X = %.0f (0x%08X)\n", at, v, static_cast<unsigned>(v));
      } else {
        const auto w = static_cast<unsigned>(v);
        // The same 16 bits are also shown as a signed number: 65535 prints as 65535 (0xFFFF,
        // signed -1).
        std::printf("  0x%04X = %u (0x%04X, signed %d)\n", at, w, w, static_cast<int16_t>(w));
      }
    }
  }

  // Returns 1 every time, so a caller can report and leave in one statement. It does not hang up;
  // that is left to the destructor.
  int Fail(const std::string& step) {
    std::fprintf(info_, "%s FAILED at step: %s\n", command_.c_str(), step.c_str());
    for (const orvhost::LogLine& l : orvhost::Log())
      if (l.level >= 32) std::fprintf(info_, "  driver: %s\n", l.text.c_str());
    const int code = ExceptionCode();
    if (code >= 0)
      std::fprintf(info_, "  the station answered with %s\n", ExceptionName(code).c_str());
    return 1;
  }

  bool HangUp() {
    // Cleared before the write, so that the destructor does not try a second time when this
    // hang-up fails.
    connected_ = false;
    const int32_t rc = host_.Write(*host_.FindName("D"), {1});
    if (rc == 0) std::fprintf(info_, "hung up\n");
    return rc == 0;
  }

  Host& host_;
  std::string command_;
  uint8_t st_;
  Polling polling_;
  FILE* info_;  // the steps' lines: beside the values, or apart from a format's
  std::string gateText_;
  unsigned register_ = 0;  // as the address text gives it
  bool connected_ = false;
  bool csvHeader_ = false;
};

// What read and write were given.
struct OneShotArgs {
  std::string stationsFile, intFile;
  std::vector<std::string> words;  // STATION ADDRESS, then COUNT or the VALUEs
  Polling polling;
  bool formatGiven = false;
};

// --format NAME; "" or the fault.
std::string ReadFormat(const std::string& name, Polling& polling) {
  // The list has no name here: it is what a read gives when --format is left out.
  static const std::pair<const char*, Format> kFormats[] = {{"int", Format::kInt},
                                                            {"hex", Format::kHex},
                                                            {"float", Format::kFloat},
                                                            {"csv", Format::kCsv},
                                                            {"json", Format::kJson}};
  for (const auto& [known, f] : kFormats) {
    if (name == known) {
      polling.format = f;
      return "";
    }
  }
  return "--format: '" + name + "' is not one of int, hex, float, csv, json";
}

// The options, the words apart; "" or the fault.
std::string ReadOneShotArgs(const std::string& command, const std::vector<std::string>& args,
                            OneShotArgs& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stations" || a == "--int") {
      if (i + 1 >= args.size()) return a + ": a FILE is missing";
      (a == "--stations" ? o.stationsFile : o.intFile) = args[++i];
    } else if (command == "read" && (a == "--every" || a == "--count")) {
      uint64_t n = 0;
      // The longest interval is one day, 86400000 ms.
      const uint64_t max = a == "--every" ? 86400000 : 1000000000;
      const char* what = a == "--every" ? "MS" : "N";
      if (i + 1 >= args.size()) return a + ": " + what + " is missing";
      if (!ReadUnsigned(args[i + 1], max, n) || n == 0)
        return a + ": '" + args[i + 1] + "' is not a number 1 to " + std::to_string(max);
      (a == "--every" ? o.polling.everyMs : o.polling.count) = static_cast<int64_t>(n);
      ++i;
    } else if (command == "read" && a == "--format") {
      if (i + 1 >= args.size()) return "--format: a format is missing";
      if (std::string fault = ReadFormat(args[++i], o.polling); !fault.empty()) return fault;
      o.formatGiven = true;
    } else if (a.rfind("--", 0) == 0) {
      // For write, --every, --count and --format end here too, since the branches above take them
      // only for read.
      return "unknown option '" + a + "'";
    } else {
      o.words.push_back(a);
    }
  }
  // Checked after the loop, because the two options may come in either order.
  if (o.polling.count >= 0 && o.polling.everyMs < 0) return "--count N polls: it needs --every MS";
  if (o.words.empty()) return "a STATION is missing";
  if (o.words.size() < 2) return "an ADDRESS is missing";
  const std::string& address = o.words[1];
  // The '?' makes an empty address fail the test below. Its address[0] would be a null character,
  // which strchr finds at the end of its string and so would accept.
  const char type = address.empty() ? '?' : address[0];
  if (std::strchr("1234CF", type) == nullptr || address.size() < 2)
    return "address '" + address + "': the type must be 1, 2, 3, 4, C or F, then the address";
  // One type, four digits and one bit digit make 6 characters at most. Whether the digits are
  // right is left to the driver's parser in Run.
  if (address.size() > 6) return "address '" + address + "' is longer than TYPE AAAA BIT";
  return "";
}

// read's COUNT, checked against the address type and the format; "" or
// the fault.
std::string ReadCount(const OneShotArgs& o, char type, bool bit, int32_t& count) {
  const std::vector<std::string>& words = o.words;
  if (words.size() > 3) return "unexpected '" + words[3] + "' after STATION ADDRESS COUNT";
  if (words.size() == 3) {
    uint64_t n = 0;
    // 1920 bits are 120 words of 16, and 60 elements of two words are 120 words as well.
    const uint64_t max = bit ? 1920 : (type == 'C' || type == 'F') ? 60 : 120;
    if (!ReadUnsigned(words[2], max, n) || n == 0)
      return "count '" + words[2] + "' is not a number 1 to " + std::to_string(max);
    count = static_cast<int32_t>(n);
  }
  // Without a COUNT the caller's 1 stands, so 30100 with --format float is refused as odd. A float
  // gate may have any count, since each element is a whole float.
  if (o.formatGiven && o.polling.format == Format::kFloat && type != 'F' &&
      (bit || type == 'C' || count % 2 != 0))
    return "--format float reads a float gate (F), or words (3, 4) in pairs, first word high: an "
           "even COUNT";
  return "";
}

// write's VALUEs, checked against what the driver can write, before
// anything is dialled; "" or the fault.
std::string WriteValues(const std::vector<std::string>& words, char type, bool wordBit, bool bit,
                        std::vector<uint32_t>& values) {
  if (words.size() < 3) return "a VALUE is missing";
  const std::string can =
      ": the driver writes one bit (type 1), one word (type 3) or a block of 4 words (type 3)";
  // The first two words are STATION and ADDRESS, so the VALUEs start at index 2.
  const size_t n = words.size() - 2;
  if (type == '2' || type == '4' || type == 'C' || type == 'F')
    return std::string("type ") + type + " cannot be written" + can;
  if (wordBit) return "a bit of a word cannot be written" + can;
  if (type == '1' && n != 1)
    return "bits are written one at a time, " + std::to_string(n) + " values given" + can;
  if (type == '3' && n != 1 && n != 4)
    return "a block of words is written as 4 values, " + std::to_string(n) + " given" + can;
  // Only types 1 and 3 get this far, the latter always as whole words: a type 1 value is 0 or 1, a
  // type 3 value goes up to 65535.
  const uint64_t max = bit ? 1 : 0xFFFF;
  for (size_t i = 2; i < words.size(); ++i) {
    uint64_t v = 0;
    if (!ReadUnsigned(words[i], max, v))
      return "value '" + words[i] + "' is not a number 0 to " + std::to_string(max);
    values.push_back(static_cast<uint32_t>(v));
  }
  return "";
}

}  // namespace

int RunOneShot(const std::string& command, const std::vector<std::string>& args,
               const Options& options) {
  OneShotArgs o;
  if (const std::string fault = ReadOneShotArgs(command, args, o); !fault.empty())
    return Usage(command, fault), 2;
  const std::string& address = o.words[1];
  const char type = address[0];
  int32_t count = 1;
  std::vector<uint32_t> values;
  // The same test as in OneShot::Run; the two must agree, or the limits checked here would not fit
  // the gate that Run sets up.
  const bool wordBit = (type == '3' || type == '4') && address.size() == 6;
  const bool bit = type == '1' || type == '2' || wordBit;
  const std::string fault = command == "read" ? ReadCount(o, type, bit, count)
                                              : WriteValues(o.words, type, wordBit, bit, values);
  if (!fault.empty()) return Usage(command, fault), 2;
  // A write has no COUNT of its own: the gate gets as many elements as there are values, 1 or 4.
  if (command != "read") count = static_cast<int32_t>(values.size());
  return WithOneStation(
      command, o.words[0], o.stationsFile, o.intFile, options.driver,
      [&](const std::string& why) { Usage(command, why); },
      [&](Host& host, const StationSetup& setup) {
        // A local of the callback, so its destructor can still hang up through the host before
        // WithOneStation gets control back.
        OneShot shot(host, command, setup.station, o.polling);
        return shot.Run(address, count, values, host.instance()->noCheck[setup.station] != 0);
      });
}

}  // namespace vpihost
