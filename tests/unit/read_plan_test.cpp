// The read plan of a station file as a pure function: the ranges and the
// reads, each with what proves it, for the stored positions and lines that
// matter, written as short strings ("c0.1 97-99/98 f" is chunk 1 of range 1
// reading lines 97 to 99, new from 98, proven by its first line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/read_plan.h"

namespace vpiktx {
namespace {

// Checks PlanReads, which turns the header values and the stored position of a station file into
// up to two line ranges, and NextPlannedRead, which hands out the reads of that plan one at a time
// through a cursor. Describe, Reads and Proofs turn those reads into short strings that the tables
// compare. One table fixes ranges and reads for chosen positions, a sweep over many inputs checks
// that no new line is missed or read twice, and a last table covers the checks inside long reads.
std::string Describe(const PlannedRead& r) {
  char text[64];
  switch (r.kind) {
    case ReadKind::kPositionLine: std::snprintf(text, sizeof text, "line %u", r.first); break;
    case ReadKind::kHeaderAgain: std::snprintf(text, sizeof text, "header"); break;
    case ReadKind::kCheckLine: std::snprintf(text, sizeof text, "check %u", r.first); break;
    case ReadKind::kChunk: {
      // The letter names what proves the chunk: its own first line, the header read again, or a
      // check line read after it.
      const char proof = r.proof == ChunkProof::kFirstLine     ? 'f'
                         : r.proof == ChunkProof::kHeaderAgain ? 'h'
                                                               : 'c';
      std::snprintf(text, sizeof text, "c%u.%u %u-%u/%u %c", r.range, r.chunk, r.first, r.end - 1,
                    r.next, proof);
      break;
    }
  }
  return text;
}

std::vector<std::string> Reads(const ReadPlan& plan, std::vector<unsigned>* words = nullptr) {
  std::vector<std::string> out;
  PlanCursor cursor;
  PlannedRead read{};
  while (NextPlannedRead(plan, &cursor, &read)) {
    out.push_back(Describe(read));
    if (words != nullptr) words->push_back(read.words);
    // Turns an endless plan into a failed comparison instead of a test that hangs.
    if (out.size() > 1000) break;  // a plan that never ends
  }
  return out;
}

struct Case {
  const char* what;
  PlanInput in;
  LineRange ranges[2];
  // valid means the stored position could be used. A position of 0 gives neither valid nor lost. A
  // position beyond the used lines, such as 10 with 2 used, gives lost and cleared, and a changed
  // line gives lost alone.
  bool valid, lost, cleared;
  std::vector<std::string> reads;
};

// Counted in words: 24 lines of five words or 30 lines of four. A line repeated for proof comes on
// top, so a chunk can reach 125 or 124 words.
constexpr unsigned kChunk = 120;
using PL = PositionLine;

TEST(ReadPlanTest, RangesAndReads) {
  // The input values are file lines, words per line, lines used, last, position, state of the line
  // at the position, and words per chunk.
  const Case cases[] = {
      {"no zone, wrapped file read whole",
       {100, 5, 100, 40, 0, PL::kUnread, kChunk},
       {{40, 100}, {0, 40}},
       false,
       false,
       false,
       {"c0.1 40-63/40 h", "header", "c0.2 63-87/64 f", "c0.3 87-99/88 f", "c1.1 0-23/0 c",
        "check 99", "c1.2 23-39/24 f"}},
      {"three new lines: the line at the position with them",
       {100, 5, 100, 43, 40, PL::kUnread, kChunk},
       {{40, 43}, {0, 0}},
       true,
       false,
       false,
       {"c0.1 39-42/40 f"}},
      {"no new line: the line at the position on its own",
       {100, 5, 100, 43, 43, PL::kUnread, kChunk},
       {{43, 43}, {0, 0}},
       true,
       false,
       false,
       {"line 42"}},
      {"no new line, read as stored",
       {100, 5, 100, 43, 43, PL::kAsStored, kChunk},
       {{43, 43}, {0, 0}},
       true,
       false,
       false,
       {}},
      {"wrap from 98 to 3",
       {100, 5, 100, 3, 98, PL::kUnread, kChunk},
       {{98, 100}, {0, 3}},
       true,
       false,
       false,
       {"c0.1 97-99/98 f", "c1.1 0-2/0 c", "check 99"}},
      {"position at the file's end, new lines from 0: the line on its own",
       {100, 5, 100, 3, 100, PL::kUnread, kChunk},
       {{100, 100}, {0, 3}},
       true,
       false,
       false,
       {"line 99", "c1.1 0-2/0 c", "check 99"}},
      {"cleared below the position: nothing to read it with",
       {100, 5, 2, 2, 10, PL::kUnread, kChunk},
       {{2, 2}, {0, 2}},
       false,
       true,
       true,
       {"c1.1 0-1/0 h", "header"}},
      {"the line at the position changed: read whole, the loss told",
       {100, 5, 100, 10, 10, PL::kChanged, kChunk},
       {{10, 100}, {0, 10}},
       false,
       true,
       false,
       {"c0.1 10-33/10 h", "header", "c0.2 33-57/34 f", "c0.3 57-81/58 f", "c0.4 81-99/82 f",
        "c1.1 0-9/0 c", "check 99"}},
      {"emptied file",
       {100, 5, 0, 0, 10, PL::kUnread, kChunk},
       {{0, 0}, {0, 0}},
       false,
       true,
       true,
       {}},
      {"empty file without zone",
       {100, 5, 0, 7, 0, PL::kUnread, kChunk},
       {{0, 0}, {0, 0}},
       false,
       false,
       false,
       {}},
      {"150 words after the position: 120, then 30 with the line before",
       {100, 5, 100, 35, 5, PL::kUnread, kChunk},
       {{5, 35}, {0, 0}},
       true,
       false,
       false,
       {"c0.1 4-28/5 f", "c0.2 28-34/29 f"}},
      {"memo lines of four words: 30 a chunk",
       {50, 4, 40, 40, 0, PL::kUnread, kChunk},
       {{40, 40}, {0, 40}},
       false,
       false,
       false,
       {"c1.1 0-29/0 h", "header", "c1.2 29-39/30 f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadPlan plan = PlanReads(c.in);
    EXPECT_EQ(plan.ranges[0].first, c.ranges[0].first);
    EXPECT_EQ(plan.ranges[0].end, c.ranges[0].end);
    EXPECT_EQ(plan.ranges[1].first, c.ranges[1].first);
    EXPECT_EQ(plan.ranges[1].end, c.ranges[1].end);
    EXPECT_EQ(plan.valid, c.valid);
    EXPECT_EQ(plan.lost, c.lost);
    EXPECT_EQ(plan.cleared, c.cleared);
    EXPECT_EQ(Reads(plan), c.reads);
  }
}

// Whatever the header and position, every line of the ranges is read once
// as a new line, in order, within the words a read may ask for.
TEST(ReadPlanTest, EveryNewLineOnceWithinTheReadLimit) {
  for (unsigned lineWords : {4u, 5u}) {
    // 24 and 25 lie on either side of one full chunk of five-word lines; 3600 is long enough to
    // bring in the check reads.
    for (unsigned fileLines : {1u, 5u, 24u, 25u, 97u, 3600u}) {
      for (unsigned used : {0u, 1u, fileLines / 2, fileLines}) {
        for (unsigned last : {0u, 1u, used / 3, used}) {
          if (used != 0 && last > used) continue;
          // Positions above the used lines are included on purpose: they take the path of a
          // cleared file.
          for (unsigned position : {0u, 1u, last, used, fileLines}) {
            for (PL line : {PL::kUnread, PL::kAsStored, PL::kChanged}) {
              SCOPED_TRACE(testing::Message() << lineWords << " words, " << fileLines << " lines, "
                                              << used << " used, last " << last << ", position "
                                              << position << ", line " << static_cast<int>(line));
              const ReadPlan plan =
                  PlanReads({fileLines, lineWords, used, last, position, line, kChunk});
              // The expected lines come from the plan's own ranges, so this test proves that the
              // reads cover them, not that the ranges are right. RangesAndReads does that.
              std::vector<unsigned> expected;
              for (const LineRange& r : plan.ranges) {
                for (unsigned i = r.first; i < r.end; ++i) expected.push_back(i);
              }
              std::vector<unsigned> got;
              PlanCursor cursor;
              PlannedRead read{};
              int reads = 0;
              // The counter bounds the loop if a plan never ends; the longest file here needs
              // about 150 chunks plus a few checks.
              while (NextPlannedRead(plan, &cursor, &read) && ++reads < 2000) {
                EXPECT_LE(read.words, kChunk + lineWords);
                if (read.kind != ReadKind::kChunk) continue;
                EXPECT_LT(read.end - 1, fileLines);
                // again marks a chunk that also carries the first line of the whole read, which
                // costs one line more than first to end.
                EXPECT_EQ(read.words, (read.end - read.first + (read.again ? 1 : 0)) * lineWords);
                // Counting starts at next, not at first, because the line repeated for proof was
                // already new in the chunk before: 63-87/64 adds 64 to 87.
                for (unsigned i = read.next; i < read.end; ++i) got.push_back(i);
              }
              EXPECT_EQ(got, expected);
            }
          }
        }
      }
    }
  }
}

// The reads besides the chunks, each after the chunk it follows ("c1.3":
// chunk 3 of range 2; "again": that chunk reads the first line again).
std::vector<std::string> Proofs(const ReadPlan& plan) {
  std::vector<std::string> out;
  PlanCursor cursor;
  PlannedRead read{};
  std::string chunk;
  int reads = 0;
  while (NextPlannedRead(plan, &cursor, &read) && ++reads < 2000) {
    if (read.kind == ReadKind::kChunk) {
      char text[32];
      std::snprintf(text, sizeof text, "c%u.%u%s", read.range, read.chunk,
                    read.again ? " again" : "");
      chunk = text;
      // The additional first line must fit within the same limit as a line repeated for proof.
      EXPECT_LE(read.words, kChunk + plan.in.lineWords);
      continue;
    }
    std::string proof = Describe(read);
    proof += " after ";
    proof += chunk;
    // On a check read the flag means it can be left out when the first line, read again with the
    // last chunk, still holds.
    if (read.again) proof += ", unless it holds";
    out.push_back(proof);
  }
  return out;
}

// A long read proves its chunks after the first by a line read before them,
// read again every kProofLines lines and at the end; a full file read whole
// that ends on the line before its first one reads that line with its last
// chunk, which proves them all when the header read again showed no write.
TEST(ReadPlanTest, LongReadsAreProvenEveryProofLinesAndAtTheEnd) {
  static_assert(kProofLines == 1200, "the cases below count on it");
  const struct {
    const char* what;
    PlanInput in;
    bool longRead;
    std::vector<std::string> proofs;
  } cases[] = {
      {"full wrapped journal of 3600 lines read whole",
       {3600, 5, 3600, 1234, 0, PL::kUnread, kChunk},
       true,
       {"header after c0.1", "check 1257 after c0.51", "check 2457 after c1.3",
        "check 71 after c1.52 again, unless it holds"}},
      {"full journal not wrapped: its first line is not after its last",
       {3600, 5, 3600, 3600, 0, PL::kUnread, kChunk},
       true,
       {"header after c1.1", "check 23 after c1.51", "check 1223 after c1.101",
        "check 2423 after c1.150"}},
      {"3000 new lines after the position",
       {3600, 5, 3010, 3010, 10, PL::kUnread, kChunk},
       true,
       {"check 33 after c0.51", "check 1233 after c0.101", "check 2433 after c0.125"}},
      {"new lines from 0, the line at the position read first",
       {3600, 5, 3600, 1000, 3600, PL::kUnread, kChunk},
       true,
       {"line 3599 after ", "check 3599 after c1.42"}},
      {"eight chunks after the first: each proven by its first line",
       {3600, 5, 3600, 226, 10, PL::kUnread, kChunk},
       false,
       {}},
      {"one line more: a long read",
       {3600, 5, 3600, 227, 10, PL::kUnread, kChunk},
       true,
       {"check 33 after c0.10"}},
      {"memo file of 1000 lines read whole",
       {1000, 4, 1000, 333, 0, PL::kUnread, kChunk},
       true,
       {"header after c0.1", "check 362 after c1.12 again, unless it holds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadPlan plan = PlanReads(c.in);
    EXPECT_EQ(plan.longRead, c.longRead);
    EXPECT_EQ(Proofs(plan), c.proofs);
  }
}

}  // namespace
}  // namespace vpiktx
