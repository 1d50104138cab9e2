// A station that writes its history file while a collection reads it: a
// table of writes placed before each request of a collection, and random
// writes before random requests, each run checked against a model of what
// the station held. Across the collections of a run: no record logged twice
// or out of order, no line logged that the station did not write as a
// record, every record still on the station at the end logged, and a record
// that vanished unlogged is told by a records-lost event.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "history_fixture.h"
#include "instance/figures.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;
constexpr uint16_t kMemo = 0x0040;
constexpr uint16_t kLines = 0x2000;  // register of line 0
constexpr int kFirstRequests = 3;    // file table, selection, header
constexpr int kNoRecord = 0xC000;    // value words of lines that are no record

enum class Write {
  kAppend1,
  kAppendLinesLess1,
  kAppendLines,
  kAppendLinesMore1,
  kAppendTwiceLines,
  kClear,
  kClearRefillSame,
  kClearRefillPast,
};
constexpr Write kWrites[] = {Write::kAppend1,          Write::kAppendLinesLess1,
                             Write::kAppendLines,      Write::kAppendLinesMore1,
                             Write::kAppendTwiceLines, Write::kClear,
                             Write::kClearRefillSame,  Write::kClearRefillPast};
const char* WriteName(Write w) {
  switch (w) {
    case Write::kAppend1: return "append 1";
    case Write::kAppendLinesLess1: return "append FileLines - 1";
    case Write::kAppendLines: return "append FileLines";
    case Write::kAppendLinesMore1: return "append FileLines + 1";
    case Write::kAppendTwiceLines: return "append 2 x FileLines";
    case Write::kClear: return "clear";
    case Write::kClearRefillSame: return "clear, refill to the same header";
    case Write::kClearRefillPast: return "clear, refill past the same header";
  }
  return "?";
}

class WriteDuringReadTest : public HistoryTest {
 public:
  // A fresh instance and station holding one file (journal or memo) of
  // `lines` lines; the model starts empty.
  void Begin(uint16_t file, uint16_t lines, bool clockSync = false) {
    TearDown();
    SetUp();
    Start(clockSync ? "P200X = 0a\nCLOCKSYNC = YES\n" : "P200X = 0a\n");
    file_ = file;
    lines_ = lines;
    st_ = NewStation(peraxsim::Model::P200X, kSt);
    ASSERT_TRUE(st_->AddFile(file, lines, kLines));
    char text[16];
    std::snprintf(text, sizeof text, "0A3%04X", file == kJournalFile ? kValueAddress : file);
    gate_ = AddGate(text);
    orvhost::ClearValueLog();
    written_.clear();
    present_.clear();
    goneIn_.clear();
    exempt_.clear();
    eventsIn_.clear();
    collection_ = 0;
    onlyRealLosses_ = false;
    oddLines_ = 0;
    exempt_.insert(0);  // written over before any collection: never seen
  }

  void Append(int count) {
    st_->AppendMany(file_, count, kValueAddress);
    Observe();
  }
  // A line that is no record (day 0, month 0, words of no meaning), or,
  // kind 3, a record stamped an hour before the one before it.
  void AppendOdd(int kind, std::mt19937& rng) {
    const bool journal = file_ == kJournalFile;
    if (kind == 3) {
      st_->AdvanceClock(-3600);
      Append(1);
      st_->AdvanceClock(3600);
      return;
    }
    const uint16_t value = static_cast<uint16_t>(kNoRecord + oddLines_++);
    std::vector<uint16_t> line =
        journal ? std::vector<uint16_t>{DateOf(0, 3, 14), TimeOf(10, 0, 0), kValueAddress, 0, value}
                : std::vector<uint16_t>{DateOf(0, 3, 14), TimeOf(10, 0, 0), 0, value};
    if (kind == 0) line[0] = DateOf(0, 3, 0);
    if (kind == 1) line[0] = DateOf(0, 0, 14);
    if (kind == 2) {
      for (size_t w = 0; w + 1 < line.size(); ++w) line[w] = static_cast<uint16_t>(rng());
      line[0] = static_cast<uint16_t>((line[0] & 0xFF00u) | 0x00F0u);  // month 15
    }
    st_->AppendLine(file_, line);
    Observe();
  }
  void Perform(Write w) {
    const int n = lines_;
    const int used = st_->LinesUsed(file_);
    const int last = st_->LastLine(file_);
    switch (w) {
      case Write::kAppend1: Append(1); break;
      case Write::kAppendLinesLess1: Append(n - 1); break;
      case Write::kAppendLines: Append(n); break;
      case Write::kAppendLinesMore1: Append(n + 1); break;
      case Write::kAppendTwiceLines: Append(2 * n); break;
      case Write::kClear:
        st_->ClearFile(file_);
        Observe();
        break;
      case Write::kClearRefillSame:
      case Write::kClearRefillPast: {
        // Appends from an empty file that end on the header it had.
        int refill = used < n ? used : (last < n ? n + last : n);
        if (w == Write::kClearRefillPast) refill += 1 + n / 2;
        st_->ClearFile(file_);
        st_->AppendMany(file_, refill, kValueAddress);
        Observe();
        break;
      }
    }
  }

  // Takes note of the records on the station now: new ones are written,
  // missing ones are gone in the current collection.
  void Observe() {
    std::set<int> now;
    for (int i = 0; i < st_->LinesUsed(file_); ++i) {
      const std::vector<uint16_t> line = st_->Line(file_, i);
      const int k = line.back();  // the value word: the station's record number
      if (k >= kNoRecord) continue;
      now.insert(k);
      written_.emplace(k, line);
    }
    for (int k : present_) {
      if (!now.count(k) && !goneIn_.count(k)) goneIn_[k] = collection_;
    }
    present_ = now;
  }

  bool IsLineRead(const peraxsim::Request& r) const {
    return r.function == 3 && r.address >= kLines && r.address < kLines + lines_;
  }
  bool HasZone() {
    const StoredZone z = Zone(kSt, file_);
    return z.found && z.lastLine != 0;
  }

  // One collection with writes[j] made before its j-th request.
  void CollectWith(const std::multimap<int, Write>& writes) {
    CollectDoing([&](int index) {
      auto [first, end] = writes.equal_range(index);
      for (auto it = first; it != end; ++it) Perform(it->second);
      return first != end;
    });
  }
  // One collection with write(j) called before its j-th request; it tells
  // whether it wrote.
  void CollectDoing(const std::function<bool(int)>& write) {
    ++collection_;
    const bool zone = HasZone();
    bool headerRead = false;
    bool lineRead = false;
    bool unseen = false;  // records the driver could not see go
    std::vector<uint16_t> header;
    std::set<int> atHeader;
    int served = 0;
    st_->SetRequestHook([&](const peraxsim::Request& r) {
      const int index = served++;
      if (write(index) && !headerRead) unseen = true;
      if (r.function == 3 && r.address == peraxsim::kFileHeader && !headerRead) {
        headerRead = true;
        header = st_->Header(file_);
        atHeader = present_;
      }
      if (IsLineRead(r) && !lineRead) {
        lineRead = true;
        // Records replaced by as many before any line was read, the header
        // as it was: nothing the station answers tells them.
        if (present_ != atHeader && st_->Header(file_) == header) unseen = true;
      }
    });
    const size_t alerts = orvhost::Alerts().size();
    EXPECT_EQ(Collect(kSt), 0);
    st_->SetRequestHook(nullptr);
    // Without a zone, what the station wrote over before the header was
    // read, or in a full lap before the first line, is nothing the driver
    // ever saw.
    if (!zone && unseen) exempt_.insert(collection_);
    const auto all = orvhost::Alerts();
    int told = 0;
    for (size_t i = alerts; i < all.size(); ++i) {
      if (all[i].text.find("probably records lost") != std::string::npos) {
        eventsIn_.insert(collection_);
        ++told;
      }
    }
    EXPECT_LE(told, 1) << "records lost told " << told << " times in collection " << collection_;
    requests_ = served;
  }

  // Quiet collections until one logs nothing, then the model's checks.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      const size_t before = Logged(gate_).size();
      CollectWith({});
      if (Logged(gate_).size() == before) break;
    }
    Check();
  }

  void Check() {
    const auto logged = Logged(gate_);
    std::set<int> seen;
    int previous = 0;
    for (const auto& [value, stamp] : logged) {
      const int k = static_cast<int>(value);
      const auto w = written_.find(k);
      if (w == written_.end()) {
        ADD_FAILURE() << "logged a record the station never held: value " << k << " stamp "
                      << stamp;
        continue;
      }
      EXPECT_EQ(stamp, RecordStamp(w->second.data(), 0)) << "record " << k;
      EXPECT_FALSE(seen.count(k)) << "record " << k << " logged twice";
      EXPECT_GT(k, previous) << "record " << k << " logged after " << previous;
      previous = std::max(previous, k);
      seen.insert(k);
    }
    for (int k : present_) {
      EXPECT_TRUE(seen.count(k)) << "record " << k << " still held, not logged";
    }
    for (const auto& [k, c] : goneIn_) {
      if (seen.count(k) || exempt_.count(c)) continue;
      const bool told = eventsIn_.lower_bound(c) != eventsIn_.end();
      EXPECT_TRUE(told) << "record " << k << " lost in collection " << c << " without an event";
    }
    if (!onlyRealLosses_) return;
    // Each event tells records that vanished unlogged since the event before.
    int since = 0;
    for (int c : eventsIn_) {
      bool loss = false;
      for (const auto& [k, gone] : goneIn_) {
        loss = loss || (gone > since && gone <= c && !seen.count(k));
      }
      EXPECT_TRUE(loss) << "records-lost event in collection " << c << " with no record lost";
      since = c;
    }
  }

  uint16_t file_ = kJournalFile;
  int lines_ = 0;
  uint32_t gate_ = 0;
  std::shared_ptr<peraxsim::Station> st_;
  std::map<int, std::vector<uint16_t>> written_;  // every record seen on the station
  std::set<int> present_;
  std::map<int, int> goneIn_;  // record -> collection it vanished in
  std::set<int> exempt_;       // collections whose losses nothing could show
  std::set<int> eventsIn_;     // collections that reported records lost
  int collection_ = 0;
  int requests_ = 0;
  int oddLines_ = 0;
  bool onlyRealLosses_ = false;  // fewer writes than a lap: no event can be a false alarm

  bool RaceOnTheLastLine(int request, int records);
  std::vector<std::string> racedFrames_;
};

// How the file stands when the raced collection begins.
struct Before {
  const char* what;
  std::function<void(WriteDuringReadTest&, int)> prepare;
};

struct FileOf {
  uint16_t file;
  uint16_t lines;
};

// Every write of the table, before every request of the collection, for
// each file, from several positions.
void EachWriteBeforeEachRequestOf(WriteDuringReadTest& t, const std::vector<FileOf>& files) {
  auto collected = [](WriteDuringReadTest& t, int records) {
    t.Append(records);
    t.CollectWith({});
  };
  const Before starts[] = {
      {"first collection, full wrapped file",
       [](WriteDuringReadTest& t, int n) { t.Append(n + n / 2 + 1); }},
      {"first collection, file partly used",
       [](WriteDuringReadTest& t, int n) { t.Append(n / 2 + 1); }},
      {"new lines after the zone",
       [&](WriteDuringReadTest& t, int n) {
         collected(t, n / 2);
         t.Append(n / 4 + 1);
       }},
      {"new lines across the end of the file",
       [&](WriteDuringReadTest& t, int n) {
         collected(t, n - 2);
         t.Append(4);
       }},
      {"full file, new lines after the zone",
       [&](WriteDuringReadTest& t, int n) {
         collected(t, n + 3);
         t.Append(n / 3 + 1);
       }},
  };
  for (const FileOf& f : files) {
    for (const Before& s : starts) {
      for (Write w : kWrites) {
        for (int j = 0;; ++j) {
          SCOPED_TRACE(testing::Message()
                       << "file " << f.file << " of " << f.lines << " lines, " << s.what << ", "
                       << WriteName(w) << " before request " << j);
          t.Begin(f.file, f.lines);
          s.prepare(t, f.lines);
          t.CollectWith({{j, w}});
          const bool ran = j < t.requests_;
          t.Settle();
          if (!ran || t.HasFailure()) break;
        }
        if (t.HasFailure()) return;  // one case in full is enough to read
      }
    }
  }
}

TEST_F(WriteDuringReadTest, EachWriteBeforeEachRequest) {
  EachWriteBeforeEachRequestOf(*this, {{kJournalFile, 5},
                                       {kJournalFile, 30},
                                       {kJournalFile, 100},
                                       {kMemo, 5},
                                       {kMemo, 37},
                                       {kMemo, 100}});
}

// Files whose reads are long: lines proven by a line read again every so
// many lines and at the end, not chunk by chunk.
TEST_F(WriteDuringReadTest, EachWriteBeforeEachRequestOfALongRead) {
  EachWriteBeforeEachRequestOf(*this, {{kJournalFile, 600}, {kMemo, 400}});
}

// Split writes the table cannot place: the file cleared before one request
// and refilled to the header it had before the next one.
TEST_F(WriteDuringReadTest, ClearedThenRefilledBetweenTwoRequests) {
  for (uint16_t file : {kJournalFile, kMemo}) {
    for (int lines : {5, 40, 100}) {
      for (int j = kFirstRequests; j < 16; ++j) {
        SCOPED_TRACE(testing::Message() << "file " << file << " of " << lines
                                        << " lines, cleared before request " << j);
        Begin(file, static_cast<uint16_t>(lines));
        Append(lines / 2);
        CollectWith({});
        Append(lines + lines / 3);
        const int used = st_->LinesUsed(file_);
        const int last = st_->LastLine(file_);
        ++collection_;
        int served = 0;
        st_->SetRequestHook([&](const peraxsim::Request&) {
          const int index = served++;
          if (index == j) {
            st_->ClearFile(file_);
            Observe();
          } else if (index == j + 1) {
            st_->AppendMany(file_, used < lines ? used : lines + last % lines, kValueAddress);
            Observe();
          }
        });
        const size_t alerts = orvhost::Alerts().size();
        EXPECT_EQ(Collect(kSt), 0);
        st_->SetRequestHook(nullptr);
        if (orvhost::Alerts().size() > alerts) eventsIn_.insert(collection_);
        const bool ran = j + 1 < served;
        Settle();
        if (!ran || HasFailure()) break;
      }
      if (HasFailure()) return;
    }
  }
}

// A wrapped read of a full 100-line journal whose lines 98, 99, 0, 1, 2 are
// new; `records` appended before request `request` of it (file table,
// selection, header, line 97, lines 97..99, lines 0..2, line 99 again).
// Tells whether a records-lost event came.
bool WriteDuringReadTest::RaceOnTheLastLine(int request, int records) {
  Begin(kJournalFile, 100);
  Append(98);
  CollectWith({});
  Append(5);
  CollectDoing([&](int index) {
    if (index == request) Append(records);
    return index == request;
  });
  racedFrames_ = Frames();
  Settle();
  return !eventsIn_.empty();
}

// Writes that pass over the whole file once more before lines 0..2 are
// read (197 appended before request 5): the records that were there are
// lost, and an event says so. Writes that end on the last line instead (97)
// leave every record on the station, yet the driver's reads are the same
// and the replies differ only in the records' values (a second pass is 100
// records more, which nothing on the station counts): no driver can tell
// the two apart without leaving the loss untold, so the 97 are told too.
TEST_F(WriteDuringReadTest, WritesPassingTheLastLineTwiceAreToldAndSoIsTheirTwin) {
  EXPECT_TRUE(RaceOnTheLastLine(5, 197));
  const std::vector<std::string> frames = racedFrames_;
  EXPECT_TRUE(RaceOnTheLastLine(5, 97));
  EXPECT_EQ(racedFrames_, frames);
}

// The same 97 written before line 99 is read again: nothing is lost, and
// nothing is told lost.
TEST_F(WriteDuringReadTest, WritesEndingOnTheLastLineBeforeItIsReadAgainRaiseNoFalseAlarm) {
  EXPECT_FALSE(RaceOnTheLastLine(6, 97));
}

// A full file read whole: records written before its first chunk, then one
// more before a later request, over the line the position would keep. The
// station only wrote over lines already read and logged: no event.
TEST_F(WriteDuringReadTest, WritesOverTheLinesJustLoggedRaiseNoFalseAlarm) {
  const struct {
    uint16_t file;
    uint16_t lines;
  } files[] = {{kJournalFile, 30}, {kJournalFile, 100}, {kMemo, 44}, {kMemo, 100}};
  for (const auto& f : files) {
    for (int first = 1; first <= 3; ++first) {
      for (int j = kFirstRequests + 1;; ++j) {
        SCOPED_TRACE(testing::Message()
                     << "file " << f.file << " of " << f.lines << " lines, " << first
                     << " written before the first chunk, 1 before request " << j);
        Begin(f.file, f.lines);
        onlyRealLosses_ = true;
        Append(f.lines + f.lines - first - 1);
        CollectDoing([&](int index) {
          if (index == kFirstRequests) Append(first);
          if (index == j) Append(1);
          return index == kFirstRequests || index == j;
        });
        const bool ran = j < requests_;
        Settle();
        if (!ran || HasFailure()) break;
      }
      if (HasFailure()) return;
    }
  }
}

// A full file read whole whose check line, the last line of its first
// range read again after the first chunk of the second, the station wrote
// over: so it did every line logged before. Requests: 0 file table, 3 first
// chunk, 5 first chunk of the second range, 6 check line; each one later
// where the stored line, read with the lines after it, is found changed;
// 11 is the check line of the 200-line file. Each loss is told once, and no
// later collection tells it again.
TEST_F(WriteDuringReadTest, ACheckLineWrittenOverLeavesNoLossToTellAgain) {
  const struct {
    uint16_t file;
    uint16_t lines;
    int collected;               // records appended and collected first
    std::vector<int> filled;     // then appended, in steps, before the collection
    std::map<int, int> written;  // request -> records appended before it
    const char* what;
  } cases[] = {
      {kJournalFile, 86, 0, {169}, {{0, 1}, {3, 1}, {5, 2}}, "journal, 1, 1, 2 written"},
      {kMemo, 44, 0, {85}, {{0, 1}, {3, 1}, {5, 2}}, "memo, 1, 1, 2 written"},
      {kJournalFile, 30, 0, {57}, {{5, 4}}, "4 written before the second chunk"},
      {kJournalFile, 30, 0, {57}, {{6, 4}}, "4 written before the check line"},
      {kJournalFile, 30, 20, {10, 57}, {{6, 3}}, "stored line written over, 3 written"},
      {kJournalFile, 200, 50, {150, 100}, {{11, 100}}, "stored line written over, 100 written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Begin(c.file, c.lines);
    onlyRealLosses_ = true;
    if (c.collected != 0) {
      Append(c.collected);
      CollectWith({});
    }
    for (int n : c.filled) Append(n);
    CollectDoing([&](int index) {
      const auto w = c.written.find(index);
      if (w == c.written.end()) return false;
      Append(w->second);
      return true;
    });
    Settle();
  }
}

// A full file read whole, written on during its first chunk: the header
// read again (request 4) counts the lines written, and those first lines
// of the chunk, read again (request 5), tell whether the chunk holds their
// old records or the new ones. The station writing on before that second
// read must not make new records pass for old ones, logged before the
// records they replaced; nor make the copy of the newest line, read there,
// be checked later against its older copy from the chunk.
TEST_F(WriteDuringReadTest, WritesDuringTheFirstChunkThenBeforeItsLinesAreReadAgain) {
  const struct {
    uint16_t file;
    uint16_t lines;
    int initial;  // records appended before the collection
    std::multimap<int, Write> writes;
    const char* what;
  } cases[] = {
      {kMemo,
       12,
       13,
       {{3, Write::kAppend1}, {5, Write::kAppendLinesMore1}},
       "memo, 1 written, then a lap and 1 more"},
      {kJournalFile,
       72,
       108,
       {{3, Write::kAppend1}, {5, Write::kClearRefillSame}},
       "journal, 1 written, then cleared and refilled to the same header"},
      {kJournalFile,
       58,
       113,
       {{4, Write::kAppend1}, {4, Write::kAppend1}, {6, Write::kAppend1}},
       "journal, 2 written, then 1 over the check line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Begin(c.file, c.lines);
    onlyRealLosses_ = true;
    Append(c.initial);
    CollectWith(c.writes);
    Settle();
  }
}

// A station clock stepped by hand, or by the driver's own synchronisation,
// then 1 to 4 records written before each request of a file read whole:
// the new records may carry stamps older than every record in the file.
TEST_F(WriteDuringReadTest, ClockStepsThenWritesDuringAWholeRead) {
  const struct {
    int seconds;
    bool sync;
  } steps[] = {{-10, false}, {-3600, false}, {-86400, false}, {3600, false},
               {-10, true},  {-3600, true},  {-86400, true},  {3600, true}};
  const struct {
    uint16_t file;
    uint16_t lines;
  } files[] = {{kJournalFile, 5}, {kJournalFile, 30}, {kJournalFile, 100}, {kMemo, 5}, {kMemo, 37}};
  for (const auto& step : steps) {
    for (const auto& f : files) {
      for (bool full : {true, false}) {
        for (int records = 1; records <= 4; ++records) {
          for (int j = 0;; ++j) {
            SCOPED_TRACE(testing::Message()
                         << "clock " << (step.seconds > 0 ? "+" : "") << step.seconds << " s "
                         << (step.sync ? "by CLOCKSYNC" : "by hand") << ", file " << f.file
                         << " of " << f.lines << " lines, " << (full ? "full" : "partly used")
                         << ", " << records << " written before request " << j);
            Begin(f.file, f.lines, step.sync);
            const int initial = full ? f.lines + f.lines / 2 + 1 : f.lines / 2 + 1;
            if (step.sync) {
              // The synchronisation sets the host's time: the station runs
              // off by the opposite of the step when the collection begins.
              peraxsim::Clock c;
              c.year = 2006;
              c.month = 3;
              c.day = 5;
              c.hour = 9;
              c.minute = 5;
              c.second = 30;
              st_->SetClock(c);
              st_->AdvanceClock(-step.seconds - 2 * initial);
              Append(initial);
            } else {
              Append(initial);
              st_->AdvanceClock(step.seconds);
            }
            CollectDoing([&](int index) {
              if (index == j) Append(records);
              return index == j;
            });
            const bool ran = j < requests_;
            Settle();
            if (!ran || HasFailure()) break;
          }
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Random writes before random requests of a few collections.
TEST_F(WriteDuringReadTest, RandomWritesKeepEveryRecordOnceInOrder) {
  constexpr int kSeeds = 400;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    auto pick = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(rng);
    };
    const uint16_t file = pick(0, 1) == 0 ? kJournalFile : kMemo;
    // Now and then a file long enough for ranges of more than 23 chunks.
    const int lines = seed % 40 == 0 ? pick(560, 1500) : pick(5, 100);
    Begin(file, static_cast<uint16_t>(lines));
    Append(pick(0, 2 * lines));
    const int collections = pick(2, 5);
    for (int c = 0; c < collections; ++c) {
      std::multimap<int, Write> writes;
      const int count = pick(0, 3);
      for (int i = 0; i < count; ++i) {
        const int j = pick(0, lines > 100 ? 80 : 24);
        if (pick(0, 3) == 0) {
          writes.emplace(j, kWrites[pick(0, 7)]);
        } else {
          // Small appends are what a station mostly does.
          writes.emplace(j, Write::kAppend1);
          if (pick(0, 1) == 0) writes.emplace(j, Write::kAppend1);
        }
      }
      CollectWith(writes);
    }
    Settle();
    if (HasFailure()) return;
  }
}

// A 1500-line journal, 1000 lines used, one of them without a date, the
// station writing a record every 10 requests: every collection goes on
// from where the last one ended, past that line, and nothing is told lost.
TEST_F(WriteDuringReadTest, ALineWithoutADateDoesNotStopTheFile) {
  for (int kind : {0, 3}) {
    SCOPED_TRACE(kind == 0 ? "day 0 at line 100" : "a stamp an hour back at line 100");
    Begin(kJournalFile, 1500);
    onlyRealLosses_ = true;
    std::mt19937 rng(1);
    Append(100);
    AppendOdd(kind, rng);
    Append(899);
    for (int c = 0; c < 6; ++c) {
      const size_t before = Logged(gate_).size();
      const uint32_t undated = ReadFigure(instance_, kSt, kLastUndatedLines);
      Append(1);  // since the collection before
      CollectDoing([&](int index) {
        if (index == 0 || index % 10 != 0) return false;
        Append(1);
        return true;
      });
      EXPECT_GT(Logged(gate_).size(), before) << "collection " << c + 1 << " logged nothing";
      if (kind == 0 && c == 0) {
        EXPECT_TRUE(LoggedLine(32, "VPIKTX: station 0a 1 lines without a date not logged"));
      }
      if (kind == 0) {
        // Skipped once: later collections go on past it.
        EXPECT_EQ(ReadFigure(instance_, kSt, kLastUndatedLines) - undated, c == 0 ? 1u : 0u);
      }
    }
    EXPECT_TRUE(eventsIn_.empty()) << eventsIn_.size() << " records-lost events";
    Settle();
  }
}

// Lines that are no record, and records stamped out of order, at random
// places; random writes before random requests: each record logged once, in
// order, none lost untold.
TEST_F(WriteDuringReadTest, RandomOddLinesAndWrites) {
  constexpr int kSeeds = 400;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(static_cast<uint32_t>(seed) * 7919u);
    auto pick = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(rng);
    };
    const uint16_t file = pick(0, 1) == 0 ? kJournalFile : kMemo;
    const int lines = pick(30, 100);
    Begin(file, static_cast<uint16_t>(lines));
    onlyRealLosses_ = true;
    auto fill = [&](int count) {
      for (int i = 0; i < count; ++i) {
        if (pick(0, 15) == 0) {
          AppendOdd(pick(0, 3), rng);
        } else {
          Append(1);
        }
      }
    };
    fill(pick(1, 2 * lines));
    const int collections = pick(2, 5);
    for (int c = 0; c < collections; ++c) {
      std::multimap<int, int> writes;  // request -> records
      for (int i = pick(0, 3); i > 0; --i) writes.emplace(pick(0, 12), pick(1, 2));
      CollectDoing([&](int index) {
        auto [first, end] = writes.equal_range(index);
        for (auto it = first; it != end; ++it) fill(it->second);
        return first != end;
      });
    }
    Settle();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vpiktx::test
