// Wire-time ratio of a dial-out collection: the station simulator behind a
// modelled modem (timed line, real time), a P200X with a full journal of
// 3600 lines and two memo files, collected through VpiMain from the I-gate
// write to the reader thread's end, with the driver's real sleeps. Either
// the full first collection, or (--incremental) a later call that finds
// only new journal lines: the first collection is then made beforehand,
// untimed, to set the stored positions.
//
// Prints the measured time against the least time of the exchanges the
// protocol needs (one attempt per transaction, the identity answer as the
// bytes the check reads, and again with the station's whole identity
// answer, which the return path carries before the first reply), and
// against the least of the plain sequence, worked out here from the files
// as the collection finds them, not from the driver's reads: the identity
// exchange (whole answer), the clock write when set, the file table, and per
// file its selection, header, the line at the stored position and the new
// lines in chunks of at most 120 words per range; the reads the driver adds
// to that sequence (headers and lines read again), counted from its own
// exchanges; the driver's retry lines; and whether the targets are met. With --drop-every N the
// station's answer to every N-th JBUS frame is lost, and each retry adds what the retry rules make
// it cost at least: the lost attempt's gap and request, the receive time-out and the 500 ms pause.
//
// Usage: wire_time [--bps N] [--latency MS] [--memo-lines N] [--clocksync]
//                  [--incremental] [--new-lines N] [--drop-every N]
//                  [--comm-timeout S] [--ifg MS] [--quiet]
// Exit status 0 when the collection was complete, 1 when not, 2 on set-up errors.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "mdmlnk/mdmlnk_control.h"
#include "mdmlnk/timed_line.h"
#include "orvhost/orvhost_control.h"
#include "station/station.h"

namespace {

constexpr uint8_t kStation = 0x0A;
constexpr uint32_t kVpi = 3;
constexpr int kJournalLines = 3600;
constexpr uint16_t kJournalGate = 0x0010;
constexpr uint16_t kMemoA = 0x0040;
constexpr uint16_t kMemoB = 0x0041;
// The driver's mandatory pauses: the inter-frame gap before every JBUS frame
// (IFG default), the identity exchange's settle time before its flush and
// its pauses after each group of ten sends.
double gIfgMs = 10;  // --ifg: the driver's IFG setting, 10 its default
constexpr double kIdentitySettleMs = 150;
constexpr double kIdentityGroupPausesMs = 3 * 50;
constexpr uint32_t kIdentityReplyBytes = 10;  // what the check of a P200X reads
constexpr double kTarget = 1.01;
// Measured against the least of the plain sequence: a full call pays for
// the reads that prove the lines; an incremental one reads the line at the
// position with the new lines, one exchange fewer than that sequence.
constexpr double kPlainFullTarget = 1.015;
constexpr double kPlainIncrementalTarget = 0.95;
constexpr uint32_t kIdentitySends = 30;         // one identification byte each
constexpr uint32_t kIdentityAnswerPerSend = 2;  // a P200X answers each with a pair
constexpr uint32_t kFileTableWords = 120;       // a P200X's
constexpr uint32_t kHeaderRegister = 0x0102;
constexpr uint32_t kHeaderWords = 16;
constexpr uint32_t kChunkWords = 120;
constexpr uint32_t kClockWriteRequest = 17;  // function 16, four words
constexpr uint32_t kReadRequest = 8, kWriteReply = 8;
constexpr double kDropTarget = 1.05;  // with replies dropped, against the least with their retries
constexpr double kRetryPauseS = 0.5;
constexpr uint16_t kFileSelectRegister = 0x0100;

struct Options {
  uint32_t bps = 9600;
  uint32_t latencyMs = 60;
  int memoLines = 1000;
  int newLines = 20;
  bool quiet = false;
  bool clockSync = false;
  bool incremental = false;
  int dropEvery = 0;     // 0: no answer lost
  int commTimeoutS = 5;  // the driver's default
  int ifgMs = 10;        // the driver's default
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: wire_time [--bps N] [--latency MS] [--memo-lines N] [--clocksync]\n"
               "                 [--incremental] [--new-lines N] [--drop-every N]\n"
               "                 [--comm-timeout S] [--ifg MS] [--quiet]\n");
  std::exit(2);
}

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
    } else if (a == "--new-lines") {
      o.newLines = static_cast<int>(next());
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--clocksync") {
      o.clockSync = true;
    } else if (a == "--incremental") {
      o.incremental = true;
    } else if (a == "--drop-every") {
      o.dropEvery = static_cast<int>(next());
    } else if (a == "--ifg") {
      o.ifgMs = static_cast<int>(next());
    } else if (a == "--comm-timeout") {
      o.commTimeoutS = static_cast<int>(next());
    } else {
      Usage();
    }
  }
  if (o.bps == 0 || o.memoLines < 1 || o.memoLines > 3600 || o.newLines < 1 ||
      o.newLines > kJournalLines || o.dropEvery < 0 || o.dropEvery == 1 || o.commTimeoutS < 1 ||
      o.commTimeoutS > 25 || o.ifgMs < 0 || o.ifgMs > 1000) {
    bench::Host::Die("argument check");
  }
  return o;
}

// Length of the reply the protocol gives to a JBUS request, from its head;
// 0 for a function this program does not know.
uint32_t ReplyLength(const std::array<uint8_t, 8>& head) {
  const uint32_t count = (uint32_t{head[4]} << 8) | head[5];
  switch (head[1]) {
    case 1:
    case 2: return 5 + (count + 7) / 8;
    case 3:
    case 4: return 5 + 2 * count;
    case 5:
    case 6:
    case 15:
    case 16: return 8;
    default: return 0;
  }
}

// Least time from the first identification byte sent to the last byte of the
// station's whole answer: 30 sends of one byte in groups of ten with a pause
// after each group; every byte reaches the station one latency after it
// left, its answer (answerBytes) leaves as it arrives, the answers follow
// one another on the way back, and each comes back one latency later.
double IdentityAnswerS(double byteS, double latencyS, uint32_t answerBytes) {
  double sent = 0, back = 0;
  for (int group = 0; group < 3; ++group) {
    for (int i = 0; i < 10; ++i) {
      sent += byteS;
      back = std::max(back, sent + latencyS) + answerBytes * byteS;
    }
    sent += kIdentityGroupPausesMs / 3 / 1000.0;
  }
  return back + latencyS;
}

struct Figures {
  double neededS = 0;  // one attempt per transaction, the identity's needed reply
  // The same with the identity exchange ending at the last byte of the
  // station's whole answer, which the line carries before any reply can
  // follow it.
  double neededWholeS = 0;
  int headersAgain = 0, linesAgain = 0;  // the reads the driver adds
  // Attempts sent again, and the least they cost by the retry rules.
  int retries = 0;
  double retryS = 0;
  int identity = 0, frames = 0, transactions = 0, repeats = 0, otherReplies = 0;
  uint32_t identityAnswered = 0;
  double identityTailMs = 0;  // its whole answer's end past the least end of the check
  uint64_t sent = 0, delivered = 0, answered = 0;
};

// One station file as the timed collection finds it.
struct FileState {
  uint16_t number;
  uint32_t address;  // register of line 0
  uint32_t fileLines;
  uint32_t lineWords;
  uint32_t used;
  uint32_t last;
  uint32_t position;  // stored by the collection before, 0 none
};

// Least time of one JBUS exchange: the gap, its request and reply, and the
// way there and back.
double ExchangeS(uint32_t request, uint32_t reply, double byteS, double latencyS) {
  return gIfgMs / 1000.0 + (request + reply) * byteS + 2 * latencyS;
}
double ReadS(uint32_t words, double byteS, double latencyS) {
  return ExchangeS(kReadRequest, 5 + 2 * words, byteS, latencyS);
}

struct Plain {
  double s = 0;
  int transactions = 0;  // the identity exchange among them
};

// The plain sequence of the collection, each exchange once at its least:
// the identity exchange to the end of the station's whole answer, the clock
// write, the file table, and per file its selection, header, the line at a
// stored position still in the file (taken as still holding) and each range
// in chunks of at most 120 words.
Plain PlainSequence(const std::vector<FileState>& files, bool clockSync, double byteS,
                    double latencyS) {
  Plain p;
  auto add = [&p](double s) {
    p.s += s;
    ++p.transactions;
  };
  const double sends = kIdentitySends * byteS + kIdentityGroupPausesMs / 1000.0;
  const double check = std::max(sends, (1 + kIdentityReplyBytes) * byteS + 2 * latencyS);
  add(kIdentitySettleMs / 1000.0 +
      std::max(check, IdentityAnswerS(byteS, latencyS, kIdentityAnswerPerSend)));
  if (clockSync) add(ExchangeS(kClockWriteRequest, kWriteReply, byteS, latencyS));
  add(ReadS(kFileTableWords, byteS, latencyS));
  for (const FileState& f : files) {
    add(ExchangeS(kReadRequest, kWriteReply, byteS, latencyS));  // selection
    add(ReadS(kHeaderWords, byteS, latencyS));
    const uint32_t last = f.used == 0 ? 0 : f.last;
    const bool valid = f.position != 0 && f.used >= f.position;
    if (valid) add(ReadS(f.lineWords, byteS, latencyS));
    uint32_t ranges[2][2];
    if (valid && last >= f.position) {
      ranges[0][0] = f.position, ranges[0][1] = last, ranges[1][0] = ranges[1][1] = 0;
    } else if (valid) {
      ranges[0][0] = f.position, ranges[0][1] = f.used, ranges[1][0] = 0, ranges[1][1] = last;
    } else {
      ranges[0][0] = last, ranges[0][1] = f.used, ranges[1][0] = 0, ranges[1][1] = last;
    }
    for (const auto& r : ranges) {
      for (uint32_t words = (r[1] - r[0]) * f.lineWords; words != 0;) {
        const uint32_t count = std::min(words, kChunkWords);
        add(ReadS(count, byteS, latencyS));
        words -= count;
      }
    }
  }
  return p;
}

// Counts the reads the driver adds to the plain sequence, from its own
// exchanges: a file's header read again after its first read, and a read of
// lines all read before since the file's selection (a line read again to
// prove those after it, or lines read again after the header told writes).
class AddedReads {
 public:
  explicit AddedReads(const std::vector<FileState>& files) : files_(files) {}
  void Note(const std::array<uint8_t, 8>& head) {
    const uint32_t address = (uint32_t{head[2]} << 8) | head[3];
    const uint32_t count = (uint32_t{head[4]} << 8) | head[5];
    if (head[1] == 6 && address == kFileSelectRegister) {
      file_ = nullptr;
      for (const FileState& f : files_) {
        if (f.number == count) file_ = &f;
      }
      header_ = false;
      read_.assign(file_ != nullptr ? file_->fileLines : 0, false);
      return;
    }
    if (head[1] != 3 || file_ == nullptr) return;
    if (address == kHeaderRegister) {
      headersAgain += header_ ? 1 : 0;
      header_ = true;
      return;
    }
    if (address < file_->address || address >= file_->address + file_->fileLines) return;
    const uint32_t first = address - file_->address;
    const uint32_t end = std::min(first + count / file_->lineWords, file_->fileLines);
    bool known = true;
    for (uint32_t i = first; i < end; ++i) {
      known = known && read_[i];
      read_[i] = true;
    }
    linesAgain += known ? 1 : 0;
  }
  int headersAgain = 0;
  int linesAgain = 0;

 private:
  const std::vector<FileState>& files_;
  const FileState* file_ = nullptr;
  bool header_ = false;
  std::vector<bool> read_;
};

Figures Compute(const std::vector<mdmlnk::TimedExchange>& exchanges, const mdmlnk::LinkModel& model,
                double commTimeoutS, const std::vector<FileState>& files) {
  const double byteS = static_cast<double>(mdmlnk::ByteTimeNs(model)) / 1e9;
  const double latencyS = model.latencyMs / 1000.0;
  Figures f;
  AddedReads added(files);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const auto& e = exchanges[i];
    const bool isIdentity = e.firstByte == peraxsim::kIdentityByte && e.sends > 1;
    f.sent += e.bytesSent;
    f.delivered += e.bytesDelivered;
    f.answered += e.bytesAnswered;
    if (e.repeat) ++f.repeats;
    if (!isIdentity) f.frames += static_cast<int>(e.sends);
    // An attempt sent again was not needed, nor the retry pause after it:
    // the last attempt stands for its transaction. What the retry costs at
    // least is its gap and request, the receive time-out and the pause.
    if (i + 1 < exchanges.size() && exchanges[i + 1].repeat) {
      ++f.retries;
      f.retryS += gIfgMs / 1000.0 + e.bytesSent * byteS + commTimeoutS + kRetryPauseS;
      continue;
    }
    ++f.transactions;
    if (isIdentity) {
      ++f.identity;
      // After the settle, the sends with their group pauses and the check's
      // bytes (after the first send, two latencies) overlap: the longer counts.
      const double sends = e.bytesSent * byteS + kIdentityGroupPausesMs / 1000.0;
      const double reply = (1 + kIdentityReplyBytes) * byteS + 2 * latencyS;
      const double check = std::max(sends, reply);
      f.neededS += kIdentitySettleMs / 1000.0 + check;
      const uint32_t perSend = e.bytesSent != 0 ? e.bytesAnswered / e.bytesSent : 0;
      const double whole =
          kIdentitySettleMs / 1000.0 + std::max(check, IdentityAnswerS(byteS, latencyS, perSend));
      f.neededWholeS += whole;
      f.identityAnswered = e.bytesAnswered;
      if (e.answerEndNs != 0) {
        f.identityTailMs =
            (static_cast<double>(e.answerEndNs - e.firstSendNs) / 1e9 - check) * 1000;
      }
    } else {
      const uint32_t request = e.sends != 0 ? e.bytesSent / e.sends : e.bytesSent;
      uint32_t reply = ReplyLength(e.head);
      if (reply != e.bytesDelivered) ++f.otherReplies;
      if (reply == 0) reply = e.bytesDelivered;
      const double least = gIfgMs / 1000.0 + (request + reply) * byteS + 2 * latencyS;
      f.neededS += least;
      f.neededWholeS += least;
      added.Note(e.head);
    }
  }
  f.headersAgain = added.headersAgain;
  f.linesAgain = added.linesAgain;
  return f;
}

// Loses the station's answer to every n-th JBUS frame (the identity bytes
// are not frames): the station serves the request, its answer never
// reaches the line.
class DroppingLine final : public mdmlnk::Line {
 public:
  DroppingLine(std::unique_ptr<mdmlnk::Line> inner, int every, std::atomic<int>* dropped)
      : inner_(std::move(inner)), every_(every), dropped_(dropped) {}
  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    const uint32_t status = inner_->Send(bytes, length);
    if (status == mdmlnk::kOk && length >= 8 && ++frames_ % every_ == 0) {
      uint8_t sink[512];
      uint32_t got = 0;
      do {
        got = 0;
        inner_->Receive(sink, sizeof sink, &got, 0);
      } while (got != 0 && got <= sizeof sink);
      dropped_->fetch_add(1);
    }
    return status;
  }
  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received,
                   uint32_t timeoutMs) override {
    return inner_->Receive(destination, wanted, received, timeoutMs);
  }
  void Flush() override { inner_->Flush(); }
  uint32_t HangUp() override { return inner_->HangUp(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<mdmlnk::Line> inner_;
  int every_;
  std::atomic<int>* dropped_;
  int frames_ = 0;
};

// The collection runs through the driver; the line of each dial is the
// simulator behind the timed line, or the bare simulator (untimed set-up).
struct LineChoice {
  mdmlnk::LinkModel model;
  std::shared_ptr<mdmlnk::TimedRecord> record = std::make_shared<mdmlnk::TimedRecord>();
  std::atomic<bool> timed{true};
  int dropEvery = 0;
  std::atomic<int> dropped{0};
};

// The driver's level-64 lines that tell of a retry, in order.
std::vector<std::string> RetryLines() {
  std::vector<std::string> lines;
  for (const auto& line : orvhost::Log()) {
    if (line.level == 64 && line.text.find("retry") != std::string::npos) {
      lines.push_back(line.text);
    }
  }
  return lines;
}

// The retry lines of the collection just made, after `what` it was.
void PrintRetryLines(const char* what) {
  const std::vector<std::string> lines = RetryLines();
  std::printf("wire_time: %sretry lines %zu\n", what, lines.size());
  for (const auto& text : lines) std::printf("wire_time: retry line: %s\n", text.c_str());
}

// Dials through the I gate and waits for the reader's end.
bool Collect(bench::Host& host) {
  const int32_t rc = host.WriteConnectionGate(kStation, 'I');
  return rc == 0 && host.WaitIdle({kStation}, 3600000);
}

// The instance with the station's configuration and a gate per file, started.
void StartHost(bench::Host& host, const Options& opt) {
  orvhost::Reset();
  orvhost::SetPrintLevel(-1);
  mdmlnk::Reset();
  gIfgMs = opt.ifgMs;
  char config[96];
  std::snprintf(config, sizeof config, "P200X = 0a\nCOMM_TIMEOUT = %d\nIFG = %d\n%s",
                opt.commTimeoutS, opt.ifgMs, opt.clockSync ? "CLOCKSYNC = YES\n" : "");
  host.WriteConfig(config);
  host.AddGate("0A30010");
  host.AddGate("0A30040");
  host.AddGate("0A30041");
  host.Start();
}

// The P200X with its journal and two memo files, full and wrapped: both
// ranges of every file are read.
std::shared_ptr<peraxsim::Station> MakeStation(const Options& opt) {
  auto station = std::make_shared<peraxsim::Station>(peraxsim::Model::P200X, kStation);
  if (!station->AddFile(peraxsim::kJournalFile, kJournalLines, 0x1000) ||
      !station->AddFile(kMemoA, static_cast<uint16_t>(opt.memoLines), 0x3000) ||
      !station->AddFile(kMemoB, static_cast<uint16_t>(opt.memoLines), 0x4000)) {
    bench::Host::Die("station files");
  }
  station->AppendMany(peraxsim::kJournalFile, kJournalLines + 1234, kJournalGate);
  station->AppendMany(kMemoA, opt.memoLines + opt.memoLines / 3);
  station->AppendMany(kMemoB, opt.memoLines + opt.memoLines / 2);
  return station;
}

// Every dial reaches the station over the line the choice says.
std::shared_ptr<LineChoice> RouteDials(const std::shared_ptr<peraxsim::Station>& station,
                                       const Options& opt) {
  auto choice = std::make_shared<LineChoice>();
  choice->model.bitsPerSecond = opt.bps;
  choice->model.latencyMs = opt.latencyMs;
  choice->dropEvery = opt.dropEvery;
  mdmlnk::SetStation(kStation, [station, choice](uint16_t, uint32_t* status) {
    *status = mdmlnk::kOk;
    if (!choice->timed) return peraxsim::MakeLine(station);
    std::unique_ptr<mdmlnk::Line> inner = peraxsim::MakeLine(station);
    if (choice->dropEvery != 0) {
      inner = std::make_unique<DroppingLine>(std::move(inner), choice->dropEvery, &choice->dropped);
    }
    return mdmlnk::MakeTimedLine(std::move(inner), choice->model, choice->record);
  });
  return choice;
}

// The incremental call's set-up: the first collection, untimed, stores the
// positions; then the new journal lines. False when that collection was
// incomplete.
bool CollectFirst(bench::Host& host, peraxsim::Station& station, LineChoice& choice,
                  const Options& opt, std::vector<FileState>& files, size_t* expected) {
  choice.timed = false;
  orvhost::ClearLog();
  orvhost::ClearValueLog();
  if (!Collect(host) || orvhost::ValueLog().size() != *expected) {
    std::printf("wire_time: the first collection, untimed, was incomplete\n");
    return false;
  }
  PrintRetryLines("first collection (untimed, sets the positions): ");
  for (FileState& f : files) f.position = station.LastLine(f.number);
  if (station.AppendMany(peraxsim::kJournalFile, opt.newLines, kJournalGate) != opt.newLines) {
    bench::Host::Die("new journal lines");
  }
  *expected = static_cast<size_t>(opt.newLines);
  choice.timed = true;
  return true;
}

// What the timed call measured and what the line recorded of it.
struct Outcome {
  bool ended = false;
  double measured = 0;
  size_t logged = 0, expected = 0;
  size_t exchanges = 0;
  Figures f;
  Plain plain;
};

void PrintExchanges(const Outcome& o, const mdmlnk::TimedRecord& record) {
  const Figures& f = o.f;
  std::printf(
      "wire_time: exchanges %zu (identity %d, JBUS frames %d, sent again %d), "
      "bytes sent %llu, delivered %llu, answered %llu, flushes %d, "
      "receive time-outs %d\n",
      o.exchanges, f.identity, f.frames, f.repeats, static_cast<unsigned long long>(f.sent),
      static_cast<unsigned long long>(f.delivered), static_cast<unsigned long long>(f.answered),
      record.Flushes(), record.TimedOutReceives());
  std::printf("wire_time: values logged %zu of %zu\n", o.logged, o.expected);
  if (f.identity != 0) {
    std::printf(
        "wire_time: identity answer %u bytes, the check reads %u; the last arrived "
        "%.1f ms after the least end of the check\n",
        f.identityAnswered, kIdentityReplyBytes, f.identityTailMs);
  }
  if (f.otherReplies != 0) {
    std::printf(
        "wire_time: needed transactions whose bytes read differ from their reply "
        "length: %d\n",
        f.otherReplies);
  }
}

// The measured time against each least, and whether the targets are met.
void PrintRatios(const Outcome& o, const Options& opt, const LineChoice& choice) {
  const Figures& f = o.f;
  const Plain& plain = o.plain;
  const double measured = o.measured;
  const double ratioNeeded = f.neededS > 0 ? measured / f.neededS : 0;
  std::printf("wire_time: measured %.3f s\n", measured);
  std::printf(
      "wire_time: least of needed exchanges %.3f s (%d transactions), "
      "measured/least %.4f\n",
      f.neededS, f.transactions, ratioNeeded);
  const double ratioWhole = f.neededWholeS > 0 ? measured / f.neededWholeS : 0;
  std::printf(
      "wire_time: least of needed exchanges with the station's whole identity answer "
      "%.3f s, measured/least %.4f\n",
      f.neededWholeS, ratioWhole);
  const double ratioPlain = plain.s > 0 ? measured / plain.s : 0;
  std::printf(
      "wire_time: least of the plain sequence (identity, file table, per file its selection, "
      "header, line at the position and chunks of 120 words, one attempt each) %.3f s "
      "(%d transactions), measured/least %.4f\n",
      plain.s, plain.transactions, ratioPlain);
  std::printf(
      "wire_time: the driver's sequence adds %d transactions (%d headers and %d lines read "
      "again), and %+d in all, %+.3f s\n",
      f.headersAgain + f.linesAgain, f.headersAgain, f.linesAgain,
      f.transactions - plain.transactions, f.neededWholeS - plain.s);
  if (opt.dropEvery == 0) {
    const double plainTarget = opt.incremental ? kPlainIncrementalTarget : kPlainFullTarget;
    std::printf("wire_time: target measured/least of the plain sequence <= %.3f: %s\n", plainTarget,
                ratioPlain > 0 && ratioPlain <= plainTarget ? "met" : "NOT met");
    // Against the whole identity answer: the check reads fewer bytes than the
    // station sends, and the line carries the rest all the same.
    std::printf(
        "wire_time: target measured/least of needed exchanges (whole identity answer) "
        "<= %.2f: %s\n",
        kTarget, ratioWhole > 0 && ratioWhole <= kTarget ? "met" : "NOT met");
    return;
  }
  const double withRetries = f.neededWholeS + f.retryS;
  const double ratioRetries = withRetries > 0 ? measured / withRetries : 0;
  std::printf(
      "wire_time: answers dropped %d (one JBUS frame in %d), attempts sent again %d, "
      "their least cost %.3f s (COMM_TIMEOUT %d)\n",
      choice.dropped.load(), opt.dropEvery, f.retries, f.retryS, opt.commTimeoutS);
  std::printf(
      "wire_time: least of needed exchanges (whole identity answer) and of each "
      "retry %.3f s, measured/least %.4f; target <= %.2f: %s\n",
      withRetries, ratioRetries, kDropTarget,
      ratioRetries > 0 && ratioRetries <= kDropTarget ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  bench::Host host(kVpi);
  StartHost(host, opt);
  const auto station = MakeStation(opt);
  const auto choice = RouteDials(station, opt);
  Outcome o;
  o.expected = kJournalLines + 2 * static_cast<size_t>(opt.memoLines);

  // The files as the timed collection finds them; positions from the one before.
  std::vector<FileState> files = {
      {peraxsim::kJournalFile, 0x1000, kJournalLines, 5, 0, 0, 0},
      {kMemoA, 0x3000, static_cast<uint32_t>(opt.memoLines), 4, 0, 0, 0},
      {kMemoB, 0x4000, static_cast<uint32_t>(opt.memoLines), 4, 0, 0, 0}};
  if (opt.incremental) {
    std::printf(
        "wire_time: incremental call (%d new journal lines, no new memo lines), "
        "%u bit/s, %u ms latency\n",
        opt.newLines, opt.bps, opt.latencyMs);
    if (!CollectFirst(host, *station, *choice, opt, files, &o.expected)) return 1;
  } else {
    std::printf(
        "wire_time: full call, %u bit/s, %u ms latency, journal %d lines, "
        "memo files 2 x %d lines\n",
        opt.bps, opt.latencyMs, kJournalLines, opt.memoLines);
  }
  for (FileState& f : files) {
    f.used = station->LinesUsed(f.number);
    f.last = station->LastLine(f.number);
  }
  orvhost::ClearLog();
  orvhost::ClearValueLog();
  const auto t0 = std::chrono::steady_clock::now();
  o.ended = Collect(host);
  const auto t1 = std::chrono::steady_clock::now();
  o.measured = std::chrono::duration<double>(t1 - t0).count();

  const auto exchanges = choice->record->Exchanges();
  o.exchanges = exchanges.size();
  o.f = Compute(exchanges, choice->model, opt.commTimeoutS, files);
  o.plain = PlainSequence(files, opt.clockSync,
                          static_cast<double>(mdmlnk::ByteTimeNs(choice->model)) / 1e9,
                          choice->model.latencyMs / 1000.0);
  o.logged = orvhost::ValueLog().size();
  if (!opt.quiet) PrintExchanges(o, *choice->record);
  PrintRetryLines("");
  PrintRatios(o, opt, *choice);
  host.Stop();
  mdmlnk::Reset();
  if (!o.ended || o.logged != o.expected) {
    std::printf("wire_time: collection incomplete (ended %d, values %zu of %zu)\n", o.ended ? 1 : 0,
                o.logged, o.expected);
    return 1;
  }
  return 0;
}
