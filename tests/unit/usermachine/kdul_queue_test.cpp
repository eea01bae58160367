// Operation queues: FIFO takes and peeks, the codes that act on the entry,
// the idle flush.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdul_test_support.h"

namespace vtk::kdul_test {
namespace {

using Queue = KdulTest;

uint32_t NewEntry(const char* machine = "WS01") {
  return static_cast<uint32_t>(KDULAddUserMachine("user", machine));
}

TEST_F(Queue, TakesAreFirstInFirstOutAndPeeksLeaveTheQueue) {
  uint32_t id = NewEntry();
  EXPECT_EQ(RKDULSetOperation(id, 21, 2, "aa"), 1);
  EXPECT_EQ(RKDULSetOperation(id, 22, 3, "bbb"), 1);
  EXPECT_EQ(RKDULSetOperation(id, 23, 0, ""), 1);

  char buf[1000];
  int32_t size = -7;
  EXPECT_EQ(RKDULPeekOperation(id, 1, &size, buf), 22);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(RKDULPeekOperation(id, -4, &size, buf), 21);  // negative index counts as 0
  size = -7;
  EXPECT_EQ(RKDULPeekOperation(id, 3, &size, buf), 0);  // past the end
  EXPECT_EQ(size, -7);
  EXPECT_EQ(KDULFindId(id)->record.pending, 3u);

  struct Want {
    int32_t code;
    std::string data;
  };
  for (const Want& w : {Want{21, "aa"}, Want{22, "bbb"}, Want{23, ""}}) {
    size = -1;
    EXPECT_EQ(RKDULGetNextOperation(id, &size, buf), w.code);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), w.data);
  }
  size = 55;
  EXPECT_EQ(RKDULGetNextOperation(id, &size, buf), 0);
  EXPECT_EQ(size, 55);  // untouched when nothing is given
  EXPECT_EQ(KDULFindId(id)->record.pending, 0u);
  EXPECT_EQ(RKDULGetNextOperation(999999, &size, buf), 0);
  EXPECT_EQ(size, 55);
}

TEST_F(Queue, ThousandBytesComeBackWholeAndLargerOrNegativeSizesAreRefused) {
  uint32_t id = NewEntry();
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(RKDULSetOperation(id, 5, 1000, data.data()), 1);
  std::vector<uint8_t> big(1001, 1);
  EXPECT_EQ(RKDULSetOperation(id, 5, 1001, big.data()), 0);
  EXPECT_EQ(RKDULSetOperation(id, 5, -1, big.data()), 0);
  EXPECT_EQ(RKDULSetOperation(id, 5, 4, nullptr), 0);
  EXPECT_EQ(RKDULSetOperation(id, 0, 0, ""), 1);  // code 0 queues like any other

  std::vector<uint8_t> out(1000);
  int32_t size = 0;
  EXPECT_EQ(RKDULGetNextOperation(id, &size, out.data()), 5);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(out, data);
  size = 9;
  EXPECT_EQ(RKDULGetNextOperation(id, &size, out.data()), 0);
  EXPECT_EQ(size, 0);  // the code-0 operation was taken: its size shows it
  EXPECT_EQ(KDULFindId(id)->record.pending, 0u);
}

TEST_F(Queue, CodesThatActOnTheEntry) {
  uint32_t id = NewEntry();
  struct Case {
    uint32_t code;
    std::vector<uint8_t> data;
    int32_t result;
    uint16_t value8;
    uint8_t value10;
  };
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); };
  const Case cases[] = {
      {8, text("1234"), 1234, 1234, 0},
      {8, text("70000"), 70000, 4464, 0},
      {8, text("  -12xyz"), -12, static_cast<uint16_t>(-12), 0},
      {8, text("99999999999"), 2147483647, 0xFFFF, 0},  // saturates
      {8, text("abc"), 0, 0, 0},
      {10, {2, 0, 0, 0}, 2, 0, 2},
      {10, {0x34, 0x12, 0, 0}, 0x1234, 0, 0x34},
      {10, {7}, 7, 0, 7},  // fewer than 4 bytes: the rest counts as zero
  };
  for (const Case& c : cases) {
    KDULEntry* e = KDULFindId(id);
    e->record.code8_value = 0;
    e->record.code10_value = 0;
    EXPECT_EQ(RKDULSetOperation(id, c.code, static_cast<int32_t>(c.data.size()), c.data.data()),
              c.result);
    EXPECT_EQ(e->record.code8_value, c.value8);
    EXPECT_EQ(e->record.code10_value, c.value10);
    EXPECT_EQ(e->record.pending, 0u);  // not queued
  }
  // Code 8 stops at the end of the data even without a terminator.
  const char digits[] = "12345";
  EXPECT_EQ(RKDULSetOperation(id, 8, 2, digits), 12);

  // Code 7 removes the entry with its queue; its id is then unknown.
  RKDULSetOperation(id, 30, 1, "a");
  RKDULSetOperation(id, 31, 1, "b");
  EXPECT_EQ(RKDULSetOperation(id, 7, 0, ""), 1);
  EXPECT_EQ(KDULFindId(id), nullptr);
  char buf[1000];
  int32_t size = 3;
  EXPECT_EQ(RKDULGetNextOperation(id, &size, buf), 0);
  EXPECT_EQ(RKDULSetOperation(id, 7, 0, ""), 0);
  EXPECT_EQ(RKDULSetOperation(id, 8, 4, "1234"), 0);
}

TEST_F(Queue, FlushRemovesEntriesIdleLongerThanTheLimit) {
  struct Case {
    const char* name;
    uint32_t stamp_a, stamp_b, now, limit;
    int32_t removed;
  };
  const Case cases[] = {
      {"limit 0, one older", 100000, 100001, 100001, 0, 1},
      {"limit max removes nothing", 0, 5, 4000000000u, 4294967295u, 0},
      {"minute", 100000, 150000, 165000, 60000, 1},
      {"across the 32-bit wrap", 0xFFFFFF00u, 0xFFFFFFF0u, 0x10u, 0x100u, 1},
  };
  for (const Case& c : cases) {
    ResetModule();
    KDULInit();
    g_ticks = c.stamp_a;
    uint32_t a = NewEntry("A");
    RKDULSetOperation(a, 40, 1, "z");
    g_ticks = c.stamp_b;
    uint32_t b = NewEntry("B");
    g_ticks = c.now;
    EXPECT_EQ(KDULTimeFlush(c.limit), c.removed) << c.name;
    EXPECT_EQ(KDULFindId(a) == nullptr, c.removed == 1) << c.name;
    EXPECT_NE(KDULFindId(b), nullptr) << c.name;
  }
}

TEST_F(Queue, FaultsAreReportedAndGiveTheFailureResult) {
  uint32_t id = NewEntry();
  RKDULSetOperation(id, 21, 4, "data");
  int32_t size = 0;
  // An unwritable buffer faults inside the peek and the take: reported, 0.
  EXPECT_EQ(RKDULPeekOperation(id, 0, &size, reinterpret_cast<void*>(8)), 0);
  EXPECT_NE(EventLogText().find("LogError -- KDULPeekOperation"), std::string::npos);
  EXPECT_EQ(KDULFindId(id)->record.pending, 1u);
  EXPECT_EQ(KDULGetNextOperation(KDULFindId(id), &size, reinterpret_cast<void*>(8)), 0);
  EXPECT_NE(EventLogText().find("LogError -- KDULGetNextOperation"), std::string::npos);
  EXPECT_EQ(KDULFindId(id)->record.pending, 1u);  // the queue is as it was

  // The lock was released on the way out: another thread gets through.
  int32_t other = 0;
  std::thread([&] { other = KDULAddUserMachine("u2", "WS02"); }).join();
  EXPECT_EQ(other, static_cast<int32_t>(id) + 1);
}

}  // namespace
}  // namespace vtk::kdul_test
