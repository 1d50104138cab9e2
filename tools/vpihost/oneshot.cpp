// vpihost read and write: one gate of a station read or written through the
// driver's own parser, dial, read or write and hang-up, in a scratch
// instance, with no gate database or script.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "orvhost/orvhost_control.h"
#include "setup.h"
#include "maintenance_commands.h"

namespace vpihost {
namespace {

void Usage(const std::string& command, const std::string& fault) {
  std::fprintf(stderr, "vpihost: %s: %s\n", command.c_str(), fault.c_str());
  std::fprintf(
      stderr,
      "usage: vpihost [options] read STATION ADDRESS [COUNT] --stations FILE [--int FILE]\n"
      "       vpihost [options] write STATION ADDRESS VALUE... --stations FILE [--int FILE]\n"
      "ADDRESS: a gate address without its station: TYPE AAAA [BIT], TYPE one of 1 2 3 4 C F\n"
      "(30100: word 0x0100; 30100F: its bit 15; F0300: a float; C0200: a counter)\n");
}

// The host gate type that fits a memory type.
int32_t HostTypeOf(char type, bool bit) {
  switch (type) {
    case '1':
    case '2': return 6;
    case 'C': return 5;
    case 'F': return 3;
    default: return bit ? 6 : 2;
  }
}

class OneShot {
 public:
  OneShot(Host& host, const std::string& command, uint8_t station)
      : host_(host), command_(command), st_(station) {}

  int Run(const std::string& address, int32_t count, const std::vector<uint32_t>& values,
          bool noCheck) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X", st_);
    const std::string gateText = text + address;
    const char type = address[0];
    const bool bit = (type == '3' || type == '4') && address.size() == 6;
    std::vector<GateEntry> gates;
    auto add = [&](const std::string& name, const std::string& addr, int32_t hostType, int32_t n) {
      GateEntry g;
      g.id = static_cast<uint32_t>(gates.size());
      g.name = name;
      g.address = addr;
      g.hostGateType = hostType;
      g.count = n;
      gates.push_back(g);
    };
    add("E", std::string(text) + "E0000", 0, 1);
    add("D", std::string(text) + "D0000", 0, 1);
    add("I", std::string(text) + "I0000", 0, 1);
    add("GATE", gateText, HostTypeOf(type, bit), count);
    host_.SetGates(gates);
    orvhost::ClearLog();
    host_.ParseGates();
    HostGate* gate = host_.FindName("GATE");
    if (gate == nullptr || gate->parseStatus != 0) return Fail("address " + gateText);
    register_ = static_cast<unsigned>(std::strtoul(address.substr(1, 4).c_str(), nullptr, 16));
    std::printf("gate %s: station %02X type %c address 0x%04X%s, %d element(s)\n", gateText.c_str(),
                st_, type, register_,
                gate->address.bitNumber >= 0
                    ? (" bit " + std::to_string(gate->address.bitNumber)).c_str()
                    : "",
                count);

    orvhost::ClearLog();
    if (host_.Write(*host_.FindName("E"), {1}) != 0) return Fail(RefusedConnectStep(host_, st_));
    connected_ = true;
    std::printf("dial: connected%s\n",
                noCheck ? " (NOCHECK: no identity exchange)" : ", identity checked");

    orvhost::ClearLog();
    if (command_ == "read") {
      Reading r = host_.Read(*gate);
      if (r.status != 0) return Fail("read");
      Print(*gate, r);
    } else {
      const int32_t rc = host_.Write(*gate, values);
      if (rc != 0) return Fail("write");
      std::vector<double> shown(values.begin(), values.end());
      Reading r;
      r.values = shown;
      std::printf("written:\n");
      Print(*gate, r);
    }
    return HangUp() ? 0 : Fail("hang-up");
  }

  ~OneShot() {
    if (connected_) HangUp();
  }

 private:
  void Print(const HostGate& gate, const Reading& r) {
    const GateAddress& a = gate.address;
    for (size_t k = 0; k < r.values.size(); ++k) {
      const unsigned step = a.width == 32 ? 2 : 1;
      const unsigned at = register_ + static_cast<unsigned>(k) * step;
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
        std::printf("  0x%04X = %u (0x%04X, signed %d)\n", at, w, w, static_cast<int16_t>(w));
      }
    }
  }

  int Fail(const std::string& step) {
    std::printf("%s FAILED at step: %s\n", command_.c_str(), step.c_str());
    for (const orvhost::LogLine& l : orvhost::Log())
      if (l.level >= 32) std::printf("  driver: %s\n", l.text.c_str());
    return 1;
  }

  bool HangUp() {
    connected_ = false;
    const int32_t rc = host_.Write(*host_.FindName("D"), {1});
    if (rc == 0) std::printf("hung up\n");
    return rc == 0;
  }

  Host& host_;
  std::string command_;
  uint8_t st_;
  unsigned register_ = 0;  // as the address text gives it
  bool connected_ = false;
};

}  // namespace

int RunOneShot(const std::string& command, const std::vector<std::string>& args,
               const Options& options) {
  std::string stationsFile, intFile;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stations" || args[i] == "--int") {
      if (i + 1 >= args.size()) return Usage(command, args[i] + ": a FILE is missing"), 2;
      (args[i] == "--stations" ? stationsFile : intFile) = args[i + 1];
      ++i;
    } else if (args[i] == "--json") {
      return Usage(command, "unknown option '--json'"), 2;
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty()) return Usage(command, "a STATION is missing"), 2;
  if (words.size() < 2) return Usage(command, "an ADDRESS is missing"), 2;
  const std::string& address = words[1];
  const char type = address.empty() ? '?' : address[0];
  if (std::strchr("1234CF", type) == nullptr || address.size() < 2)
    return Usage(command, "address '" + address +
                              "': the type must be 1, 2, 3, 4, C or F, then the address"),
           2;
  if (address.size() > 6)
    return Usage(command, "address '" + address + "' is longer than TYPE AAAA BIT"), 2;
  int32_t count = 1;
  std::vector<uint32_t> values;
  const bool bit =
      type == '1' || type == '2' || ((type == '3' || type == '4') && address.size() == 6);
  if (command == "read") {
    if (words.size() > 3)
      return Usage(command, "unexpected '" + words[3] + "' after STATION ADDRESS COUNT"), 2;
    if (words.size() == 3) {
      uint64_t n = 0;
      const uint64_t max = bit ? 1920 : (type == 'C' || type == 'F') ? 60 : 120;
      if (!ReadUnsigned(words[2], max, n) || n == 0)
        return Usage(command,
                     "count '" + words[2] + "' is not a number 1 to " + std::to_string(max)),
               2;
      count = static_cast<int32_t>(n);
    }
  } else {
    if (words.size() < 3) return Usage(command, "a VALUE is missing"), 2;
    const uint64_t max = bit ? 1 : 0xFFFF;
    for (size_t i = 2; i < words.size(); ++i) {
      uint64_t v = 0;
      if (!ReadUnsigned(words[i], max, v))
        return Usage(command,
                     "value '" + words[i] + "' is not a number 0 to " + std::to_string(max)),
               2;
      values.push_back(static_cast<uint32_t>(v));
    }
    count = static_cast<int32_t>(values.size());
  }
  return WithOneStation(
      command, words[0], stationsFile, intFile, options.driver,
      [&](const std::string& fault) { Usage(command, fault); },
      [&](Host& host, const StationSetup& setup) {
        OneShot shot(host, command, setup.station);
        return shot.Run(address, count, values, host.instance()->noCheck[setup.station] != 0);
      });
}

}  // namespace vpihost
