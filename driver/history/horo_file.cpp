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
// when those were read. Which reads prove which lines is the read plan's
// (read_plan.h); this file carries the reads out and answers their replies.
// Lines after a line found changed are left to the next collection, which
// finds the position and either goes on or tells the records lost.
// A file read whole has no line before its first one: its header, read
// again after the first chunk, tells what the station wrote since it was
// read, whatever its clock says. Written nowhere since, a full file's first
// line read again with its last chunk proves every line read between.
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
#include "history/read_plan.h"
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
// What a step through the plan's reads leaves to the walk, beside a read's
// status (never negative): hand on what is proven now, read on with
// nothing proven yet, or stop, the station having written ahead.
constexpr int kLogProven = 0;
constexpr int kReadOn = -3;
constexpr int kWalkEnds = -4;
// Lines handed to the host before their position is stored: with the chunk
// being logged, a host that dies logs at most 120 of them again.
constexpr unsigned kStoreLines = 96;

constexpr const char* kHeaderNames[kNamedWords] = {"SelectedAddr", "DataFormat",   "CircBuff",
                                                   "FileLines",    "LineLenWords", "LinesUsed",
                                                   "LastLine",     "Horodatage",   "Address"};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

using Range = LineRange;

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
  ReadPlan plan;
  unsigned previous;
  bool valid;  // the line at the stored position still reads as stored
  // Taken as valid until the first chunk, which begins with that line,
  // tells; the stored copy to compare it with.
  bool unread;
  uint8_t copy[kLineCopySize];
  Range ranges[2];  // the plan's; the first line logged may move on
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

// Lines read before, from line i on, `words` of them, read again.
int RereadLines(HoroFile& f, unsigned i, unsigned words, uint16_t* again) {
  const int rc = ReadLines(f.request, f.read, f.address, i, words, again);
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

// Plans the reads from the stored zone and reads the line at the stored
// position when the plan reads it on its own. Returns 0, the read's status,
// or 2 without the store.
int FindStart(HoroFile& f, Start* s, PositionLine known) {
  uint8_t copy[kLineCopySize] = {};
  uint16_t stored = 0;
  // Without the store the position is unknown, not absent: reading the file
  // whole would log every record again.
  if (LookupLastHoro(f.request->instance, f.station, f.fileNumber, &stored, copy) != 0) {
    err(32, "VPIKTX> ReadHoroFile() plc %02x %s last horo zone not available", f.station, f.name);
    return 2;
  }
  PlanInput in{f.fileLines,
               f.lineWords,
               f.linesUsed,
               f.header[kLastLine],
               stored,
               known,
               static_cast<unsigned>(kMaxChunkWords)};
  ReadPlan plan = PlanReads(in);
  PlanCursor cursor;
  PlannedRead first{};
  if (NextPlannedRead(plan, &cursor, &first) && first.kind == ReadKind::kPositionLine) {
    const int rc =
        ReadLines(f.request, f.read, f.address, first.first, first.words, f.line(first.first));
    if (rc != 0) {
      err(64, "VPIKTX> ReadHoroFile() plc %02x %s prev. rec read failed", f.station, f.name);
      return rc;
    }
    uint8_t now[kLineCopySize];
    PutLineCopy(f.line(first.first), static_cast<int>(f.lineWords), now);
    in.line = std::memcmp(now, copy, LineCopyBytes(f.journal)) == 0 ? PositionLine::kAsStored
                                                                    : PositionLine::kChanged;
    plan = PlanReads(in);
  }
  s->plan = plan;
  s->unread = plan.lineWithChunk;
  std::memcpy(s->copy, copy, sizeof s->copy);
  s->previous = stored;
  s->valid = plan.valid;
  s->ranges[0] = plan.ranges[0];
  s->ranges[1] = plan.ranges[1];
  s->lostBefore = plan.lost;
  s->clearedBefore = plan.cleared;
  err(32, "VPIKTX: prev rec %d", static_cast<int>(stored));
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
      // A long read proves many lines at once: the position goes with every
      // kStoreLines of them, whatever the proofs.
      if (++l->unstored >= kStoreLines) StoreLogged(f, s, lost, l);
    }
    if (l->next[r] < s.ranges[r].end) break;  // range 2 only after the whole of range 1
  }
  // Told once for the whole collection by ReadHoroData.
  if (undated != 0) CountFigure(f.request->instance, f.station, kLastUndatedLines, undated);
}

// The lines a check line tells, from line `from` of range `range` up to
// line `to` of range `last`, are proven.
void ProveChecked(const Start& s, const Check& check, Accepted* a, int last, unsigned to) {
  for (int r = check.range; r < last; ++r) a->end[r] = s.ranges[r].end;
  a->end[last] = to;
}

// The check line reads as before: every line it tells up to line `to` of
// range `range` is proven.
int ReadCheckLine(HoroFile& f, const Start& s, const Check& check, Accepted* a, int range,
                  unsigned to) {
  uint16_t again[kMaxLineWords];
  const int rc = RereadLines(f, static_cast<unsigned>(check.line), f.lineWords, again);
  if (rc != 0) return rc;
  if (std::memcmp(again, f.line(static_cast<unsigned>(check.line)), 2u * f.lineWords) != 0) {
    a->stopped = true;
    a->stoppedAt = check.from;
  } else {
    ProveChecked(s, check, a, range, to);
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
  rc = RereadLines(f, before, f.lineWords, line);
  if (rc != 0) return rc;
  const uint16_t* read = static_cast<int>(before) == newestLine ? newest : f.line(before);
  *proven = std::memcmp(line, read, 2u * f.lineWords) == 0;
  return 0;
}

// What the walk through the plan's reads carries from one read to the next.
struct Walk {
  Walk(HoroFile& file, Start& start, int attemptNumber, LostWhileRead* lostWhileRead,
       Accepted* accepted)
      : f(file), s(start), attempt(attemptNumber), lost(lostWhileRead), a(accepted) {}
  HoroFile& f;
  Start& s;
  int attempt;
  LostWhileRead* lost;
  Accepted* a;
  // The last read of this file: a chunk that repeats it word for word may
  // be that read's reply delivered twice by the station or the line.
  const uint16_t* lastData = nullptr;
  unsigned lastWords = 0;
  uint16_t* chunk = nullptr;
  uint16_t now[kHeaderWords] = {};
  Range firstRead = {0, 0};  // the first chunk of a file read whole
  // Its newest line read again after it, when the station wrote it then.
  uint16_t newest[kMaxLineWords] = {};
  int newestLine = -1;
  // The chunk read last: its range, its first line read, its new lines.
  int r = 0;
  unsigned from = 0, next = 0, to = 0;
  // The first line read holds, read again with the last chunk; the header
  // read again showed no write.
  bool firstHolds = false, headerStill = false;
  // The lines read since the line the next check line reads again.
  bool stretch = false;
  Check open;
};

// A chunk of new lines into the buffer, the line before it compared.
int WalkChunk(Walk& w, const PlannedRead& read, const PlanCursor& cursor) {
  HoroFile& f = w.f;
  w.r = read.range;
  w.from = read.first;
  w.next = read.next;
  w.to = read.end;
  const bool overlap = w.from != w.next;
  int rc = ReadChunk(f, w.r, read.chunk, w.from, read.words, w.chunk, w.lastData, w.lastWords);
  if (rc != 0) return rc;
  if (w.s.unread) {
    // The line at the position, read only now: as stored, the position
    // holds; else the file is taken as it is, as when it reads changed.
    w.s.unread = false;
    std::memcpy(f.line(w.from), w.chunk, 2u * f.lineWords);
    uint8_t copy[kLineCopySize];
    PutLineCopy(w.chunk, static_cast<int>(f.lineWords), copy);
    if (std::memcmp(copy, w.s.copy, LineCopyBytes(f.journal)) != 0) return kPositionChanged;
  }
  if (overlap && std::memcmp(w.chunk, f.line(w.from), 2u * f.lineWords) != 0) {
    w.a->stopped = true;
    w.a->stoppedAt = w.next;
    return kWalkEnds;
  }
  std::memcpy(f.line(w.next), overlap ? w.chunk + f.lineWords : w.chunk,
              2u * (w.to - w.next) * f.lineWords);
  if (read.again) {
    const uint16_t* line = w.chunk + static_cast<size_t>(w.to - w.from) * f.lineWords;
    w.firstHolds = std::memcmp(line, f.line(cursor.firstLine), 2u * f.lineWords) == 0;
  }
  w.lastData = f.line(w.from);
  w.lastWords = read.words;
  if (read.proof == ChunkProof::kCheckLine) {
    // Proven by a check line, read after this chunk or after later ones.
    if (!w.stretch) w.open = Check{-1, w.r, w.next};
    w.stretch = true;
    return kReadOn;
  }
  w.a->end[w.r] = w.to;
  return read.proof == ChunkProof::kHeaderAgain ? kReadOn : kLogProven;
}

// A line read before the lines since `open`, read again now: as it was,
// the station had not reached them when they were read.
int WalkCheckLine(Walk& w, const PlannedRead& read) {
  w.stretch = false;
  w.open.line = static_cast<int>(read.first);
  if (read.again && w.firstHolds && w.headerStill) {
    ProveChecked(w.s, w.open, w.a, w.r, w.to);
  } else {
    const int rc = ReadCheckLine(w.f, w.s, w.open, w.a, w.r, w.to);
    if (rc != 0) return rc;
  }
  if (w.a->stopped && w.s.plan.fullWhole && w.open.range == w.r) {
    // Else the position kept would be that changed line: the next
    // collection would tell records lost that the station still holds.
    bool proven = false;
    const int rc =
        ProveByHeader(w.f, w.now, w.firstRead, w.newestLine, w.newest, w.open.from, w.to, &proven);
    if (rc != 0) return rc;
    w.lastData = nullptr;  // two reads since: no reply to repeat
    w.lastWords = 0;
    if (proven) {
      w.a->stopped = false;
      w.a->end[w.r] = w.to;
    } else if (NoteLost(w.f, w.now, w.attempt, w.lost)) {
      // The station wrote over every line logged from the file: a
      // position kept on one would make the next collection tell this
      // loss again.
      return kReadAgain;
    }
  }
  return w.a->stopped ? kWalkEnds : kLogProven;
}

// Nothing was read before the first chunk of a file read whole: the
// header, read again, tells what the station wrote since (a file not full
// grows past its used lines first, a full one over its oldest lines, the
// first ones read).
int WalkHeaderAgain(Walk& w) {
  HoroFile& f = w.f;
  w.firstRead = {w.from, w.to};
  int rc = RereadHeader(f, w.now);
  if (rc != 0) return rc;
  w.lastData = w.now;
  w.lastWords = kHeaderWords;
  const unsigned written = w.s.plan.fullWhole ? WrittenOver(f.header, w.now) : 0;
  if (written != 0 && written < w.to - w.from) {
    // The chunk holds the newer records of its first lines that were
    // written before it was read, the older ones after: read now, those
    // lines tell which. The newer are read after the position; the older
    // ones they replaced unread are lost. The whole chunk is read again:
    // its last line as before, the station wrote over none of its lines
    // twice, so each of the first ones reads as it wrote it.
    const unsigned words = (w.to - w.from) * f.lineWords;
    rc = RereadLines(f, w.from, words, w.chunk);
    if (rc != 0) return rc;
    w.lastData = w.chunk;
    w.lastWords = words;
    unsigned newer = 0;
    while (newer < written && std::memcmp(w.chunk + newer * f.lineWords, f.line(w.from + newer),
                                          2u * f.lineWords) == 0) {
      ++newer;
    }
    const bool lapped = std::memcmp(w.chunk + (w.to - w.from - 1) * f.lineWords, f.line(w.to - 1),
                                    2u * f.lineWords) != 0;
    if (lapped && newer < written) {
      // A line read changed may hold a record newer still than the one the
      // chunk holds: which of them the chunk read is unknown.
      if (NoteLost(f, w.now, w.attempt, w.lost)) return kReadAgain;
      newer = written;
    }
    if (!lapped) {
      std::memcpy(w.newest, w.chunk + (written - 1) * f.lineWords, 2u * f.lineWords);
      w.newestLine = static_cast<int>(w.from + written) - 1;
    }
    w.s.ranges[w.r].first += newer;
    w.lost->any = w.lost->any || newer != 0;
  } else if (SameLines(w.now, f.header)) {
    w.headerStill = written == 0;
  } else if (!GrewPastUsedLines(f.header, w.now)) {
    // Every record here was new: what the station wrote over is lost.
    if (NoteLost(f, w.now, w.attempt, w.lost)) return kReadAgain;
    w.a->stopped = true;
    w.a->stoppedAt = w.next;
    w.a->end[w.r] = w.next;
    return kWalkEnds;
  }
  return kLogProven;
}

// Carries out the plan's reads into the buffer; the proven lines go to the
// host chunk by chunk. Returns 0, a read's status, kReadAgain, or
// kPositionChanged.
int ReadRanges(HoroFile& f, Start& s, int attempt, LostWhileRead* lost, Accepted* a,
               Logger* logger) {
  Walk w(f, s, attempt, lost, a);
  const bool previousInFile = s.previous != 0 && f.linesUsed >= s.previous;
  const bool lineRead = previousInFile && !s.unread;
  w.lastData = lineRead ? f.line(s.previous - 1) : f.header;
  w.lastWords = lineRead ? f.lineWords : static_cast<unsigned>(kHeaderWords);
  w.chunk = f.lines + kLineBufferSize / 2;
  a->end[0] = s.ranges[0].first;
  a->end[1] = s.ranges[1].first;
  PlanCursor cursor;
  PlannedRead read{};
  while (!a->stopped && NextPlannedRead(s.plan, &cursor, &read)) {
    int rc = kReadOn;
    switch (read.kind) {
      case ReadKind::kPositionLine: break;  // read by FindStart
      case ReadKind::kChunk: rc = WalkChunk(w, read, cursor); break;
      case ReadKind::kCheckLine: rc = WalkCheckLine(w, read); break;
      case ReadKind::kHeaderAgain: rc = WalkHeaderAgain(w); break;
    }
    if (rc == kWalkEnds) break;
    if (rc == kReadOn) continue;
    if (rc != kLogProven) return rc;
    LogProven(f, s, *a, lost, logger);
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
  rc = FindStart(f, &s, PositionLine::kUnread);
  if (rc != 0) return rc;
  Accepted a;
  Logger logger;
  rc = ReadRanges(f, s, attempt, lost, &a, &logger);
  if (rc == kPositionChanged) {
    // The line at the position read as the first of a chunk, changed.
    rc = FindStart(f, &s, PositionLine::kChanged);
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
