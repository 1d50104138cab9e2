// History file reading: the header of the selected station file, the new
// lines since the stored zone, read in chunks of at most 120 words, each
// handed to LogRecord, and the new position stored.
//
// The line buffer (36000 bytes) is taken from the heap per file and released
// on every path; a header that does not fit it is refused before any line is
// read, so nothing is written outside it whatever the station sends.
//
// The station keeps writing while it is read, always over its oldest line
// first: from the header's LastLine on, round the file, and a clear starts
// again at line 0. The lines are read in that same order, so a line read
// again unchanged proves that the station had not reached any line after it
// when those were read. A short range therefore begins each chunk with the
// line read last before it (the previous line for the first one), at no
// extra exchange; past the end of the file, or where that would cost more
// exchanges than full chunks and one more read, that line is read once
// again after the last range instead. Lines from a chunk whose first line
// changed on are left to the next collection, which finds the position and
// either goes on or tells the records lost.
// A file read whole has no line before its first one. There the records'
// stamps must not go back unless the header and the line where they do read
// the same again; a file not full has its header read again after the first
// chunk, and a full one the last line of that chunk after all the others.
// When the station wrote over lines not yet read, the file is read again
// from its header, and the records it wrote over are told lost.
// A line whose date has day or month 0 is no record and is never logged.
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
// A file read whole whose first chunk the station may have written over is
// read again from its header, this many times at most.
constexpr int kAttempts = 3;
constexpr int kReadAgain = -1;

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

// A line that carries no date (day or month 0) is not a record: a cleared
// line reads so.
bool HasDate(const uint16_t* line) {
  const RecordTime t = DecodeRecordTime(line);
  return t.day != 0 && t.month != 0;
}

bool AnyDated(const uint16_t* lines, unsigned count, unsigned lineWords) {
  for (unsigned i = 0; i < count; ++i) {
    if (HasDate(lines + static_cast<size_t>(i) * lineWords)) return true;
  }
  return false;
}

// Reads `count` words at line `first` into `data`. Returns DoRead's status.
int ReadLines(VpiRequest* request, GateIoRecord& read, unsigned address, unsigned first,
              unsigned count, uint16_t* data) {
  read.gate.address = static_cast<int32_t>((address + first) & 0xFFFFu);
  read.count = static_cast<int32_t>(count);
  read.data = data;
  return DoRead(request);
}

// The header words that place the lines read the same in both.
bool SameLines(const uint16_t* a, const uint16_t* b) {
  for (int w : {kFileLines, kLineLenWords, kLinesUsed, kLastLine, kAddress}) {
    if (a[w] != b[w]) return false;
  }
  return true;
}

// A file not full that only grew: its new lines lie past the used ones, so
// none of the lines read was written over.
bool GrewPastUsedLines(const uint16_t* before, const uint16_t* after) {
  const unsigned fileLines = before[kFileLines];
  return before[kLinesUsed] < fileLines && after[kFileLines] == fileLines &&
         after[kLineLenWords] == before[kLineLenWords] && after[kAddress] == before[kAddress] &&
         after[kLinesUsed] < fileLines && after[kLinesUsed] >= before[kLinesUsed] &&
         after[kLastLine] == after[kLinesUsed];
}

// The only place a file's lost records are told.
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

// Records lost while a file read whole was read, told by the last attempt.
struct LostWhileRead {
  bool any = false;
  bool cleared = false;
};

// One attempt of ReadHoroFile; kReadAgain asks for the next.
int ReadHoroFileOnce(VpiRequest* request, uint16_t fileNumber, int attempt, LostWhileRead* lost) {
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

  // The lines, then room for one chunk as read, before it is compared with
  // the line before it: the thread's stack is small.
  std::unique_ptr<uint16_t, FreeDeleter> buffer(
      static_cast<uint16_t*>(std::malloc(kLineBufferSize + 2 * kMaxChunkWords)));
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

  const bool lostBefore = !valid && previous != 0;
  const bool clearedBefore = lostBefore && linesUsed <= previous;
  err(32, "VPIKTX: prev rec %d", static_cast<int>(previous));
  err(32, "VPIKTX: station %02x reading  %u -> %u and %u -> %u", station, ranges[0].first,
      ranges[0].end, ranges[1].first, ranges[1].end);

  // The last read of this file: a chunk that repeats it word for word may be
  // that read's reply delivered twice by the station or the line.
  const uint16_t* lastData = previousInFile ? line(previous - 1) : header;
  unsigned lastWords = previousInFile ? lineWords : static_cast<unsigned>(kHeaderWords);
  const unsigned chunkLines = kMaxChunkWords / lineWords;
  uint16_t* chunk = lines + kLineBufferSize / 2;
  uint16_t again[kMaxLineWords];
  uint16_t now[kHeaderWords] = {};
  // The line read last, in the order the station writes; -1 before the
  // first chunk of a file read whole.
  int anchor = valid ? static_cast<int>(previous) - 1 : -1;
  unsigned accepted[2] = {ranges[0].first, ranges[1].first};  // end of the lines proven
  bool stopped = false;
  unsigned stoppedAt = 0;
  auto divideUp = [](unsigned a, unsigned b) { return (a + b - 1) / b; };
  // A full file read whole: its first chunk is told by the stamps; the last
  // line of that chunk, read again after all the others, tells them all.
  const bool fullWhole = !valid && linesUsed == fileLines;
  // Once chunks no longer begin with the line before them (past the end of
  // the file, where that would take more exchanges than full chunks and one
  // more read, or in a full file read whole), that line is read again after
  // the last range: it tells every line read from `checkFrom` of range
  // `checkRange` on.
  int check = -1;
  int checkRange = 0;
  unsigned checkFrom = 0;
  bool checked = false;  // a chunk was read that only that line tells
  for (int r = 0; r < 2 && !stopped; ++r) {
    const unsigned end = ranges[r].end;
    unsigned next = ranges[r].first;
    // Lines past the end of the file follow: that line is read again anyway.
    const bool shared = r == 0 && ranges[1].first != ranges[1].end;
    for (unsigned k = 1; next < end; ++k) {
      const bool neighbour = anchor >= 0 && static_cast<unsigned>(anchor) + 1 == next;
      if (check < 0 && anchor >= 0) {
        const unsigned left = end - next;
        const bool dearer =
            divideUp(left, chunkLines - 1) > divideUp(left, chunkLines) + (shared ? 0 : 1);
        if (!neighbour || dearer) {
          check = anchor;
          checkRange = r;
          checkFrom = next;
        }
      }
      const bool overlap = neighbour && check < 0;
      checked = checked || check >= 0;
      const unsigned from = overlap ? next - 1 : next;
      const unsigned to = from + chunkLines < end ? from + chunkLines : end;
      const unsigned count = (to - from) * lineWords;
      rc = ReadLines(request, read, address, from, count, chunk);
      // Lines without a date are never logged: a stale copy of them harms nothing.
      if (rc == 0 && count == lastWords && std::memcmp(chunk, lastData, 2u * count) == 0 &&
          AnyDated(chunk, count / lineWords, lineWords)) {
        rc = RereadRepeatedChunk(request, station, chunk, count);
      }
      if (rc != 0) {
        if (r == 0) {
          err(64, "VPIKTX> ReadHoroFile() plc %02x %s part1.%u read failed", station, name, k);
        } else {
          err(64, "VPIKTX> ReadHoroFile() plc %02x %s part2.%u read failed", station, name, k);
        }
        return rc;
      }
      if (overlap && std::memcmp(chunk, line(from), 2u * lineWords) != 0) {
        stopped = true;
        stoppedAt = next;
        break;
      }
      std::memcpy(line(next), overlap ? chunk + lineWords : chunk, 2u * (to - next) * lineWords);
      lastData = line(from);
      lastWords = count;
      if (check < 0) accepted[r] = to;
      if (anchor < 0 && fullWhole) {
        check = static_cast<int>(to) - 1;
        checkRange = r;
        checkFrom = to;
      } else if (anchor < 0) {
        // Nothing was read before the first chunk of a file read whole: the
        // header, read again, tells that the station wrote nothing since
        // (a file not full grows past its used lines first).
        rc = ReadLines(request, read, kFileHeaderAddress, 0, kHeaderWords, now);
        if (rc != 0) {
          err(64, "VPIKTX> ReadHoroFile() plc %02x %s header re-read failed", station, name);
          return rc;
        }
        lastData = now;
        lastWords = kHeaderWords;
        if (!SameLines(now, header) && !GrewPastUsedLines(header, now)) {
          // Every record here was new: what the station wrote over is lost.
          lost->any = true;
          lost->cleared = lost->cleared || now[kLinesUsed] < linesUsed;
          if (attempt + 1 < kAttempts) return kReadAgain;
          stopped = true;
          stoppedAt = next;
          accepted[r] = next;
          break;
        }
      }
      anchor = static_cast<int>(to) - 1;
      next = to;
    }
  }
  if (!stopped && checked) {
    rc = ReadLines(request, read, address, static_cast<unsigned>(check), lineWords, again);
    if (rc != 0) {
      err(64, "VPIKTX> ReadHoroFile() plc %02x %s line re-read failed", station, name);
      return rc;
    }
    lastData = again;
    lastWords = lineWords;
    if (std::memcmp(again, line(static_cast<unsigned>(check)), 2u * lineWords) != 0) {
      stopped = true;
      stoppedAt = checkFrom;
    } else {
      for (int r = checkRange; r < 2; ++r) accepted[r] = ranges[r].end;
    }
  }
  auto eachAccepted = [&](auto&& use) {
    for (int r = 0; r < 2; ++r) {
      for (unsigned i = ranges[r].first; i < accepted[r]; ++i) use(i);
    }
  };

  // Every used line holds a record: in a file read whole, one without a date
  // (in a file not full: one before a dated line, which the reads may have
  // passed before the station wrote it) is the station's own only while its
  // header reads the same; else the station cleared the file while it was
  // read.
  if (!valid) {
    bool blank = false;
    bool blankThenDated = false;
    eachAccepted([&](unsigned i) {
      const bool dated = HasDate(line(i));
      blankThenDated = blankThenDated || (blank && dated);
      blank = blank || !dated;
    });
    if (fullWhole ? blank : blankThenDated) {
      rc = ReadLines(request, read, kFileHeaderAddress, 0, kHeaderWords, now);
      if (rc != 0) {
        err(64, "VPIKTX> ReadHoroFile() plc %02x %s header re-read failed", station, name);
        return rc;
      }
      if (!SameLines(now, header)) {
        lost->any = true;
        lost->cleared = lost->cleared || now[kLinesUsed] < linesUsed;
        if (attempt + 1 < kAttempts) return kReadAgain;
        stopped = true;
        stoppedAt = ranges[0].first != ranges[0].end ? ranges[0].first : ranges[1].first;
        accepted[0] = ranges[0].first;
        accepted[1] = ranges[1].first;
      }
    }
  }

  // Read whole, the file's first lines may be records the station wrote over
  // them after the header; then their stamps lie past those of the lines
  // after them. Stamps that go back are the station's own only when its
  // header and the line where they go back read the same again.
  if (!valid) {
    uint32_t stamp = 0;
    int back = -1;
    eachAccepted([&](unsigned i) {
      if (back >= 0 || !HasDate(line(i))) return;
      const uint32_t s = RecordStamp(line(i), stamp);
      if (s != 0 && s < stamp) back = static_cast<int>(i);
      if (s != 0 && s >= stamp) stamp = s;
    });
    if (back >= 0) {
      rc = ReadLines(request, read, kFileHeaderAddress, 0, kHeaderWords, now);
      if (rc != 0) {
        err(64, "VPIKTX> ReadHoroFile() plc %02x %s header re-read failed", station, name);
        return rc;
      }
      rc = ReadLines(request, read, address, static_cast<unsigned>(back), lineWords, again);
      if (rc != 0) {
        err(64, "VPIKTX> ReadHoroFile() plc %02x %s line re-read failed", station, name);
        return rc;
      }
      if ((!SameLines(now, header) && !GrewPastUsedLines(header, now)) ||
          std::memcmp(again, line(static_cast<unsigned>(back)), 2u * lineWords) != 0) {
        // Records the station wrote over lines not read yet: they are lost.
        lost->any = true;
        lost->cleared = lost->cleared || now[kLinesUsed] < linesUsed;
        if (attempt + 1 < kAttempts) return kReadAgain;
        stopped = true;
        stoppedAt = ranges[0].first != ranges[0].end ? ranges[0].first : ranges[1].first;
        accepted[0] = ranges[0].first;
        accepted[1] = ranges[1].first;
      }
    }
  }
  if (stopped) {
    err(32, "VPIKTX: station %02x %s written while read, lines from %u left to the next collection",
        station, name, stoppedAt);
  }

  // The line at the stored position is the record before the first new one:
  // its stamp decides a first new time that the clock showed twice.
  uint32_t previousStamp = valid ? RecordStamp(line(previous - 1), 0) : 0;
  unsigned last = 0;
  unsigned undated = 0;
  eachAccepted([&](unsigned i) {
    if (!HasDate(line(i))) {
      ++undated;
      return;
    }
    if (LogRecord(request, line(i), fileNumber, &previousStamp) == 0) last = i + 1;
  });
  if (undated != 0) {
    err(32, "VPIKTX: station %02x %s %u lines without a date not logged", station, name, undated);
  }
  if (lostBefore || lost->any) {
    ReportRecordsLost(request, station, name, lostBefore ? clearedBefore : lost->cleared);
  }

  if (last != 0) {
    uint8_t lastBytes[kLineCopySize];
    PutLineCopy(line(last - 1), static_cast<int>(lineWords), lastBytes);
    return PutLastHoro(instance, station, fileNumber, static_cast<uint16_t>(last), lastBytes);
  }
  if (linesUsed == 0) return PutLastHoro(instance, station, fileNumber, 0, nullptr);
  return 0;
}

}  // namespace

// Returns 0, the status of the read that failed, 1 for a refused header or
// no buffer, or the result of PutLastHoro. request is a reader thread's
// request whose argument gives the station; the file has been selected.
int ReadHoroFile(VpiRequest* request, uint16_t fileNumber) {
  int rc = kReadAgain;
  LostWhileRead lost;
  for (int attempt = 0; rc == kReadAgain; ++attempt) {
    rc = ReadHoroFileOnce(request, fileNumber, attempt, &lost);
  }
  return rc;
}

}  // namespace vpiktx
