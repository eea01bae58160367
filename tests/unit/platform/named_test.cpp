/*
 * Exercises the cross-process named mutex and event objects, which live as files under the runtime
 * directory's objects folder with names escaped by NamedObjectFileName. Tests fork children and
 * step them with one-byte Pipes, so each side reaches a known point before the other acts, and
 * read a child's result back from its exit status. Mutex tests cover timeouts, owner checks on
 * Release, abandonment by a dead owner and recursion by the owning thread. Event tests cover reset
 * modes, reuse of an existing name and wakeups across processes, with failures read from the
 * per-thread last error.
 */
#include "platform/named.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <thread>

#include "platform/win.h"
#include "test_dirs.h"

namespace vtk {
namespace {

// Each test gets its own runtime directory, so names never meet another test's.
class NamedObjects : public ::testing::Test {
 protected:
  // A failed mkdtemp leaves the path empty, and the override would then be "/run", so the test
  // stops first.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ::setenv("VTKUSERS_RUNTIME_DIR", (tmp_.path() + "/run").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VTKUSERS_RUNTIME_DIR"); }
  testing::TempDir tmp_;
};

// A one-byte message pipe between the test and a forked child.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void Send(char c = 'x') { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
  char Receive() {
    char c = 0;
    // A failed or short read gives 0, so a comparison with 'x' fails.
    return ::read(fd[0], &c, 1) == 1 ? c : 0;
  }
  int fd[2];
};

// Runs body in a forked child; its result is the child's exit status.
pid_t Fork(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips atexit handlers and stdio flushing, so the child never runs gtest's shutdown or
  // returns into the test.
  if (pid == 0) ::_exit(body());
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives 128 plus its number, so it never passes as a clean 0; -1
  // means waitpid itself failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr const char* kGate = "VTK.KDSINGLETHREAD.QMZ";

TEST_F(NamedObjects, FileNamesStayInsideTheFolder) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"VTK.KDSINGLETHREAD.QMZ", "VTK.KDSINGLETHREAD.QMZ"},
      {"KDULUpdateThrd:Ev1", "KDULUpdateThrd%3AEv1"},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {"Global\\x y", "Global%5Cx%20y"},
      {"", ""},
  };
  // Escaped names hold no '/' and start with no dot: ':' becomes %3A, '\\' %5C, ' ' %20, each '/'
  // %2F and only a first '.' %2E, so later dots stay inside one component.
  for (const auto& c : cases) EXPECT_EQ(NamedObjectFileName(c.name), c.file) << c.name;
  // A 300-character name gives "", the same result as an empty name.
  EXPECT_EQ(NamedObjectFileName(std::string(300, 'a')), "");

  auto m = NamedMutex::Create("../../escape");
  ASSERT_TRUE(m);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/escape"));
  // The escaped name lands inside run/objects, not two levels up in the temp folder.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() + "/run/objects/%2E.%2F..%2Fescape"));

  SetLastError(0);
  EXPECT_FALSE(NamedMutex::Create(""));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(NamedObjects, MutexHeldByAnotherProcessTimesOutAndRefusesRelease) {
  auto m = NamedMutex::Create(kGate);
  ASSERT_TRUE(m);
  // A first Create reports ERROR_SUCCESS; the child's Create of the same name reports
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Pipe held, go;
  pid_t child = Fork([&] {
    auto mine = NamedMutex::Create(kGate);
    if (!mine || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    if (mine->Wait(INFINITE) != WAIT_OBJECT_0) return 2;
    held.Send();
    go.Receive();
    return mine->Release() ? 0 : 3;
  });
  // Blocks until the child owns the mutex, so the timed waits below cannot win by racing ahead of
  // it.
  ASSERT_EQ(held.Receive(), 'x');
  EXPECT_EQ(m->Wait(50), WAIT_TIMEOUT);
  EXPECT_EQ(m->Wait(50), 258u);
  EXPECT_EQ(m->Wait(0), WAIT_TIMEOUT);
  SetLastError(0);
  // A thread that does not own the mutex cannot release it, and the child's hold stays intact.
  EXPECT_FALSE(m->Release());
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  go.Send();
  EXPECT_EQ(ExitStatus(child), 0);
  EXPECT_EQ(m->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(m->Release());
}

TEST_F(NamedObjects, OwnerThatDiesLeavesTheMutexAbandonedToTheNextWaiter) {
  auto m = NamedMutex::Create(kGate);
  ASSERT_TRUE(m);
  Pipe held, go;
  pid_t child = Fork([&] {
    auto mine = NamedMutex::Create(kGate);
    if (!mine || mine->Wait(INFINITE) != WAIT_OBJECT_0) return 1;
    held.Send();
    go.Receive();
    return 0;  // ends without Release
  });
  ASSERT_EQ(held.Receive(), 'x');
  go.Send();
  // The child exited without Release, so the next acquirer gets WAIT_ABANDONED, which still grants
  // ownership.
  EXPECT_EQ(m->Wait(INFINITE), WAIT_ABANDONED);  // whether the child died before or during the wait
  EXPECT_EQ(ExitStatus(child), 0);
  // The waiter owns it now, and it is sound again.
  EXPECT_TRUE(m->Release());
  EXPECT_EQ(m->Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(m->Release());
}

TEST_F(NamedObjects, MutexIsReentrantForItsOwnerOnly) {
  auto m = NamedMutex::Create(kGate);
  // Two handles on one name share one mutex whose ownership belongs to the thread, not the handle.
  auto other_handle = NamedMutex::Create(kGate);
  ASSERT_TRUE(m && other_handle);
  EXPECT_EQ(m->Wait(0), WAIT_OBJECT_0);
  // The owner's second acquisition succeeds at once and raises the hold count to two.
  EXPECT_EQ(other_handle->Wait(0), WAIT_OBJECT_0);  // same thread, another handle
  EXPECT_TRUE(m->Release());
  uint32_t seen = 0;
  std::thread([&] { seen = m->Wait(20); }).join();
  EXPECT_EQ(seen, WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(m->Release());
  SetLastError(0);
  // A third Release exceeds the two acquisitions.
  EXPECT_FALSE(m->Release());
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(NamedObjects, NullHandlesFailTheWait) {
  SetLastError(0);
  // A null handle fails at once, even with INFINITE.
  EXPECT_EQ(WaitForSingleObject(static_cast<NamedMutex*>(nullptr), 10), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(static_cast<NamedEvent*>(nullptr), INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(NamedObjects, EventResetModesAndTimedWait) {
  // Arguments are name, manual reset, initially set.
  auto manual = NamedEvent::Create("VTK.evCREATINGLIST.QMZ", true, false);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->Wait(20), WAIT_TIMEOUT);
  EXPECT_TRUE(manual->Set());
  EXPECT_EQ(manual->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(manual->Reset());
  EXPECT_EQ(manual->Wait(0), WAIT_TIMEOUT);

  auto automatic = NamedEvent::Create("VTK.KeltranDovrist.ReloadUsers", false, true);
  ASSERT_TRUE(automatic);
  // The automatic event starts set and the first wait takes it.
  EXPECT_EQ(automatic->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(automatic->Wait(20), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, CreateOfAnExistingEventKeepsItsStateOpenOfAbsentFails) {
  SetLastError(0);
  EXPECT_FALSE(NamedEvent::Open("KDULUpdateThrd:Ev1"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  auto first = NamedEvent::Create("KDULUpdateThrd:Ev1", true, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  first->Set();
  // Creating an existing name reports 183 and ignores the reset mode and state passed here.
  auto second = NamedEvent::Create("KDULUpdateThrd:Ev1", false, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(GetLastError(), 183u);
  EXPECT_EQ(second->Wait(0), WAIT_OBJECT_0);  // still set, still manual
  EXPECT_EQ(second->Wait(0), WAIT_OBJECT_0);
  auto opened = NamedEvent::Open("KDULUpdateThrd:Ev1");
  ASSERT_TRUE(opened);
  // Every handle reaches the same event, so a Reset through one clears it for all.
  opened->Reset();
  EXPECT_EQ(first->Wait(0), WAIT_TIMEOUT);

  // A mutex's name is not an event.
  auto m = NamedMutex::Create("shared.name");
  SetLastError(0);
  // A name held by a mutex cannot become an event.
  EXPECT_FALSE(NamedEvent::Create("shared.name", true, false));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(NamedObjects, EventEndsWithItsLastHandle) {
  {
    auto ev = NamedEvent::Create("KDULUpdateThrd:Ev1", true, true);
    ASSERT_TRUE(ev);
  }
  SetLastError(0);
  // Closing the last handle removed the name.
  EXPECT_FALSE(NamedEvent::Open("KDULUpdateThrd:Ev1"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto again = NamedEvent::Create("KDULUpdateThrd:Ev1", true, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // made afresh, not signalled
  EXPECT_EQ(again->Wait(0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, SetInOneProcessWakesAWaiterInAnother) {
  auto ev = NamedEvent::Create("VTK.KeltranDovrist.ReloadUsers", false, false);
  ASSERT_TRUE(ev);
  Pipe ready;
  // The child waits; the parent sets.
  pid_t waiter = Fork([&] {
    // ready is sent before the wait, and an auto-reset event stays set until a wait takes it, so
    // the Set below is never lost.
    auto mine = NamedEvent::Open("VTK.KeltranDovrist.ReloadUsers");
    if (!mine) return 1;
    ready.Send();
    return mine->Wait(INFINITE) == WAIT_OBJECT_0 ? 0 : 2;
  });
  ASSERT_EQ(ready.Receive(), 'x');
  EXPECT_TRUE(ev->Set());
  EXPECT_EQ(ExitStatus(waiter), 0);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);  // auto reset: the child's wait took it

  // The child sets; the parent waits.
  pid_t setter = Fork([] {
    auto mine = NamedEvent::Open("VTK.KeltranDovrist.ReloadUsers");
    return mine && mine->Set() ? 0 : 1;
  });
  EXPECT_EQ(ev->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ExitStatus(setter), 0);
}

TEST_F(NamedObjects, ProcessesRacingToCreateShareOneMutex) {
  // A shared page that counts the holders inside the mutex.
  auto* inside = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  // The MAP_SHARED anonymous page survives fork as one counter for every child; placement new
  // starts it at zero.
  new (inside) std::atomic<int>(0);
  Pipe start;
  constexpr int kChildren = 3;
  pid_t kids[kChildren];
  for (pid_t& kid : kids) {
    kid = Fork([&] {
      // Each child blocks until the parent sends a byte, so all three reach Create close together.
      start.Receive();
      auto m = NamedMutex::Create("race");
      if (!m) return 1;
      for (int i = 0; i < 200; ++i) {
        uint32_t r = m->Wait(INFINITE);
        if (r != WAIT_OBJECT_0) return 2;
        // A nonzero value before the increment means another process is inside too.
        if (inside->fetch_add(1) != 0) return 3;
        // Yielding while inside widens the window in which a faulty mutex would let another child
        // in.
        sched_yield();
        inside->fetch_sub(1);
        if (!m->Release()) return 4;
      }
      return 0;
    });
  }
  for (int i = 0; i < kChildren; ++i) start.Send();
  for (pid_t kid : kids) EXPECT_EQ(ExitStatus(kid), 0);
  ::munmap(inside, 4096);
}

}  // namespace
}  // namespace vtk
