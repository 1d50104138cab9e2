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
// A file read whole has no line before its first one: its header, read
// again after the first chunk, tells what the station wrote since it was
// read, whatever its clock says; a full one has the last line of that chunk
// read again after all the others.
// When the station wrote over lines not yet read, the file is read again
// from its header, and the records it wrote over are told lost, once; so is
// a full one whose check line was written over unproven: every line logged
// from it was too.
// A line whose date has day or month 0 is no record: skipped and counted,
// never logged, and no reason to read the file again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "history/history.h"
#include "history/last_horo_store.h"
#include "host/host.h"
#include "instance/accessors.h"
#include "instance/figures.h"
#include "jbus/jbus.h"

namespace vpiktx {
namespace {

// New lines a chunk carries at most, in words; the line before them may
// come with them.
constexpr int kMaxChunkWords = 120;
constexpr int kMaxLineWords = 5;
constexpr int kMaxReadWords = kMaxChunkWords + kMaxLineWords;
// A file read whole whose first chunk the station may have written over is
// read again from its header, this many times at most.
constexpr int kAttempts = 3;
constexpr int kReadAgain = -1;
constexpr int kPositionChanged = -2;
// Lines handed to the host before their position is stored: with the chunk
// being logged, a host that dies logs at most 120 of them again.
constexpr unsigned kStoreLines = 96;

constexpr const char* kHeaderNames[kNamedWords] = {"SelectedAddr", "DataFormat",   "CircBuff",
                                                   "FileLines",    "LineLenWords", "LinesUsed",
                                                   "LastLine",     "Horodatage",   "Address"};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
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
  uint16_t again[kMaxReadWords];
  GateIoRecord* record = GateRecordOf(request);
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

// A full file the station wrote on, nothing else: how many lines it wrote
// over from its newest on, else 0.
unsigned WrittenOver(const uint16_t* before, const uint16_t* after) {
  const unsigned fileLines = before[kFileLines];
  if (before[kLinesUsed] != fileLines || after[kLinesUsed] != fileLines || fileLines == 0) return 0;
  for (int w : {kFileLines, kLineLenWords, kAddress}) {
    if (before[w] != after[w]) return 0;
  }
  return (after[kLastLine] + fileLines - before[kLastLine] % fileLines) % fileLines;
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

// Records lost while a file read whole was read: told once, by whichever
// attempt stores a position past them or ends the file.
struct LostWhileRead {
  bool any = false;
  bool cleared = false;
  bool told = false;
};

// The selected file as one attempt reads it; every read goes through `read`,
// which the request's argument points at.
struct HoroFile {
  VpiRequest* request;
  uint8_t station;
  uint16_t fileNumber;
  bool journal;
  char name[24];
  GateIoRecord read;
  uint16_t header[kHeaderWords];
  unsigned fileLines;
  unsigned lineWords;
  unsigned linesUsed;
  unsigned address;
  uint16_t* lines;  // the line buffer
  uint16_t* line(unsigned i) const { return lines + static_cast<size_t>(i) * lineWords; }
};

// Where the new lines begin, as the stored zone and the header tell it.
struct Start {
  unsigned previous;
  bool valid;  // the line at the stored position still reads as stored
  // Taken as valid until the first chunk, which begins with that line,
  // tells; the stored copy to compare it with.
  bool unread;
  uint8_t copy[kLineCopySize];
  Range ranges[2];
  bool lostBefore;
  bool clearedBefore;
};

// The lines of the ranges proven read before the station wrote over them.
struct Accepted {
  unsigned end[2];  // end of the lines proven, per range
  bool stopped = false;
  unsigned stoppedAt = 0;
};

int RereadHeader(HoroFile& f, uint16_t* now) {
  const int rc = ReadLines(f.request, f.read, kFileHeaderAddress, 0, kHeaderWords, now);
  if (rc != 0) {
    err(64, "VPIKTX> ReadHoroFile() plc %02x %s header re-read failed", f.station, f.name);
  }
  return rc;
}

int RereadLine(HoroFile& f, unsigned i, uint16_t* again) {
  const int rc = ReadLines(f.request, f.read, f.address, i, f.lineWords, again);
  if (rc != 0) {
    err(64, "VPIKTX> ReadHoroFile() plc %02x %s line re-read failed", f.station, f.name);
  }
  return rc;
}

// The station wrote over lines not read yet: true when the attempt is to be
// made again.
bool NoteLost(const HoroFile& f, const uint16_t* now, int attempt, LostWhileRead* lost) {
  lost->any = true;
  lost->cleared = lost->cleared || now[kLinesUsed] < f.linesUsed;
  return attempt + 1 < kAttempts;
}

// Reads the header into f and logs it. Returns 0, the read's status, or 1
// for a header whose lines do not fit the buffer.
int ReadHeader(HoroFile& f) {
  const int rc = ReadLines(f.request, f.read, kFileHeaderAddress, 0, kHeaderWords, f.header);
  if (rc != 0) {
    err(64, "VPIKTX> ReadHoroFile() plc %02x %s read header failed", f.station, f.name);
    return rc;
  }
  for (int w = 0; w < kNamedWords; ++w) {
    err(32, "VPIKTX: %02x %s %12s:  %04xh", f.station, f.name, kHeaderNames[w], f.header[w]);
  }
  f.fileLines = f.header[kFileLines];
  f.lineWords = f.header[kLineLenWords];
  f.linesUsed = f.header[kLinesUsed];
  f.address = f.header[kAddress];
  if (f.fileLines > static_cast<unsigned>(kMaxFileLines)) {
    err(32, "VPIKTX> ERROR: number of lines in %s too big : %u", f.name, f.fileLines);
    return 1;
  }
  const unsigned recordWords = RecordWords(f.journal);
  if (f.lineWords < recordWords || f.lineWords > static_cast<unsigned>(kMaxLineWords)) {
    err(32, "VPIKTX> ERROR: line length of %s wrong : %u", f.name, f.lineWords);
    return 1;
  }
  if (f.linesUsed > f.fileLines) {
    err(32, "VPIKTX> ERROR: number of used lines in %s too big : %u", f.name, f.linesUsed);
    return 1;
  }
  if (f.header[kLastLine] > f.fileLines) {
    err(32, "VPIKTX> ERROR: last line of %s too big : %u", f.name, f.header[kLastLine]);
    return 1;
  }
  // Lines below the newest one are in use: a last line past the used lines
  // would give a range that runs backwards.
  if (f.linesUsed != 0 && f.header[kLastLine] > f.linesUsed) {
    err(32, "VPIKTX> ERROR: last line of %s beyond used lines : %u", f.name, f.header[kLastLine]);
    return 1;
  }
  return 0;
}

// Reads the line at the stored position again and chooses the ranges.
// Returns 0, the read's status, or 2 without the store.
int FindStart(HoroFile& f, Start* s, bool lineKnown) {
  uint8_t copy[kLineCopySize] = {};
  uint16_t stored = 0;
  // Without the store the position is unknown, not absent: reading the file
  // whole would log every record again.
  if (LookupLastHoro(f.request->instance, f.station, f.fileNumber, &stored, copy) != 0) {
    err(32, "VPIKTX> ReadHoroFile() plc %02x %s last horo zone not available", f.station, f.name);
    return 2;
  }
  const unsigned previous = stored;
  const bool previousInFile = previous != 0 && f.linesUsed >= previous;
  const unsigned lastLine = f.linesUsed == 0 ? 0u : f.header[kLastLine];
  // New lines right after it: the line at the position comes as the first
  // line of their first chunk, in the same exchange.
  const bool withChunk =
      previousInFile && !lineKnown && previous < f.linesUsed && lastLine != previous;
  s->unread = withChunk;
  std::memcpy(s->copy, copy, sizeof s->copy);
  if (previousInFile && !withChunk && !lineKnown) {
    const int rc =
        ReadLines(f.request, f.read, f.address, previous - 1, f.lineWords, f.line(previous - 1));
    if (rc != 0) {
      err(64, "VPIKTX> ReadHoroFile() plc %02x %s prev. rec read failed", f.station, f.name);
      return rc;
    }
  }
  bool valid = withChunk;
  if (previousInFile && !withChunk) {
    uint8_t now[kLineCopySize];
    PutLineCopy(f.line(previous - 1), static_cast<int>(f.lineWords), now);
    valid = std::memcmp(now, copy, LineCopyBytes(f.journal)) == 0;
  }
  s->previous = previous;
  s->valid = valid;
  if (valid && lastLine >= previous) {
    s->ranges[0] = {previous, lastLine};
    s->ranges[1] = {0, 0};
  } else if (valid) {
    s->ranges[0] = {previous, f.linesUsed};
    s->ranges[1] = {0, lastLine};
  } else {
    s->ranges[0] = {lastLine, f.linesUsed};
    s->ranges[1] = {0, lastLine};
  }
  s->lostBefore = !valid && previous != 0;
  s->clearedBefore = s->lostBefore && f.linesUsed <= previous;
  err(32, "VPIKTX: prev rec %d", static_cast<int>(previous));
  err(32, "VPIKTX: station %02x reading  %u -> %u and %u -> %u", f.station, s->ranges[0].first,
      s->ranges[0].end, s->ranges[1].first, s->ranges[1].end);
  return 0;
}

// A chunk that cannot begin with the line read before it (past the end of
// the file) has that line read again after it: it tells the lines read from
// `from` of range `range` on.
struct Check {
  int line = -1;
  int range = 0;
  unsigned from = 0;
};

// Reads chunk k of range r into `chunk`; a chunk that repeats the read
// before it (lastData) is read again. Returns 0 or the read's status.
int ReadChunk(HoroFile& f, int r, unsigned k, unsigned from, unsigned count, uint16_t* chunk,
              const uint16_t* lastData, unsigned lastWords) {
  int rc = ReadLines(f.request, f.read, f.address, from, count, chunk);
  // Lines without a date are never logged: a stale copy of them harms nothing.
  if (rc == 0 && count == lastWords && std::memcmp(chunk, lastData, 2u * count) == 0 &&
      AnyDated(chunk, count / f.lineWords, f.lineWords)) {
    rc = RereadRepeatedChunk(f.request, f.station, chunk, count);
  }
  if (rc != 0) {
    if (r == 0) {
      err(64, "VPIKTX> ReadHoroFile() plc %02x %s part1.%u read failed", f.station, f.name, k);
    } else {
      err(64, "VPIKTX> ReadHoroFile() plc %02x %s part2.%u read failed", f.station, f.name, k);
    }
  }
  return rc;
}

// The proven lines reach the host in reading order as soon as they are
// proven, and the position is stored with them: a host that dies part-way
// logs again at most the lines of one proof.
struct Logger {
  bool started = false;
  unsigned next[2] = {};  // first line of each range not handed on yet
  unsigned last = 0;      // one past the last line logged
  unsigned stored = 0;
  uint32_t previousStamp = 0;
  int status = 0;         // the first failed PutLastHoro
  unsigned unstored = 0;  // lines handed on since the position was stored
};

// Told before the position moves past the lost records, or at the end:
// once stored, the next collection no longer sees the loss.
void TellLost(HoroFile& f, const Start& s, LostWhileRead* lost) {
  if (lost->told || !(s.lostBefore || lost->any)) return;
  ReportRecordsLost(f.request, f.station, f.name, s.lostBefore ? s.clearedBefore : lost->cleared);
  lost->told = true;
}

void StorePosition(HoroFile& f, Logger* l) {
  if (l->last == l->stored) return;
  uint8_t lastBytes[kLineCopySize];
  PutLineCopy(f.line(l->last - 1), static_cast<int>(f.lineWords), lastBytes);
  const int rc = PutLastHoro(f.request->instance, f.station, f.fileNumber,
                             static_cast<uint16_t>(l->last), lastBytes);
  if (l->status == 0) l->status = rc;
  l->stored = l->last;
}

// The position after the lines logged, the records lost told first.
void StoreLogged(HoroFile& f, const Start& s, LostWhileRead* lost, Logger* l) {
  if (l->last != l->stored) TellLost(f, s, lost);
  StorePosition(f, l);
  l->unstored = 0;
}

void LogProven(HoroFile& f, const Start& s, const Accepted& a, LostWhileRead* lost, Logger* l) {
  if (!l->started) {
    l->started = true;
    l->next[0] = s.ranges[0].first;
    l->next[1] = s.ranges[1].first;
    // The line at the stored position is the record before the first new
    // one: its stamp decides a first new time that the clock showed twice.
    l->previousStamp = s.valid ? RecordStamp(f.line(s.previous - 1), 0) : 0;
  }
  unsigned undated = 0;
  for (int r = 0; r < 2; ++r) {
    for (; l->next[r] < a.end[r]; ++l->next[r]) {
      const unsigned i = l->next[r];
      if (!HasDate(f.line(i))) {
        ++undated;
        ++l->unstored;
        continue;
      }
      if (LogRecord(f.request, f.line(i), f.fileNumber, &l->previousStamp) == 0) l->last = i + 1;
      ++l->unstored;
    }
    if (l->next[r] < s.ranges[r].end) break;  // range 2 only after the whole of range 1
  }
  // Told once for the whole collection by ReadHoroData.
  if (undated != 0) CountFigure(f.request->instance, f.station, kLastUndatedLines, undated);
  if (l->unstored >= kStoreLines) StoreLogged(f, s, lost, l);
}

// The check line reads as before: every line it tells up to line `to` of
// range `range` is proven.
int ReadCheckLine(HoroFile& f, const Start& s, const Check& check, Accepted* a, int range,
                  unsigned to) {
  uint16_t again[kMaxLineWords];
  const int rc = RereadLine(f, static_cast<unsigned>(check.line), again);
  if (rc != 0) return rc;
  if (std::memcmp(again, f.line(static_cast<unsigned>(check.line)), 2u * f.lineWords) != 0) {
    a->stopped = true;
    a->stoppedAt = check.from;
  } else {
    for (int r = check.range; r < range; ++r) a->end[r] = s.ranges[r].end;
    a->end[range] = to;
  }
  return 0;
}

// A full file read whole whose check line read changed: the station writes
// over its oldest lines first, the ones read and logged first, so that line
// may go with nothing unread. The header read again tells which lines it
// wrote since `header`, but only up to whole laps; the line before them,
// read in the first chunk `seen` (or read again after it, as `newest`, line
// `newestLine`) and still as read, rules a lap out. A chunk [first, end)
// none of those lines touched holds what it held. Returns 0 or a read's
// status; `header` becomes the one read now.
int ProveByHeader(HoroFile& f, uint16_t* header, Range seen, int newestLine, const uint16_t* newest,
                  unsigned first, unsigned end, bool* proven) {
  *proven = false;
  uint16_t again[kHeaderWords];
  int rc = RereadHeader(f, again);
  if (rc != 0) return rc;
  const unsigned written = WrittenOver(header, again);
  const unsigned from = header[kLastLine] % f.fileLines;
  std::memcpy(header, again, sizeof again);
  const unsigned before = (from + f.fileLines - 1) % f.fileLines;
  if (written == 0 || before < seen.first || before >= seen.end) return 0;
  for (unsigned i = 0; i < written; ++i) {
    const unsigned line = (from + i) % f.fileLines;
    if (line >= first && line < end) return 0;
  }
  uint16_t line[kMaxLineWords];
  rc = RereadLine(f, before, line);
  if (rc != 0) return rc;
  const uint16_t* read = static_cast<int>(before) == newestLine ? newest : f.line(before);
  *proven = std::memcmp(line, read, 2u * f.lineWords) == 0;
  return 0;
}

// Reads the ranges in chunks into the buffer; the proven lines go to the
// host chunk by chunk. Returns 0, a read's status, or kReadAgain.
int ReadRanges(HoroFile& f, Start& s, int attempt, LostWhileRead* lost, Accepted* a,
               Logger* logger) {
  const Range* ranges = s.ranges;
  // The last read of this file: a chunk that repeats it word for word may be
  // that read's reply delivered twice by the station or the line.
  const bool previousInFile = s.previous != 0 && f.linesUsed >= s.previous;
  const bool lineRead = previousInFile && !s.unread;
  const uint16_t* lastData = lineRead ? f.line(s.previous - 1) : f.header;
  unsigned lastWords = lineRead ? f.lineWords : static_cast<unsigned>(kHeaderWords);
  const unsigned chunkLines = kMaxChunkWords / f.lineWords;
  uint16_t* chunk = f.lines + kLineBufferSize / 2;
  uint16_t now[kHeaderWords] = {};
  // The line read last, in the order the station writes; -1 before the
  // first chunk of a file read whole.
  int anchor = s.valid ? static_cast<int>(s.previous) - 1 : -1;
  a->end[0] = ranges[0].first;
  a->end[1] = ranges[1].first;
  const bool fullWhole = !s.valid && f.linesUsed == f.fileLines;
  Range firstRead = {0, 0};  // the first chunk of a file read whole
  // Its newest line read again after it, when the station wrote it then.
  uint16_t newest[kMaxLineWords];
  int newestLine = -1;
  for (int r = 0; r < 2 && !a->stopped; ++r) {
    const unsigned end = ranges[r].end;
    unsigned next = ranges[r].first;
    for (unsigned k = 1; next < end; ++k) {
      // A chunk begins with the line read last when it follows it in the
      // file: one line more than the new ones, in the same exchange.
      const bool overlap = anchor >= 0 && static_cast<unsigned>(anchor) + 1 == next;
      const unsigned from = overlap ? next - 1 : next;
      const unsigned to = next + chunkLines < end ? next + chunkLines : end;
      const unsigned count = (to - from) * f.lineWords;
      int rc = ReadChunk(f, r, k, from, count, chunk, lastData, lastWords);
      if (rc != 0) return rc;
      if (s.unread) {
        // The line at the position, read only now: as stored, the position
        // holds; else the file is taken as it is, as when it reads changed.
        s.unread = false;
        std::memcpy(f.line(from), chunk, 2u * f.lineWords);
        uint8_t now[kLineCopySize];
        PutLineCopy(chunk, static_cast<int>(f.lineWords), now);
        if (std::memcmp(now, s.copy, LineCopyBytes(f.journal)) != 0) return kPositionChanged;
      }
      if (overlap && std::memcmp(chunk, f.line(from), 2u * f.lineWords) != 0) {
        a->stopped = true;
        a->stoppedAt = next;
        break;
      }
      std::memcpy(f.line(next), overlap ? chunk + f.lineWords : chunk,
                  2u * (to - next) * f.lineWords);
      lastData = f.line(from);
      lastWords = count;
      if (anchor >= 0 && !overlap) {
        // Past the end of the file: the line read last before it, read
        // again now, proves the chunk.
        rc = ReadCheckLine(f, s, Check{anchor, r, next}, a, r, to);
        if (rc != 0) return rc;
        if (a->stopped && fullWhole) {
          // Else the position kept would be that changed line: the next
          // collection would tell records lost that the station still holds.
          bool proven = false;
          rc = ProveByHeader(f, now, firstRead, newestLine, newest, next, to, &proven);
          if (rc != 0) return rc;
          lastData = nullptr;  // two reads since: no reply to repeat
          lastWords = 0;
          if (proven) {
            a->stopped = false;
            a->end[r] = to;
          } else if (NoteLost(f, now, attempt, lost)) {
            // The station wrote over every line logged from the file: a
            // position kept on one would make the next collection tell
            // this loss again.
            return kReadAgain;
          }
        }
        if (a->stopped) break;
      } else {
        a->end[r] = to;
      }
      if (anchor < 0) {
        // Nothing was read before the first chunk of a file read whole: the
        // header, read again, tells what the station wrote since (a file
        // not full grows past its used lines first, a full one over its
        // oldest lines, the first ones read).
        firstRead = {from, to};
        rc = RereadHeader(f, now);
        if (rc != 0) return rc;
        lastData = now;
        lastWords = kHeaderWords;
        const unsigned written = fullWhole ? WrittenOver(f.header, now) : 0;
        if (written != 0 && written < to - from) {
          // The chunk holds the newer records of its first lines that were
          // written before it was read, the older ones after: read now, those
          // lines tell which. The newer are read after the position; the
          // older ones they replaced unread are lost. The whole chunk is read
          // again: its last line as before, the station wrote over none of
          // its lines twice, so each of the first ones reads as it wrote it.
          const unsigned words = (to - from) * f.lineWords;
          rc = ReadLines(f.request, f.read, f.address, from, words, chunk);
          if (rc != 0) {
            err(64, "VPIKTX> ReadHoroFile() plc %02x %s line re-read failed", f.station, f.name);
            return rc;
          }
          lastData = chunk;
          lastWords = words;
          unsigned newer = 0;
          while (newer < written && std::memcmp(chunk + newer * f.lineWords, f.line(from + newer),
                                                2u * f.lineWords) == 0) {
            ++newer;
          }
          const bool lapped = std::memcmp(chunk + (to - from - 1) * f.lineWords, f.line(to - 1),
                                          2u * f.lineWords) != 0;
          if (lapped && newer < written) {
            // A line read changed may hold a record newer still than the
            // one the chunk holds: which of them the chunk read is unknown.
            if (NoteLost(f, now, attempt, lost)) return kReadAgain;
            newer = written;
          }
          if (!lapped) {
            std::memcpy(newest, chunk + (written - 1) * f.lineWords, 2u * f.lineWords);
            newestLine = static_cast<int>(from + written) - 1;
          }
          s.ranges[r].first += newer;
          lost->any = lost->any || newer != 0;
        } else if (!SameLines(now, f.header) && !GrewPastUsedLines(f.header, now)) {
          // Every record here was new: what the station wrote over is lost.
          if (NoteLost(f, now, attempt, lost)) return kReadAgain;
          a->stopped = true;
          a->stoppedAt = next;
          a->end[r] = next;
          break;
        }
      }
      anchor = static_cast<int>(to) - 1;
      next = to;
      LogProven(f, s, *a, lost, logger);
    }
  }
  return 0;
}

// Tells the records lost and stores an empty file. Returns 0 or the first
// failed PutLastHoro's result.
int Finish(HoroFile& f, const Start& s, LostWhileRead* lost, Logger* l) {
  StoreLogged(f, s, lost, l);
  TellLost(f, s, lost);
  if (l->last == 0 && f.linesUsed == 0) {
    return PutLastHoro(f.request->instance, f.station, f.fileNumber, 0, nullptr);
  }
  return l->status;
}

// One attempt of ReadHoroFile; kReadAgain asks for the next.
int ReadHoroFileOnce(VpiRequest* request, uint16_t fileNumber, int attempt, LostWhileRead* lost) {
  const uint8_t station = static_cast<uint8_t>(GateRecordOf(request)->gate.station);
  HoroFile f{};
  f.request = request;
  f.station = station;
  f.fileNumber = fileNumber;
  f.journal = fileNumber == kJournalFile;
  if (f.journal) {
    std::snprintf(f.name, sizeof f.name, "'Journal de Bord'");
  } else {
    std::snprintf(f.name, sizeof f.name, "'MemoFile $%04x'", fileNumber);
  }
  f.read.gate.station = f.station;
  f.read.gate.memoryType = '3';
  f.read.gate.bitNumber = -1;
  f.read.gate.width = 16;
  f.read.hostGateType = 0;
  ArgumentSwap own(request, &f.read);
  int rc = ReadHeader(f);
  if (rc != 0) return rc;

  // The lines, then room for one chunk as read, before it is compared with
  // the line before it: the thread's stack is small.
  std::unique_ptr<uint16_t, FreeDeleter> buffer(
      static_cast<uint16_t*>(std::malloc(kLineBufferSize + 2 * kMaxReadWords)));
  if (!buffer) {
    err(32, "VPIKTX> ReadHoroFile() ERROR: malloc memo buffer");
    return 1;
  }
  f.lines = buffer.get();

  Start s{};
  rc = FindStart(f, &s, false);
  if (rc != 0) return rc;
  Accepted a;
  Logger logger;
  rc = ReadRanges(f, s, attempt, lost, &a, &logger);
  if (rc == kPositionChanged) {
    // The line at the position read as the first of a chunk, changed.
    rc = FindStart(f, &s, true);
    if (rc != 0) return rc;
    a = Accepted{};
    rc = ReadRanges(f, s, attempt, lost, &a, &logger);
  }
  if (rc != 0) {
    // What was logged before a failed read keeps its position.
    if (rc != kReadAgain) StoreLogged(f, s, lost, &logger);
    return rc;
  }
  if (a.stopped) {
    err(32, "VPIKTX: station %02x %s written while read, lines from %u left to the next collection",
        f.station, f.name, a.stoppedAt);
  }
  return Finish(f, s, lost, &logger);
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
