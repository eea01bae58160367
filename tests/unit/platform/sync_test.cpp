/*
 * Tests the in-process Event, Thread and CriticalSection types and the free
 * WaitForMultipleObjects. Event takes manual reset and initial state; a wait that sees an
 * automatic event set clears it, while a manual one clears only on Reset. Thread::Start runs a
 * body returning a uint32_t exit code and gives back a handle that reports its id, completion and
 * code.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win.h"

namespace vtk {
namespace {

TEST(Event, ManualStaysSetAutoIsTakenByOneWait) {
  Event manual(true, false);
  EXPECT_EQ(manual.Wait(0), WAIT_TIMEOUT);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  manual.Reset();
  EXPECT_EQ(manual.Wait(10), WAIT_TIMEOUT);

  Event automatic(false, true);
  EXPECT_EQ(automatic.Wait(0), WAIT_OBJECT_0);
  // The successful wait cleared the automatic event.
  EXPECT_FALSE(automatic.IsSet());
  EXPECT_EQ(automatic.Wait(10), WAIT_TIMEOUT);
}

TEST(Event, SetFromAnotherThreadWakesAnEndlessWait) {
  Event ev(false, false);
  auto t = Thread::Start([&] {
    ev.Set();
    return 0u;
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(ev.Wait(INFINITE), WAIT_OBJECT_0);
}

TEST(WaitForMultipleObjects, GivesTheFirstSetEventAndTakesOnlyThat) {
  Event a(false, false), b(false, true), c(false, true);
  // The result is WAIT_OBJECT_0 plus the index of the first set event in list order: b at index 1
  // is taken, c stays set.
  EXPECT_EQ(WaitForMultipleObjects({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(b.IsSet());
  EXPECT_TRUE(c.IsSet());
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, 20), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, WakesWhenAnyIsSetLater) {
  Event a(true, false), b(true, false);
  auto t = Thread::Start([&] {
    b.Set();
    return 0u;
  });
  // b may be set while the wait is already blocked, and the wait wakes with b's index.
  EXPECT_EQ(WaitForMultipleObjects({&a, &b}, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(b.IsSet());  // manual reset: the wait leaves it set
}

TEST(WaitForMultipleObjects, NullHandleFails) {
  Event a(true, true);
  SetLastError(0);
  // A null entry fails the whole wait, although a is set.
  EXPECT_EQ(WaitForMultipleObjects({&a, nullptr}, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(a.IsSet());
}

TEST(Thread, ReportsIdDoneAndExitCode) {
  Event go(true, false);
  std::atomic<uint32_t> tid_inside{0};
  auto t = Thread::Start([&] {
    tid_inside = GetCurrentThreadId();
    go.Wait(INFINITE);
    return 42u;
  });
  ASSERT_TRUE(t);
  EXPECT_NE(t->Id(), 0u);
  EXPECT_NE(t->Id(), GetCurrentThreadId());
  EXPECT_EQ(t->Wait(10), WAIT_TIMEOUT);
  // ExitCode reads STILL_ACTIVE until the body returns.
  EXPECT_EQ(t->ExitCode(), STILL_ACTIVE);
  go.Set();
  EXPECT_EQ(t->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(t->ExitCode(), 42u);
  EXPECT_EQ(t->Id(), tid_inside.load());
}

TEST(Thread, DroppedHandleLeavesTheThreadRunningToItsEnd) {
  auto go = std::make_shared<Event>(true, false);
  auto finished = std::make_shared<Event>(true, false);
  {
    // The body holds its own shared_ptr copies, so both events outlive the handle and this block.
    auto t = Thread::Start([go, finished] {
      go->Wait(INFINITE);
      finished->Set();
      return 7u;
    });
    ASSERT_TRUE(t);
  }  // the owner lets go of its handle while the body still waits
  go->Set();
  EXPECT_EQ(finished->Wait(INFINITE), WAIT_OBJECT_0);
}

TEST(Thread, SmallStackSizeIsAccepted) {
  // The second argument is the stack size in bytes, here 64 KiB.
  auto t = Thread::Start([] { return 3u; }, 64 * 1024);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(t->ExitCode(), 3u);
}

TEST(CriticalSection, IsReentrant) {
  CriticalSection cs;
  cs.Enter();
  // TryEnter by the holding thread succeeds, so two Leave calls match two entries.
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  cs.Leave();
}

}  // namespace
}  // namespace vtk
