// The module against the plain reference forms: random lists (dangling
// references, duplicate names and ids, associations between items, ids near
// the parking values and the top of the range, stray words past the end
// mark), random operations, identical results, counter, bytes and index after
// every step. Each case runs once with the fast paths and once with them off,
// so that the module's own fallbacks are held to the reference as well.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"
#include "reference/vtkml_reference.h"

using namespace vtk;

namespace {
const char16_t* const kNames[] = {u"ann", u"Ann", u"bob", u"BOB", u"carl", u"dora",
                                  u"eve", u"grp", u"Grp", u"x_y", u"xY",  u"zed"};
constexpr int kNameCount = 12;

uint16_t RandomId(std::mt19937& r) {
  switch (r() % 5) {
    case 0: return uint16_t(30 + r() % 40);      // ids of the list itself
    case 1: return uint16_t(20030 + r() % 60);   // parking values of those ids
    case 2: return uint16_t(40000 + r() % 25536);
    case 3: return uint16_t(r() % 30 + 1);       // slot constants
    default: return uint16_t(30 + r() % 30);
  }
}

void RandomList(VTKML* v, std::mt19937& r) {
  VTKMLInit(v, 400 + int(r() % 500));
  uint32_t cap = vtkml::Cap(v), p = 3;
  int n = int(r() % 30);
  for (int i = 0; i < n; ++i) {
    uint16_t kind = std::vector<uint16_t>{1, 1, 2, 4, 5}[r() % 5];
    std::vector<uint16_t> item = {kind, r() % 8 ? RandomId(r) : uint16_t(30 + i)};
    for (int s = 2; s <= 8; ++s) item.push_back(r() % 3 == 0 ? RandomId(r) : uint16_t(r() % 2 ? 3 : 21));
    if (kind == 5) {
      int m = int(r() % 6);  // 0 members: a bare header, as clients may send
      for (int k = 0; k < m; ++k) item.push_back(RandomId(r));
    } else {
      for (const char16_t* c = kNames[r() % kNameCount]; *c; ++c) item.push_back(*c);
    }
    item.push_back(0);
    if (p + item.size() + 12 >= cap) break;
    std::copy(item.begin(), item.end(), v->l + p);
    p += uint32_t(item.size());
  }
  if (r() % 8 == 0)  // stray words after the end mark
    for (uint32_t i = p + 1 + r() % 5; i < cap && i < p + 12; ++i) v->l[i] = uint16_t(1 + r() % 100);
}

struct Args {
  int which;
  std::u16string n, m;
  int32_t id, id2, slot, value, kind, pos;
  bool use_hint;
};

Args Draw(std::mt19937& r) {
  Args a;
  a.which = int(r() % 22);
  a.n = kNames[r() % kNameCount];
  a.m = kNames[r() % kNameCount];
  a.id = r() % 3 ? int32_t(30 + r() % 40) : int32_t(RandomId(r));
  a.id2 = int32_t(30 + r() % 40);
  a.slot = 2 + int32_t(r() % 7);
  a.value = r() % 2 ? 3 : 21;
  a.kind = std::vector<int32_t>{0, 1, 2, 4}[r() % 4];
  a.pos = 3 + int32_t(r() % 80);
  a.use_hint = r() % 2;
  return a;
}

// One operation on one list, through the module or through the reference.
int64_t Apply(const Args& a, VTKML* v, int32_t& hint, bool reference) {
  char16_t out[260] = {};
  const char16_t* n = a.n.c_str();
  const char16_t* m = a.m.c_str();
  int32_t kind = a.kind ? a.kind : 5;  // 5: a name against the members of associations
  int32_t gkind = a.kind == 2 ? 2 : a.kind == 0 ? 5 : 4;  // a caller may name any kind
  auto with_index = [&] {  // the module rebuilds a missing index on lookup; so does the reference side
    if (reference && !v->index) ref::Rebase(v);
  };
  switch (a.which) {
    case 0: {
      int32_t h = a.use_hint ? hint : 0;
      int64_t id = reference ? ref::SetUser(v, n, a.value, a.slot, &h) : VTKMLSetUser(v, n, a.value, a.slot, &h);
      hint = h;
      return id;
    }
    case 1: return reference ? ref::SetGroup(v, n, gkind, a.value, a.slot % 2 ? a.slot : 0)
                             : VTKMLSetGroup(v, n, gkind, a.value, a.slot % 2 ? a.slot : 0);
    case 2: return reference ? ref::GetItemId(v, n, kind) : VTKMLGetItemId(v, n, kind);
    case 3: return reference ? ref::SetAssociation(v, a.id2, a.id, 0) : VTKMLSetAssociation(v, a.id2, a.id, 0);
    case 4: return reference ? ref::AssociationCleanup(v) : VTKMLAssociationCleanup(v);
    case 5: return reference ? ref::DeleteType(v, a.value, a.slot, a.kind) : VTKMLDeleteType(v, a.value, a.slot, a.kind);
    case 6: return reference ? ref::Rebase(v) : VTKMLRebase(v);
    case 7: {
      int64_t r = reference ? ref::GetItemFromId(v, out, a.id2, a.kind ? a.kind : 5)
                            : VTKMLGetItemFromId(v, out, a.id2, a.kind ? a.kind : 5);
      return r * 1000 + out[0];
    }
    case 8: with_index(); return VTKMLGetUser(v, n, a.slot);
    case 9: return reference ? ref::RenameGroup(v, n, m) : VTKMLRenameGroup(v, n, m);
    case 10: return reference ? ref::DeleteUser(v, n) : VTKMLDeleteUser(v, n);
    case 11: return reference ? ref::DeleteGroup(v, n, gkind) : VTKMLDeleteGroup(v, n, gkind);
    case 12: return reference ? ref::SetUserAndGroup(v, n, m, 4) : VTKMLSetUserAndGroup(v, n, m, 4);
    case 13: return VTKMLClearTags(v, a.slot);
    case 14: return VTKMLDeleteUserFast(v, a.pos);
    case 15: return reference ? ref::IdSwap(v, a.id, a.id2) : VTKMLIdSwap(v, a.id, a.id2);
    case 16: {
      with_index();
      int64_t r = VTKMLGetGroupFromUser(v, n, out, 4);
      return r * 1000 + out[0];
    }
    case 17: return reference ? ref::SetDefaultGroup(v, n) : VTKMLSetDefaultGroup(v, n);
    case 18: {  // several members for one group in a row, as the import adds them
      int64_t last = 0;
      for (int32_t k = 0; k < 4; ++k)
        last = reference ? ref::SetAssociation(v, a.id2, a.id + k, int32_t(last))
                         : VTKMLSetAssociation(v, a.id2, a.id + k, int32_t(last));
      return last;
    }
    case 19: {
      char16_t* buf = nullptr;
      int64_t size = VTKMLAssociationEnum(v, a.id2, &buf);
      std::u16string names = buf ? std::u16string(buf, size_t(size)) : u"";
      VTKMLGlobalFree(buf);
      return size * 1000 + int64_t(std::hash<std::u16string>()(names) % 1000);
    }
    case 20: return VTKMLGetItemFromIdOld(v, out, a.id2, kind) * 1000 + out[0];
    default: return reference ? ref::DeleteType(v, 3, 2, a.kind) : VTKMLDeleteType(v, 3, 2, a.kind);
  }
}

std::string Diff(const VTKML& a, const VTKML& b) {
  uint32_t ca = vtkml::Cap(&a), cb = vtkml::Cap(&b);
  if (ca != cb) return "capacity";
  for (uint32_t i = 0; i < ca; ++i)
    if (a.l[i] != b.l[i]) return "word " + std::to_string(i);
  if ((a.index == nullptr) != (b.index == nullptr)) return "index presence";
  if (a.index && std::memcmp(a.index, b.index, (size_t(a.index[0]) + 1) * 4) != 0) return "index";
  return "";
}

// Runs seeds [first, last] with the fast paths on or off; stops at the first difference.
void RunSeeds(uint32_t first, uint32_t last, bool fast) {
  vtkml::SetFastPaths(fast);
  for (uint32_t seed = first; seed <= last; ++seed) {
    std::mt19937 r(seed);
    VTKML a, b;
    RandomList(&a, r);
    uint32_t cap = vtkml::Cap(&a);
    VTKMLInit(&b, int(cap));
    std::memcpy(b.l, a.l, size_t(cap) * 2);
    uint32_t start = r() % 2 ? 0 : r() % 4 ? 100 + r() % 100 : 65500 + r() % 30;
    vtkml::SetCounter(start);
    int32_t hint = 0;
    for (int step = 0; step < 40; ++step) {
      Args args = Draw(r);
      uint32_t counter = vtkml::Counter();
      int32_t ha = hint, hb = hint;
      int64_t ra = Apply(args, &a, ha, false);
      uint32_t after = vtkml::Counter();
      vtkml::SetCounter(counter);
      int64_t rb = Apply(args, &b, hb, true);
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                          " operation " + std::to_string(args.which) + (fast ? " fast" : " fallback");
      ASSERT_EQ(ra, rb) << where;
      ASSERT_EQ(ha, hb) << where;
      ASSERT_EQ(after, vtkml::Counter()) << where;
      std::string diff = Diff(a, b);
      ASSERT_EQ(diff, "") << where;
      hint = r() % 3 ? ha : 0;
    }
    VTKMLFree(&a);
    VTKMLFree(&b);
  }
  vtkml::SetFastPaths(true);
}

class RandomLists : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(RandomLists, ModuleAndReferenceAgree) {
  auto [fast, block] = GetParam();
  RunSeeds(uint32_t(block) * 100 + 1, uint32_t(block) * 100 + 100, fast);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomLists,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, 6)));

// Long lists built as the import builds them, with the counter started so
// that new ids collide with the parking values next + 20000, and an
// association that keeps moving behind new items; renumbered both ways.
class LargeLists : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LargeLists, RenumberAlike) {
  uint32_t seed = GetParam();
  std::mt19937 r(seed);
  VTKML a, b;
  VTKMLInit(&a, 1000);
  vtkml::SetCounter(20990 + seed * 7);
  int32_t all = VTKMLSetGroup(&a, u" All Users", 2, 21, 2);
  for (int i = 0; i < 1500; ++i) {
    std::u16string n = u"u" + std::u16string(1, char16_t(0x100 + i % 200)) + char16_t(0x400 + i / 200);
    int32_t id = VTKMLSetUser(&a, n.c_str(), 21, 2, nullptr);
    VTKMLSetAssociation(&a, all, id, 0);
    if (i % 100 == 99) {
      std::u16string g = u"g" + std::u16string(1, char16_t(0x100 + i / 100));
      int32_t gid = VTKMLSetGroup(&a, g.c_str(), 2, 21, 2);
      VTKMLSetAssociation(&a, gid, id, 0);
      VTKMLSetAssociation(&a, all, 31 + int32_t(r() % 100), 0);  // dangling or not
    }
  }
  VTKMLDeleteUserFast(&a, 3 + 10 * int32_t(r() % 50));  // may cut an item: shifted words
  uint32_t cap = vtkml::Cap(&a);
  VTKMLInit(&b, int(cap));
  std::memcpy(b.l, a.l, size_t(cap) * 2);
  vtkml::SetCounter(0);
  EXPECT_EQ(VTKMLRebase(&a), 1);
  EXPECT_EQ(ref::Rebase(&b), 1);
  EXPECT_EQ(Diff(a, b), "");
  VTKMLAssociationCleanup(&a);
  ref::AssociationCleanup(&b);
  VTKMLDeleteType(&a, 21, 2, 2);
  ref::DeleteType(&b, 21, 2, 2);
  EXPECT_EQ(Diff(a, b), "");
  VTKMLFree(&a);
  VTKMLFree(&b);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LargeLists, ::testing::Values(1u, 2u, 3u));
}  // namespace
