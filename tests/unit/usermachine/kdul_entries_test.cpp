// Entries: ids, one entry per machine, cut names, lookups, removal, the list read.
#include <cstring>
#include <string>

#include "kdul_test_support.h"

namespace vtk::kdul_test {
namespace {

using Entries = KdulTest;

std::string User(const KDULEntry* e) { return e->record.user; }
std::string Machine(const KDULEntry* e) { return e->record.machine; }

TEST_F(Entries, IdsStartAt1001AndSameMachineKeepsItsIdWithTheNewUser) {
  EXPECT_EQ(KDULAddUserMachine("alice", "WS01"), 1001);
  EXPECT_EQ(KDULAddUserMachine("bob", "WS02"), 1002);

  g_ticks = 250000;
  EXPECT_EQ(KDULAddUserMachine("carol", "WS01"), 1001);
  KDULEntry* e = KDULFindId(1001);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(User(e), "carol");
  EXPECT_EQ(e->record.time_stamp, 250000u);
  EXPECT_EQ(KDULEntryCount(), 2);

  // Machine names are compared with case: another entry.
  EXPECT_EQ(KDULAddUserMachine("carol", "ws01"), 1003);
}

TEST_F(Entries, NamesAreCutAndAShorterUserKeepsTheTailOfTheLongerOne) {
  const char* user20 = "abcdefghijklmnopqrst";
  int32_t id = KDULAddUserMachine(user20, "WS01");
  KDULEntry* e = KDULFindId(static_cast<uint32_t>(id));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(User(e), "abcdefghijklmnopqrs");

  KDULAddUserMachine("xy", "WS01");
  EXPECT_EQ(User(e), "xy");
  EXPECT_EQ(std::string(e->record.user + 3, 16), "defghijklmnopqrs");

  // A machine name over 30 characters never matches its cut form.
  std::string long_machine(31, 'M');
  int32_t a = KDULAddUserMachine("u", long_machine.c_str());
  int32_t b = KDULAddUserMachine("u", long_machine.c_str());
  EXPECT_NE(a, b);
  EXPECT_EQ(Machine(KDULFindId(static_cast<uint32_t>(b))), std::string(30, 'M'));
}

TEST_F(Entries, LookupsGiveTheFirstEntryFromTheHead) {
  // Two entries with the same stored machine name (through the cut): the
  // newer one is first from the head.
  std::string m31(31, 'Q');
  int32_t older = KDULAddUserMachine("u1", m31.c_str());
  int32_t newer = KDULAddUserMachine("u2", m31.c_str());
  std::string m30(30, 'Q');
  EXPECT_EQ(KDULFindUserMachine("x", m30.c_str(), 1)->record.id, static_cast<uint32_t>(newer));
  EXPECT_EQ(KDULFindUserMachine("u1", m30.c_str(), 0)->record.id, static_cast<uint32_t>(older));
  EXPECT_EQ(KDULFindUserMachine("u3", m30.c_str(), 0), nullptr);
  EXPECT_EQ(KDULFindUserMachine(nullptr, m30.c_str(), 1), nullptr);
  EXPECT_EQ(KDULFindUserMachine("u1", nullptr, 1), nullptr);

  // Inserted records with one id: the newest is found.
  KDULRecord rec{};
  rec.id = 5000;
  strcpy(rec.machine, "A");
  ASSERT_EQ(KDULListInsert(&rec), 1);
  strcpy(rec.machine, "B");
  ASSERT_EQ(KDULListInsert(&rec), 1);
  EXPECT_EQ(Machine(KDULFindId(5000)), "B");
  ASSERT_EQ(KDULRemove(KDULFindId(5000)), 1);
  EXPECT_EQ(Machine(KDULFindId(5000)), "A");

  for (uint32_t id : {0u, 1u, 1000u}) EXPECT_EQ(KDULFindId(id), nullptr) << id;
  EXPECT_EQ(KDULFindId(999999), nullptr);
  EXPECT_EQ(KDULAddUserMachine(nullptr, "WS"), 0);
  EXPECT_EQ(KDULAddUserMachine("u", nullptr), 0);
  EXPECT_EQ(KDULListInsert(nullptr), 0);
}

TEST_F(Entries, RemoveDiscardsTheQueueAndUnlinksAnywhereInTheList) {
  int32_t a = KDULAddUserMachine("a", "A");
  int32_t b = KDULAddUserMachine("b", "B");
  int32_t c = KDULAddUserMachine("c", "C");
  for (uint32_t code : {21u, 22u, 23u}) RKDULSetOperation(static_cast<uint32_t>(b), code, 1, "x");
  EXPECT_EQ(KDULFindId(static_cast<uint32_t>(b))->record.pending, 3u);

  EXPECT_EQ(KDULRemove(KDULFindId(static_cast<uint32_t>(b))), 1);  // middle
  EXPECT_EQ(KDULRemove(KDULFindId(static_cast<uint32_t>(c))), 1);  // head
  EXPECT_EQ(KDULRemove(nullptr), 0);
  EXPECT_EQ(KDULEntryCount(), 1);
  EXPECT_EQ(KDULFindUserMachine("b", "B", 1), nullptr);
  auto list = ReadList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, static_cast<uint32_t>(a));
  // The machine can come back: a new entry with a new id.
  EXPECT_EQ(KDULAddUserMachine("b", "B"), c + 1);
}

TEST_F(Entries, ListReadSizeProtocol) {
  EXPECT_EQ(RKDULGetList(nullptr, 0), 0);
  uint8_t small[8];
  EXPECT_EQ(RKDULGetList(small, sizeof small), -1);  // empty list, any size

  KDULAddUserMachine("u1", "M1");
  KDULAddUserMachine("u2", "M2");
  KDULAddUserMachine("u3", "M3");
  TraceCapture trace;
  EXPECT_EQ(RKDULGetList(nullptr, 0), 204);
  EXPECT_TRUE(trace.Contains("In size =0 of get ullist"));

  struct Case {
    int32_t size;
    int32_t result;
  };
  for (Case c : {Case{204, 3}, Case{300, 3}, Case{100, 0}, Case{203, 0}, Case{-5, 0}}) {
    std::vector<uint8_t> buf(400, 0xEE);
    EXPECT_EQ(RKDULGetList(buf.data(), c.size), c.result) << c.size;
    if (c.result == 3) {
      // Head first: the newest entry first, then zero bytes up to the size.
      KDULRecord first;
      memcpy(&first, buf.data(), 68);
      EXPECT_EQ(first.id, 1003u);
      EXPECT_STREQ(first.machine, "M3");
      for (int32_t i = 204; i < c.size; i++) ASSERT_EQ(buf[i], 0) << i;
      EXPECT_EQ(buf[c.size], 0xEE);  // nothing past the size
    } else {
      EXPECT_EQ(buf[0], 0xEE);
    }
  }
}

TEST_F(Entries, TermStoresAndTheReloadGivesNewIdsInLoadOrder) {
  KDULAddUserMachine("u1", "M1");  // 1001
  KDULAddUserMachine("u2", "M2");  // 1002, head
  ASSERT_EQ(KDULTerm(1), 1);
  EXPECT_FALSE(KDULIsInitialised());
  EXPECT_EQ(KDULEntryCount(), 0);

  g_ticks = 777;
  KDULInit();
  // The file holds M2 then M1; loading puts each at the head, so M1 (loaded
  // last) is now the head and M2 got id 1001.
  auto list = ReadList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].machine, "M1");
  EXPECT_EQ(list[0].id, 1002u);
  EXPECT_STREQ(list[1].machine, "M2");
  EXPECT_EQ(list[1].id, 1001u);
  EXPECT_EQ(list[0].time_stamp, 777u);
  EXPECT_EQ(KDULAddUserMachine("u3", "M3"), 1003);

  // Any operation after an end starts the module again (and reloads).
  KDULTerm(1);
  EXPECT_EQ(KDULAddUserMachine("u9", "M1"), 1001 + 1);
  EXPECT_TRUE(KDULIsInitialised());
}

}  // namespace
}  // namespace vtk::kdul_test
