// Wire-time ratio of a whole dial-out collection: the station simulator
// behind a modelled modem (timed line, real time), a P200X with a full
// journal of 3600 lines and two memo files, collected through VpiMain from
// the I-gate write to the reader thread's end, with the driver's real
// sleeps. Prints the measured time, the least time the exchanged bytes and
// the mandatory pauses allow, and their ratio.
//
// Usage: wire_time [--bps N] [--latency MS] [--memo-lines N] [--clocksync] [--quiet]
// Exit status 0 when the collection was complete, 1 when not, 2 on set-up errors.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_host.h"
#include "mdmlnk/control.h"
#include "mdmlnk/timed_line.h"
#include "orvhost/control.h"
#include "station/station.h"

namespace {

constexpr uint8_t kStation = 0x0A;
constexpr uint32_t kVpi = 3;
constexpr int kJournalLines = 3600;
constexpr uint16_t kMemoA = 0x0040;
constexpr uint16_t kMemoB = 0x0041;
// The driver's mandatory pauses: the inter-frame gap before every JBUS frame
// (IFG default), the identity exchange's settle time and group pauses.
constexpr double kIfgMs = 10;
constexpr double kIdentityPausesMs = 150 + 3 * 50;

struct Options {
  uint32_t bps = 9600;
  uint32_t latencyMs = 60;
  int memoLines = 1000;
  bool quiet = false;
  bool clockSync = false;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> long {
      if (i + 1 >= argc) bench::Host::Die("argument");
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--bps") {
      o.bps = static_cast<uint32_t>(next());
    } else if (a == "--latency") {
      o.latencyMs = static_cast<uint32_t>(next());
    } else if (a == "--memo-lines") {
      o.memoLines = static_cast<int>(next());
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--clocksync") {
      o.clockSync = true;
    } else {
      std::fprintf(stderr, "usage: wire_time [--bps N] [--latency MS] [--memo-lines N] [--clocksync] [--quiet]\n");
      std::exit(2);
    }
  }
  if (o.bps == 0 || o.memoLines < 1 || o.memoLines > 3600) bench::Host::Die("argument check");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  bench::Host host(kVpi);
  orvhost::Reset();
  orvhost::SetPrintLevel(-1);
  mdmlnk::Reset();
  host.WriteConfig(opt.clockSync ? "P200X = 0a\nCLOCKSYNC = YES\n"
                                 : "P200X = 0a\n");  // IFG, COMM_TIMEOUT: defaults
  host.AddGate("0A30010");
  host.AddGate("0A30040");
  host.AddGate("0A30041");
  host.Start();

  auto station = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, kStation);
  if (!station->AddFile(peraxsim::kJournalFile, kJournalLines, 0x1000) ||
      !station->AddFile(kMemoA, static_cast<uint16_t>(opt.memoLines), 0x3000) ||
      !station->AddFile(kMemoB, static_cast<uint16_t>(opt.memoLines), 0x4000)) {
    bench::Host::Die("station files");
  }
  // Full and wrapped: both ranges of every file are read.
  station->AppendMany(peraxsim::kJournalFile, kJournalLines + 1234, 0x0010);
  station->AppendMany(kMemoA, opt.memoLines + opt.memoLines / 3);
  station->AppendMany(kMemoB, opt.memoLines + opt.memoLines / 2);
  const size_t expected = kJournalLines + 2 * static_cast<size_t>(opt.memoLines);

  mdmlnk::LinkModel model;
  model.bitsPerSecond = opt.bps;
  model.latencyMs = opt.latencyMs;
  auto record = std::make_shared<mdmlnk::TimedRecord>();
  mdmlnk::SetStation(kStation, [station, model, record](uint16_t, uint32_t* status) {
    *status = mdmlnk::kOk;
    return mdmlnk::MakeTimedLine(peraxsim::MakeLine(station), model, record);
  });

  orvhost::ClearLog();
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t rc = host.WriteConnectionGate(kStation, 'I');
  const bool ended = rc == 0 && host.WaitIdle({kStation}, 600000);
  const auto t1 = std::chrono::steady_clock::now();
  const double measured = std::chrono::duration<double>(t1 - t0).count();

  // The least time of what was exchanged.
  const double byteS = static_cast<double>(mdmlnk::ByteTimeNs(model)) / 1e9;
  const double latencyS = opt.latencyMs / 1000.0;
  double least = 0;       // formula: every byte, two latencies, pauses, per exchange
  double leastTight = 0;  // the identity exchange's pauses overlap its reply
  int identity = 0, frames = 0;
  uint64_t sent = 0, delivered = 0, answered = 0;
  const auto exchanges = record->Exchanges();
  for (const auto& e : exchanges) {
    const bool isIdentity = e.firstByte == peraxsim::kIdentityByte && e.sends > 1;
    const double wire = (e.bytesSent + e.bytesDelivered) * byteS + 2 * latencyS;
    sent += e.bytesSent;
    delivered += e.bytesDelivered;
    answered += e.bytesAnswered;
    if (isIdentity) {
      ++identity;
      least += wire + kIdentityPausesMs / 1000.0;
      leastTight += e.bytesSent * byteS + kIdentityPausesMs / 1000.0;
    } else {
      frames += static_cast<int>(e.sends);
      least += wire + e.sends * kIfgMs / 1000.0;
      leastTight += wire + e.sends * kIfgMs / 1000.0;
    }
  }
  const size_t logged = orvhost::ValueLog().size();
  const int retries = bench::CountLog(64, "retry");
  const double ratio = least > 0 ? measured / least : 0;
  const double ratioTight = leastTight > 0 ? measured / leastTight : 0;

  if (!opt.quiet) {
    std::printf("wire_time: %u bit/s, %u ms latency, journal %d lines, memo files 2 x %d lines\n",
                opt.bps, opt.latencyMs, kJournalLines, opt.memoLines);
    std::printf("wire_time: exchanges %zu (identity %d, JBUS frames %d), bytes sent %llu, "
                "delivered %llu, answered %llu, flushes %d, receive time-outs %d, retry lines %d\n",
                exchanges.size(), identity, frames, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(answered), record->Flushes(),
                record->TimedOutReceives(), retries);
    std::printf("wire_time: values logged %zu of %zu\n", logged, expected);
    int shown = 0;
    for (const auto& line : orvhost::Log()) {
      if (line.level == 64 && shown < 5) {
        std::printf("wire_time: driver line: %s\n", line.text.c_str());
        ++shown;
      }
    }
  }
  std::printf("wire_time: measured %.3f s, least %.3f s, measured/least %.4f (target <= 1.02)\n",
              measured, least, ratio);
  std::printf("wire_time: least with the identity pauses overlapping its reply %.3f s, "
              "measured/least %.4f\n",
              leastTight, ratioTight);
  host.Stop();
  mdmlnk::Reset();
  if (!ended || logged != expected) {
    std::printf("wire_time: collection incomplete (write %d, ended %d)\n", rc, ended ? 1 : 0);
    return 1;
  }
  return 0;
}
