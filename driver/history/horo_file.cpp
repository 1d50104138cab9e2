// History file reading: the header of the selected station file, the new
// lines since the stored zone, read in chunks of at most 120 words, each
// handed to LogRecord, and the new position stored.
//
// The line buffer (36000 bytes) is taken from the heap per file and released
// on every path; a header that does not fit it is refused before any line is
// read, so nothing is written outside it whatever the station sends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "history/history.h"
#include "history/last_horo_store.h"
#include "host/host.h"
#include "jbus/jbus.h"

namespace vpiktx {
namespace {

constexpr int kHeaderWords = 16;
constexpr int kMaxChunkWords = 120;
constexpr int kMaxLineWords = 5;
constexpr int kCopyBytes = 10;

enum HeaderWord {
  kSelectedAddr, kDataFormat, kCircBuff, kFileLines, kLineLenWords, kLinesUsed, kLastLine,
  kHorodatage, kAddress, kNamedWords
};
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

// The first min(lineWords, 5) words of a line, each low byte first, padded
// with zeros: the form of a zone's line copy.
void LineBytes(const uint16_t* line, int lineWords, uint8_t* out) {
  std::memset(out, 0, kCopyBytes);
  const int words = lineWords < kMaxLineWords ? lineWords : kMaxLineWords;
  for (int w = 0; w < words; ++w) {
    out[2 * w] = static_cast<uint8_t>(line[w] & 0xFFu);
    out[2 * w + 1] = static_cast<uint8_t>(line[w] >> 8);
  }
}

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
  DrainLine(request, station, request->instance->commTimeout, 0);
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
  read.gate.address = 0x0102;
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
  const unsigned recordWords = journal ? 5u : 4u;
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

  uint8_t copy[kCopyBytes] = {};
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
    uint8_t now[kCopyBytes];
    LineBytes(line(previous - 1), static_cast<int>(lineWords), now);
    valid = std::memcmp(now, copy, journal ? 10 : 8) == 0;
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

  if (!valid && previous != 0) {
    char event[96];
    if (linesUsed <= previous) {
      std::snprintf(event, sizeof event, "VPIKTX%02u %02x:%s cleared probably records lost",
                    request->vpiNumber, station, name);
    } else {
      std::snprintf(event, sizeof event, "VPIKTX%02u %02x:%s overflow probably records lost",
                    request->vpiNumber, station, name);
    }
    ReportConnectionEvent(request, event);
  }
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

  // The line at the stored position is the record before the first new one:
  // its stamp decides a first new time that the clock showed twice.
  uint32_t previousStamp = valid ? RecordStamp(line(previous - 1), 0) : 0;
  unsigned last = 0;
  for (const Range& range : ranges) {
    for (unsigned i = range.first; i < range.end; ++i) {
      if (LogRecord(request, line(i), fileNumber, &previousStamp) == 0) last = i + 1;
    }
  }

  if (last != 0) {
    uint8_t lastBytes[kCopyBytes];
    LineBytes(line(last - 1), static_cast<int>(lineWords), lastBytes);
    return PutLastHoro(instance, station, fileNumber, static_cast<uint16_t>(last), lastBytes);
  }
  if (linesUsed == 0) return PutLastHoro(instance, station, fileNumber, 0, nullptr);
  return 0;
}

}  // namespace vpiktx
