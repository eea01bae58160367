// The file image, its store and load, damaged files, crashes and failures
// during a store, and the file's place.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kdul_test_support.h"
#include "service/settings.h"

namespace vtk::kdul_test {
namespace {

using File = KdulTest;

uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

std::vector<uint8_t> Image() {
  uint8_t* raw = nullptr;
  int32_t size = 0;
  KDULMarshall(&raw, &size);
  std::vector<uint8_t> out(raw, raw + size);
  KDULFreeImage(raw);
  return out;
}

// Two entries: A without operations, B (the head) with code 5 and 3 bytes.
void MakeTwoEntries() {
  KDULAddUserMachine("ua", "A");
  uint32_t b = static_cast<uint32_t>(KDULAddUserMachine("ub", "B"));
  RKDULSetOperation(b, 5, 3, "xyz");
}

TEST_F(File, ImageOfTwoEntriesToTheByte) {
  MakeTwoEntries();
  EXPECT_EQ(KDULGetMarshalledSize(), 163);
  std::vector<uint8_t> img = Image();
  ASSERT_EQ(img.size(), 291u);

  const std::string header =
      "Vorlane Keltran Dovrist Users List File   for Vorlane Keltran Dovrist version 4.1 "
      "(c)2000 Vorlane Tamix Corp.";
  EXPECT_EQ(std::string(img.begin(), img.begin() + 109), header);
  for (size_t i = 109; i < 128; i++) ASSERT_EQ(img[i], 0) << i;

  // B: record, one operation (code, size, reserved nonzero, last-op 0, data).
  EXPECT_EQ(U32(img, 128), 1002u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&img[128 + 4]), "ub");
  EXPECT_STREQ(reinterpret_cast<const char*>(&img[128 + 25]), "B");
  EXPECT_EQ(U32(img, 128 + 60), 100000u);
  EXPECT_NE(U32(img, 128 + 64), 0u);
  EXPECT_EQ(U32(img, 128 + 68), 1u);
  EXPECT_EQ(U32(img, 200), 5u);
  EXPECT_EQ(U32(img, 204), 3u);
  EXPECT_NE(U32(img, 208), 0u);
  EXPECT_EQ(U32(img, 212), 0u);
  EXPECT_EQ(std::string(img.begin() + 216, img.begin() + 219), "xyz");
  // A: record and a zero count.
  EXPECT_EQ(U32(img, 219), 1001u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&img[219 + 25]), "A");
  EXPECT_EQ(U32(img, 219 + 64), 0u);
  EXPECT_EQ(U32(img, 219 + 68), 0u);

  // The store writes exactly this image.
  EXPECT_EQ(KDULStore(), 2);
  EXPECT_EQ(ReadFile(KdulPath()), img);
}

TEST_F(File, ReloadGivesReverseOrderNewIdsFreshStampsAndTheQueue) {
  MakeTwoEntries();
  ASSERT_EQ(KDULStore(), 2);
  KDULTerm(0);
  g_ticks = 424242;
  KDULInit();
  auto list = ReadList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].machine, "A");
  EXPECT_EQ(list[0].id, 1002u);
  EXPECT_STREQ(list[1].machine, "B");
  EXPECT_EQ(list[1].id, 1001u);
  EXPECT_EQ(list[1].time_stamp, 424242u);
  EXPECT_EQ(list[1].pending, 1u);
  char buf[1000];
  int32_t size = 0;
  EXPECT_EQ(RKDULGetNextOperation(1001, &size, buf), 5);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "xyz");
}

TEST_F(File, DamagedOrForeignFilesLoadNothingAndAreKeptAside) {
  MakeTwoEntries();
  ASSERT_EQ(KDULStore(), 2);
  const std::vector<uint8_t> good = ReadFile(KdulPath());
  KDULTerm(0);

  auto with = [&](size_t off, uint32_t v) {
    auto b = good;
    memcpy(&b[off], &v, 4);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> foreign = good;
  foreign[0] = 'X';
  std::vector<uint8_t> header_after_zero = good;
  header_after_zero[0] = 0;
  const Case cases[] = {
      {"foreign header", foreign},
      {"zero byte before the header", header_after_zero},
      {"last entry cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"record cut short", std::vector<uint8_t>(good.begin(), good.begin() + 128 + 40)},
      {"operation count past the end", with(128 + 68, 2)},
      {"operation larger than 1000 bytes", with(204, 1001)},
      {"negative operation size", with(204, 0xFFFFFFFFu)},
  };
  for (const Case& c : cases) {
    ResetModule();
    WriteFile(KdulPath(), c.bytes);
    TraceCapture trace;
    KDULInit();
    EXPECT_EQ(KDULEntryCount(), 0) << c.name;
    EXPECT_EQ(KDULAddUserMachine("u", "NEW"), 1001) << c.name;
    EXPECT_TRUE(trace.Contains("Unable to load the KD users list file")) << c.name;
    EXPECT_TRUE(trace.Contains("kept as")) << c.name;
    // The damaged file is renamed, whole, so the next store cannot overwrite it.
    auto files = FilesInDataFolder();
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0].rfind("kdul.dat.bad-", 0), 0u) << files[0];
    EXPECT_EQ(ReadFile(DataFolder() + files[0]), c.bytes) << c.name;
  }
  EXPECT_NE(EventLogText().find("LogError -- KDULUnMarshall"), std::string::npos);
}

TEST_F(File, EmptyListStoresOnlyAfterRemovals) {
  // Nothing removed: an empty list is not written and the file stays.
  MakeTwoEntries();
  ASSERT_EQ(KDULStore(), 2);
  const auto stored = ReadFile(KdulPath());
  KDULTerm(0);
  KDULInit();
  KDULTerm(0);  // the loaded list is dropped without a store
  KDULInit();
  ASSERT_EQ(KDULEntryCount(), 2);

  // Every entry removed: the store writes the bare header, so the removed
  // entries (and the operations already handed out) do not come back.
  EXPECT_EQ(KDULTimeFlush(0u), 0);  // stamps are current: none idle
  g_ticks = g_ticks + 1;
  EXPECT_EQ(KDULTimeFlush(0u), 2);
  EXPECT_EQ(KDULStore(), 0);
  auto bare = ReadFile(KdulPath());
  ASSERT_EQ(bare.size(), 128u);
  EXPECT_TRUE(std::equal(bare.begin(), bare.end(), stored.begin()));
  KDULTerm(1);
  KDULInit();
  EXPECT_EQ(KDULEntryCount(), 0);
  EXPECT_EQ(FilesInDataFolder().size(), 1u);  // not kept aside: it is not damaged
}

TEST_F(File, FailedStoreLeavesThePreviousFileWhole) {
  MakeTwoEntries();
  ASSERT_EQ(KDULStore(), 2);
  const auto before = ReadFile(KdulPath());
  for (int i = 0; i < 5; i++) KDULAddUserMachine("u", ("M" + std::to_string(i)).c_str());

  // A real short write: the file size limit stops the temporary file.
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 200;
  setrlimit(RLIMIT_FSIZE, &small);
  int32_t stored = KDULStore();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(stored, 0);
  EXPECT_EQ(ReadFile(KdulPath()), before);
  EXPECT_EQ(FilesInDataFolder(), std::vector<std::string>{"kdul.dat"});  // no temporary left
  EXPECT_EQ(KDULStore(), 7);  // and the next store goes through
}

void KillSelf(const char*) { kill(getpid(), SIGKILL); }

TEST_F(File, CrashDuringAStoreLeavesAFileThatLoadsWhole) {
  MakeTwoEntries();
  ASSERT_EQ(KDULStore(), 2);
  const auto before = ReadFile(KdulPath());
  for (int i = 0; i < 50; i++) KDULAddUserMachine("u", ("M" + std::to_string(i)).c_str());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KDULSetStoreHookForTesting(&KillSelf);
    KDULStore();
    _exit(0);  // not reached when the hook ran
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // The half-written temporary file is beside the list file, which is whole.
  EXPECT_EQ(FilesInDataFolder().size(), 2u);
  EXPECT_EQ(ReadFile(KdulPath()), before);
  KDULTerm(0);
  KDULInit();
  EXPECT_EQ(KDULEntryCount(), 2);
  EXPECT_EQ(ReadList()[1].pending, 1u);
  // The load swept the dead store's temporary file.
  EXPECT_EQ(FilesInDataFolder(), std::vector<std::string>{"kdul.dat"});
}

TEST_F(File, FilePathFromTheSettingElseTheProgramFolder) {
  char buf[260];
  ASSERT_EQ(KDULGetFilePath(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), DataFolder());
  EXPECT_EQ(KDULFullPath(), DataFolder() + "kdul.dat");
  EXPECT_EQ(KDULGetFilePath(nullptr, 260), 0);
  EXPECT_EQ(KDULGetFilePath(buf, 0), 0);
  EXPECT_EQ(KDULGetFilePath(buf, -1), 0);

  std::string saved = getenv("VTKUSERS_SETTINGS");
  setenv("VTKUSERS_SETTINGS", "/nonexistent/settings.reg", 1);
  char program[260] = {0};
  ASSERT_EQ(BaseGetProgramFolder(program), 1);
  int32_t got = KDULGetFilePath(buf, sizeof buf);
  std::string fallback = buf;
  int32_t tiny = KDULGetFilePath(buf, 3);
  setenv("VTKUSERS_SETTINGS", saved.c_str(), 1);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(fallback, program);
  EXPECT_EQ(tiny, 0);
}

}  // namespace
}  // namespace vtk::kdul_test
