// Last-query times: raising the per-station entry, its write-through to the
// .DAT file, the time gates that serve it, and whole-entry reads while a
// reader thread replaces it.
#include <set>

#include "history/last_horo_store.h"
#include "os/os.h"

#include "history_fixture.h"
#include "owner_thread.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kStation = 0x0A;
constexpr char kLetters[] = "AOJHMS";

class LastQueryTest : public HistoryTest {
 protected:
  void Update(uint16_t date, uint16_t time) {
    GateIoRecord gate = ConnectionGate(kStation, '3', nullptr);
    VpiRequest req = Request(VPI_SINGLE_WRITE, &gate);
    const uint16_t record[5] = {date, time, 0, 0, 0};
    EXPECT_EQ(UpdateLastQuery(&req, record), 0);
  }
  std::vector<uint8_t> Entry() {
    return {instance_->lastQuery[kStation], instance_->lastQuery[kStation] + 6};
  }
  std::vector<uint8_t> FileEntry() {
    const auto bytes = ReadFileBytes("VPIKTX03.DAT");
    return {bytes.begin() + kStation * 6, bytes.begin() + kStation * 6 + 6};
  }
  // Reads a time gate through VpiMain; the value word, or -1 when the read failed.
  int ReadGate(int32_t address, std::string text = "0AHA") {
    uint16_t buffer[2] = {0xEEEE, 0xEEEE};
    GateIoRecord rec = WordGate(kStation, 'H', address, buffer, text.c_str());
    lastRead_ = Call(VPI_SINGLE_READ, &rec);
    EXPECT_EQ(buffer[0], 0xEEEE);  // only the value word is written
    return lastRead_ == 0 ? buffer[1] : -1;
  }
  // Adds the six letter gates, all but `missing`; returns their ids in AOJHMS order.
  std::vector<uint32_t> LetterGates(char missing = 0) {
    std::vector<uint32_t> ids;
    for (const char* l = kLetters; *l; ++l) {
      ids.push_back(*l == missing ? UINT32_MAX : AddGate(std::string("0AH") + *l));
    }
    return ids;
  }
  std::vector<double> PushedValues(const std::vector<uint32_t>& ids) {
    std::vector<double> out;
    for (uint32_t id : ids) {
      if (id == UINT32_MAX) continue;
      const auto v = Logged(id);
      out.push_back(v.size() == 1 ? v[0].first : -1);
    }
    return out;
  }
  int lastRead_ = 0;
};

TEST_F(LastQueryTest, NeverCollectedReadsZero) {
  Start();
  const auto ids = LetterGates();
  for (const char* l = kLetters; *l; ++l) EXPECT_EQ(ReadGate(*l), 0) << *l;
  EXPECT_EQ(ReadGate(1, "0AH0001"), 0xEEEE);  // its own buffer is not written
  EXPECT_EQ(lastRead_, 0);
  EXPECT_EQ(PushedValues(ids), (std::vector<double>{0, 0, 0, 0, 0, 0}));
  for (const auto& v : orvhost::ValueLog()) {
    EXPECT_EQ(v.clientId, 0);
    EXPECT_EQ(v.kind, 2);
    EXPECT_EQ(v.timestamp, 0u);
  }
}

TEST_F(LastQueryTest, FourteenthOfMarchIsServedByEveryGate) {
  Start();
  const auto ids = LetterGates();
  Update(DateOf(0, 3, 14), TimeOf(10, 20, 30));
  EXPECT_EQ(Entry(), (std::vector<uint8_t>{106, 3, 14, 10, 20, 30}));
  EXPECT_EQ(FileEntry(), Entry());
  EXPECT_TRUE(LoggedLine(8, "VPIKTX: WriteLastQuery() PLC 10, 106/3/14 10:20:30 written"));

  orvhost::ClearLog();
  EXPECT_EQ(ReadGate('A', "year gate"), 6);
  EXPECT_EQ(
      test::LogTexts(32),
      (std::vector<std::string>{"VPIKTX: SampleLastQueryTime() Tag 'year gate' is sampled!",
                                "VPIKTX: SampleLastQueryTime() Writing '6' to tag 'year gate'"}));
  EXPECT_EQ(ReadGate('A'), 6);
  const int expected[] = {6, 3, 14, 10, 20, 30};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(ReadGate(kLetters[k]), expected[k]) << kLetters[k];
  EXPECT_EQ(ReadGate(1, "0AH0001"), 0xEEEE);  // its own buffer is not written
  EXPECT_EQ(lastRead_, 0);
  EXPECT_EQ(PushedValues(ids), (std::vector<double>{2006, 3, 14, 10, 20, 30}));
  EXPECT_EQ(Entry(), (std::vector<uint8_t>{106, 3, 14, 10, 20, 30}));  // reads change nothing
}

TEST_F(LastQueryTest, OnlyAStrictlyLaterRecordReplacesTheEntry) {
  struct Case {
    const char* what;
    uint16_t date, time;
    std::vector<uint8_t> entry;  // afterwards
  };
  const std::vector<uint8_t> stored = {106, 3, 14, 10, 20, 30};
  const Case cases[] = {
      {"equal", DateOf(0, 3, 14), TimeOf(10, 20, 30), stored},
      {"two seconds earlier", DateOf(0, 3, 14), TimeOf(10, 20, 28), stored},
      {"earlier month, later day", DateOf(0, 2, 28), TimeOf(23, 59, 58), stored},
      {"earlier year (2005)", DateOf(15, 12, 31), TimeOf(23, 59, 58), stored},
      {"two seconds later", DateOf(0, 3, 14), TimeOf(10, 20, 32), {106, 3, 14, 10, 20, 32}},
      {"next year (2007)", DateOf(1, 1, 1), TimeOf(0, 0, 0), {107, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start();
    Update(DateOf(0, 3, 14), TimeOf(10, 20, 30));
    const auto before = ReadFileBytes("VPIKTX03.DAT");
    ASSERT_EQ(before.size(), 1536u);
    // Mark the file entry so that a rewrite of the same bytes shows too.
    {
      FILE* f = std::fopen("VPIKTX03.DAT", "r+b");
      ASSERT_NE(f, nullptr);
      std::fseek(f, kStation * 6, SEEK_SET);
      const uint8_t marker[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
      std::fwrite(marker, 6, 1, f);
      std::fclose(f);
    }
    orvhost::ClearLog();
    Update(c.date, c.time);
    EXPECT_EQ(Entry(), c.entry);
    auto after = ReadFileBytes("VPIKTX03.DAT");
    ASSERT_EQ(after.size(), 1536u);
    const bool replaced = c.entry != stored;
    EXPECT_EQ(FileEntry(), replaced ? c.entry : std::vector<uint8_t>(6, 0xEE));
    EXPECT_EQ(test::LogTexts().size(), replaced ? 1u : 0u);
    // Nothing else in the file moved.
    for (size_t i = 0; i < after.size(); ++i) {
      if (i / 6 != kStation) {
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
      }
    }
  }
}

TEST_F(LastQueryTest, RecordsOutOfOrderKeepTheNewest) {
  Start();
  Update(DateOf(0, 3, 14), TimeOf(10, 20, 30));  // journal
  Update(DateOf(0, 3, 10), TimeOf(8, 0, 0));     // older memo file
  EXPECT_EQ(Entry(), (std::vector<uint8_t>{106, 3, 14, 10, 20, 30}));
  Update(DateOf(0, 3, 15), TimeOf(0, 0, 2));
  Update(DateOf(0, 3, 14), TimeOf(23, 0, 0));
  EXPECT_EQ(Entry(), (std::vector<uint8_t>{106, 3, 15, 0, 0, 2}));
  EXPECT_EQ(FileEntry(), Entry());
}

TEST_F(LastQueryTest, AllPartsGateServesTheOthersWhenOneFails) {
  struct Case {
    const char* what;
    char missing;
    orvhost::Fn inject;
    uint32_t status;
    int skip;  // calls of the injected function that succeed first
    std::string line;
    std::vector<double> pushed;  // values of the gates that exist, AOJHMS order
  };
  const Case cases[] = {
      {"minute gate missing",
       'M',
       orvhost::Fn::Count_,
       0,
       0,
       "VPIKTX> SampleLastQuery() gate with gate addr str '0AHM' not found",
       {2006, 3, 14, 10, 30}},
      {"day conversion fails",
       0,
       orvhost::Fn::Cook,
       9,
       2,
       "VPIKTX> SampleLastQuery() Orv5Cook() rc 9",
       {2006, 3, -1, 10, 20, 30}},
      {"year logging fails",
       0,
       orvhost::Fn::PutGateVal,
       4,
       0,
       "VPIKTX> SampleLastQuery() Orv5PutGateVal() rc 4",
       {-1, 3, 14, 10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Start();
    const auto ids = LetterGates(c.missing);
    Update(DateOf(0, 3, 14), TimeOf(10, 20, 30));
    if (c.inject != orvhost::Fn::Count_) orvhost::InjectStatus(c.inject, c.status, 1, c.skip);
    orvhost::ClearLog();
    EXPECT_EQ(ReadGate(1, "0AH0001"), -1);
    EXPECT_EQ(lastRead_, 1);
    EXPECT_TRUE(LoggedLine(64, c.line));
    EXPECT_EQ(PushedValues(ids), c.pushed);
  }
}

TEST_F(LastQueryTest, UnknownTimeGateAddressFailsWithoutTouchingTheBuffer) {
  Start();
  uint16_t buffer[2] = {0x1111, 0x2222};
  GateIoRecord rec = ConnectionGate(kStation, 'H', buffer);
  rec.gate.address = 'X';
  VpiRequest req = Request(VPI_SINGLE_READ, &rec);
  orvhost::ClearLog();
  EXPECT_EQ(SampleLastQuery(&req), 1);
  EXPECT_EQ(buffer[0], 0x1111);
  EXPECT_EQ(buffer[1], 0x2222);
  EXPECT_TRUE(test::LogTexts().empty());
}

// While another thread owns the instance mutex the file is not touched; the
// entry in memory goes ahead and the next write brings the file up to it.
TEST_F(LastQueryTest, FileIsWrittenOnlyWhileOwningTheMutex) {
  Start("COMM_TIMEOUT = 1\n");  // a 3 s wait for the mutex
  OwnerThread owner([&] { return ReqSem(instance_) == 0; }, [&] { RelSem(instance_); });
  ASSERT_TRUE(owner.owned());
  Update(DateOf(0, 3, 14), TimeOf(10, 20, 30));
  EXPECT_EQ(Entry(), (std::vector<uint8_t>{106, 3, 14, 10, 20, 30}));
  EXPECT_EQ(FileEntry(), std::vector<uint8_t>(6, 0));
  EXPECT_TRUE(LoggedLine(32, "VPIKTX> ReqSem() TIMEOUT requesting MUTEX semaphore"));
  owner.Finish();
  Update(DateOf(0, 3, 14), TimeOf(10, 20, 32));
  EXPECT_EQ(FileEntry(), (std::vector<uint8_t>{106, 3, 14, 10, 20, 32}));
}

// The system refusing the positioning or the write of the entry: the line
// says which, the entry in memory goes ahead, the file keeps what it had,
// and the next write brings it up to date.
size_t RefuseWrite(const void*, size_t, size_t, FILE*) { return 0; }
int RefuseSeek(FILE*, long, int) { return -1; }

TEST_F(LastQueryTest, RefusedFileWriteIsLoggedAndKeepsTheEntry) {
  struct Case {
    os::FileHooks hooks;
    const char* line;
  };
  const Case cases[] = {
      {{nullptr, nullptr, nullptr, &RefuseSeek}, "VPIKTX> WriteLastQuery() fseek() failed"},
      {{nullptr, &RefuseWrite, nullptr, nullptr}, "VPIKTX> WriteLastQuery() fwrite() failed"},
  };
  Start();
  uint8_t minute = 20;  // each case on a later minute: only a later record is written
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Update(DateOf(0, 3, 14), TimeOf(10, minute, 30));
    orvhost::ClearLog();
    os::SetFileHooks(c.hooks);
    Update(DateOf(0, 3, 14), TimeOf(10, minute, 36));
    const uint8_t entry[VPI_LAST_QUERY_ENTRY] = {106, 3, 14, 10, minute, 40};
    const int rc = WriteLastQuery(instance_, entry, kStation);
    os::SetFileHooks({});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(test::LogTexts(32), (std::vector<std::string>{c.line, c.line}));
    EXPECT_EQ(Entry(), (std::vector<uint8_t>{106, 3, 14, 10, minute, 36}));
    EXPECT_EQ(FileEntry(), (std::vector<uint8_t>{106, 3, 14, 10, minute, 30}));
    Update(DateOf(0, 3, 14), TimeOf(10, minute, 50));
    EXPECT_EQ(FileEntry(), (std::vector<uint8_t>{106, 3, 14, 10, minute, 50}));
    ++minute;
  }
}

TEST_F(LastQueryTest, EntrySurvivesARestart) {
  Start();
  Update(DateOf(0, 3, 14), TimeOf(10, 20, 30));
  Restart();
  EXPECT_EQ(Entry(), (std::vector<uint8_t>{106, 3, 14, 10, 20, 30}));
  EXPECT_EQ(ReadGate('J'), 14);
}

// A reader thread raises the entry step by step while the host's thread
// reads it: every read is one of the entries written, never a mix.
// A fixed-size key: g++ 12 -O3 warns falsely on sets of vectors (-Wstringop-overread).
using Bytes6 = std::array<uint8_t, 6>;

TEST_F(LastQueryTest, EntryIsReadWhole) {
  Start();
  AddGate("0AHS");
  constexpr int kSteps = 1200;
  auto entryOf = [](int k) {
    const int minute = k % 60;
    return Bytes6{106,
                  3,
                  14,
                  static_cast<uint8_t>(k / 60),
                  static_cast<uint8_t>(minute),
                  static_cast<uint8_t>(2 * (minute % 30))};
  };
  std::set<Bytes6> written = {Bytes6{}};
  for (int k = 0; k < kSteps; ++k) written.insert(entryOf(k));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 0; k < kSteps; ++k) {
      const auto e = entryOf(k);
      Update(DateOf(0, e[1], e[2]), TimeOf(e[3], e[4], e[5]));
    }
    done = true;
  });
  int reads = 0;
  Bytes6 previous{};
  while (!done || reads < 10) {
    Bytes6 e{};
    ReadLastQueryEntry(instance_, kStation, e.data());
    ASSERT_TRUE(written.count(e)) << "torn entry";
    ASSERT_GE(e, previous);
    previous = e;
    ReadGate('S', "0AHS");
    ++reads;
  }
  writer.join();
  const Bytes6 last = entryOf(kSteps - 1);
  EXPECT_EQ(Entry(), std::vector<uint8_t>(last.begin(), last.end()));
  EXPECT_EQ(FileEntry(), std::vector<uint8_t>(last.begin(), last.end()));
}

}  // namespace
}  // namespace vpiktx::test
