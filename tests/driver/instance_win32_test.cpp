// The driver on Windows: the instance block of the 32 and 64-bit builds, the
// instance mutex as a named kernel object, the .DAT file as binary data in a
// Windows directory, and the configuration file read in text mode.
#include <gtest/gtest.h>

#include <windows.h>
#undef Yield

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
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

// The tests that cold-start the driver take their own VPI numbers, 51 to 56. The number is part of
// the mutex name and of the .DAT and .INT file names, so sharing one would let state from one test
// show up in another.
class InstanceWin32Test : public DriverTest {
 protected:
  // Opens the name without creating it and closes the handle at once. A named kernel object lives
  // as long as some handle to it is open, so a handle kept here would hold the mutex in existence.
  static bool MutexExists(const std::string& name) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
  }
};

// The two columns part where pointers widen from 4 to 8 bytes. On 64 bits datFile at 8 pushes
// zones to 16 instead of 12, and the mutex after clientId at 2339 is aligned up to 2344, where 32
// bits needs just 2332.
TEST_F(InstanceWin32Test, BlockHasTheLayoutOfItsWidthAndItsSizeIsReported) {
  constexpr bool k32 = sizeof(void*) == 4;
  struct Field {
    const char* name;
    size_t offset;
    size_t on32;
    size_t on64;
  } fields[] = {
      {"commTimeout", offsetof(VpiInstance, commTimeout), 0, 0},
      {"interFrameGap", offsetof(VpiInstance, interFrameGap), 4, 4},
      {"clockSync", offsetof(VpiInstance, clockSync), 6, 6},
      {"datFile", offsetof(VpiInstance, datFile), 8, 8},
      {"zones", offsetof(VpiInstance, zones), 12, 16},
      {"zoneCount", offsetof(VpiInstance, zoneCount), 16, 24},
      {"zoneCapacity", offsetof(VpiInstance, zoneCapacity), 18, 26},
      {"lastQuery", offsetof(VpiInstance, lastQuery), 20, 28},
      {"alertMode", offsetof(VpiInstance, alertMode), 1556, 1564},
      {"stationModel", offsetof(VpiInstance, stationModel), 1560, 1568},
      {"connection", offsetof(VpiInstance, connection), 1816, 1824},
      {"busy", offsetof(VpiInstance, busy), 2072, 2080},
      {"sampleFlag", offsetof(VpiInstance, sampleFlag), 2328, 2336},
      {"disconnectReadJournal", offsetof(VpiInstance, disconnectReadJournal), 2330, 2338},
      {"clientId", offsetof(VpiInstance, clientId), 2331, 2339},
      {"mutex", offsetof(VpiInstance, mutex), 2332, 2344},
      {"noCheck", offsetof(VpiInstance, noCheck), 2336, 2352},
      {"figures", offsetof(VpiInstance, figures), 2592, 2608},
      {"startMark", offsetof(VpiInstance, startMark), 2600, 2616},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, k32 ? f.on32 : f.on64) << f.name;

  VpiInfoRecord info{};
  VpiRequest req{};
  req.command = VPI_GET_VPI_INFO;
  req.argument = &info;
  ASSERT_EQ(VpiMain(&req), 0);
  // The last field listed, startMark, begins at 2600 or 2616, so the reported size leaves 8 bytes
  // from there to the end of the block.
  EXPECT_EQ(info.instanceSize, k32 ? 2608u : 2624u);
}

TEST_F(InstanceWin32Test, ColdStartCreatesTheNamedMutexOrUsesTheExistingOne) {
  struct Case {
    uint32_t vpi;
    bool existsBefore;
  } cases[] = {{51, false}, {52, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vpi);
    const std::string name = "VPIKTX" + std::to_string(c.vpi) + "MUTEX";
    HANDLE other = nullptr;  // another holder of the name, as another process would be
    // Created without initial ownership, so the cold start meets a mutex that exists but is free.
    if (c.existsBefore) other = CreateMutexA(nullptr, FALSE, name.c_str());
    // Checks the starting condition too: for 51 the name must not be left over from elsewhere, or
    // the creation case would prove nothing.
    EXPECT_EQ(MutexExists(name), c.existsBefore);
    vpiNumber_ = c.vpi;
    orvhost::ClearLog();
    ASSERT_EQ(ColdStart(1), 0);
    EXPECT_TRUE(MutexExists(name));
    EXPECT_NE(instance_->mutex, nullptr);
    EXPECT_TRUE(LogTexts(32).empty() ||
                LogTexts(32) == std::vector<std::string>{
                                    "VPIKTX> ColdStart() no initfile found, defaults used"});
    if (other != nullptr) {
      // The same object: while another thread owns it through the other
      // handle, the driver cannot have it.
      bool released = false;
      // A Win32 mutex is recursive for its owning thread and can be released by that thread alone.
      // Taking it on the test's own thread would let ReqSem succeed at once, so a second thread
      // does both the wait and the release.
      OwnerThread holder([other] { return WaitForSingleObject(other, 1000) == WAIT_OBJECT_0; },
                         [other, &released] { released = ReleaseMutex(other) != 0; });
      ASSERT_TRUE(holder.owned());
      instance_->commTimeout = 1;  // 30 ms
      orvhost::ClearLog();
      EXPECT_EQ(ReqSem(instance_), 2);
      EXPECT_TRUE(Logged(32, "VPIKTX> ReqSem() TIMEOUT requesting MUTEX semaphore"));
      holder.Finish();
      EXPECT_TRUE(released);
      // With the holder finished the same request succeeds, which ties the time-out above to
      // ownership and not to a bad handle. RelSem then gives the mutex back before the handle is
      // closed.
      EXPECT_EQ(ReqSem(instance_), 0);
      EXPECT_EQ(RelSem(instance_), 0);
      CloseHandle(other);
    }
    Call(VPI_END_VPI, nullptr);
    if (instance_->datFile != nullptr) {
      std::fclose(instance_->datFile);
      // Cleared so that the closed stream is not used or closed again through the instance.
      instance_->datFile = nullptr;
    }
  }
}

// Events and mutexes share one namespace of kernel object names. CreateMutex on a name that an
// event holds fails with ERROR_INVALID_HANDLE, and the cold start must return 1 and log that code.
TEST_F(InstanceWin32Test, NameHeldByAnotherKindOfObjectFailsWithTheSystemError) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "VPIKTX53MUTEX");
  ASSERT_NE(event, nullptr);
  vpiNumber_ = 53;
  EXPECT_EQ(ColdStart(1), 1);
  EXPECT_TRUE(Logged(
      32, "VPIKTX> ColdStart() ERROR, CreateMutex() err " + std::to_string(ERROR_INVALID_HANDLE)))
      << testing::PrintToString(LogTexts(32));
  CloseHandle(event);
}

struct OwnerProbe {
  void* mutex;
  std::atomic<bool> owned{false};
};
// Returns without releasing, so the mutex is abandoned when the thread ends. Windows hands an
// abandoned mutex to the next waiter with a distinct wait result, which the driver has to accept
// as ownership.
void OwnAndEnd(void* p) {
  auto* probe = static_cast<OwnerProbe*>(p);
  uint32_t e = 0;
  probe->owned = os::WaitNamedMutex(probe->mutex, 1000, &e) == os::WaitResult::Obtained;
}

TEST_F(InstanceWin32Test, MutexLeftByAnEndedReaderIsTakenOver) {
  vpiNumber_ = 54;
  ASSERT_EQ(ColdStart(1), 0);
  OwnerProbe probe;
  probe.mutex = instance_->mutex;
  std::thread owner(&OwnAndEnd, &probe);
  owner.join();  // the thread has ended with the mutex owned
  ASSERT_TRUE(probe.owned.load());
  orvhost::ClearLog();
  const uint8_t line[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Needs the abandoned mutex. The exact log comparison below also demands that the takeover adds
  // no message of its own under mask 32.
  EXPECT_EQ(PutLastHoro(instance_, 0x12, 1, 40, line), 0);
  EXPECT_TRUE(LogTexts(32) ==
              std::vector<std::string>{"VPIKTX: PutLastHoro() 0001h added at 0 (total: 1)"})
      << testing::PrintToString(LogTexts(32));
  uint8_t copy[10] = {};
  EXPECT_EQ(GetLastHoro(instance_, 0x12, 1, copy), 40);
  EXPECT_EQ(std::memcmp(copy, line, sizeof copy), 0);
}

TEST_F(InstanceWin32Test, DatFileInAWindowsDirectoryKeepsEveryByte) {
  char cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
  EXPECT_TRUE(std::strlen(cwd) > 3 && cwd[1] == ':' && cwd[2] == '\\') << cwd;

  vpiNumber_ = 55;
  ASSERT_EQ(ColdStart(1), 0);
  // A new file is 1536 bytes long before any record is stored; the 15-byte records follow from
  // that offset.
  EXPECT_EQ(ReadFileBytes("VPIKTX55.DAT").size(), 1536u);
  // Bytes that text mode would change: LF, CR LF, and the Ctrl-Z end mark.
  const uint8_t journal[10] = {0x0A, 0x0D, 0x0A, 0x1A, 0x00, 0xFF, 0x0D, 0x1A, 0x0A, 0x0A};
  const uint8_t memo[8] = {0x1A, 0x1A, 0x0D, 0x0D, 0x0A, 0x0A, 0x0D, 0x0A};
  ASSERT_EQ(PutLastHoro(instance_, 0x0A, 1, 0x0A0D, journal), 0);
  ASSERT_EQ(PutLastHoro(instance_, 0x0A, 0x1A0A, 0x1A1A, memo), 0);
  instance_->lastQuery[0x0A][0] = 0x1A;  // not written by PutLastHoro

  const std::vector<uint8_t> bytes = ReadFileBytes("VPIKTX55.DAT");
  ASSERT_EQ(bytes.size(), 1536u + 2 * 15);
  const uint8_t first[15] = {0x0A, 0x01, 0x00, 0x0D, 0x0A, 0x0A, 0x0D, 0x0A,
                             0x1A, 0x00, 0xFF, 0x0D, 0x1A, 0x0A, 0x0A};
  // The memo supplies 8 data bytes, and the record is filled up to 15 with two zeros.
  const uint8_t second[15] = {0x0A, 0x0A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x0D,
                              0x0D, 0x0A, 0x0A, 0x0D, 0x0A, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data() + 1536, first, 15), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 1536 + 15, second, 15), 0);

  // A new start reads both records back as they were written.
  Call(VPI_END_VPI, nullptr);
  // Closed before the second start, so buffered data is on disk and the records compared below
  // come from a fresh open.
  std::fclose(instance_->datFile);
  instance_->datFile = nullptr;
  orvhost::ClearLog();
  ASSERT_EQ(ColdStart(1), 0);
  EXPECT_TRUE(Logged(64, "VPIKTX> OpenLastHoro() file 'VPIKTX55.DAT' opened: 2 zones read"))
      << testing::PrintToString(LogTexts(64));
  // Must hold before the comparisons, which read 30 bytes from zones.
  ASSERT_EQ(instance_->zoneCount, 2);
  EXPECT_EQ(std::memcmp(instance_->zones, first, 15), 0);
  EXPECT_EQ(std::memcmp(instance_->zones + 15, second, 15), 0);
}

// The P200X line comes after the malformed one, so its effect on station 0x0B shows that reading
// goes on past an illegal line.
TEST_F(InstanceWin32Test, ConfigurationLinesEndingInCrLfReadAsLines) {
  vpiNumber_ = 56;
  WriteFile(
      "VPIKTX56.INT",
      "IFG = 20\r\nONLINE_SAMPLE = MONITOR\r\nCLOCKSYNC = YES\r\n\r\nbad line\r\nP200X = 0b\r\n");
  ASSERT_EQ(ColdStart(0), 0);
  EXPECT_EQ(instance_->interFrameGap, 20);
  EXPECT_EQ(instance_->sampleFlag, 8);
  EXPECT_EQ(instance_->clockSync, 1);
  EXPECT_EQ(instance_->stationModel[0x0B], 1);
  // The quoted line ends in a bare LF, as text mode turns CR LF into LF. The exact list also shows
  // that the empty line is passed over without a message.
  EXPECT_EQ(LogTexts(32),
            (std::vector<std::string>{"VPIKTX: CLOCK_SYNC enable for VPI 56",
                                      "VPIKTX> ReadInitFile() ILLEGAL LINE 'bad line\n'"}));
}

}  // namespace
}  // namespace vpiktx::test
