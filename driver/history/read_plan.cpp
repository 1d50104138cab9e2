#include "history/read_plan.h"

#include "format/station_map.h"

namespace vpiktx {

ReadPlan PlanReads(const PlanInput& in) {
  ReadPlan p{};
  p.in = in;
  const unsigned previous = in.position;
  const bool previousInFile = previous != 0 && in.linesUsed >= previous;
  const unsigned lastLine = in.linesUsed == 0 ? 0u : in.lastLine;
  p.in.lastLine = lastLine;
  if (previousInFile && in.line == PositionLine::kUnread) {
    // New lines right after it: the line at the position comes as the first
    // line of their first chunk, in the same exchange.
    p.lineWithChunk = previous < in.linesUsed && lastLine != previous;
    p.positionRead = !p.lineWithChunk;
  }
  p.valid = previousInFile && in.line != PositionLine::kChanged;
  if (p.valid && lastLine >= previous) {
    p.ranges[0] = {previous, lastLine};
    p.ranges[1] = {0, 0};
  } else if (p.valid) {
    p.ranges[0] = {previous, in.linesUsed};
    p.ranges[1] = {0, lastLine};
  } else {
    p.ranges[0] = {lastLine, in.linesUsed};
    p.ranges[1] = {0, lastLine};
  }
  p.lost = !p.valid && previous != 0;
  p.cleared = p.lost && in.linesUsed <= previous;
  p.fullWhole = !p.valid && in.linesUsed == in.fileLines;
  const unsigned lines =
      (p.ranges[0].end - p.ranges[0].first) + (p.ranges[1].end - p.ranges[1].first);
  const unsigned chunkLines = in.lineWords == 0 ? 1 : in.chunkWords / in.lineWords;
  p.longRead = lines > (kShortReadChunks + 1) * chunkLines;
  return p;
}

namespace {

// The walk's first step; true when it begins with the line at the position
// on its own.
bool BeginWalk(const ReadPlan& plan, PlanCursor* c, PlannedRead* read) {
  c->begun = true;
  c->range = 0;
  c->chunk = 0;
  c->next = plan.ranges[0].first;
  c->anchor = plan.valid ? static_cast<int>(plan.in.position) - 1 : -1;
  if (!plan.positionRead) return false;
  const unsigned line = plan.in.position - 1;
  *read = {ReadKind::kPositionLine,
           ChunkProof::kFirstLine,
           0,
           0,
           line,
           line,
           line + 1,
           plan.in.lineWords,
           false};
  return true;
}

// Moves past the ranges read to their end; false when none is left.
bool NextRange(const ReadPlan& plan, PlanCursor* c) {
  while (c->range < 2 && c->next >= plan.ranges[c->range].end) {
    if (++c->range < 2) {
      c->next = plan.ranges[c->range].first;
      c->chunk = 0;
    }
  }
  return c->range < 2;
}

PlannedRead CheckLineRead(const PlanCursor& c, unsigned line, unsigned lineWords) {
  return {ReadKind::kCheckLine,
          ChunkProof::kCheckLine,
          c.range,
          c.chunk,
          line,
          line,
          line + 1,
          lineWords,
          false};
}

void FollowWith(PlanCursor* c, const PlannedRead& followUp) {
  c->followUp = followUp;
  c->follow = true;
}

// Nothing was read before the first chunk of a file read whole.
void ProveByHeaderAgain(PlanCursor* c, PlannedRead* read) {
  read->proof = ChunkProof::kHeaderAgain;
  FollowWith(c, {ReadKind::kHeaderAgain, ChunkProof::kHeaderAgain, c->range, c->chunk, 0, 0, 0,
                 static_cast<unsigned>(kHeaderWords), false});
  c->proven = static_cast<int>(read->end) - 1;
}

// A long read proves its lines by one line read earlier, read again, once
// per kProofLines lines and at the end.
void ProveLongChunk(const ReadPlan& plan, PlanCursor* c, PlannedRead* read) {
  const unsigned lineWords = plan.in.lineWords;
  const unsigned end = plan.ranges[c->range].end;
  const unsigned to = read->end;
  if (c->proven < 0) c->proven = c->anchor;
  read->proof = ChunkProof::kCheckLine;
  c->unproven += to - read->next;
  const bool last = to == end && (c->range == 1 || plan.ranges[1].first == plan.ranges[1].end);
  PlannedRead check = CheckLineRead(*c, static_cast<unsigned>(c->proven), lineWords);
  if (last && plan.fullWhole && to == c->firstLine) {
    // The line after the last one is the first read: with it, the last
    // chunk tells whether the station wrote anything since.
    read->again = true;
    read->words += lineWords;
    check.again = true;
  }
  if (last || c->unproven >= kProofLines) {
    FollowWith(c, check);
    c->proven = static_cast<int>(to) - 1;
    c->unproven = 0;
  }
}

}  // namespace

bool NextPlannedRead(const ReadPlan& plan, PlanCursor* c, PlannedRead* read) {
  const unsigned lineWords = plan.in.lineWords;
  if (!c->begun && BeginWalk(plan, c, read)) return true;
  if (c->follow) {
    c->follow = false;
    *read = c->followUp;
    return true;
  }
  if (!NextRange(plan, c) || lineWords == 0) return false;
  unsigned chunkLines = plan.in.chunkWords / lineWords;
  if (chunkLines == 0) chunkLines = 1;
  const unsigned end = plan.ranges[c->range].end;
  const unsigned next = c->next;
  // A chunk begins with the line read last when it follows it in the file:
  // one line more than the new ones, in the same exchange. A long read does
  // so only for the line at the position.
  const bool overlap = c->anchor >= 0 && static_cast<unsigned>(c->anchor) + 1 == next &&
                       (!plan.longRead || c->chunks == 0);
  const unsigned from = overlap ? next - 1 : next;
  const unsigned to = next + chunkLines < end ? next + chunkLines : end;
  ++c->chunk;
  if (c->chunks++ == 0) c->firstLine = from;
  *read = {ReadKind::kChunk,
           ChunkProof::kFirstLine,
           c->range,
           c->chunk,
           from,
           next,
           to,
           (to - from) * lineWords,
           false};
  if (c->anchor < 0) {
    ProveByHeaderAgain(c, read);
  } else if (overlap) {
    c->proven = static_cast<int>(to) - 1;
  } else if (!plan.longRead) {
    // Past the end of the file: the line read last before it, read again.
    read->proof = ChunkProof::kCheckLine;
    FollowWith(c, CheckLineRead(*c, static_cast<unsigned>(c->anchor), lineWords));
  } else {
    ProveLongChunk(plan, c, read);
  }
  c->anchor = static_cast<int>(to) - 1;
  c->next = to;
  return true;
}

}  // namespace vpiktx
