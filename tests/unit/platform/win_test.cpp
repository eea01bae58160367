/*
 * Tests the Windows-style helpers: per-thread last error and its mapping from errno, system
 * message texts, the replaceable tick source, kernel thread ids, and the runtime directory lookup.
 * RuntimeDir takes VTKUSERS_RUNTIME_DIR, then RUNTIME_DIRECTORY, then a fixed default, and
 * EnsureRuntimeSubdir creates folders beneath it.
 */
#include "platform/win.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/runtime_dir.h"
#include "test_dirs.h"

namespace vtk {
namespace {

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  uint32_t seen_elsewhere = 1234;
  std::thread([&] {
    seen_elsewhere = GetLastError();
    SetLastError(ERROR_INVALID_HANDLE);
  }).join();
  // A new thread starts at ERROR_SUCCESS, and its SetLastError does not reach the main thread.
  EXPECT_EQ(seen_elsewhere, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoMapsToTheWindowsCodesThatReportsRelyOn) {
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {
      {0, ERROR_SUCCESS},          {ENOENT, ERROR_FILE_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED}, {EPERM, ERROR_ACCESS_DENIED},
      {EBADF, ERROR_INVALID_HANDLE}, {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},   {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EINVAL, ERROR_INVALID_PARAMETER}, {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {EXDEV, ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    // Distinct errno values may share one code, as EACCES and EPERM do.
    EXPECT_EQ(Win32FromErrno(c.err), c.code) << std::strerror(c.err);
  }
  // SetLastErrorFromErrno both stores and returns the mapped code.
  EXPECT_EQ(SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SystemMessageText, KnownCodesEndInCrLfUnknownAreEmpty) {
  EXPECT_STREQ(SystemMessageText(ERROR_FILE_NOT_FOUND),
               "The system cannot find the file specified.\r\n");
  EXPECT_STREQ(SystemMessageText(ERROR_ALREADY_EXISTS),
               "Cannot create a file when that file already exists.\r\n");
  // Each listed code has a text ending in CR LF.
  for (uint32_t code : {0u, 2u, 5u, 6u, 87u, 183u, 288u, 1460u}) {
    std::string t = SystemMessageText(code);
    ASSERT_GE(t.size(), 2u) << code;
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n") << code;
  }
  // An unknown code gives an empty string, not a generic text.
  EXPECT_STREQ(SystemMessageText(0xDEAD), "");
}

// Sixteen ticks below the 32-bit wrap.
uint32_t FixedTicks() { return 0xFFFFFFF0u; }

TEST(GetTickCount, UsesTheReplacementSourceUntilRestored) {
  SetTickSourceForTesting(FixedTicks);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  SetTickSourceForTesting(nullptr);
  uint32_t a = GetTickCount();
  uint32_t b = GetTickCount();
  // The difference is taken in uint32_t, so it stays small even if the counter wraps between the
  // reads.
  EXPECT_LT(static_cast<uint32_t>(b - a), 1000u);  // monotonic, modulo 2^32
}

TEST(GetCurrentThreadId, IsTheKernelTidAndDiffersBetweenThreads) {
  uint32_t mine = GetCurrentThreadId();
  // The id is the kernel tid, which for a main thread equals the pid.
  EXPECT_EQ(mine, static_cast<uint32_t>(::getpid()));  // the test's main thread
  uint32_t other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

TEST(GetCurrentThreadId, IsFreshInAForkedChild) {
  uint32_t parent = GetCurrentThreadId();
  pid_t pid = ::fork();
  // The child must report its own tid, not the parent's value.
  if (pid == 0) ::_exit(GetCurrentThreadId() == static_cast<uint32_t>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GetCurrentThreadId(), parent);
}

TEST(RuntimeDir, OverrideThenSystemdThenDefault) {
  ::setenv("VTKUSERS_RUNTIME_DIR", "/tmp/a/", 1);
  ::setenv("RUNTIME_DIRECTORY", "/tmp/b:/tmp/c", 1);
  // The override's trailing slash is dropped.
  EXPECT_EQ(RuntimeDir(), "/tmp/a");
  ::unsetenv("VTKUSERS_RUNTIME_DIR");
  // RUNTIME_DIRECTORY may list folders separated by ':'; only the first is used.
  EXPECT_EQ(RuntimeDir(), "/tmp/b");
  ::unsetenv("RUNTIME_DIRECTORY");
  EXPECT_EQ(RuntimeDir(), "/run/vtkusers");
}

TEST(RuntimeDir, MakesSubfoldersAndExplainsAFailure) {
  testing::TempDir tmp;
  ::setenv("VTKUSERS_RUNTIME_DIR", (tmp.path() + "/run").c_str(), 1);
  std::string path;
  // The run folder did not exist yet, so missing parents are created too.
  ASSERT_TRUE(EnsureRuntimeSubdir("objects", &path));
  EXPECT_EQ(path, tmp.path() + "/run/objects");
  EXPECT_TRUE(std::filesystem::is_directory(path));

  // A plain file where the directory should be.
  ::setenv("VTKUSERS_RUNTIME_DIR", (tmp.path() + "/run/objects/file").c_str(), 1);
  { FILE* f = std::fopen((tmp.path() + "/run/objects/file").c_str(), "w"); std::fclose(f); }
  std::string why;
  // The root is a plain file, so no subfolder can be made; the reason names that path and last
  // error is ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(EnsureRuntimeSubdir("mailslot", &path, &why));
  EXPECT_NE(why.find(tmp.path() + "/run/objects/file"), std::string::npos) << why;
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ::unsetenv("VTKUSERS_RUNTIME_DIR");
}

}  // namespace
}  // namespace vtk
