// The last-horo store: the .DAT file byte for byte, the sorted zone list, its
// growth and limits, and the instance mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "history/last_horo_store.h"
#include "orvhost/orvhost_control.h"
#include "os/os.h"
#include "owner_thread.h"

namespace vpiktx::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kDat[] = "VPIKTX03.DAT";
constexpr size_t kArea = 1536;

Bytes Zone(uint8_t station, uint16_t file, uint16_t last,
           std::initializer_list<uint8_t> copy = {}) {
  Bytes z(15, 0);
  z[0] = station;
  z[1] = static_cast<uint8_t>(file & 0xFF);
  z[2] = static_cast<uint8_t>(file >> 8);
  z[3] = static_cast<uint8_t>(last & 0xFF);
  z[4] = static_cast<uint8_t>(last >> 8);
  size_t i = 5;
  for (uint8_t b : copy) z[i++] = b;
  return z;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Slice(const Bytes& b, size_t offset, size_t length) {
  if (offset + length > b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(offset),
               b.begin() + static_cast<long>(offset + length));
}

// Records of (station, file) in key order, each with lastLine = index + 1.
Bytes SortedZones(size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    Bytes z = Zone(static_cast<uint8_t>(i / 200), static_cast<uint16_t>(i % 200 + 1),
                   static_cast<uint16_t>(i + 1));
    out.insert(out.end(), z.begin(), z.end());
  }
  return out;
}

std::atomic<int> gReallocFailures{0};
void* FailingRealloc(void* block, size_t size) {
  if (gReallocFailures.load() > 0) {
    gReallocFailures.fetch_sub(1);
    return nullptr;
  }
  return std::realloc(block, size);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes the store may still write, -1 without limit. A write that would pass
// it writes what is left and fails; once it is spent the file cannot be cut.
std::atomic<long> gWriteBudget{-1};
size_t CutWrite(const void* data, size_t size, size_t count, FILE* f) {
  const long bytes = static_cast<long>(size * count);
  const long budget = gWriteBudget.load();
  if (budget < 0) return std::fwrite(data, size, count, f);
  if (budget >= bytes) {
    gWriteBudget = budget - bytes;
    return std::fwrite(data, size, count, f);
  }
  std::fwrite(data, 1, static_cast<size_t>(budget), f);
  gWriteBudget = 0;
  return 0;
}
bool CutTruncate(FILE* f, uint64_t length) {
  return gWriteBudget.load() != 0 && os::TruncateFile(f, length);
}
bool RefuseTruncate(FILE*, uint64_t) { return false; }

std::vector<std::string> Warnings() {
  std::vector<std::string> out;
  for (const auto& line : LogTexts()) {
    if (line.find("WARNING") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Modes the store opened its file with; RefuseUpdate also refuses the
// update of an existing file, as a read-only permission does.
std::vector<std::string> gOpenModes;
FILE* RecordOpen(const char* name, const char* mode) {
  gOpenModes.emplace_back(mode);
  return std::fopen(name, mode);
}
FILE* RefuseUpdate(const char* name, const char* mode) {
  if (std::strcmp(mode, "rb+") == 0) {
    gOpenModes.emplace_back(mode);
    errno = EACCES;
    return nullptr;
  }
  return RecordOpen(name, mode);
}

class StoreTest : public DriverTest {
 protected:
  void TearDown() override {
    os::SetReallocHook(nullptr);
    os::SetFileHooks({});
    gWriteBudget = -1;
    gReallocFailures = 0;
    DriverTest::TearDown();
  }

  // A .DAT file of the given last-query area size (zeros, station 5 marked)
  // followed by raw zone bytes.
  void WriteDat(size_t areaSize, const Bytes& zones = {}) {
    Bytes file(areaSize, 0);
    if (areaSize >= 36) file[30] = 106;  // station 5, year byte
    file.insert(file.end(), zones.begin(), zones.end());
    WriteFile(kDat, Text(file));
  }

  // Overwrites bytes of the file behind the driver's back; its stream is
  // unbuffered, so it sees them at once.
  void Scribble(size_t offset, size_t length, uint8_t value) {
    std::fstream f(dir_ / kDat, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<long>(offset));
    std::string fill(length, static_cast<char>(value));
    f.write(fill.data(), static_cast<long>(fill.size()));
  }

  // A fresh directory and block inside one test.
  void Restart() {
    TearDown();
    coldStarted_ = false;
    SetUp();
  }

  // EndVpi, then a cold start of the same instance in the same directory.
  void Reopen() {
    Call(VPI_END_VPI, nullptr);
    ASSERT_EQ(ColdStart(1), 0);
  }

  int Put(uint8_t station, uint16_t file, uint16_t last, const uint8_t* line = nullptr) {
    return PutLastHoro(instance_, station, file, last, line);
  }

  Bytes Memory(int position) {
    const uint8_t* r = instance_->zones + position * 15;
    return Bytes(r, r + 15);
  }
};

TEST_F(StoreTest, OpeningFilesOfEverySize) {
  struct Case {
    const char* name;
    bool present;
    size_t area;
    size_t records;
    bool trailing20;  // 20 extra bytes instead of whole records
    int status;
    uint16_t count;
    uint16_t capacity;
    std::vector<std::pair<int, std::string>> lines;
  };
  const std::vector<Case> cases = {
      {"missing",
       false,
       0,
       0,
       false,
       0,
       0,
       128,
       {{64, "VPIKTX> OpenLastHoro() file created: 'VPIKTX03.DAT'"}}},
      {"1535 bytes",
       true,
       1535,
       0,
       false,
       1,
       0,
       128,
       {{32, "VPIKTX> OpenLastHoro() 'VPIKTX03.DAT' file size too small"},
        {32, "VPIKTX> ColdStart() unrecoverable error opening"},
        {32, "VPIKTX>    last horo file, delete VPIKTxxH.DAT"},
        {32, "VPIKTX>    and restart Orvane"}}},
      {"1536 bytes",
       true,
       1536,
       0,
       false,
       0,
       0,
       128,
       {{64, "VPIKTX> OpenLastHoro() file 'VPIKTX03.DAT' opened: 0 zones read"}}},
      {"1536 + 20 bytes",
       true,
       1536,
       1,
       true,
       0,
       1,
       128,
       {{32, "VPITKX> OpenLastHoro() WARNING 'VPIKTX03.DAT'illegal file size"},
        {64, "VPIKTX> OpenLastHoro() file 'VPIKTX03.DAT' opened: 1 zones read"}}},
      {"127 records", true, 1536, 127, false, 0, 127, 128, {}},
      {"128 records",
       true,
       1536,
       128,
       false,
       0,
       128,
       256,
       {{64, "VPIKTX> OpenLastHoro() file 'VPIKTX03.DAT' opened: 128 zones read"}}},
      {"600 records", true, 1536, 600, false, 0, 600, 1024, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Bytes zones = SortedZones(c.records);
    if (c.trailing20) zones.resize(20, 0xAB);
    if (c.present) WriteDat(c.area, zones);
    orvhost::ClearLog();

    EXPECT_EQ(ColdStart(1), c.status);
    for (const auto& [level, text] : c.lines) EXPECT_TRUE(Logged(level, text)) << text;
    EXPECT_EQ(instance_->zoneCapacity, c.capacity);
    EXPECT_EQ(instance_->zoneCount, c.count);
    const Bytes file = ReadFileBytes(kDat);
    if (!c.present) {
      EXPECT_EQ(file, Bytes(kArea, 0));
    } else {
      EXPECT_EQ(file.size(), c.area + zones.size()) << "an existing file is never rewritten";
    }
    if (c.status == 0 && c.present) {
      EXPECT_EQ(instance_->lastQuery[5][0], 106);
      for (uint16_t i = 0; i < c.count; ++i) ASSERT_EQ(Memory(i), Slice(zones, i * 15u, 15));
    }
    if (c.status != 0) {
      EXPECT_EQ(instance_->datFile, nullptr);
    }
  }
}

// A new file is there whole or not at all, however far its writing got (a
// host killed meanwhile, a full disk): the next start creates it, never
// refuses it as too small. An empty file holds nothing and is begun anew;
// a file with anything in it, however short, stays refused (above).
TEST_F(StoreTest, NewFileIsCreatedWholeOrNotAtAll) {
  const std::string aside = std::string(kDat) + ".new";
  struct Case {
    const char* name;
    bool emptyFile;   // a file of 0 bytes left by an older build
    bool staleAside;  // a half-written new file left by a killed start
    long budget;      // bytes the first start may write, -1 all
  };
  const Case cases[] = {
      {"nothing written", false, false, 0},
      {"half written", false, false, 700},
      {"one byte short", false, false, 1535},
      {"written", false, false, -1},
      {"a stale new file", false, true, -1},
      {"an empty file", true, false, -1},
      {"an empty file, its new one cut", true, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    if (c.emptyFile) WriteFile(kDat, "");
    if (c.staleAside) WriteFile(aside, std::string(900, '\x5A'));
    gWriteBudget = c.budget;
    os::SetFileHooks({nullptr, &CutWrite, nullptr});
    const int32_t first = ColdStart(1);
    os::SetFileHooks({});
    gWriteBudget = -1;
    EXPECT_EQ(first, c.budget < 0 ? 0 : 1);
    if (c.emptyFile) {
      EXPECT_TRUE(Logged(32, "VPIKTX> OpenLastHoro() 'VPIKTX03.DAT' empty, started afresh"));
    }
    const bool there = std::filesystem::exists(dir_ / kDat);
    if (c.budget >= 0) {
      EXPECT_TRUE(Logged(32, "VPIKTX> OpenLastHoro() fwrite() failed: 'VPIKTX03.DAT'"));
      // What was there stays as it was.
      EXPECT_EQ(there, c.emptyFile);
      if (there) {
        EXPECT_EQ(ReadFileBytes(kDat), Bytes{});
      }
    } else {
      EXPECT_EQ(ReadFileBytes(kDat), Bytes(kArea, 0));
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / aside));

    // The next start in the same place.
    Call(VPI_END_VPI, nullptr);
    orvhost::ClearLog();
    ASSERT_EQ(ColdStart(1), 0);
    EXPECT_FALSE(Logged(32, "VPIKTX> OpenLastHoro() 'VPIKTX03.DAT' file size too small"));
    EXPECT_EQ(instance_->zoneCount, 0);
    ASSERT_EQ(Put(5, 1, 4), 0);
    Reopen();
    EXPECT_EQ(instance_->zoneCount, 1);
    EXPECT_EQ(ReadFileBytes(kDat).size(), kArea + 15);
  }
}

// An existing file that cannot be opened for update is left alone: recreating
// it would lose every stored position.
TEST_F(StoreTest, DirectoryInPlaceOfTheFileFails) {
  std::filesystem::create_directory(dir_ / kDat);
  EXPECT_EQ(ColdStart(1), 1);
  EXPECT_TRUE(Logged(32, "VPIKTX> OpenLastHoro() fopen() failed: 'VPIKTX03.DAT'"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / kDat));
}

// Where the permission does not bind (root), the system's refusal is made
// by the open hook, as the system gives it to anyone else.
TEST_F(StoreTest, ReadOnlyExistingFileFailsWithoutRecreating) {
  WriteDat(1536, SortedZones(3));
  const Bytes before = ReadFileBytes(kDat);
  std::filesystem::permissions(dir_ / kDat, std::filesystem::perms::owner_read);
  bool binds = true;
  if (FILE* f = std::fopen(kDat, "rb+")) {
    std::fclose(f);
    binds = false;
  }
  gOpenModes.clear();
  os::SetFileHooks({binds ? &RecordOpen : &RefuseUpdate, nullptr, nullptr});
  EXPECT_EQ(ColdStart(1), 1);
  os::SetFileHooks({});
  EXPECT_TRUE(Logged(32, "VPIKTX> OpenLastHoro() fopen() failed: 'VPIKTX03.DAT'"));
  EXPECT_EQ(gOpenModes, (std::vector<std::string>{"rb+", "rb"}));  // never "wb+"
  EXPECT_EQ(instance_->datFile, nullptr);
  std::filesystem::permissions(dir_ / kDat, std::filesystem::perms::owner_all);
  EXPECT_EQ(ReadFileBytes(kDat), before);
}

TEST_F(StoreTest, InsertReplaceAppendRewriteOnlyTheirBytes) {
  ASSERT_EQ(ColdStart(1), 0);
  const uint8_t journal[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint8_t memo[10] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

  ASSERT_EQ(Put(5, 1, 4, journal), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX: PutLastHoro() 0001h added at 0 (total: 1)"));
  ASSERT_EQ(Put(7, 1, 9, journal), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX: PutLastHoro() 0001h added at 1 (total: 2)"));

  // Insertion of (5, 3) between them: two records rewritten from 1551.
  Scribble(kArea, 30, 0xEE);
  ASSERT_EQ(Put(5, 3, 2, memo), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX: PutLastHoro() 0003h insert at 1 (total: 3)"));
  Bytes file = ReadFileBytes(kDat);
  ASSERT_EQ(file.size(), kArea + 45);
  EXPECT_EQ(Slice(file, 1536, 15), Bytes(15, 0xEE)) << "record before the insertion untouched";
  EXPECT_EQ(Slice(file, 1551, 15), Zone(5, 3, 2, {21, 22, 23, 24, 25, 26, 27, 28, 0, 0}));
  EXPECT_EQ(Slice(file, 1566, 15), Zone(7, 1, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Replacement of (5, 1): 15 bytes at 1536 and nothing else.
  Scribble(1551, 30, 0xEE);
  ASSERT_EQ(Put(5, 1, 6, nullptr), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX: PutLastHoro() 0001h replaced at 0 (total: 3)"));
  file = ReadFileBytes(kDat);
  ASSERT_EQ(file.size(), kArea + 45);
  EXPECT_EQ(Slice(file, 1536, 15), Zone(5, 1, 6));
  EXPECT_EQ(Slice(file, 1551, 30), Bytes(30, 0xEE));

  // Append behind (7, 1): 15 bytes at 1581.
  ASSERT_EQ(Put(9, 2, 1, memo), 0);
  file = ReadFileBytes(kDat);
  ASSERT_EQ(file.size(), kArea + 60);
  EXPECT_EQ(Slice(file, 1551, 30), Bytes(30, 0xEE));
  EXPECT_EQ(Slice(file, 1581, 15), Zone(9, 2, 1, {21, 22, 23, 24, 25, 26, 27, 28}));
  EXPECT_EQ(instance_->zoneCount, 4);
  EXPECT_FALSE(
      Logged(32, "VPIKTX> WriteFileLastHoro() WARNING 1: illegal file length, might be corrupted"));
}

TEST_F(StoreTest, LookupCopiesOnlyWhatWasStored) {
  ASSERT_EQ(ColdStart(1), 0);
  const uint8_t line[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(Put(4, 1, 300, line), 0);
  ASSERT_EQ(Put(4, 2, 12, line), 0);
  ASSERT_EQ(Put(4, 3, 0, line), 0);  // no position: no copy either

  struct Case {
    uint8_t station;
    uint16_t file;
    uint16_t last;
    Bytes copy;  // empty: caller's buffer untouched
  };
  const std::vector<Case> cases = {
      {4, 1, 300, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {4, 2, 12, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}},
      {4, 3, 0, Bytes(10, 0)},
      {4, 4, 0, {}},
      {3, 1, 0, {}},
      {5, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.station} << "/" << c.file);
    uint8_t out[10];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(GetLastHoro(instance_, c.station, c.file, out), c.last);
    EXPECT_EQ(Bytes(out, out + 10), c.copy.empty() ? Bytes(10, 0x5A) : c.copy);
  }
}

TEST_F(StoreTest, LookupOnEmptyListLeavesBufferAlone) {
  ASSERT_EQ(ColdStart(1), 0);
  uint8_t out[10];
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(GetLastHoro(instance_, 0, 1, out), 0);
  EXPECT_EQ(Bytes(out, out + 10), Bytes(10, 0x5A));
}

TEST_F(StoreTest, KeysOrderByStationThenFileNumberAsNumber) {
  ASSERT_EQ(ColdStart(1), 0);
  ASSERT_EQ(Put(2, 0x0100, 1), 0);
  ASSERT_EQ(Put(1, 0xFFFF, 2), 0);
  ASSERT_EQ(Put(2, 0x00FF, 3), 0);
  const Bytes file = ReadFileBytes(kDat);
  ASSERT_EQ(file.size(), kArea + 45);
  EXPECT_EQ(Slice(file, 1536, 15), Zone(1, 0xFFFF, 2));
  EXPECT_EQ(Slice(file, 1551, 15), Zone(2, 0x00FF, 3));
  EXPECT_EQ(Slice(file, 1566, 15), Zone(2, 0x0100, 1));
}

TEST(ZoneKeys, CompareAndSearch) {
  struct Cmp {
    Bytes a, b;
    int expected;
  };
  const std::vector<Cmp> comparisons = {
      {Zone(2, 0x00FF, 0), Zone(2, 0x0100, 0), -1},
      {Zone(2, 0x0100, 0), Zone(2, 0x00FF, 0), 1},
      {Zone(1, 0xFFFF, 0), Zone(2, 0x0000, 0), -1},
      {Zone(0xFF, 0, 0), Zone(0x7F, 0xFFFF, 0), 1},  // station compares unsigned
      {Zone(3, 7, 1), Zone(3, 7, 99), 0},            // only the key counts
  };
  for (const Cmp& c : comparisons) {
    EXPECT_EQ(CompareZoneKeys(c.a.data(), c.b.data()), c.expected);
  }

  Bytes list;
  for (const Bytes& z :
       {Zone(1, 5, 0), Zone(1, 9, 0), Zone(2, 1, 0), Zone(4, 0x0100, 0), Zone(4, 0x0200, 0)}) {
    list.insert(list.end(), z.begin(), z.end());
  }
  struct Find {
    Bytes key;
    int count;
    int expected;
  };
  const std::vector<Find> searches = {
      {Zone(1, 5, 0), 0, 0},      {Zone(0, 1, 0), 5, 0},      {Zone(1, 5, 0), 5, 0},
      {Zone(1, 6, 0), 5, 1},      {Zone(1, 9, 0), 5, 1},      {Zone(2, 1, 0), 5, 2},
      {Zone(4, 0x00FF, 0), 5, 3}, {Zone(4, 0x0200, 0), 5, 4}, {Zone(9, 0, 0), 5, 5},
      {Zone(1, 4, 0), 1, 0},      {Zone(1, 6, 0), 1, 1},      {Zone(1, 9, 0), 2, 1},
      {Zone(2, 0, 0), 2, 2},
  };
  for (const Find& f : searches) {
    SCOPED_TRACE(testing::Message()
                 << int{f.key[0]} << "/" << (f.key[1] | f.key[2] << 8) << " in " << f.count);
    EXPECT_EQ(BinSearch(f.key.data(), list.data(), f.count, 15, CompareZoneKeys), f.expected);
  }
}

TEST_F(StoreTest, CapacityDoublesOnThe129thZone) {
  ASSERT_EQ(ColdStart(1), 0);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Put(static_cast<uint8_t>(i), 1, 1), 0);
  EXPECT_EQ(instance_->zoneCapacity, 128);
  ASSERT_EQ(Put(200, 7, 3), 0);
  EXPECT_EQ(instance_->zoneCapacity, 256);
  EXPECT_EQ(instance_->zoneCount, 129);
  EXPECT_EQ(Memory(128), Zone(200, 7, 3));
  EXPECT_EQ(Memory(0), Zone(0, 1, 1));
  EXPECT_EQ(ReadFileBytes(kDat).size(), kArea + 129 * 15);
}

TEST_F(StoreTest, FailedGrowthChangesNothing) {
  ASSERT_EQ(ColdStart(1), 0);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Put(static_cast<uint8_t>(i), 1, 1), 0);
  os::SetReallocHook(&FailingRealloc);
  gReallocFailures = 1;
  orvhost::ClearLog();
  EXPECT_EQ(Put(0, 0, 9), 1);
  EXPECT_TRUE(Logged(32, "VPIKTX> PutLastHoro() ERROR realloc failed !!"));
  EXPECT_EQ(instance_->zoneCount, 128);
  EXPECT_EQ(instance_->zoneCapacity, 128);
  EXPECT_EQ(Memory(0), Zone(0, 1, 1));
  EXPECT_EQ(ReadFileBytes(kDat).size(), kArea + 128 * 15);
  // A replacement needs no room and still works.
  EXPECT_EQ(Put(0, 1, 5), 0);
  EXPECT_EQ(Memory(0), Zone(0, 1, 5));
}

TEST_F(StoreTest, AllocationFailuresAtColdStart) {
  os::SetReallocHook(&FailingRealloc);
  gReallocFailures = 1;
  EXPECT_EQ(ColdStart(1), 2);
  EXPECT_TRUE(Logged(1, "VPIKTX> ColdStart() FATAL ERROR allocating last horo buffer"));

  Restart();
  os::SetReallocHook(&FailingRealloc);
  WriteDat(1536, SortedZones(128));
  gReallocFailures = 0;
  // The first allocation (128 records) succeeds, growing to 256 fails.
  struct Once {
    static void* Alloc(void* block, size_t size) {
      if (block != nullptr) return nullptr;
      return std::realloc(block, size);
    }
  };
  os::SetReallocHook(&Once::Alloc);
  EXPECT_EQ(ColdStart(1), 1);
  EXPECT_TRUE(Logged(1, "VPIKTX> OpenLastHoro() ERROR realloc failed !!"));
  EXPECT_EQ(instance_->zoneCapacity, 128);
  EXPECT_NE(instance_->zones, nullptr) << "the old buffer is kept";
}

// Count and capacity are 16-bit: a file with more records loads the first
// 65535, and a full list stores no new zone (one warning, status 0, so that
// the collection goes on) instead of wrapping the count.
TEST_F(StoreTest, SixteenBitLimit) {
  Bytes zones;
  zones.reserve(65536 * 15);
  for (uint32_t i = 0; i < 65536; ++i) {
    Bytes z = Zone(static_cast<uint8_t>(i >> 16), static_cast<uint16_t>(i), 1);
    zones.insert(zones.end(), z.begin(), z.end());
  }
  WriteDat(1536, zones);
  ASSERT_EQ(ColdStart(1), 0);
  EXPECT_TRUE(Logged(32, "VPITKX> OpenLastHoro() WARNING 'VPIKTX03.DAT'illegal file size"));
  EXPECT_EQ(instance_->zoneCount, 65535);
  EXPECT_EQ(instance_->zoneCapacity, 65535);
  EXPECT_EQ(Memory(65534), Zone(0, 65534, 1));

  const Bytes before = ReadFileBytes(kDat);
  EXPECT_EQ(Put(9, 9, 9), 0);
  EXPECT_TRUE(Logged(
      32,
      "VPIKTX> PutLastHoro() WARNING last horo store full, plc 09h file 0009h position not kept"));
  EXPECT_FALSE(Logged(32, "VPIKTX> PutLastHoro() ERROR realloc failed !!"));
  EXPECT_EQ(instance_->zoneCount, 65535);
  EXPECT_EQ(ReadFileBytes(kDat), before);
  EXPECT_EQ(Put(0, 65534, 7), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX: PutLastHoro() fffeh replaced at 65534 (total: 65535)"));
  EXPECT_EQ(Slice(ReadFileBytes(kDat), 1536 + 65534u * 15, 15), Zone(0, 65534, 7));
}

// The partial record behind a zone area of 20 bytes: an append writes over it,
// an insertion sees a file longer than expected and warns, then writes.
TEST_F(StoreTest, PartialTrailingRecord) {
  struct Case {
    const char* name;
    uint8_t station;
    int position;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"append", 9, 1, {}},
      {"insert",
       0,
       0,
       {"VPIKTX> WriteFileLastHoro() WARNING 2: illegal file length, might be corrupted",
        "VPIKTX: WriteFileLastHoro() offset:0 mode:1  ulFileSize:1556 ulOffset:1536 ulToWrite:30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Bytes zones = Zone(5, 1, 3);
    zones.resize(20, 0xAB);
    WriteDat(1536, zones);
    ASSERT_EQ(ColdStart(1), 0);
    orvhost::ClearLog();
    ASSERT_EQ(Put(c.station, 1, 2), 0);
    const Bytes file = ReadFileBytes(kDat);
    EXPECT_EQ(file.size(), kArea + 30);
    EXPECT_EQ(Slice(file, kArea + 15u * c.position, 15), Zone(c.station, 1, 2));
    std::vector<std::string> warnings;
    for (const auto& line : orvhost::Log()) {
      if (line.text.find("WriteFileLastHoro") != std::string::npos) warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings, c.lines);
  }
}

// A file left out of order by failed writes (a record written twice, one past
// a missing one) is sorted on loading and written back in order: otherwise
// the binary search would lose stored zones. Of two records of one zone the
// one further into the file is kept: a write that went to the zone's place
// after a cut insertion lies behind the stale copy. The file then holds the
// sorted list and nothing behind it, so the next start finds it clean.
TEST_F(StoreTest, ZonesOutOfOrderAreSortedOnLoadingOnce) {
  WriteDat(1536, Join({Zone(5, 1, 3), Zone(2, 1, 4), Zone(5, 1, 9), Zone(3, 7, 1)}));
  ASSERT_EQ(ColdStart(1), 0);
  EXPECT_TRUE(
      Logged(32, "VPIKTX> OpenLastHoro() WARNING 'VPIKTX03.DAT' zones out of order, sorted"));
  EXPECT_TRUE(Logged(64, "VPIKTX> OpenLastHoro() file 'VPIKTX03.DAT' opened: 3 zones read"));
  ASSERT_EQ(instance_->zoneCount, 3);
  const Bytes sorted = Join({Zone(2, 1, 4), Zone(3, 7, 1), Zone(5, 1, 9)});
  EXPECT_EQ(Bytes(instance_->zones, instance_->zones + 45), sorted);
  Bytes file = ReadFileBytes(kDat);
  EXPECT_EQ(file.size(), kArea + 45);
  EXPECT_EQ(Slice(file, kArea, 45), sorted);
  EXPECT_EQ(file[30], 106);  // the last-query table is left as it was

  orvhost::ClearLog();
  Reopen();
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
  EXPECT_TRUE(Logged(64, "VPIKTX> OpenLastHoro() file 'VPIKTX03.DAT' opened: 3 zones read"));
  EXPECT_EQ(Bytes(instance_->zones, instance_->zones + 45), sorted);

  // An insertion finds the length it expects.
  orvhost::ClearLog();
  ASSERT_EQ(Put(4, 1, 7), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX: PutLastHoro() 0001h insert at 2 (total: 4)"));
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
  file = ReadFileBytes(kDat);
  EXPECT_EQ(file.size(), kArea + 60);
  EXPECT_EQ(Slice(file, kArea + 30, 30), Join({Zone(4, 1, 7), Zone(5, 1, 9)}));

  uint8_t out[10];
  for (uint8_t station : {2, 3, 5}) {
    const uint16_t fileNumber = station == 3 ? 7 : 1;
    ASSERT_EQ(Put(station, fileNumber, 100 + station), 0);
    EXPECT_EQ(GetLastHoro(instance_, station, fileNumber, out), 100 + station);
  }
  EXPECT_EQ(instance_->zoneCount, 4);
}

// The repair stopped part-way (a crash, a full disk), before the file is cut
// or anywhere in its writes: the next start still loads every position the
// repair had chosen, repairs again and leaves a clean file. The first write
// goes behind the records and is stopped at every byte; over the records a
// record is taken to be written whole or not at all, as the insertion's
// shift takes it too.
TEST_F(StoreTest, RepairCutShortAnywhereLosesNoPosition) {
  const Bytes unsorted = Join(
      {Zone(5, 1, 3), Zone(2, 1, 4), Zone(5, 1, 9), Zone(3, 7, 1), Zone(2, 1, 4), Zone(1, 2, 8)});
  const Bytes sorted = Join({Zone(1, 2, 8), Zone(2, 1, 4), Zone(3, 7, 1), Zone(5, 1, 9)});
  // Two writes of the sorted list, then the cut; one byte more: nothing stops it.
  const long once = static_cast<long>(sorted.size());
  std::vector<long> budgets;
  for (long b = 0; b < once; ++b) budgets.push_back(b);
  for (long b = once; b <= 2 * once; b += 15) budgets.push_back(b);
  budgets.push_back(2 * once + 1);
  for (const long budget : budgets) {
    SCOPED_TRACE(testing::Message() << "stopped after " << budget << " bytes");
    Restart();
    WriteDat(1536, unsorted);
    gWriteBudget = budget;
    os::SetFileHooks({nullptr, &CutWrite, &CutTruncate});
    ColdStart(1);
    os::SetFileHooks({});
    gWriteBudget = -1;

    Reopen();
    ASSERT_EQ(instance_->zoneCount, 4);
    EXPECT_EQ(Bytes(instance_->zones, instance_->zones + sorted.size()), sorted);
    orvhost::ClearLog();
    Reopen();
    EXPECT_EQ(Warnings(), std::vector<std::string>{});
    EXPECT_EQ(ReadFileBytes(kDat), [&] {
      Bytes b(kArea, 0);
      b[30] = 106;
      b.insert(b.end(), sorted.begin(), sorted.end());
      return b;
    }());
  }
}

// When the file cannot be cut the sorted list is in use all the same, and
// what lies behind it in the file can never win over it: positions stored
// after the repair (a replacement, an insertion, an append) are the ones
// every later start loads, whether the file can be cut then or not.
TEST_F(StoreTest, RepairThatCannotCutTheFileWarnsAndGoesOn) {
  for (const bool cutLater : {false, true}) {
    SCOPED_TRACE(cutLater ? "cut works later" : "never cut");
    Restart();
    WriteDat(1536, Join({Zone(5, 1, 3), Zone(2, 1, 4), Zone(5, 1, 2)}));
    os::SetFileHooks({nullptr, nullptr, &RefuseTruncate});
    ASSERT_EQ(ColdStart(1), 0);
    EXPECT_TRUE(Logged(32, "VPIKTX> OpenLastHoro() WARNING 'VPIKTX03.DAT' not truncated"));
    uint8_t out[10];
    EXPECT_EQ(GetLastHoro(instance_, 2, 1, out), 4);
    EXPECT_EQ(GetLastHoro(instance_, 5, 1, out), 2);
    ASSERT_EQ(Put(5, 1, 99), 0);
    ASSERT_EQ(Put(3, 1, 7), 0);
    ASSERT_EQ(Put(9, 1, 5), 0);
    if (cutLater) os::SetFileHooks({});
    for (int start = 0; start < 2; ++start) {
      Reopen();
      EXPECT_EQ(GetLastHoro(instance_, 2, 1, out), 4);
      EXPECT_EQ(GetLastHoro(instance_, 3, 1, out), 7);
      EXPECT_EQ(GetLastHoro(instance_, 5, 1, out), 99)
          << "a position stored after the repair went back";
      EXPECT_EQ(GetLastHoro(instance_, 9, 1, out), 5);
    }
    os::SetFileHooks({});
  }
}

// The records behind a list the file cannot lose take the keys after its
// last one: the file number counts on through its high byte and into the
// next station; past the last key of all nothing is written over.
TEST_F(StoreTest, RecordsBehindAnUncutListTakeTheNextKeys) {
  struct Case {
    const char* name;
    uint8_t station;
    uint16_t file;
    Bytes behind;  // slots 2 to 4 of the file after the repair
  };
  const Case cases[] = {
      {"file number carries into its high byte", 5, 0x00FF,
       Join({Zone(5, 0x0100, 0), Zone(5, 0x0101, 0), Zone(5, 0x0102, 0)})},
      {"last file of a station", 5, 0xFFFF,
       Join({Zone(6, 0x0000, 0), Zone(6, 0x0001, 0), Zone(6, 0x0002, 0)})},
      {"no key after the last", 0xFF, 0xFFFE,
       Join({Zone(0xFF, 0xFFFE, 2), Zone(2, 1, 4), Zone(0xFF, 0xFFFE, 2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    WriteDat(1536, Join({Zone(c.station, c.file, 3), Zone(2, 1, 4), Zone(c.station, c.file, 2)}));
    os::SetFileHooks({nullptr, nullptr, &RefuseTruncate});
    ASSERT_EQ(ColdStart(1), 0);
    const Bytes file = ReadFileBytes(kDat);
    EXPECT_EQ(Slice(file, 1536, 30), Join({Zone(2, 1, 4), Zone(c.station, c.file, 2)}));
    EXPECT_EQ(Slice(file, 1536 + 30, 45), c.behind);
    os::SetFileHooks({});
  }
}

TEST_F(StoreTest, FailedFileWriteKeepsMemoryAndSucceeds) {
  ASSERT_EQ(ColdStart(1), 0);
  ASSERT_EQ(Put(1, 1, 1), 0);
  std::fclose(instance_->datFile);
  instance_->datFile = std::fopen(kDat, "rb");  // writes now fail
  ASSERT_NE(instance_->datFile, nullptr);
  EXPECT_EQ(Put(1, 1, 2), 0);
  EXPECT_TRUE(Logged(32, "VPIKTX> WriteFileLastHoro() fwrite() failed"));
  uint8_t out[10];
  EXPECT_EQ(GetLastHoro(instance_, 1, 1, out), 2);
  EXPECT_EQ(Slice(ReadFileBytes(kDat), 1536, 15), Zone(1, 1, 1)) << "file stays behind";
}

TEST_F(StoreTest, WithoutFullStartEveryOperationFailsCleanly) {
  ASSERT_EQ(ColdStart(0), 0);
  EXPECT_EQ(instance_->datFile, nullptr);
  EXPECT_EQ(instance_->zones, nullptr);
  EXPECT_EQ(instance_->mutex, nullptr);
  EXPECT_EQ(instance_->zoneCount, 0);
  EXPECT_EQ(instance_->zoneCapacity, 0);
  for (const auto& entry : instance_->lastQuery) {
    for (uint8_t b : entry) ASSERT_EQ(b, 0);
  }
  uint8_t out[10] = {};
  EXPECT_EQ(GetLastHoro(instance_, 1, 1, out), 0);
  EXPECT_EQ(Put(1, 1, 1), 1);
  EXPECT_EQ(ReqSem(instance_), 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kDat));
}

TEST_F(StoreTest, MutexTimeOutAndAbandonedOwner) {
  ASSERT_EQ(ColdStart(1), 0);
  ASSERT_EQ(Put(1, 1, 1), 0);
  instance_->commTimeout = 1;  // 30 ms wait

  void* mutex = instance_->mutex;
  OwnerThread holder(
      [mutex] {
        uint32_t e = 0;
        return os::WaitNamedMutex(mutex, 5000, &e) == os::WaitResult::Obtained;
      },
      [mutex] {
        uint32_t e = 0;
        os::ReleaseNamedMutex(mutex, &e);
      });
  ASSERT_TRUE(holder.owned());
  orvhost::ClearLog();
  uint8_t out[10];
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(GetLastHoro(instance_, 1, 1, out), 0);
  EXPECT_EQ(Bytes(out, out + 10), Bytes(10, 0x5A));
  EXPECT_EQ(Put(1, 1, 7), 1);
  EXPECT_EQ(Put(2, 1, 7), 1);
  EXPECT_EQ(instance_->zoneCount, 1);
  EXPECT_EQ(Memory(0), Zone(1, 1, 1));
  EXPECT_EQ(LogTexts(32),
            std::vector<std::string>(3, "VPIKTX> ReqSem() TIMEOUT requesting MUTEX semaphore"));

  // The owner ends without releasing: the next wait obtains it. Under wine
  // the abandonment can come some time after the owner's end on a loaded
  // machine, so this wait is not the 30 ms one.
  holder.Finish(false);
  instance_->commTimeout = 100;
  EXPECT_EQ(Put(1, 1, 8), 0);
  EXPECT_EQ(GetLastHoro(instance_, 1, 1, out), 8);

  // A second wait by the owner fails (the mutex is not recursive) and says so.
  ASSERT_EQ(ReqSem(instance_), 0);
  orvhost::ClearLog();
  EXPECT_EQ(ReqSem(instance_), 2);
  ASSERT_EQ(LogTexts(32).size(), 1u);
  EXPECT_EQ(LogTexts(32)[0].rfind("VPIKTX> ReqSem() ERROR requesting MUTEX semaphore ", 0), 0u);
  EXPECT_EQ(RelSem(instance_), 0);

  orvhost::ClearLog();
  EXPECT_EQ(RelSem(instance_), 2) << "not owned";
  ASSERT_EQ(LogTexts(32).size(), 1u);
  EXPECT_EQ(LogTexts(32)[0].rfind("VPIKTX> RelSem() ERROR releasing MUTEX semaphore ", 0), 0u);
}

}  // namespace
}  // namespace vpiktx::test
