// The update thread: one store per 30 seconds on wake-ups, with the clock
// moved by the test (including across the 32-bit wrap of the tick count).
#include <string>

#include "kdul_test_support.h"
#include "platform/named.h"

namespace vtk::kdul_test {
namespace {

using UpdateThread = KdulTest;

TEST_F(UpdateThread, StoresAtMostOncePer30SecondsOnWakeUps) {
  struct Case {
    const char* name;
    uint32_t start;
  };
  for (const Case& c : {Case{"plain", 5000}, Case{"across the wrap", 0xFFFFFFFFu - 12000}}) {
    ResetModule();
    g_ticks = c.start;
    KDULInit();
    ASSERT_TRUE(Eventually([] { return KDULUpdateThreadsRunning() == 1; })) << c.name;
    const uint64_t stores0 = KDULUpdateThreadStores();
    uint32_t id = static_cast<uint32_t>(KDULAddUserMachine("u", "WS"));

    // Ten changes within the first 30 seconds: no store.
    for (uint32_t i = 1; i <= 10; i++) {
      g_ticks = c.start + i * 2900;
      RKDULSetOperation(id, 100 + i, 1, "x");
    }
    // The clock alone stores nothing.
    g_ticks = c.start + 45000;
    TraceCapture trace;
    // A change after the 30 seconds wakes the thread and it stores.
    RKDULSetOperation(id, 200, 1, "y");
    ASSERT_TRUE(Eventually([&] { return KDULUpdateThreadStores() == stores0 + 1; })) << c.name;
    EXPECT_TRUE(Eventually([&] { return trace.Contains("KDULUpdateThrd: storing the KDUL file"); }));
    auto file = ReadFile(KdulPath());
    EXPECT_EQ(file.size(), 128u + 72 + 11 * 17) << c.name;

    // Changes within 30 seconds of that store: none stored ...
    for (uint32_t i = 1; i <= 10; i++) {
      g_ticks = c.start + 45000 + i * 2900;
      KDULAddUserMachine("v", "WS");
    }
    // ... until a wake-up 30 seconds after it.
    g_ticks = c.start + 75000;
    KDULAddUserMachine("w", "WS");
    ASSERT_TRUE(Eventually([&] { return KDULUpdateThreadStores() == stores0 + 2; })) << c.name;

    // The end stops the thread without a further store by it.
    KDULTerm(0);
    ASSERT_TRUE(Eventually([] { return KDULUpdateThreadsRunning() == 0; }));
    EXPECT_EQ(KDULUpdateThreadStores(), stores0 + 2) << c.name;
  }
}

TEST_F(UpdateThread, OutsideWakeUpsByNameAndOneThreadAcrossRestarts) {
  ASSERT_TRUE(Eventually([] { return KDULUpdateThreadsRunning() == 1; }));
  // Any process may wake the thread through the named event.
  const uint64_t wakeups = KDULUpdateThreadWakeups();
  auto event = NamedEvent::Open("KDULUpdateThrd:Ev1");
  ASSERT_NE(event, nullptr);
  event->Set();
  EXPECT_TRUE(Eventually([&] { return KDULUpdateThreadWakeups() > wakeups; }));
  event.reset();

  // A second start while one runs, and restarts with entries (store, drop,
  // reload), leave one thread that still stores.
  KDULInit();
  KDULAddUserMachine("u", "WS");
  KDULInit();
  KDULInit();
  EXPECT_EQ(KDULEntryCount(), 1);
  const uint64_t stores = KDULUpdateThreadStores();
  ASSERT_TRUE(Eventually([&] {
    g_ticks = g_ticks + 30000;
    KDULAddUserMachine("u", "WS");
    return KDULUpdateThreadStores() > stores;
  }));
  EXPECT_EQ(KDULUpdateThreadsRunning(), 1);
}

}  // namespace
}  // namespace vtk::kdul_test
