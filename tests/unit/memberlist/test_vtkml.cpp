/*
 * Unit tests for the VTKML list module: setup, name rules, users, groups, associations, the lookup
 * index, id limits, storing and loading files, and use from two threads. Most tests build a List,
 * which initializes an array and resets the id counter, so ids are predictable: the first new item
 * gets id 30. Assertions read raw array words. Word 0 holds the capacity, and the first item
 * starts at word 3. File tests work inside a temporary directory that is created and removed
 * around each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"

using namespace vtk;

namespace {
// Owns one VTKML for the length of a test and frees it on scope exit.
struct List {
  VTKML v;
  // The counter is set without naming a list, so resetting it here keeps each test's first id at
  // 30 whatever ran before.
  explicit List(int cap = 1000) { VTKMLInit(&v, cap); vtkml::SetCounter(0); }
  ~List() { VTKMLFree(&v); }
  uint16_t operator[](int i) const { return v.l[i]; }
};
// Turns a zero-terminated output buffer into a string so it can be compared.
std::u16string Out(const char16_t* s) { return s; }
}  // namespace

// Capacity 0 gives a null array, and operations on that list return 0 instead of writing.
TEST(Record, InitGivesZeroedArrayWithCapacity) {
  List a;
  EXPECT_EQ(a[0], 1000);
  EXPECT_EQ(a[1], 0);
  for (int i = 2; i < 1000; ++i) ASSERT_EQ(a[i], 0);
  VTKML none;
  VTKMLInit(&none, 0);
  EXPECT_EQ(none.l, nullptr);
  EXPECT_EQ(VTKMLSetUser(&none, u"x", 21, 2, nullptr), 0);
  EXPECT_EQ(VTKMLRebase(&none), 0);
}

// The name limit is 250 characters: 250 passes and 251 fails. An empty name and a null name both
// fail. Underscore is not ignored: a_b against aB gives 1, the same result as a null name.
TEST(Record, QualifyAndCompare) {
  std::u16string n250(250, u'a'), n251(251, u'a');
  EXPECT_EQ(VTKMLQualifyName(n250.c_str()), 1);
  EXPECT_EQ(VTKMLQualifyName(n251.c_str()), 0);
  EXPECT_EQ(VTKMLQualifyName(u""), 0);
  EXPECT_EQ(VTKMLQualifyName(nullptr), 0);
  EXPECT_EQ(VTKMLCompareNames(u"ADMIN", u"admin"), 2);
  EXPECT_EQ(VTKMLCompareNames(u"Zeta", u"alpha"), 3);
  EXPECT_EQ(VTKMLCompareNames(u"a_b", u"aB"), 1);
  EXPECT_EQ(VTKMLCompareNames(nullptr, u"a"), 1);
}

// The extra words are added to the capacity, 1000 + 50000 = 51000. The existing item stays at word
// 3, and lookup ignores case.
TEST(Record, ReallocKeepsWords) {
  List a;
  VTKMLSetUser(&a.v, u"Alice", 21, 2, nullptr);
  EXPECT_EQ(VTKMLRealloc(&a.v, 50000), 1);
  EXPECT_EQ(vtkml::Cap(&a.v), 51000u);
  EXPECT_EQ(a[3], 1);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"alice", 1), 30);
}

// Item layout: kind, id, slots 2 to 8 at offsets 2 to 8, the name from offset 9, a 0 after the
// name, and a 0 end mark. Slot s sits at word 3 + s.
TEST(Users, WorkedExampleAlice) {
  List a;
  int32_t hint = 0;
  EXPECT_EQ(VTKMLSetUser(&a.v, u"Alice", 21, 2, &hint), 30);
  std::vector<uint16_t> want = {1, 30, 21, 3, 3, 3, 3, 3, 3, 'A', 'l', 'i', 'c', 'e', 0, 0};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(a[3 + i], want[i]) << i;
  EXPECT_EQ(hint, 3);
  // Setting "alice" updates the existing item instead of adding one. Slot 8 lands at word 3 + 8 =
  // 11, and the hint stays at the item's position 3.
  EXPECT_EQ(VTKMLSetUser(&a.v, u"alice", 20, 8, &hint), 30);
  EXPECT_EQ(a[11], 20);
  EXPECT_EQ(hint, 3);
  EXPECT_EQ(VTKMLGetUser(&a.v, u"Alice", 4), 0);
  char16_t out[260];
  EXPECT_EQ(VTKMLGetGroupFromUser(&a.v, u"Alice", out, 4), 0);
  EXPECT_EQ(Out(out), u"%NONE");
  EXPECT_EQ(VTKMLSetUserAndGroup(&a.v, u"Alice", u"Sales", 4), 1);
  // The index is rebuilt before the user-to-group lookup is checked.
  VTKMLRebase(&a.v);
  EXPECT_EQ(VTKMLGetGroupFromUser(&a.v, u"ALICE", out, 4), 1);
  EXPECT_EQ(Out(out), u"Sales");
}

// Alice fills words 3 to 17 with her name's 0 at word 17, so Sales is appended at word 18 and gets
// id 31. Slot 4 of Alice is word 7.
TEST(Users, DeleteGroupResetsUserSlot) {
  List a;
  VTKMLSetUser(&a.v, u"Alice", 21, 2, nullptr);
  int32_t g = VTKMLSetGroup(&a.v, u"Sales", 4, 0, 0);
  VTKMLSetUser(&a.v, u"Alice", g, 4, nullptr);
  ASSERT_EQ(a[7], 31);
  ASSERT_EQ(a[18], 4);
  // Deleting the group puts the default 3 back into Alice's slot 4. Every word from 17 on is zero
  // again.
  VTKMLDeleteGroup(&a.v, u"Sales", 4);
  EXPECT_EQ(a[7], 3);
  for (int i = 17; i < 40; ++i) EXPECT_EQ(a[i], 0) << i;
}

TEST(Users, GroupsDefaultsAndRename) {
  List a;
  int32_t id = VTKMLSetGroup(&a.v, u"Sales", 4, 0, 0);
  // A name that differs only in case returns the existing id and adds no item.
  EXPECT_EQ(VTKMLSetGroup(&a.v, u"sales", 4, 0, 0), id);
  char16_t out[260];
  VTKMLSetDefaultGroup(&a.v, u"X");
  VTKMLSetDefaultGroup(&a.v, u"Y");
  EXPECT_EQ(VTKMLGetDefaultGroup(&a.v, out), 1);
  EXPECT_EQ(Out(out), u"Y");
  VTKMLSetUser(&a.v, u"Bob", id, 4, nullptr);
  EXPECT_EQ(VTKMLRenameGroup(&a.v, u"Sales", u"Support"), 1);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"Support", 4), id);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"Sales", 4), 0);
  EXPECT_EQ(VTKMLGetItemFromIdOld(&a.v, out, id, 4), 1);
  EXPECT_EQ(Out(out), u"Support");
  // A rename to a case variant of the same name still succeeds and changes the stored spelling.
  EXPECT_EQ(VTKMLRenameGroup(&a.v, u"support", u"SUPPORT"), 1);
  EXPECT_EQ(VTKMLGetItemFromIdOld(&a.v, out, id, 4), 1);
  EXPECT_EQ(Out(out), u"SUPPORT");
}

TEST(Users, SweepRemovesUntaggedUsersOnly) {
  List a;
  for (auto n : {u"u1", u"u2", u"u3"}) VTKMLSetUser(&a.v, n, 21, 2, nullptr);
  int32_t g = VTKMLSetGroup(&a.v, u"G", 2, 21, 2);
  VTKMLSetAssociation(&a.v, g, 30, 0);
  // After clearing slot 2, only u2 is set again with 21. The sweep of kind 1 items holding 3 in
  // slot 2 then removes u1 and u3. Group G is kind 2, so it survives.
  VTKMLClearTags(&a.v, 2);
  VTKMLSetUser(&a.v, u"u2", 21, 2, nullptr);
  VTKMLDeleteType(&a.v, 3, 2, 1);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"u1", 1), 0);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"u2", 1), 31);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"u3", 1), 0);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"G", 2), g);
  EXPECT_EQ(VTKMLDeleteUser(&a.v, u"nobody"), 0);
}

// Rebase renumbers items in array order from 30 and rewrites references to match. Old 31 becomes
// 30 and old 30 becomes 31. Group 45 becomes 32, so word 7 becomes 32. The association becomes 33,
// and its member at word 45 follows old 30 to 31.
TEST(Index, RebaseWorkedExample) {
  List a;
  // user id 31 with slot 4 = 45, user id 30, equivalence group 45, association of member 30
  uint16_t items[] = {1, 31, 3, 3, 45, 3, 3, 3, 3, 'a', 0, 1, 30, 3, 3, 3, 3, 3, 3, 3, 'b', 0,
                      4, 45, 3, 3, 3, 3, 3, 3, 3, 'g', 0, 5, 50, 3, 3, 45, 3, 3, 3, 3, 30, 0};
  std::copy(std::begin(items), std::end(items), a.v.l + 3);
  VTKMLRebase(&a.v);
  EXPECT_EQ(a[4], 30);
  EXPECT_EQ(a[7], 32);
  EXPECT_EQ(a[15], 31);
  EXPECT_EQ(a[26], 32);
  EXPECT_EQ(a[37], 33);
  EXPECT_EQ(a[45], 31);
  // Four items but three index entries: the association is not counted. The next id is one past
  // the highest, 34.
  EXPECT_EQ(a.v.index[0], 3u);
  EXPECT_EQ(VTKMLGetNextItemId(&a.v), 34);
}

TEST(Index, SearchMissesAndUserGroupTies) {
  List a;
  VTKMLSetGroup(&a.v, u"Sales", 2, 0, 0);
  VTKMLSetUser(&a.v, u"Sales", 21, 2, nullptr);
  VTKMLSetGroup(&a.v, u"OnlyGroup", 2, 0, 0);
  VTKMLRebase(&a.v);
  // Group Sales fills words 3 to 17, so the user of the same name is found at 18. A name held only
  // by a group gives 0.
  EXPECT_EQ(VTKMLFindUserIndex(&a.v, u"sales"), 18);
  EXPECT_EQ(VTKMLFindUserIndex(&a.v, u"onlygroup"), 0);
  EXPECT_EQ(VTKMLFindUserIndex(&a.v, u"absent"), 0);
  List e;
  VTKMLRebase(&e.v);
  EXPECT_EQ(e.v.index[0], 0u);
  EXPECT_EQ(VTKMLFindUserIndex(&e.v, u"x"), 0);
}

TEST(Assoc, AddInPlaceMoveAndCleanup) {
  List a;
  int32_t g = VTKMLSetGroup(&a.v, u"G", 2, 0, 0);  // id 30 at 3
  vtkml::SetCounter(31);
  // With the counter at 31, the association gets id 32. It is placed at word 14, right after G's
  // 11 words, and word 18 holds the group id.
  int32_t s = VTKMLSetAssociation(&a.v, g, 31, 0);
  EXPECT_EQ(s, 14);
  EXPECT_EQ(a[15], 32);
  EXPECT_EQ(a[18], 30);
  // Passing the association's position as the hint adds members in place. A repeated member 31
  // changes nothing, and 33 goes to word 24 after 31 at word 23.
  EXPECT_EQ(VTKMLSetAssociation(&a.v, g, 31, s), 14);
  EXPECT_EQ(VTKMLSetAssociation(&a.v, g, 33, s), 14);
  EXPECT_EQ(a[24], 33);
  VTKMLSetUser(&a.v, u"u", 21, 2, nullptr);  // id 34, follows the association
  // User u now sits at word 14 and fills 11 words. Adding a member with the old hint moves the
  // association behind the user, to word 25.
  int32_t s2 = VTKMLSetAssociation(&a.v, g, 34, s);
  EXPECT_EQ(s2, 25);
  EXPECT_EQ(a[14], 1);
  // only user id 34 exists: cleanup keeps member 34 alone
  VTKMLAssociationCleanup(&a.v);
  EXPECT_EQ(a[s2 - 0 + 0], 5);
  EXPECT_EQ(a[s2 + 9], 33);
  EXPECT_EQ(a[s2 + 10], 0);
}

TEST(Assoc, EnumerationsAndDump) {
  List a;
  VTKMLSetGroup(&a.v, u"Sales", 4, 3, 7);
  VTKMLSetGroup(&a.v, u"Hidden", 4, 5, 7);
  char16_t* buf = nullptr;
  // Only Sales matches value 3 in slot 7; Hidden holds 5. The result is a 16-unit buffer: the name
  // followed by zeros.
  EXPECT_EQ(VTKMLItemEnum(&a.v, 4, 3, 7, &buf), 16);
  EXPECT_EQ(std::u16string(buf), u"Sales");
  for (int i = 5; i < 16; ++i) EXPECT_EQ(buf[i], 0);
  VTKMLGlobalFree(buf);
  EXPECT_EQ(VTKMLItemEnum(&a.v, 2, 3, 7, &buf), 10);
  VTKMLGlobalFree(buf);
  // An unknown group gives size 0 and leaves the buffer null, so it needs no freeing.
  EXPECT_EQ(VTKMLAssociationEnum(&a.v, 99, &buf), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(VTKMLDumpList(&a.v), 1);
}

TEST(Ids, LimitNeverWrapsIntoConstants) {
  List a;
  vtkml::SetCounter(65534);
  // 65535 is the last id handed out. The next user gets 0 and is not added.
  EXPECT_EQ(VTKMLSetUser(&a.v, u"last", 21, 2, nullptr), 65535);
  EXPECT_EQ(VTKMLSetUser(&a.v, u"over", 21, 2, nullptr), 0);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"over", 1), 0);
  // Swaps into 0 or into 5 are refused.
  EXPECT_EQ(VTKMLIdSwap(&a.v, 65535, 0), 0);
  EXPECT_EQ(VTKMLIdSwap(&a.v, 65535, 5), 0);
  // The counter outlives the List, so it is reset for later tests.
  vtkml::SetCounter(0);
}

class File : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char t[] = "/tmp/vtkmlXXXXXX";
    dir = mkdtemp(t);
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  // Widens each byte of the narrow path to one UTF-16 unit. This holds for ASCII temporary paths.
  std::u16string Path(const char* name) {
    std::string p = dir + "/" + name;
    return std::u16string(p.begin(), p.end());
  }
  std::string Bytes() {
    std::ifstream f(dir + "/USERLIST.VTU", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(File, StoreWritesHeaderCapacityAndArray) {
  List a;
  VTKMLSetUser(&a.v, u"Bob", 21, 2, nullptr);
  ASSERT_EQ(VTKMLStore(&a.v, Path("userlist.VTU").c_str()), 1);
  std::string b = Bytes();
  // 24 header bytes plus 1000 words of 2 bytes each gives 2024. The array starts at byte 24, so
  // the compared 28 bytes include its first two words.
  ASSERT_EQ(b.size(), 2024u);
  const unsigned char hdr[] = {0x51, 0, 0x55, 0, 0x4F, 0, 0x52, 0, 0x4E, 0, 0x45, 0,
                               0x4C, 0, 0x31, 0, 0x30, 0, 7, 0, 7, 0, 7, 0, 0xE8, 3, 0, 0};
  EXPECT_EQ(b.substr(0, 28), std::string(reinterpret_cast<const char*>(hdr), 28));
  EXPECT_EQ(0, std::memcmp(b.data() + 24, a.v.l, 2000));
  // Loading into a list made with capacity 10 replaces its array with the file's 1000 words.
  List c(10);
  ASSERT_EQ(VTKMLLoad(&c.v, Path("USERLIST.VTU").c_str()), 1);
  EXPECT_EQ(0, std::memcmp(c.v.l, a.v.l, 2000));
}

TEST_F(File, OtherHeaderLoadsCutFileLoadsAsFarAsItGoes) {
  List a;
  for (int i = 0; i < 40; ++i) {
    std::u16string n = u"user" + std::u16string(1, char16_t('A' + i % 26)) + char16_t('a' + i / 26);
    VTKMLSetUser(&a.v, n.c_str(), 21, 2, nullptr);
  }
  ASSERT_EQ(VTKMLStore(&a.v, Path("USERLIST.VTU").c_str()), 1);
  std::string b = Bytes();
  // Changing the first header byte and cutting the file to 1000 bytes still loads. The capacity
  // stays 1000, and only the 976 stored array bytes are copied.
  b[0] = 'X';
  b.resize(1000);
  { std::ofstream f(dir + "/USERLIST.VTU", std::ios::binary | std::ios::trunc); f << b; }
  List c(10);
  ASSERT_EQ(VTKMLLoad(&c.v, Path("USERLIST.VTU").c_str()), 1);
  EXPECT_EQ(vtkml::Cap(&c.v), 1000u);
  EXPECT_EQ(0, std::memcmp(c.v.l + 2, a.v.l + 2, 1000 - 28));
  // (1000 - 24) / 2 = 488 words came from the file, and every word after them is zero.
  for (uint32_t i = (1000 - 24) / 2; i < 1000; ++i) ASSERT_EQ(c.v.l[i], 0) << i;
}

TEST_F(File, CapacityBelowTwoRefusedAndFileKept) {
  List a;
  ASSERT_EQ(VTKMLStore(&a.v, Path("USERLIST.VTU").c_str()), 1);
  std::string before = Bytes();
  VTKML tiny;
  tiny.l = static_cast<uint16_t*>(VTKMLGlobalAlloc(8));
  tiny.l[0] = 1;
  // Storing a list whose word 0 is 1 fails and leaves the earlier file untouched.
  EXPECT_EQ(VTKMLStore(&tiny, Path("USERLIST.VTU").c_str()), 0);
  EXPECT_EQ(Bytes(), before);
  VTKMLFree(&tiny);
  std::string b = before;
  // Patching the capacity word in the file to 1 makes loading fail and leaves the array null. A
  // missing file also gives 0.
  b[24] = 1; b[25] = 0; b[26] = 0; b[27] = 0;
  { std::ofstream f(dir + "/USERLIST.VTU", std::ios::binary | std::ios::trunc); f << b; }
  List c(10);
  EXPECT_EQ(VTKMLLoad(&c.v, Path("USERLIST.VTU").c_str()), 0);
  EXPECT_EQ(c.v.l, nullptr);
  EXPECT_EQ(VTKMLLoad(&c.v, Path("missing.vtu").c_str()), 0);
}

// An append followed by a removal of the same length brings the end of the
// list back where it was; the lookups must still see the appended item.
TEST(Users, SweepAfterAppendOfSameLengthSeesTheNewGroup) {
  List a;
  VTKMLSetUser(&a.v, u"a", 59, 4, nullptr);
  VTKMLSetUser(&a.v, u"xY", 21, 2, nullptr);
  VTKMLSetGroup(&a.v, u"eve", 4, 40, 4);
  ASSERT_EQ(VTKMLGetItemId(&a.v, u"a", 1), 30);
  ASSERT_NE(VTKMLSetGroup(&a.v, u"xY", 4, 0, 0), 0);
  // User a holds 59 and eve holds 40 in slot 4, so with kind 0 only the two xY items are removed.
  VTKMLDeleteType(&a.v, 3, 4, 0);  // the user xY and the group xY hold 3 in slot 4
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"xY", 1), 0);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"xY", 4), 0);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"eve", 4), 32);
  EXPECT_EQ(VTKMLGetItemId(&a.v, u"a", 1), 30);
}

// The service list and an import's working copy are worked on by different
// threads at the same time: each list's lookup state must stay its own while
// other lists come and go.
TEST(Lists, ListsWorkedOnByTwoThreadsAtOnceKeepTheirItems) {
  constexpr int kRounds = 1500, kUsers = 12;
  // Each thread makes and frees its own lists with names under its own tag. Every lookup right
  // after an insert must find a nonzero id, so each thread must reach kRounds * kUsers hits.
  auto work = [](char16_t tag, int* found) {
    for (int round = 0; round < kRounds; ++round) {
      VTKML list;
      VTKMLInit(&list, 1000);
      for (int i = 0; i < kUsers; ++i) {
        std::u16string name = std::u16string(1, tag) + u"user";
        for (char c : std::to_string(i)) name += char16_t(c);
        VTKMLSetUser(&list, name.c_str(), 21, 2, nullptr);
        if (VTKMLGetItemId(&list, name.c_str(), VTKML_USER) != 0) ++*found;
      }
      VTKMLFree(&list);
    }
  };
  int found_a = 0, found_b = 0;
  std::thread ta(work, u'a', &found_a), tb(work, u'b', &found_b);
  ta.join();
  tb.join();
  EXPECT_EQ(found_a, kRounds * kUsers);
  EXPECT_EQ(found_b, kRounds * kUsers);
}
