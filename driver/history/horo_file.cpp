// History file reading: the header of the selected station file, the new
// lines since the stored zone, read in chunks of at most 120 words, each
// handed to LogRecord, and the new position stored.
//
// The line buffer (36000 bytes) is taken from the heap per file and released
// on every path; a header that does not fit it is refused before any line is
// read, so nothing is written outside it whatever the station sends.
//
// The station keeps writing while it is read. The header is read again after
// the lines; when it moved, the lines the station may have rewritten are read
// again, so that a line read after its rewrite is left to the next collection
// and a record is given up only when it was overwritten before it was read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "history/history.h"
#include "history/last_horo_store.h"
#include "host/host.h"
#include "instance/figures.h"
#include "jbus/jbus.h"

namespace vpiktx {
namespace {

constexpr int kMaxChunkWords = 120;
constexpr int kMaxLineWords = 5;

constexpr const char* kHeaderNames[kNamedWords] = {
    "SelectedAddr", "DataFormat", "CircBuff", "FileLines", "LineLenWords",
    "LinesUsed",    "LastLine",   "Horodatage", "Address"};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Restores the request's argument when the read leaves, on every path.
struct ArgumentGuard {
  VpiRequest* request;
  void* saved;
  ~ArgumentGuard() { request->argument = saved; }
};

struct Range {
  unsigned first;
  unsigned end;  // exclusive
};

// A chunk equal to the read before it: after the line has gone quiet it is
// read again. The same words again are the station's own (two runs of equal
// records); other words mean the first reply answered an earlier request,
// and so may every reply after it: the file fails rather than log a record
// twice or skip one. Returns 0 (chunk in destination) or 1.
int RereadRepeatedChunk(VpiRequest* request, uint8_t station, uint16_t* destination,
                        unsigned count) {
  DrainLateReplies(request, station, 2u * count + 5u);
  uint16_t again[kMaxChunkWords];
  auto* record = static_cast<GateIoRecord*>(request->argument);
  record->data = again;
  const int rc = DoRead(request);
  record->data = destination;
  if (rc != 0) return rc;
  if (std::memcmp(again, destination, 2u * count) == 0) return 0;
  err(64, "VPIKTX> ReadHoroFile() plc %02x reply repeated an earlier one", station);
  return 1;
}

bool InRanges(const Range ranges[2], unsigned i) {
  return (i >= ranges[0].first && i < ranges[0].end) || (i >= ranges[1].first && i < ranges[1].end);
}

// What the station did to the file while its lines were read.
enum class Rewrite {
  kNone,      // nothing seen
  kAppended,  // lines from `start` on, circularly; the others untouched
  kOverrun,   // the station went round the whole file: no line read can be placed
  kCleared,   // the file was cleared: no line read can be trusted
};

struct RewriteCheck {
  Rewrite kind = Rewrite::kNone;
  unsigned fileLines = 0;
  unsigned lineWords = 0;
  unsigned start = 0;   // the line the station wrote first: old LastLine mod FileLines
  unsigned before = 0;  // lines it wrote before the reads ended (second header)
  unsigned after = 0;   // lines it wrote before the re-reads ended (third header), >= before
  std::unique_ptr<uint16_t, FreeDeleter> reread;  // lines read again, at their places

  // How many lines the station wrote before line i: FileLines - 1 at most.
  unsigned Offset(unsigned i) const { return (i + fileLines - start) % fileLines; }
  bool Same(const uint16_t* lines, unsigned i) const {
    const size_t at = static_cast<size_t>(i) * lineWords;
    return std::memcmp(lines + at, reread.get() + at, lineWords * sizeof(uint16_t)) == 0;
  }
  // Line i as read first is already the record the station wrote over it:
  // the next collection logs it. A line the station wrote before the reads
  // ended and that differs from its re-read was read before it was
  // overwritten; one it wrote after them was read before, always.
  bool ReadAfterRewrite(const uint16_t* lines, unsigned i) const {
    return kind == Rewrite::kAppended && Offset(i) < before && Same(lines, i);
  }
};

// Reads the header again into `after`. Returns 0, the read's status, or 1
// when it is of another layout than `before` or does not fit.
int ReadHeaderAgain(VpiRequest* request, GateIoRecord& read, uint8_t station, const char* name,
                    const uint16_t* before, uint16_t* after) {
  read.gate.address = kFileHeaderAddress;
  read.count = kHeaderWords;
  read.data = after;
  if (const int rc = DoRead(request); rc != 0) {
    err(64, "VPIKTX> ReadHoroFile() plc %02x %s header re-read failed", station, name);
    return rc;
  }
  const unsigned fileLines = before[kFileLines];
  const unsigned used = after[kLinesUsed];
  const unsigned last = after[kLastLine];
  if (after[kFileLines] != fileLines || after[kLineLenWords] != before[kLineLenWords] ||
      after[kAddress] != before[kAddress] || used > fileLines || last > fileLines ||
      (used != 0 && last > used)) {
    err(32, "VPIKTX> ERROR: header of %s changed while read", name);
    return 1;
  }
  return 0;
}

// Reads again, into check->reread, every line i below `used` for which
// need(i) holds, in runs of neighbouring lines of at most 120 words.
template <typename Need>
int Reread(VpiRequest* request, GateIoRecord& read, uint8_t station, const char* name,
           unsigned address, unsigned used, RewriteCheck* check, Need need) {
  check->reread.reset(static_cast<uint16_t*>(std::malloc(kLineBufferSize)));
  if (!check->reread) {
    err(32, "VPIKTX> ReadHoroFile() ERROR: malloc memo buffer");
    return 1;
  }
  const unsigned lineWords = check->lineWords;
  const unsigned chunkLines = kMaxChunkWords / lineWords;
  unsigned i = 0;
  while (i < used) {
    if (!need(i)) {
      ++i;
      continue;
    }
    unsigned end = i + 1;
    while (end < used && end - i < chunkLines && need(end)) ++end;
    read.gate.address = static_cast<int32_t>((address + i) & 0xFFFFu);
    read.count = static_cast<int32_t>((end - i) * lineWords);
    read.data = check->reread.get() + static_cast<size_t>(i) * lineWords;
    if (const int rc = DoRead(request); rc != 0) {
      err(64, "VPIKTX> ReadHoroFile() plc %02x %s line re-read failed", station, name);
      return rc;
    }
    i = end;
  }
  return 0;
}

// Reads the header again after the lines of `ranges` were read into `lines`
// by the header `first` (previousLine: the line before them, read and found
// equal to the zone's copy, or -1); when it moved, reads every line read and
// the previous line again, then the header a third time; fills *check.
// Returns 0, the status of a failed read, or 1 for a header of another
// layout or one that does not fit, or no buffer. Nothing is logged into
// gates or stored.
//
// Appends that do not go round the file leave every line past the ones they
// wrote as it was read. Such a line that changed, the previous line (the
// newest of those not read) included, means the station went round the file,
// or cleared and refilled it, while it was read.
int CheckRewrites(VpiRequest* request, GateIoRecord& read, uint8_t station, const char* name,
                  const uint16_t* first, const Range ranges[2], int previousLine,
                  const uint16_t* lines, RewriteCheck* check) {
  uint16_t second[kHeaderWords] = {};
  if (const int rc = ReadHeaderAgain(request, read, station, name, first, second); rc != 0)
    return rc;
  if (std::memcmp(first, second, sizeof second) == 0) return 0;

  const unsigned fileLines = first[kFileLines];
  const unsigned used = first[kLinesUsed];
  check->fileLines = fileLines;
  check->lineWords = first[kLineLenWords];
  check->start = first[kLastLine] % fileLines;
  // Appended lines, FileLines at most, as a header tells them; false when
  // its counts cannot follow from appends to the first header.
  auto appended = [&](const uint16_t* header, unsigned* count) {
    *count = (header[kLastLine] % fileLines + fileLines - check->start) % fileLines;
    const unsigned full = used + *count < fileLines ? used + *count : fileLines;
    return header[kLinesUsed] == full;
  };

  bool round = second[kLinesUsed] < used;
  bool cleared = round;
  if (!cleared) {
    round = !appended(second, &check->before);
    const unsigned previous = previousLine < 0 ? used : static_cast<unsigned>(previousLine);
    auto wasRead = [&](unsigned i) { return i == previous || InRanges(ranges, i); };
    int rc = Reread(request, read, station, name, first[kAddress], used, check, wasRead);
    if (rc != 0) return rc;
    uint16_t third[kHeaderWords] = {};
    rc = ReadHeaderAgain(request, read, station, name, first, third);
    if (rc != 0) return rc;
    cleared = third[kLinesUsed] < second[kLinesUsed];
    round = round || cleared || !appended(third, &check->after) || check->after < check->before;
    for (unsigned i = 0; i < used && !round; ++i) {
      if (wasRead(i) && check->Offset(i) >= check->after && !check->Same(lines, i)) round = true;
    }
    if (round && !cleared) cleared = third[kLinesUsed] != fileLines;
  }

  if (!round) {
    check->kind = Rewrite::kAppended;
    err(32, "VPIKTX: station %02x %s %u lines appended while read", station, name, check->after);
  } else if (!cleared) {
    check->kind = Rewrite::kOverrun;
    err(32, "VPIKTX: station %02x %s overrun while read", station, name);
  } else {
    check->kind = Rewrite::kCleared;
    err(32, "VPIKTX: station %02x %s cleared while read", station, name);
  }
  return 0;
}

void ReportRecordsLost(VpiRequest* request, uint8_t station, const char* name, bool cleared) {
  char event[96];
  if (cleared) {
    std::snprintf(event, sizeof event, "VPIKTX%02u %02x:%s cleared probably records lost",
                  request->vpiNumber, station, name);
  } else {
    std::snprintf(event, sizeof event, "VPIKTX%02u %02x:%s overflow probably records lost",
                  request->vpiNumber, station, name);
  }
  ReportConnectionEvent(request, event);
  CountFigure(request->instance, station, kLastRecordsLost);
}

}  // namespace

// Returns 0, the status of the read that failed, 1 for a refused header or
// no buffer, or the result of PutLastHoro. request is a reader thread's
// request whose argument gives the station; the file has been selected.
int ReadHoroFile(VpiRequest* request, uint16_t fileNumber) {
  VpiInstance* instance = request->instance;
  ArgumentGuard guard{request, request->argument};
  const uint8_t station =
      static_cast<uint8_t>(static_cast<const GateIoRecord*>(guard.saved)->gate.station);
  const bool journal = fileNumber == kJournalFile;

  char name[24];
  if (journal) {
    std::snprintf(name, sizeof name, "'Journal de Bord'");
  } else {
    std::snprintf(name, sizeof name, "'MemoFile $%04x'", fileNumber);
  }

  uint16_t header[kHeaderWords] = {};
  GateIoRecord read{};
  read.gate.station = station;
  read.gate.memoryType = '3';
  read.gate.bitNumber = -1;
  read.gate.width = 16;
  read.hostGateType = 0;
  read.gate.address = kFileHeaderAddress;
  read.count = kHeaderWords;
  read.data = header;
  request->argument = &read;
  int rc = DoRead(request);
  if (rc != 0) {
    err(64, "VPIKTX> ReadHoroFile() plc %02x %s read header failed", station, name);
    return rc;
  }
  for (int w = 0; w < kNamedWords; ++w) {
    err(32, "VPIKTX: %02x %s %12s:  %04xh", station, name, kHeaderNames[w], header[w]);
  }

  const unsigned fileLines = header[kFileLines];
  const unsigned lineWords = header[kLineLenWords];
  const unsigned linesUsed = header[kLinesUsed];
  const unsigned address = header[kAddress];
  if (fileLines > static_cast<unsigned>(kMaxFileLines)) {
    err(32, "VPIKTX> ERROR: number of lines in %s too big : %u", name, fileLines);
    return 1;
  }
  const unsigned recordWords = RecordWords(journal);
  if (lineWords < recordWords || lineWords > static_cast<unsigned>(kMaxLineWords)) {
    err(32, "VPIKTX> ERROR: line length of %s wrong : %u", name, lineWords);
    return 1;
  }
  if (linesUsed > fileLines) {
    err(32, "VPIKTX> ERROR: number of used lines in %s too big : %u", name, linesUsed);
    return 1;
  }
  if (header[kLastLine] > fileLines) {
    err(32, "VPIKTX> ERROR: last line of %s too big : %u", name, header[kLastLine]);
    return 1;
  }
  // Lines below the newest one are in use: a last line past the used lines
  // would give a range that runs backwards.
  if (linesUsed != 0 && header[kLastLine] > linesUsed) {
    err(32, "VPIKTX> ERROR: last line of %s beyond used lines : %u", name, header[kLastLine]);
    return 1;
  }

  std::unique_ptr<uint16_t, FreeDeleter> buffer(
      static_cast<uint16_t*>(std::malloc(kLineBufferSize)));
  if (!buffer) {
    err(32, "VPIKTX> ReadHoroFile() ERROR: malloc memo buffer");
    return 1;
  }
  uint16_t* lines = buffer.get();
  auto line = [&](unsigned i) { return lines + static_cast<size_t>(i) * lineWords; };

  uint8_t copy[kLineCopySize] = {};
  uint16_t stored = 0;
  // Without the store the position is unknown, not absent: reading the file
  // whole would log every record again.
  if (LookupLastHoro(instance, station, fileNumber, &stored, copy) != 0) {
    err(32, "VPIKTX> ReadHoroFile() plc %02x %s last horo zone not available", station, name);
    return 2;
  }
  const unsigned previous = stored;
  const bool previousInFile = previous != 0 && linesUsed >= previous;
  if (previousInFile) {
    read.gate.address = static_cast<int32_t>((address + previous - 1) & 0xFFFFu);
    read.count = static_cast<int32_t>(lineWords);
    read.data = line(previous - 1);
    rc = DoRead(request);
    if (rc != 0) {
      err(64, "VPIKTX> ReadHoroFile() plc %02x %s prev. rec read failed", station, name);
      return rc;
    }
  }
  const unsigned lastLine = linesUsed == 0 ? 0u : header[kLastLine];

  bool valid = false;
  if (previousInFile) {
    uint8_t now[kLineCopySize];
    PutLineCopy(line(previous - 1), static_cast<int>(lineWords), now);
    valid = std::memcmp(now, copy, LineCopyBytes(journal)) == 0;
  }

  Range ranges[2];
  if (valid && lastLine >= previous) {
    ranges[0] = {previous, lastLine};
    ranges[1] = {0, 0};
  } else if (valid) {
    ranges[0] = {previous, linesUsed};
    ranges[1] = {0, lastLine};
  } else {
    ranges[0] = {lastLine, linesUsed};
    ranges[1] = {0, lastLine};
  }

  // Reported once the lines are in: a clear during the read says more.
  const bool lostBefore = !valid && previous != 0;
  const bool clearedBefore = lostBefore && linesUsed <= previous;
  err(32, "VPIKTX: prev rec %d", static_cast<int>(previous));
  err(32, "VPIKTX: station %02x reading  %u -> %u and %u -> %u", station, ranges[0].first,
      ranges[0].end, ranges[1].first, ranges[1].end);

  // The last read of this file: a chunk that repeats it word for word may be
  // that read's reply delivered twice by the station or the line.
  const uint16_t* lastData = previousInFile ? line(previous - 1) : header;
  unsigned lastWords = previousInFile ? lineWords : static_cast<unsigned>(kHeaderWords);
  for (int r = 0; r < 2; ++r) {
    unsigned words = (ranges[r].end - ranges[r].first) * lineWords;
    unsigned chunkAddress = address + ranges[r].first;
    uint16_t* destination = line(ranges[r].first);
    for (unsigned k = 1; words != 0; ++k) {
      const unsigned count = words < kMaxChunkWords ? words : kMaxChunkWords;
      read.gate.address = static_cast<int32_t>(chunkAddress & 0xFFFFu);
      read.count = static_cast<int32_t>(count);
      read.data = destination;
      rc = DoRead(request);
      if (rc == 0 && count == lastWords && std::memcmp(destination, lastData, 2u * count) == 0) {
        rc = RereadRepeatedChunk(request, station, destination, count);
      }
      if (rc != 0) {
        if (r == 0) {
          err(64, "VPIKTX> ReadHoroFile() plc %02x %s part1.%u read failed", station, name, k);
        } else {
          err(64, "VPIKTX> ReadHoroFile() plc %02x %s part2.%u read failed", station, name, k);
        }
        return rc;
      }
      lastData = destination;
      lastWords = count;
      words -= count;
      chunkAddress += kMaxChunkWords / lineWords;
      destination += count;
    }
  }

  RewriteCheck rewrites;
  if (ranges[0].end != ranges[0].first || ranges[1].end != ranges[1].first) {
    const int previousLine = valid ? static_cast<int>(previous) - 1 : -1;
    rc = CheckRewrites(request, read, station, name, header, ranges, previousLine, lines,
                       &rewrites);
    if (rc != 0) return rc;
  }
  const bool startAnew = rewrites.kind == Rewrite::kCleared || rewrites.kind == Rewrite::kOverrun;

  // The line at the stored position is the record before the first new one:
  // its stamp decides a first new time that the clock showed twice.
  uint32_t previousStamp = valid ? RecordStamp(line(previous - 1), 0) : 0;
  unsigned last = 0;
  bool overwritten = startAnew;  // after a clear or an overrun no line read is logged
  for (int r = 0; r < 2 && !startAnew; ++r) {
    for (unsigned i = ranges[r].first; i < ranges[r].end; ++i) {
      if (rewrites.ReadAfterRewrite(lines, i)) {
        overwritten = true;
        continue;
      }
      if (LogRecord(request, line(i), fileNumber, &previousStamp) == 0) last = i + 1;
    }
  }
  if (lostBefore || overwritten) {
    ReportRecordsLost(request, station, name,
                      clearedBefore || rewrites.kind == Rewrite::kCleared);
  }

  // Every record on the station now is one not logged: the next collection
  // reads the file whole, as a first one.
  if (startAnew) return PutLastHoro(instance, station, fileNumber, 0, nullptr);
  if (last != 0) {
    uint8_t lastBytes[kLineCopySize];
    PutLineCopy(line(last - 1), static_cast<int>(lineWords), lastBytes);
    return PutLastHoro(instance, station, fileNumber, static_cast<uint16_t>(last), lastBytes);
  }
  if (linesUsed == 0) return PutLastHoro(instance, station, fileNumber, 0, nullptr);
  return 0;
}

}  // namespace vpiktx
