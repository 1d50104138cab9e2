// VPIKTX.DLL as the host loads it: LoadLibrary, VpiMain by its undecorated
// name and nothing else exported, the instance size, and a collection whose
// reader thread runs inside the DLL (its own run-time, the real clock and
// sleeps, the 8192-byte thread stack) against the simulated station.
#include <gtest/gtest.h>

#include <windows.h>
#undef Yield

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "history_fixture.h"

namespace vpiktx::test {
namespace {

using VpiMainFn = int32_t(__cdecl*)(VpiRequest*);
constexpr uint8_t kSt = 0x0A;
constexpr uint16_t kJournalFile = 1;

// Names the module exports, from its export directory.
std::vector<std::string> ExportedNames(HMODULE module) {
  auto* base = reinterpret_cast<const uint8_t*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  if (dir.VirtualAddress == 0) return names;
  auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  }
  return names;
}

class DllTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    dll_ = LoadLibraryA("VPIKTX.DLL");
    ASSERT_NE(dll_, nullptr) << "LoadLibrary error " << GetLastError();
    vpiMain_ =
        reinterpret_cast<VpiMainFn>(reinterpret_cast<void*>(GetProcAddress(dll_, "VpiMain")));
    ASSERT_NE(vpiMain_, nullptr);
  }
  void TearDown() override {
    if (dllStarted_) {
      DllCall(VPI_END_VPI, nullptr);
      if (instance_->datFile != nullptr) {
        std::fclose(instance_->datFile);  // the one msvcrt.dll both modules use
        instance_->datFile = nullptr;
      }
    }
    HistoryTest::TearDown();
    // Unloaded after EndVpi, as the host does; a reader still leaving holds it.
    if (dll_ != nullptr) FreeLibrary(dll_);
  }

  int32_t DllCall(uint32_t command, void* argument) {
    VpiRequest req = Request(command, argument);
    return vpiMain_(&req);
  }
  int32_t DllColdStart() {
    ColdStartRecord rec{};
    rec.fullStart = 1;
    dllStarted_ = true;
    return DllCall(VPI_COLD_START, &rec);
  }

  HMODULE dll_ = nullptr;
  VpiMainFn vpiMain_ = nullptr;
  bool dllStarted_ = false;
};

// The block the host allocates: 2608 bytes for a 32-bit host, 2624 for a
// 64-bit one (its pointers are 8 bytes and 8-aligned).
constexpr uint32_t kBlockSize = sizeof(void*) == 4 ? 2608u : 2624u;

TEST_F(DllTest, ExportsVpiMainAloneAndReportsTheBlockOfItsWidth) {
  EXPECT_EQ(ExportedNames(dll_), std::vector<std::string>{"VpiMain"});
  EXPECT_EQ(GetProcAddress(dll_, "_VpiMain"), nullptr);
  EXPECT_EQ(GetProcAddress(dll_, "VpiMain@4"), nullptr);

  VpiInfoRecord info{};
  VpiRequest req{};
  req.command = VPI_GET_VPI_INFO;
  req.argument = &info;
  ASSERT_EQ(vpiMain_(&req), 0);
  EXPECT_EQ(info.instanceSize, kBlockSize);
  EXPECT_EQ(info.infoCode, 80);
  ASSERT_NE(info.driverName, nullptr);
  EXPECT_STREQ(info.driverName, "KTX - PERAX DRIVER");
  // Lines reach the host's log through ORVHOST.DLL.
  EXPECT_TRUE(LoggedLine(0, "VPIKTX: Entering GetVpiInfo()"));
  EXPECT_TRUE(LoggedLine(0, "VPIKTX: Returning from GetVpiInfo()"));
}

TEST_F(DllTest, ReaderThreadInsideTheDllCollectsTheJournal) {
  WriteFile("VPIKTX03.INT", "P200X = 0a\n");
  ASSERT_EQ(DllColdStart(), 0);
  EXPECT_TRUE(LoggedLine(64, "VPIKTX> ColdStart() reading initfile 'VPIKTX03.INT'"));
  EXPECT_EQ(ReadFileBytes("VPIKTX03.DAT").size(), 1536u);

  auto st = NewStation(peraxsim::Model::P200X, kSt);
  ASSERT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
  constexpr int kLines = 30;
  for (int k = 0; k < kLines; ++k) ASSERT_TRUE(st->AppendLine(kJournalFile, JournalLine(k)));
  const uint32_t gate = AddGate("0A30010");

  uint16_t buffer[2] = {0, 0};
  GateIoRecord rec = ConnectionGate(kSt, 'I', buffer);
  ASSERT_EQ(DllCall(VPI_SINGLE_WRITE, &rec), 0);
  ASSERT_TRUE(WaitIdle(kSt, 60000));
  EXPECT_EQ(std::atomic_ref<uint8_t>(instance_->connection[kSt]).load(), VPI_NO_CONNECTION);
  EXPECT_EQ(mdmlnk::OpenConnections(), 0);

  // The DLL reads the real clock, so the 4-bit year of the lines is completed
  // from today's date: compare values, day, time and spacing, not the year.
  const auto values = Logged(gate);
  ASSERT_EQ(values.size(), static_cast<size_t>(kLines));
  for (int k = 0; k < kLines; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(values[static_cast<size_t>(k)].first, k);
    EXPECT_EQ(values[static_cast<size_t>(k)].second - values[0].second,
              2u * static_cast<uint32_t>(k));
  }
  std::tm first{};
  const time_t stamp = values[0].second;
  ASSERT_EQ(gmtime_s(&first, &stamp), 0);
  EXPECT_EQ(first.tm_mon, 2);
  EXPECT_EQ(first.tm_mday, 14);
  EXPECT_EQ(first.tm_hour, 10);
  EXPECT_EQ(first.tm_min, 0);
  EXPECT_EQ(first.tm_sec, 0);

  // The position is kept in the .DAT file in the Windows directory.
  ExpectZone(kSt, kJournalFile, kLines, CopyOf(JournalLine(kLines - 1), true));
  EXPECT_EQ(ReadFileBytes("VPIKTX03.DAT").size(), 1536u + 15u);
  for (const std::string& line : LogTexts(64)) {
    EXPECT_EQ(line.find("connection broken"), std::string::npos) << line;
  }
}

// The host may unload the DLL right after EndVpi; a reader that has just
// cleared its busy entry is then still leaving the DLL's code. Each reader
// keeps the DLL loaded until it has left.
TEST_F(DllTest, ReaderKeepsTheDllLoadedUntilItHasLeft) {
  // A name of its own: kernel names are shared with the other test programs
  // that may run at the same time in the same wine session.
  vpiNumber_ = 61;
  WriteFile("VPIKTX61.INT", "P200X = 0a\n");
  ASSERT_EQ(DllColdStart(), 0);
  auto st = NewStation(peraxsim::Model::P200X, kSt);
  ASSERT_TRUE(st->AddFile(kJournalFile, 100, kJournalAddress));
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(st->AppendLine(kJournalFile, JournalLine(k)));
  const uint32_t gate = AddGate("0A30010");

  // Owning the instance mutex holds the reader at its first zone lookup.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "VPIKTX61MUTEX");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 1000), DWORD{WAIT_OBJECT_0});
  uint16_t buffer[2] = {0, 0};
  GateIoRecord rec = ConnectionGate(kSt, 'I', buffer);
  ASSERT_EQ(DllCall(VPI_SINGLE_WRITE, &rec), 0);

  // The host lets go of the DLL while the reader runs.
  dllStarted_ = false;
  vpiMain_ = nullptr;
  ASSERT_TRUE(FreeLibrary(dll_));
  dll_ = nullptr;
  EXPECT_NE(GetModuleHandleA("VPIKTX.DLL"), nullptr) << "unloaded under a running reader";
  EXPECT_EQ(std::atomic_ref<uint8_t>(instance_->busy[kSt]).load(), 1);

  ReleaseMutex(mutex);
  CloseHandle(mutex);
  ASSERT_TRUE(WaitIdle(kSt, 60000));
  bool unloaded = false;
  for (int i = 0; i < 500 && !unloaded; ++i) {
    unloaded = GetModuleHandleA("VPIKTX.DLL") == nullptr;
    if (!unloaded) Sleep(10);
  }
  EXPECT_TRUE(unloaded) << "the reader's reference was not given back";
  EXPECT_EQ(Logged(gate).size(), 5u);

  // What EndVpi would have released, by the run-time both modules share.
  if (instance_->datFile != nullptr) std::fclose(instance_->datFile);
  instance_->datFile = nullptr;
  std::free(instance_->zones);
  instance_->zones = nullptr;
}

}  // namespace
}  // namespace vpiktx::test
