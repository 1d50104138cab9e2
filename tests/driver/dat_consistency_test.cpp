// Crash consistency of the .DAT file. A known good history (two stations,
// then collections that replace a zone, insert one inside the list and
// append one) is cut at every byte length, and the writes of those
// collections are torn at every byte, as a process dying in the middle of a
// write leaves the file. Each such file is opened by a new cold start and both stations are
// collected again: nothing crashes, no record is lost, and a record is logged
// a second time only where the file no longer proves it was logged: its
// position was being written when the process died, or the driver reports
// the loss (the records-lost event, the illegal-size warning).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "history/last_horo_store.h"
#include "history_fixture.h"

namespace vpiktx::test {
namespace {

constexpr uint8_t kS5 = 0x05;
constexpr uint8_t kS7 = 0x07;
constexpr uint16_t kMemo = 0x0004;   // station 5: its zone goes in between
constexpr uint16_t kMemo7 = 0x0005;  // station 7: its zone goes behind
constexpr size_t kZoneArea = 1536;
const char kConfig[] = "P200X = 05\nP200X = 07\n";

// (address text of the gate, value, stamp)
using Entry = std::tuple<std::string, double, uint32_t>;
using Key = std::pair<uint8_t, uint16_t>;  // (station, file)

struct Write {
  size_t offset;
  std::vector<uint8_t> bytes;
  size_t loggedBefore;  // values in the host's log when the write began
};

struct Recorder;

#if defined(__GLIBC__)
// An unbuffered stream over a memory image of the file that records every
// write the driver makes, with how many values were logged by then. Each
// write of the driver's unbuffered stream reaches it as one call, as each
// reaches the system as one call on the real file.
struct Recorder {
  std::vector<uint8_t> image;
  size_t position = 0;
  std::vector<Write> writes;

  static ssize_t Read(void* c, char* out, size_t n) {
    auto* r = static_cast<Recorder*>(c);
    if (r->position >= r->image.size()) return 0;
    const size_t k = std::min(n, r->image.size() - r->position);
    std::memcpy(out, r->image.data() + r->position, k);
    r->position += k;
    return static_cast<ssize_t>(k);
  }
  static ssize_t WriteBytes(void* c, const char* in, size_t n) {
    auto* r = static_cast<Recorder*>(c);
    r->writes.push_back(
        {r->position, std::vector<uint8_t>(in, in + n), orvhost::ValueLog().size()});
    if (r->image.size() < r->position + n) r->image.resize(r->position + n, 0);
    std::memcpy(r->image.data() + r->position, in, n);
    r->position += n;
    return static_cast<ssize_t>(n);
  }
  static int Seek(void* c, off64_t* offset, int whence) {
    auto* r = static_cast<Recorder*>(c);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(r->position)
                                        : static_cast<off64_t>(r->image.size());
    if (base + *offset < 0) return -1;
    r->position = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(r->position);
    return 0;
  }
  static int Close(void*) { return 0; }

  FILE* Open() {
    cookie_io_functions_t io{&Read, &WriteBytes, &Seek, &Close};
    FILE* f = fopencookie(this, "rb+", io);
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
};
#endif

// The record that a load of the file takes for each key: the first whole
// record of the key in file order.
std::map<Key, std::vector<uint8_t>> ZonesOf(const std::vector<uint8_t>& file) {
  std::map<Key, std::vector<uint8_t>> out;
  for (size_t at = kZoneArea; at + 15 <= file.size(); at += 15) {
    const Key key{file[at], static_cast<uint16_t>(file[at + 1] | (file[at + 2] << 8))};
    out.emplace(key, std::vector<uint8_t>(file.begin() + static_cast<long>(at),
                                          file.begin() + static_cast<long>(at) + 15));
  }
  return out;
}

class DatConsistencyTest : public HistoryTest {
 protected:
  // Gates and stations; lines [0, journal5) of station 5's journal, [0,
  // journal7) of station 7's, [0, memo) of station 5's memo file (created
  // only when memo > 0).
  void Stations(int journal5, int journal7, int memo) {
    s5_ = NewStation(peraxsim::Model::P200X, kS5);
    s7_ = NewStation(peraxsim::Model::P200X, kS7);
    ASSERT_TRUE(s5_->AddFile(kJournalFile, 100, kJournalAddress));
    ASSERT_TRUE(s7_->AddFile(kJournalFile, 100, kJournalAddress));
    AddGate("0530010");
    AddGate("0730010");
    AddGate("0530004");
    AddGate("0730005");
    for (int k = 0; k < journal5; ++k) s5_->AppendLine(kJournalFile, JournalLine(k));
    for (int k = 0; k < journal7; ++k) s7_->AppendLine(kJournalFile, JournalLine(100 + k));
    if (memo > 0) AddMemos(memo);
  }
  void AddMemos(int memo) {
    ASSERT_TRUE(s5_->AddFile(kMemo, 50, 0x3000));
    ASSERT_TRUE(s7_->AddFile(kMemo7, 50, 0x3000));
    for (int k = 0; k < memo; ++k) s5_->AppendLine(kMemo, MemoLine(200 + k));
    for (int k = 0; k < memo; ++k) s7_->AppendLine(kMemo7, MemoLine(300 + k));
  }

  static std::vector<Entry> LoggedEntries(size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<Entry> out;
    const auto log = orvhost::ValueLog();
    for (size_t i = from; i < log.size() && i < to; ++i) {
      out.emplace_back(orvhost::GetGate(log[i].gateId).addressText, log[i].value, log[i].timestamp);
    }
    return out;
  }

  struct Record {
    Entry entry;
    Key file;
    int line;  // index in its station file
  };
  // Every record of the final state.
  static std::vector<Record> AllRecords() {
    std::vector<Record> out;
    for (int k = 0; k < kJournal5; ++k) out.push_back({{"0530010", k, StampOf(k)}, {kS5, 1}, k});
    for (int k = 0; k < kJournal7; ++k) {
      out.push_back({{"0730010", 100 + k, StampOf(100 + k)}, {kS7, 1}, k});
    }
    for (int k = 0; k < kMemoLines; ++k) {
      out.push_back({{"0530004", 200 + k, StampOf(200 + k)}, {kS5, kMemo}, k});
      out.push_back({{"0730005", 300 + k, StampOf(300 + k)}, {kS7, kMemo7}, k});
    }
    return out;
  }

  static std::string NameOf(const Key& key) {
    char text[64];
    if (key.second == kJournalFile) {
      std::snprintf(text, sizeof text, "VPIKTX03 %02x:'Journal de Bord' ", key.first);
    } else {
      std::snprintf(text, sizeof text, "VPIKTX03 %02x:'MemoFile $%04x' ", key.first, key.second);
    }
    return text;
  }

  // Files for which the recovery reported the records-lost event.
  static std::set<Key> LostEvents() {
    std::set<Key> out;
    for (const auto& a : orvhost::Alerts()) {
      for (const Key& key : {Key{kS5, 1}, Key{kS7, 1}, Key{kS5, kMemo}, Key{kS7, kMemo7}}) {
        if (a.text == NameOf(key) + "cleared probably records lost" ||
            a.text == NameOf(key) + "overflow probably records lost") {
          out.insert(key);
        }
      }
    }
    return out;
  }

  // A new process: the file as given, a cold start, both stations collected
  // in their final state. `before` is what was logged before the crash;
  // `proved` the zones (key, lastLine) that the file held whole before the
  // crash: a line below such a position is never logged again unless the
  // driver reports the loss of the position.
  void Recover(const std::vector<uint8_t>& file, const std::vector<Entry>& before,
               const std::map<Key, std::vector<uint8_t>>& proved) {
    TearDown();
    SetUp();
    {
      std::string bytes(file.begin(), file.end());
      WriteFile("VPIKTX03.DAT", bytes);
    }
    WriteFile("VPIKTX03.INT", kConfig);
    const int32_t started = ColdStart();
    Stations(kJournal5, kJournal7, kMemoLines);
    if (file.empty()) {
      // Holds nothing to keep: begun anew.
      ASSERT_EQ(started, 0);
      EXPECT_TRUE(LoggedLine(32, "VPIKTX> OpenLastHoro() 'VPIKTX03.DAT' empty, started afresh"));
    } else if (file.size() < kZoneArea) {
      // Refused, and kept for the operator: never replaced by an empty one.
      EXPECT_EQ(started, 1);
      EXPECT_TRUE(LoggedLine(32, "VPIKTX> OpenLastHoro() 'VPIKTX03.DAT' file size too small"));
      EXPECT_EQ(ReadFileBytes("VPIKTX03.DAT"), file);
    } else {
      ASSERT_EQ(started, 0);
    }
    const bool partial = file.size() >= kZoneArea && (file.size() - kZoneArea) % 15 != 0;
    EXPECT_EQ(LoggedLine(32, "VPITKX> OpenLastHoro() WARNING 'VPIKTX03.DAT'illegal file size"),
              partial);

    EXPECT_EQ(Collect(kS5), 0);
    EXPECT_EQ(Collect(kS7), 0);

    std::vector<Entry> all = before;
    const std::vector<Entry> again = LoggedEntries();
    all.insert(all.end(), again.begin(), again.end());
    std::map<Entry, int> count;
    for (const Entry& e : all) ++count[e];
    const std::set<Key> reported = LostEvents();
    for (const Record& r : AllRecords()) {
      SCOPED_TRACE(::testing::Message()
                   << std::get<0>(r.entry) << " value " << std::get<1>(r.entry));
      const int n = count[r.entry];
      EXPECT_GE(n, 1) << "record lost";
      EXPECT_LE(n, 2);
      auto zone = proved.find(r.file);
      const bool covered =
          zone != proved.end() && r.line < (zone->second[3] | (zone->second[4] << 8));
      if (n > 1 && covered) {
        EXPECT_TRUE(reported.count(r.file) != 0)
            << "logged twice, its position stored and not reported lost";
      }
    }
    EXPECT_EQ(count.size(), AllRecords().size()) << "a value that no station holds";
  }

  // The history: stations 5 and 7 collected; then station 5 with five new
  // journal lines (a replacement) and a new memo file, whose zone goes in
  // between (an insertion), and station 7 with a new memo file, whose zone
  // goes behind (an append). *image0 is the file before that collection;
  // a recorder, when given, takes its writes instead of the file.
  void History(std::vector<uint8_t>* image0, [[maybe_unused]] Recorder* recorder) {
    Start(kConfig);
    Stations(10, kJournal7, 0);
    ASSERT_EQ(Collect(kS5), 0);
    ASSERT_EQ(Collect(kS7), 0);
    for (int k = 10; k < kJournal5; ++k) s5_->AppendLine(kJournalFile, JournalLine(k));
    AddMemos(kMemoLines);
    const std::vector<uint8_t> before = ReadFileBytes("VPIKTX03.DAT");
    ASSERT_EQ(before.size(), kZoneArea + 30);
    if (image0 != nullptr) *image0 = before;
    FILE* real = instance_->datFile;
#if defined(__GLIBC__)
    FILE* recorded = nullptr;
    if (recorder != nullptr) {
      recorder->image = before;
      recorded = recorder->Open();
      ASSERT_NE(recorded, nullptr);
      instance_->datFile = recorded;
    }
#endif
    const int rc5 = Collect(kS5);
    const int rc7 = Collect(kS7);
    instance_->datFile = real;
#if defined(__GLIBC__)
    if (recorded != nullptr) std::fclose(recorded);
#endif
    ASSERT_EQ(rc5, 0);
    ASSERT_EQ(rc7, 0);
  }

  // The file after the history: the four zones in key order.
  std::vector<uint8_t> Expected() {
    std::vector<uint8_t> file(kZoneArea, 0);
    std::memcpy(file.data(), instance_->lastQuery, kZoneArea);
    auto zone = [&](uint8_t st, uint16_t f, uint16_t last, const std::vector<uint16_t>& line) {
      file.insert(file.end(), {st, static_cast<uint8_t>(f), static_cast<uint8_t>(f >> 8),
                               static_cast<uint8_t>(last), static_cast<uint8_t>(last >> 8)});
      const auto copy = CopyOf(line, f == kJournalFile);
      file.insert(file.end(), copy.begin(), copy.end());
    };
    zone(kS5, kJournalFile, kJournal5, JournalLine(kJournal5 - 1));
    zone(kS5, kMemo, kMemoLines, MemoLine(200 + kMemoLines - 1));
    zone(kS7, kJournalFile, kJournal7, JournalLine(100 + kJournal7 - 1));
    zone(kS7, kMemo7, kMemoLines, MemoLine(300 + kMemoLines - 1));
    return file;
  }

  static constexpr int kJournal5 = 15;
  static constexpr int kJournal7 = 10;
  static constexpr int kMemoLines = 5;

  std::shared_ptr<peraxsim::Station> s5_;
  std::shared_ptr<peraxsim::Station> s7_;
};

#if defined(__GLIBC__)
TEST_F(DatConsistencyTest, TornWritesLoseNoRecord) {
  std::vector<uint8_t> image0;
  Recorder recorder;
  History(&image0, &recorder);
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> full = recorder.image;
  const std::vector<Entry> logged = LoggedEntries();
  ASSERT_EQ(full, Expected());
  ASSERT_TRUE(std::any_of(recorder.writes.begin(), recorder.writes.end(), [](const Write& w) {
    return w.offset >= kZoneArea + 15;
  })) << "no zone write recorded";

  // Every write of the collection torn at every byte. A zone in the file
  // before the write still has a record after any part of it; lines logged
  // after their file's position was last stored may be logged again.
  std::vector<uint8_t> before = image0;
  for (size_t w = 0; w < recorder.writes.size(); ++w) {
    const Write& write = recorder.writes[w];
    std::vector<uint8_t> after = before;
    if (after.size() < write.offset + write.bytes.size()) {
      after.resize(write.offset + write.bytes.size(), 0);
    }
    std::copy(write.bytes.begin(), write.bytes.end(),
              after.begin() + static_cast<long>(write.offset));
    const auto zonesBefore = ZonesOf(before);
    const std::vector<Entry> loggedThen(logged.begin(),
                                        logged.begin() + static_cast<long>(write.loggedBefore));
    for (size_t cut = 0; cut < write.bytes.size(); ++cut) {
      SCOPED_TRACE(::testing::Message()
                   << "write " << w << " at offset " << write.offset << " torn after " << cut
                   << " of " << write.bytes.size() << " bytes");
      std::vector<uint8_t> torn = before;
      if (torn.size() < write.offset + cut) torn.resize(write.offset + cut, 0);
      std::copy(write.bytes.begin(), write.bytes.begin() + static_cast<long>(cut),
                torn.begin() + static_cast<long>(write.offset));
      const auto zonesTorn = ZonesOf(torn);
      for (const auto& [key, zone] : zonesBefore) {
        EXPECT_EQ(zonesTorn.count(key), 1u)
            << "zone of station " << int(key.first) << " file " << key.second << " gone";
      }
      Recover(torn, loggedThen, zonesBefore);
      if (HasFatalFailure()) return;
    }
    before = after;
  }
  EXPECT_EQ(before, full);
}
#endif

// Cut at every length: what the cut removed is no longer proved.
TEST_F(DatConsistencyTest, CutFilesLoseNoRecord) {
  History(nullptr, nullptr);
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> full = ReadFileBytes("VPIKTX03.DAT");
  const std::vector<Entry> logged = LoggedEntries();
  ASSERT_EQ(full, Expected());
  for (size_t length = 0; length <= full.size(); ++length) {
    SCOPED_TRACE(::testing::Message() << "cut at " << length);
    const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(length));
    // A file refused at the start proves nothing the driver could use.
    Recover(cut, logged, length < kZoneArea ? std::map<Key, std::vector<uint8_t>>{} : ZonesOf(cut));
    if (HasFatalFailure()) return;
  }
}

// A stored position survives a restart exactly: nothing is read or logged
// twice when nothing went wrong.
TEST_F(DatConsistencyTest, RestartWithAWholeFileRepeatsNothing) {
  Start(kConfig);
  Stations(kJournal5, kJournal7, kMemoLines);
  ASSERT_EQ(Collect(kS5), 0);
  ASSERT_EQ(Collect(kS7), 0);
  const std::vector<uint8_t> file = ReadFileBytes("VPIKTX03.DAT");
  ASSERT_EQ(file.size(), kZoneArea + 60);
  Recover(file, LoggedEntries(), ZonesOf(file));
  EXPECT_TRUE(orvhost::ValueLog().empty());
}

}  // namespace
}  // namespace vpiktx::test
