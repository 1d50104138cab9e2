// History file reading against the station simulator: which lines are read
// (the JBUS requests on the line), what is logged with which time stamp, the
// zone stored in the .DAT file and the records-lost events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "history/last_horo_store.h"
#include "history/read_plan.h"
#include "history_fixture.h"
#include "instance/figures.h"
#include "owner_thread.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kSt = 0x0A;
constexpr unsigned kA = kJournalAddress;

// One collection of a scenario: what changes on the station first, then what
// the collection must read after the file header, log and store.
struct Step {
  std::function<void(peraxsim::Station&)> change = nullptr;  // none: nothing changes
  std::vector<std::string> reads = {};  // frames after table, selection and header
  std::vector<int> values = {};         // k of the logged lines, in order
  bool zoneWritten = false;
  uint16_t zoneLast = 0;
  int zoneK = 0;  // k of the line in the zone's copy; -1 = zeroed copy
  const char* event = nullptr;
};

std::function<void(peraxsim::Station&)> Append(int first, int count) {
  return [first, count](peraxsim::Station& st) {
    for (int k = first; k < first + count; ++k) st.AppendLine(kJournalFile, JournalLine(k));
  };
}
std::vector<int> Ks(int first, int end) {
  std::vector<int> out;
  for (int k = first; k < end; ++k) out.push_back(k);
  return out;
}
std::string R(unsigned address, unsigned count) { return ReadHex(kSt, address, count); }

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

class HoroFileTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    Start("P200X = 0a\n");
    gate_ = AddGate("0A30010");
    st_ = NewStation(peraxsim::Model::P200X, kSt);
    ASSERT_TRUE(st_->AddFile(kJournalFile, 100, kJournalAddress));
  }

  void Run(const Step& step, int index) {
    SCOPED_TRACE(testing::Message() << "collection " << index + 1);
    if (step.change) step.change(*st_);
    orvhost::ClearValueLog();
    orvhost::ClearLog();
    const auto datBefore = ReadFileBytes("VPIKTX03.DAT");
    ASSERT_EQ(Collect(kSt), 0);
    std::vector<std::string> expected = {R(0x0900, 120), SelectHex(kSt, 1), R(0x0102, 16)};
    expected.insert(expected.end(), step.reads.begin(), step.reads.end());
    EXPECT_EQ(Frames(), expected);
    std::vector<std::pair<double, uint32_t>> values;
    for (int k : step.values) values.emplace_back(k, StampOf(k));
    EXPECT_EQ(Logged(gate_), values);
    if (step.zoneWritten) {
      std::vector<uint8_t> copy(10, 0);
      if (step.zoneK >= 0) copy = CopyOf(JournalLine(step.zoneK), true);
      ExpectZone(kSt, kJournalFile, step.zoneLast, copy);
    } else {
      EXPECT_EQ(ReadFileBytes("VPIKTX03.DAT"), datBefore) << "zone rewritten";
    }
    const auto alerts = orvhost::Alerts();
    if (step.event != nullptr) {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].text, step.event);
      EXPECT_TRUE(LoggedLine(32, step.event));
    } else {
      EXPECT_TRUE(alerts.empty());
    }
  }

  uint32_t gate_ = 0;
  std::shared_ptr<peraxsim::Station> st_;
};

TEST_F(HoroFileTest, CollectionScenarios) {
  const char* kCleared = "VPIKTX03 0a:'Journal de Bord' cleared probably records lost";
  const char* kOverflow = "VPIKTX03 0a:'Journal de Bord' overflow probably records lost";
  const std::string kH = R(0x0102, 16);  // the header again, after the first chunk of a whole file
  // The first collection of most scenarios: ten lines, read whole.
  const Step kTenLines = {.change = Append(0, 10),
                          .reads = {R(kA, 50), kH},
                          .values = Ks(0, 10),
                          .zoneWritten = true,
                          .zoneLast = 10,
                          .zoneK = 9};
  // A file read whole: the header again after the first chunk; every later
  // chunk begins with the line before it, and past the end of the file the
  // line before the chunk is read again after it.
  const Scenario scenarios[] = {
      {"first of a wrapped file, then three new lines, then none",
       {{.change = Append(0, 140),
         .reads = {R(kA + 40, 120), kH, R(kA + 63, 125), R(kA + 87, 65), R(kA, 120), R(kA + 99, 5),
                   R(kA + 23, 85)},
         .values = Ks(40, 140),
         .zoneWritten = true,
         .zoneLast = 40,
         .zoneK = 139},
        {.change = Append(140, 3),
         .reads = {R(kA + 39, 20)},
         .values = Ks(140, 143),
         .zoneWritten = true,
         .zoneLast = 43,
         .zoneK = 142},
        {.reads = {R(kA + 42, 5)}}}},
      {"the station wraps from 98 to 3",
       {{.change = Append(0, 98),
         .reads = {R(kA, 120), kH, R(kA + 23, 125), R(kA + 47, 125), R(kA + 71, 125),
                   R(kA + 95, 15)},
         .values = Ks(0, 98),
         .zoneWritten = true,
         .zoneLast = 98,
         .zoneK = 97},
        {.change = Append(98, 5),
         .reads = {R(kA + 97, 15), R(kA, 15), R(kA + 99, 5)},
         .values = Ks(98, 103),
         .zoneWritten = true,
         .zoneLast = 3,
         .zoneK = 102}}},
      {"cleared below the stored position",
       {kTenLines,
        {.change =
             [](peraxsim::Station& st) {
               st.ClearFile(kJournalFile);
               Append(10, 2)(st);
             },
         .reads = {R(kA, 10), kH},
         .values = Ks(10, 12),
         .zoneWritten = true,
         .zoneLast = 2,
         .zoneK = 11,
         .event = kCleared}}},
      {"cleared and refilled up to the stored position",
       {kTenLines,
        {.change =
             [](peraxsim::Station& st) {
               st.ClearFile(kJournalFile);
               Append(10, 10)(st);
             },
         .reads = {R(kA + 9, 5), R(kA, 50), kH},
         .values = Ks(10, 20),
         .zoneWritten = true,
         .zoneLast = 10,
         .zoneK = 19,
         .event = kCleared}}},
      // The line at the position comes with the first new lines; changed,
      // the file is read whole as when it is read on its own.
      {"cleared and refilled past the stored position",
       {kTenLines,
        {.change =
             [](peraxsim::Station& st) {
               st.ClearFile(kJournalFile);
               Append(10, 15)(st);
             },
         .reads = {R(kA + 9, 30), R(kA, 75), kH},
         .values = Ks(10, 25),
         .zoneWritten = true,
         .zoneLast = 15,
         .zoneK = 24,
         .event = kOverflow}}},
      {"overflow: the line at the stored position changed",
       {kTenLines,
        {.change = Append(10, 100),
         .reads = {R(kA + 9, 5), R(kA + 10, 120), kH, R(kA + 33, 125), R(kA + 57, 125),
                   R(kA + 81, 95), R(kA, 50), R(kA + 99, 5)},
         .values = Ks(10, 110),
         .zoneWritten = true,
         .zoneLast = 10,
         .zoneK = 109,
         .event = kOverflow}}},
      {"emptied file",
       {kTenLines,
        {.change = [](peraxsim::Station& st) { st.ClearFile(kJournalFile); },
         .zoneWritten = true,
         .zoneLast = 0,
         .zoneK = -1,
         .event = kCleared}}},
      {"empty file without zone", {{.zoneWritten = true, .zoneLast = 0, .zoneK = -1}}},
      {"150 words in one range",
       {{.change = Append(0, 5),
         .reads = {R(kA, 25), kH},
         .values = Ks(0, 5),
         .zoneWritten = true,
         .zoneLast = 5,
         .zoneK = 4},
        {.change = Append(5, 30),
         .reads = {R(kA + 4, 125), R(kA + 28, 35)},
         .values = Ks(5, 35),
         .zoneWritten = true,
         .zoneLast = 35,
         .zoneK = 34}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    TearDown();
    SetUp();
    for (size_t i = 0; i < s.steps.size(); ++i) Run(s.steps[i], static_cast<int>(i));
  }
}

// The station writes while a collection reads it: one change, made before
// the j-th request after the file header (steady: and before every later
// one), for every j the collection has. Across that collection and the next:
// each record is logged at most once, in order, with its own time stamp;
// every record still on the station is logged; a record read before the
// change is logged, unless the change cleared the file or wrote more than it
// holds (lines read around that cannot be told genuine or put in order);
// only records the change removed from the station may be missing, and then
// one records-lost event says so. A third collection finds nothing and
// reports nothing.
TEST_F(HoroFileTest, StationWritingWhileReadLogsEachRecordOnce) {
  const char* kCleared = "VPIKTX03 0a:'Journal de Bord' cleared probably records lost";
  const char* kOverflow = "VPIKTX03 0a:'Journal de Bord' overflow probably records lost";
  struct Before {
    int collected;  // records written and collected first; 0: no zone
    int added;      // records written then, new for the raced collection
  };
  const Before kFullFirst{0, 100};  // 100 lines, read whole
  const Before kWrapped{98, 5};     // zone at 98: lines 98, 99, 0, 1, 2
  const Before kPartly{10, 20};     // zone at 10 of 30 used lines
  struct Case {
    const char* what;
    Before before;
    bool clear;                       // the change clears the file first
    int append;                       // then appends this many records
    bool steady;                      // and appends them again before every later request
    bool keepsReads;                  // records read before the change are logged
    std::vector<std::string> events;  // the records-lost event a loss may raise
    // The change reached the file's last line, read before the lines past its
    // end: the next collection cannot tell that it stopped there, and may
    // report a loss that did not happen.
    bool mayAlarm = false;
  };
  const Case cases[] = {
      {"full file, 3 appended over its oldest lines",
       kFullFirst,
       false,
       3,
       false,
       true,
       {kOverflow}},
      {"full file overrun", kFullFirst, false, 101, false, false, {kOverflow}},
      {"full file cleared, 3 appended", kFullFirst, true, 3, false, false, {kCleared}},
      {"wrapped read, 3 appended", kWrapped, false, 3, false, true, {kOverflow}},
      {"wrapped read, 97 appended over its first lines",
       kWrapped,
       false,
       97,
       false,
       true,
       {kOverflow, kCleared},
       true},
      // The stored position is the file's end: a loss there reads as a clear.
      {"wrapped read overrun", kWrapped, false, 101, false, false, {kOverflow, kCleared}},
      {"wrapped read cleared, 3 appended", kWrapped, true, 3, false, false, {kCleared}},
      {"partly used file, 3 appended", kPartly, false, 3, false, true, {kOverflow}},
      {"partly used file, 85 appended over its first new lines",
       kPartly,
       false,
       85,
       false,
       true,
       {kOverflow}},
      {"partly used file overrun", kPartly, false, 101, false, false, {kOverflow}},
      {"partly used file cleared, 3 appended", kPartly, true, 3, false, false, {kCleared}},
      // Cleared and refilled before the line at the zone is checked, it reads
      // as an overflow.
      {"partly used file cleared, 33 appended",
       kPartly,
       true,
       33,
       false,
       false,
       {kCleared, kOverflow}},
      {"full file, 1 appended before each request", kFullFirst, false, 1, true, true, {kOverflow}},
      {"full file, 30 appended before each request",
       kFullFirst,
       false,
       30,
       true,
       false,
       {kOverflow}},
      {"wrapped read, 20 appended before each request",
       kWrapped,
       false,
       20,
       true,
       false,
       {kOverflow}},
      {"partly used file, 20 appended before each request",
       kPartly,
       false,
       20,
       true,
       true,
       {kOverflow}},
  };
  constexpr int kFirstAfterHeader = 3;  // file table, selection, header
  for (const Case& c : cases) {
    bool changed = true;
    for (int j = 0; changed; ++j) {
      SCOPED_TRACE(testing::Message()
                   << c.what << ", change before request " << j << " after the header");
      TearDown();
      SetUp();
      int next = 0;
      auto add = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) st_->AppendLine(kJournalFile, JournalLine(next));
      };
      auto onStation = [&] {
        std::set<int> ks;
        for (int i = 0; i < st_->LinesUsed(kJournalFile); ++i)
          ks.insert(st_->Line(kJournalFile, i)[4]);
        return ks;
      };
      add(c.before.collected);
      if (c.before.collected != 0) {
        ASSERT_EQ(Collect(kSt), 0);
      }
      add(c.before.added);
      const int firstNew = c.before.collected;

      changed = false;
      int served = 0;
      std::set<int> readBefore, afterChange;
      peraxsim::Station* st = st_.get();
      st_->SetRequestHook([&](const peraxsim::Request& r) {
        const int index = served++;
        if (index == kFirstAfterHeader + j || (c.steady && index > kFirstAfterHeader + j)) {
          if (c.clear) st->ClearFile(kJournalFile);
          add(c.append);
          afterChange = onStation();
          changed = true;
        }
        if (!changed && r.function == 3 && r.address >= kA && r.address < kA + 100) {
          for (unsigned i = r.address - kA; i < r.address - kA + r.quantity / 5u; ++i)
            if (i < st->LinesUsed(kJournalFile))
              readBefore.insert(st->Line(kJournalFile, int(i))[4]);
        }
      });
      orvhost::ClearValueLog();
      const size_t alertsBefore = orvhost::Alerts().size();
      EXPECT_EQ(Collect(kSt), 0);
      st_->SetRequestHook(nullptr);
      if (!changed) break;  // the collection ended before request j
      EXPECT_EQ(Collect(kSt), 0);

      const auto logged = Logged(gate_);
      std::set<int> ks;
      for (size_t i = 0; i < logged.size(); ++i) {
        const int k = static_cast<int>(logged[i].first);
        EXPECT_TRUE(k >= firstNew && k < next) << "not a new record: " << k;
        EXPECT_EQ(logged[i].second, StampOf(k)) << k;
        if (i > 0) {
          EXPECT_LT(logged[i - 1].first, logged[i].first) << "twice or out of order";
        }
        ks.insert(k);
      }
      for (int k : onStation()) {
        if (k >= firstNew) {
          EXPECT_TRUE(ks.count(k)) << "on the station, never logged: " << k;
        }
      }
      for (int k : readBefore) {
        if (c.keepsReads && k >= firstNew) {
          EXPECT_TRUE(ks.count(k)) << "read before the change, not logged: " << k;
        }
      }
      bool missing = false;
      for (int k = firstNew; k < next; ++k) {
        if (ks.count(k)) continue;
        missing = true;
        EXPECT_FALSE(afterChange.count(k)) << "missing, yet still there after the change: " << k;
      }
      const auto alerts = orvhost::Alerts();
      std::vector<std::string> events;
      for (size_t i = alertsBefore; i < alerts.size(); ++i) events.push_back(alerts[i].text);
      if (missing || (c.mayAlarm && !events.empty())) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(std::find(c.events.begin(), c.events.end(), events[0]), c.events.end())
            << events[0];
      } else {
        EXPECT_TRUE(events.empty()) << events.front();
      }

      orvhost::ClearValueLog();
      EXPECT_EQ(Collect(kSt), 0);
      EXPECT_TRUE(Logged(gate_).empty()) << "third collection logged again";
      EXPECT_EQ(orvhost::Alerts().size(), alerts.size()) << "third collection reported";
    }
  }
}

TEST_F(HoroFileTest, LogsTheHeaderAndTheRanges) {
  Append(0, 140)(*st_);
  ASSERT_EQ(Collect(kSt), 0);
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: OPENED FILE   0 : 0x0001"));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: 0a 'Journal de Bord'    FileLines:  0064h"));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: 0a 'Journal de Bord'    LinesUsed:  0064h"));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: 0a 'Journal de Bord'     LastLine:  0028h"));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: 0a 'Journal de Bord'      Address:  2000h"));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: prev rec 0"));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: station 0a reading  40 -> 100 and 0 -> 40"));
}

TEST_F(HoroFileTest, MemoFileLinesAreFourWords) {
  ASSERT_TRUE(st_->AddFile(0x0040, 50, 0x3000));
  const uint32_t memoGate = AddGate("0A30040");
  for (int k = 0; k < 40; ++k) st_->AppendLine(0x0040, MemoLine(k));
  ASSERT_EQ(Collect(kSt), 0);
  const auto frames = Frames();
  // The header again after the first chunk; the next begins with its last line.
  const std::vector<std::string> memoReads = {SelectHex(kSt, 0x40), R(0x0102, 16), R(0x3000, 120),
                                              R(0x0102, 16), R(0x3000 + 29, 44)};
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(frames.end() - 5, frames.end()), memoReads);
  EXPECT_EQ(Logged(memoGate), Expected(0, 40));
  ExpectZone(kSt, 0x0040, 40, CopyOf(MemoLine(39), false));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: OPENED FILE   1 : 0x0040"));
}

TEST_F(HoroFileTest, LargestFileIsReadWholeAndOneMoreLineIsRefused) {
  TearDown();
  SetUp();
  st_ = NewStation(peraxsim::Model::P200X, kSt);
  ASSERT_TRUE(st_->AddFile(kJournalFile, 3600, 0x1000));
  for (int k = 0; k < 3600; ++k) st_->AppendLine(kJournalFile, JournalLine(k));
  ASSERT_EQ(Collect(kSt), 0);
  const auto frames = Frames();
  // The header again after the first chunk; a long read: the last line of
  // the lines proven is read again after every 1200 lines and at the end.
  std::vector<std::string> expected = {R(0x0900, 120), SelectHex(kSt, 1), R(0x0102, 16),
                                       R(0x1000, 120), R(0x0102, 16)};
  for (int c = 2; c <= 150; ++c) {
    expected.push_back(R(0x1000 + (c - 1) * 24, 120));
    if (c == 51) expected.push_back(R(0x1000 + 23, 5));
    if (c == 101) expected.push_back(R(0x1000 + 1223, 5));
    if (c == 150) expected.push_back(R(0x1000 + 2423, 5));
  }
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(Logged(gate_), Expected(0, 3600));
  ExpectZone(kSt, kJournalFile, 3600, CopyOf(JournalLine(3599), true));

  st_->SetHeaderWord(kJournalFile, 3, 3601);
  orvhost::ClearValueLog();
  EXPECT_EQ(Collect(kSt), 1);
  EXPECT_EQ(Frames(), (std::vector<std::string>{R(0x0900, 120), SelectHex(kSt, 1), R(0x0102, 16)}));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX> ERROR: number of lines in 'Journal de Bord' too big : 3601"));
  EXPECT_TRUE(orvhost::ValueLog().empty());
}

// Headers that would not fit the line buffer or the record are refused
// before any line is read.
TEST_F(HoroFileTest, HeadersThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    uint16_t file;
    int word;
    uint16_t value;
    const char* line;
  };
  const Case cases[] = {
      {"line length 0", 1, 4, 0, "VPIKTX> ERROR: line length of 'Journal de Bord' wrong : 0"},
      {"line length 6", 1, 4, 6, "VPIKTX> ERROR: line length of 'Journal de Bord' wrong : 6"},
      {"journal line of 4 words", 1, 4, 4,
       "VPIKTX> ERROR: line length of 'Journal de Bord' wrong : 4"},
      {"memo line of 3 words", 0x40, 4, 3,
       "VPIKTX> ERROR: line length of 'MemoFile $0040' wrong : 3"},
      {"lines used above file lines", 1, 5, 101,
       "VPIKTX> ERROR: number of used lines in 'Journal de Bord' too big : 101"},
      {"last line above file lines", 1, 6, 101,
       "VPIKTX> ERROR: last line of 'Journal de Bord' too big : 101"},
      {"last line beyond the used lines", 1, 6, 50,
       "VPIKTX> ERROR: last line of 'Journal de Bord' beyond used lines : 50"},
      {"lines used 0xFFFF", 1, 5, 0xFFFF,
       "VPIKTX> ERROR: number of used lines in 'Journal de Bord' too big : 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.file != kJournalFile) {
      st_->SetFileTableEntry(0, 0xFFFF);
      ASSERT_TRUE(st_->AddFile(c.file, 100, 0x3000));
      for (int k = 0; k < 40; ++k) st_->AppendLine(c.file, MemoLine(k));
    } else {
      Append(0, 40)(*st_);
    }
    st_->SetHeaderWord(c.file, c.word, c.value);
    EXPECT_EQ(Collect(kSt), 1);
    EXPECT_EQ(Frames(),
              (std::vector<std::string>{R(0x0900, 120), SelectHex(kSt, c.file), R(0x0102, 16)}));
    EXPECT_TRUE(LoggedLine(32, c.line));
    EXPECT_TRUE(orvhost::ValueLog().empty());
    EXPECT_FALSE(Zone(kSt, c.file).found);
  }
}

// A read that fails ends the file: the records proven before it are
// logged and the position is past them; nothing else is.
TEST_F(HoroFileTest, FailedReadKeepsWhatWasProven) {
  struct Case {
    const char* what;
    int send;  // the send that breaks, counted from the file table read
    std::string line;
    int level;
    bool appended;  // the station appends 3 records before the first chunk
    int proven;     // records logged, 10 on: the first chunk proven
  };
  const std::string kOf = "VPIKTX> ReadHoroFile() plc 0a 'Journal de Bord' ";
  const Case cases[] = {
      {"header", 3, kOf + "read header failed", 64, false, 0},
      {"previous line", 4, kOf + "prev. rec read failed", 64, false, 0},
      // Read whole (the line at the zone changed): the header again after
      // the first chunk, chunks beginning with the line before them, the
      // first past the end of the file with that line read again after it.
      {"header read again after the first chunk", 6, kOf + "header re-read failed", 64, false, 0},
      {"second chunk of range 1", 7, kOf + "part1.2 read failed", 64, false, 24},
      {"first chunk of range 2", 10, kOf + "part2.1 read failed", 64, false, 90},
      {"line before range 2 read again", 11, kOf + "line re-read failed", 64, false, 90},
      // Written on before its first chunk was read, the file's header tells
      // so: the lines written are read again to tell old records from new.
      {"lines written before the first chunk", 7, kOf + "line re-read failed", 64, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Append(0, 10)(*st_);
    ASSERT_EQ(Collect(kSt), 0);
    const auto zone = Zone(kSt, kJournalFile);
    Append(10, 100)(*st_);  // range 1: 10..100 in 4 chunks, range 2: 0..10
    orvhost::ClearValueLog();
    if (c.send != 0) {
      mdmlnk::Fault fault;
      fault.op = mdmlnk::Op::Send;
      fault.nth = c.send;
      fault.status = mdmlnk::kBroken;
      mdmlnk::InjectFault(mdmlnk::kNextConnection, fault);
    }
    int served = 0;
    peraxsim::Station* st = st_.get();
    st_->SetRequestHook([&](const peraxsim::Request&) {
      const int index = served++;  // table, selection, header, previous line, chunks
      if (c.appended && index == 4) Append(110, 3)(*st);
    });
    EXPECT_EQ(Collect(kSt), 1);
    st_->SetRequestHook(nullptr);
    EXPECT_TRUE(LoggedLine(c.level, c.line));
    EXPECT_EQ(Logged(gate_), Expected(10, 10 + c.proven));
    const auto after = Zone(kSt, kJournalFile);
    if (c.proven == 0) {
      EXPECT_EQ(after.lastLine, zone.lastLine);
      EXPECT_EQ(after.copy, zone.copy);
    } else {
      ExpectZone(kSt, kJournalFile, static_cast<uint16_t>(10 + c.proven),
                 CopyOf(JournalLine(9 + c.proven), true));
      // Told before the position moved past the loss: the next collection
      // can no longer see it.
      ASSERT_EQ(orvhost::Alerts().size(), 1u);
      EXPECT_EQ(orvhost::Alerts()[0].text,
                "VPIKTX03 0a:'Journal de Bord' overflow probably records lost");
    }
  }
}

// A full journal: 5 records written right after the header reply land
// where the 5 oldest were, before the first chunk is read. The header read
// again after that chunk tells 5 lines written; the chunk read again shows
// it holds the new records there, and that the station wrote over none of
// its lines twice (its last line as before). The 95 older records are logged, the
// 5 new ones by the next collection, after the position; the 5 overwritten
// unread are lost, and the event says so.
TEST_F(HoroFileTest, RecordsWrittenBeforeTheFirstChunkAreToldByTheHeader) {
  const char* kOverflow = "VPIKTX03 0a:'Journal de Bord' overflow probably records lost";
  const std::string kH = R(0x0102, 16);
  for (int at : {3, 4}) {
    SCOPED_TRACE(testing::Message() << "5 written before request " << at);
    TearDown();
    SetUp();
    Append(0, 100)(*st_);
    int served = 0;
    peraxsim::Station* st = st_.get();
    st_->SetRequestHook([&](const peraxsim::Request&) {
      if (served++ == at) Append(100, 5)(*st);
    });
    ASSERT_EQ(Collect(kSt), 0);
    st_->SetRequestHook(nullptr);
    EXPECT_EQ(Frames(), (std::vector<std::string>{R(0x0900, 120), SelectHex(kSt, 1), kH, R(kA, 120),
                                                  kH, R(kA, 120), R(kA + 23, 125), R(kA + 47, 125),
                                                  R(kA + 71, 125), R(kA + 95, 25)}));
    // Written after the chunk was read, the 5 old records are still those
    // read: nothing lost.
    const bool before = at == 3;
    EXPECT_EQ(Logged(gate_), Expected(before ? 5 : 0, 100));
    ExpectZone(kSt, kJournalFile, 100, CopyOf(JournalLine(99), true));
    ASSERT_EQ(orvhost::Alerts().size(), before ? 1u : 0u);
    if (before) {
      EXPECT_EQ(orvhost::Alerts()[0].text, kOverflow);
    }

    orvhost::ClearValueLog();
    ASSERT_EQ(Collect(kSt), 0);
    EXPECT_EQ(Frames(), (std::vector<std::string>{R(0x0900, 120), SelectHex(kSt, 1), kH,
                                                  R(kA + 99, 5), R(kA, 25), R(kA + 99, 5)}));
    EXPECT_EQ(Logged(gate_), Expected(100, 105));
    EXPECT_EQ(orvhost::Alerts().size(), before ? 1u : 0u);
  }
}

// A store that cannot be consulted (its mutex held elsewhere past the wait)
// is not a file never collected: nothing is read again or logged twice.
TEST_F(HoroFileTest, UnavailableStoreFailsTheFileInsteadOfReadingItWhole) {
  TearDown();
  SetUp();
  Append(0, 10)(*st_);
  ASSERT_EQ(Collect(kSt), 0);
  // A restart keeps the zone; the new configuration makes the mutex wait 3 s.
  WriteFile("VPIKTX03.INT", "P200X = 0a\nCOMM_TIMEOUT = 1\n");
  Restart();
  const auto zone = Zone(kSt, kJournalFile);
  Append(10, 5)(*st_);
  orvhost::ClearValueLog();
  OwnerThread owner([&] { return ReqSem(instance_) == 0; }, [&] { RelSem(instance_); });
  ASSERT_TRUE(owner.owned());
  EXPECT_EQ(Collect(kSt), 2);
  owner.Finish();
  EXPECT_TRUE(LoggedLine(
      32, "VPIKTX> ReadHoroFile() plc 0a 'Journal de Bord' last horo zone not available"));
  EXPECT_TRUE(orvhost::ValueLog().empty());
  const auto after = Zone(kSt, kJournalFile);
  EXPECT_EQ(after.lastLine, zone.lastLine);
  orvhost::ClearValueLog();
  ASSERT_EQ(Collect(kSt), 0);  // the next collection takes up exactly the new lines
  EXPECT_EQ(Logged(gate_), Expected(10, 15));
}

// A line whose gate lookup fails is not counted; the position still moves
// past it when a later line is handled.
TEST_F(HoroFileTest, PositionEndsAfterTheLastHandledLine) {
  struct Case {
    int refused;  // k of the line whose lookup fails
    uint16_t zoneLast;
  };
  for (const Case& c : {Case{9, 9}, Case{4, 10}}) {
    SCOPED_TRACE(c.refused);
    TearDown();
    SetUp();
    Append(0, 10)(*st_);
    // Each line takes three lookups (types 1 and 2 answer "no such gate").
    orvhost::InjectStatus(orvhost::Fn::GetGateIdByAddressStr, 7, 1, 3 * c.refused);
    ASSERT_EQ(Collect(kSt), 0);
    auto expected = Expected(0, 10);
    expected.erase(expected.begin() + c.refused);
    EXPECT_EQ(Logged(gate_), expected);
    ExpectZone(kSt, kJournalFile, c.zoneLast, CopyOf(JournalLine(c.zoneLast - 1), true));
  }
}

// A line whose date has day or month 0 is no record (a cleared line reads
// so): never logged, counted as a station figure and told once; the
// position moves past it with the next line logged.
TEST_F(HoroFileTest, LinesWithoutADateAreNeverLogged) {
  for (int k = 0; k < 10; ++k) {
    auto line = JournalLine(k);
    if (k == 4) line[0] = DateOf(0, 3, 0);   // day 0
    if (k == 9) line[0] = DateOf(0, 0, 14);  // month 0
    if (k == 6) line = {0, 0, 0, 0, 0};      // zeroed
    st_->AppendLine(kJournalFile, line);
  }
  ASSERT_EQ(Collect(kSt), 0);
  auto expected = Expected(0, 9);
  expected.erase(expected.begin() + 6);
  expected.erase(expected.begin() + 4);
  EXPECT_EQ(Logged(gate_), expected);
  ExpectZone(kSt, kJournalFile, 9, CopyOf(JournalLine(8), true));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX: station 0a 3 lines without a date not logged"));
  EXPECT_EQ(ReadFigure(instance_, kSt, kLastUndatedLines), 3u);
}

// Read whole, records whose stamps go back (a clock set back) are logged in
// the file's order: what the station holds proves them, not their stamps.
TEST_F(HoroFileTest, StampsGoingBackInAFileReadWhole) {
  const std::string kH = R(0x0102, 16);
  // The clock was set back after 10 records, in a file of 100 lines.
  Append(50, 10)(*st_);
  Append(0, 10)(*st_);
  ASSERT_EQ(Collect(kSt), 0);
  EXPECT_EQ(Frames(),
            (std::vector<std::string>{R(0x0900, 120), SelectHex(kSt, 1), kH, R(kA, 100), kH}));
  std::vector<std::pair<double, uint32_t>> order = Expected(50, 60);
  for (const auto& e : Expected(0, 10)) order.push_back(e);
  EXPECT_EQ(Logged(gate_), order);
  ExpectZone(kSt, kJournalFile, 20, CopyOf(JournalLine(9), true));
  EXPECT_TRUE(orvhost::Alerts().empty());
}

// A long collection hands its records to the host as they are proven, and
// stores the position with them: the first ones are logged, and the zone
// is past them, before the last chunk is read.
TEST_F(HoroFileTest, FirstRecordsOfALongFileAreLoggedBeforeItsLastChunk) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full file read whole" : "new lines after the zone");
    TearDown();
    SetUp();
    st_ = NewStation(peraxsim::Model::P200X, kSt);
    ASSERT_TRUE(st_->AddFile(kJournalFile, 3600, 0x1000));
    int next = 0;
    auto add = [&](int count) {
      for (int i = 0; i < count; ++i, ++next) st_->AppendLine(kJournalFile, JournalLine(next));
    };
    if (full) {
      add(3600);
    } else {
      add(10);
      ASSERT_EQ(Collect(kSt), 0);
      add(3000);
    }
    orvhost::ClearValueLog();
    orvhost::ClearLog();
    // What the host holds when each chunk is asked for; the last is the
    // last chunk's (the line read again after it is shorter).
    size_t loggedBeforeLast = 0;
    uint16_t zoneBeforeLast = 0;
    st_->SetRequestHook([&](const peraxsim::Request& r) {
      if (r.function == 3 && r.address >= 0x1000 && r.address < 0x1000 + 3600 && r.quantity > 5) {
        loggedBeforeLast = orvhost::ValueLog().size();
        zoneBeforeLast = Zone(kSt, kJournalFile).lastLine;
      }
    });
    ASSERT_EQ(Collect(kSt), 0);
    st_->SetRequestHook(nullptr);
    // Unlogged then: at most the lines since the last proof and the last
    // chunk; the position at most 96 lines behind.
    const size_t records = full ? 3600 : 3000;
    EXPECT_GE(loggedBeforeLast + kProofLines + 24, records);
    EXPECT_GE(zoneBeforeLast + kProofLines + 24u + 96u, full ? 3600u : 3010u);
    EXPECT_EQ(Logged(gate_), full ? Expected(0, 3600) : Expected(10, 3010));
    // Many lines proven at once: the position still goes with every 96 of
    // them, so a host that dies logs at most those again.
    int sinceStored = 0, most = 0;
    for (const auto& line : orvhost::Log()) {
      if (line.text.rfind("VPIKTX: LogRecord() Jbus Addr:", 0) == 0)
        most = std::max(most, ++sinceStored);
      if (line.text.rfind("VPIKTX: PutLastHoro()", 0) == 0) sinceStored = 0;
    }
    EXPECT_LE(most, 96);
  }
}

TEST_F(HoroFileTest, RestartReadsOnlyTheRecordsAddedSince) {
  Append(0, 140)(*st_);
  ASSERT_EQ(Collect(kSt), 0);
  Restart();
  Append(140, 3)(*st_);
  orvhost::ClearValueLog();
  ASSERT_EQ(Collect(kSt), 0);
  EXPECT_EQ(Frames(), (std::vector<std::string>{R(0x0900, 120), SelectHex(kSt, 1), R(0x0102, 16),
                                                R(kA + 39, 20)}));
  EXPECT_EQ(Logged(gate_), Expected(140, 143));
  ExpectZone(kSt, kJournalFile, 43, CopyOf(JournalLine(142), true));
  EXPECT_EQ(instance_->lastQuery[kSt][5], (2 * 142) % 60);
}

}  // namespace
}  // namespace vpiktx::test
