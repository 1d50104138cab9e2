// The read plan of one station file: from its header, the stored position
// and what is known of the line there, which lines are new (two ranges, in
// the order the station wrote them) and the reads that fetch and prove
// them. Pure: no I/O, no state; ReadHoroFile carries the reads out and
// answers what their replies tell (a changed line, a header that moved).
#pragma once

#include <cstdint>

namespace vpiktx {

// A file with more new lines than the first chunk and this many more
// chunks is a long read: its chunks after the first no longer carry the
// line before them (2 x 5 bytes each); a line read earlier, read again,
// proves all the lines read since it, one exchange per kProofLines lines
// and at the end. Shorter reads prove each chunk by its first line, which
// costs less than one more exchange.
inline constexpr unsigned kShortReadChunks = 8;
inline constexpr unsigned kProofLines = 1200;

// What the station's line at the stored position is known to hold.
enum class PositionLine : uint8_t {
  kUnread,    // not read yet: the plan reads it and takes it as stored
  kAsStored,  // read, equal to the stored copy
  kChanged,   // read, not the stored copy: the file is read whole
};

struct PlanInput {
  unsigned fileLines;  // the header's, at most 3600
  unsigned lineWords;  // 4 or 5
  unsigned linesUsed;  // at most fileLines
  unsigned lastLine;   // the header's, at most linesUsed when lines are used
  unsigned position;   // stored, 0 = none
  PositionLine line;
  unsigned chunkWords;  // new words a chunk carries at most
};

struct LineRange {
  unsigned first;
  unsigned end;  // exclusive
};

enum class ReadKind : uint8_t {
  kPositionLine,  // the line at the stored position, on its own
  kChunk,         // lines of a range
  kHeaderAgain,   // the header, right after the first chunk of a file read whole
  kCheckLine,     // the line read last before the chunk just read, read again
};

// What proves a chunk's lines were read before the station wrote over them.
enum class ChunkProof : uint8_t {
  kFirstLine,    // its first line, read before: the line at the position or the chunk before's last
  kHeaderAgain,  // the header read again next (the first chunk of a file read whole)
  kCheckLine,    // a line read before it, read again after it (at once, or later in a long read)
};

struct PlannedRead {
  ReadKind kind;
  ChunkProof proof;  // chunks only
  uint8_t range;     // 0 or 1: the range of the chunk (or of the chunk checked)
  unsigned chunk;    // the chunk's number in its range, from 1
  unsigned first;    // first line read (none for the header)
  unsigned next;     // first new line: first, or first + 1 after the line before
  unsigned end;      // one past the last new line (new lines next .. end)
  unsigned words;
  // Chunk: the first line of the first chunk comes again after the new
  // lines (the last chunk of a full file read whole). Check line: not read
  // when that line still reads as before and the header read again showed
  // no write.
  bool again;
};

struct ReadPlan {
  PlanInput in;
  LineRange ranges[2];
  bool valid;         // the new lines follow the stored position
  bool positionRead;  // the line at the position is read on its own first
  // The line at the position comes as the first line of the first chunk.
  bool lineWithChunk;
  bool lost;       // the stored position no longer holds: records were lost
  bool cleared;    // and the file was cleared (fewer lines than the position)
  bool fullWhole;  // a full file read whole
  bool longRead;   // see kShortReadChunks
};

ReadPlan PlanReads(const PlanInput& in);

// Where a walk through a plan's reads stands; zero-initialised at the start.
struct PlanCursor {
  bool begun = false;
  uint8_t range = 0;
  unsigned chunk = 0;
  unsigned next = 0;
  int anchor = -1;      // the line read last, -1 before the first chunk of a file read whole
  bool follow = false;  // the chunk just given is proven by the read that follows it
  PlannedRead followUp{};
  unsigned chunks = 0;     // given so far, in all ranges
  unsigned firstLine = 0;  // of the first chunk
  int proven = -1;         // long read: the line the next check line reads again
  unsigned unproven = 0;   // long read: new lines read since that line
};

// The next read of the plan: false when there is none.
bool NextPlannedRead(const ReadPlan& plan, PlanCursor* cursor, PlannedRead* read);

}  // namespace vpiktx
