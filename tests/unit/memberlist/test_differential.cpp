// The fast forms against the plain forms: random lists (dangling references,
// duplicate names, associations, large ids), random operations, identical
// results and bytes after every step.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"

using namespace vtk;

namespace {
std::u16string Name(std::mt19937& r) {
  static const char16_t* pool[] = {u"ann", u"Ann", u"bob", u"BOB", u"carl", u"dora", u"eve",
                                   u"grp", u"Grp", u"x_y", u"xY", u"zed"};
  return pool[r() % 12];
}

void RandomList(VTKML* v, std::mt19937& r) {
  VTKMLInit(v, 600 + int(r() % 400));
  uint32_t cap = vtkml::Cap(v), p = 3;
  int n = int(r() % 25);
  for (int i = 0; i < n; ++i) {
    int kind = std::vector<int>{1, 1, 2, 4, 5}[r() % 5];
    auto id = [&]() -> uint16_t {
      switch (r() % 4) {
        case 0: return uint16_t(30 + r() % 40);
        case 1: return uint16_t(20000 + r() % 60);
        case 2: return uint16_t(40000 + r() % 30000);
        default: return uint16_t(30 + r() % 30);
      }
    };
    std::vector<uint16_t> item = {uint16_t(kind), id()};
    for (int s = 2; s <= 8; ++s) item.push_back(r() % 3 == 0 ? id() : uint16_t(r() % 2 ? 3 : 21));
    if (kind == 5) {
      int m = 1 + int(r() % 5);
      for (int k = 0; k < m; ++k) item.push_back(id());
    } else {
      for (char16_t c : Name(r)) item.push_back(c);
    }
    item.push_back(0);
    if (p + item.size() + 2 >= cap) break;
    std::copy(item.begin(), item.end(), v->l + p);
    p += uint32_t(item.size());
  }
}

struct Pair {
  VTKML a, b;
};

bool Same(const VTKML& a, const VTKML& b, std::string* why) {
  uint32_t ca = vtkml::Cap(&a), cb = vtkml::Cap(&b);
  if (ca != cb) { *why = "capacity"; return false; }
  if (std::memcmp(a.l, b.l, size_t(ca) * 2) != 0) { *why = "bytes"; return false; }
  if ((a.index == nullptr) != (b.index == nullptr)) { *why = "index presence"; return false; }
  if (a.index && std::memcmp(a.index, b.index, (size_t(a.index[0]) + 1) * 4) != 0) { *why = "index"; return false; }
  return true;
}

template <class F>
void Both(Pair& p, F&& op, int step, uint32_t seed) {
  uint32_t counter = vtkml::Counter();
  vtkml::SetFastPaths(true);
  int64_t ra = op(&p.a);
  uint32_t ca = vtkml::Counter();
  vtkml::SetCounter(counter);
  vtkml::SetFastPaths(false);
  int64_t rb = op(&p.b);
  vtkml::SetFastPaths(true);
  ASSERT_EQ(ca, vtkml::Counter()) << "seed " << seed << " step " << step;
  ASSERT_EQ(ra, rb) << "seed " << seed << " step " << step;
  std::string why;
  ASSERT_TRUE(Same(p.a, p.b, &why)) << why << " seed " << seed << " step " << step;
}
}  // namespace

TEST(Differential, FastAndPlainFormsAgree) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 r(seed);
    Pair p;
    RandomList(&p.a, r);
    uint32_t cap = vtkml::Cap(&p.a);
    VTKMLInit(&p.b, int(cap));
    std::memcpy(p.b.l, p.a.l, size_t(cap) * 2);
    vtkml::SetCounter(r() % 2 ? 0 : 100 + r() % 100);
    int32_t hint_a = 0;
    for (int step = 0; step < 40; ++step) {
      std::u16string n = Name(r), m = Name(r);
      int32_t id = int32_t(r() % 3 ? 30 + r() % 40 : 20000 + r() % 60);
      int32_t id2 = int32_t(30 + r() % 40);
      int32_t slot = 2 + int32_t(r() % 7);
      int32_t value = r() % 2 ? 3 : 21;
      int32_t kind = std::vector<int32_t>{0, 1, 2, 4}[r() % 4];
      int which = int(r() % 17);
      bool use_hint = r() % 2;
      auto op = [&](VTKML* v) -> int64_t {
        char16_t out[260] = {};
        int64_t res = 0;
        switch (which) {
          case 0: { int32_t h = use_hint ? hint_a : 0; res = VTKMLSetUser(v, n.c_str(), value, slot, &h); res = res * 100000 + h; break; }
          case 1: res = VTKMLSetGroup(v, n.c_str(), r() % 2 ? 2 : 4, value, r() % 2 ? slot : 0); break;
          case 2: res = VTKMLGetItemId(v, n.c_str(), kind ? kind : 1); break;
          case 3: res = VTKMLSetAssociation(v, id2, id, 0); break;
          case 4: res = VTKMLAssociationCleanup(v); break;
          case 5: res = VTKMLDeleteType(v, value, slot, kind); break;
          case 6: res = VTKMLRebase(v); break;
          case 7: res = VTKMLGetItemFromId(v, out, id2, kind ? kind : 1); res = res * 1000 + out[0]; break;
          case 8: res = VTKMLGetUser(v, n.c_str(), slot); break;
          case 9: res = VTKMLRenameGroup(v, n.c_str(), m.c_str()); break;
          case 10: res = VTKMLDeleteUser(v, n.c_str()); break;
          case 11: res = VTKMLDeleteGroup(v, n.c_str(), r() % 2 ? 2 : 4); break;
          case 12: res = VTKMLSetUserAndGroup(v, n.c_str(), m.c_str(), 4); break;
          case 13: res = VTKMLClearTags(v, 2); break;
          case 14: res = VTKMLDeleteUserFast(v, 3 + int32_t(r() % 60)); break;
          case 15: res = VTKMLIdSwap(v, id, id2); break;
          case 16: res = VTKMLGetGroupFromUser(v, n.c_str(), out, 4); res = res * 1000 + out[0]; break;
        }
        return res;
      };
      // Operations draw from r inside op: give both runs the same draws.
      std::mt19937 saved = r;
      auto op_a = [&](VTKML* v) { r = saved; return op(v); };
      Both(p, op_a, step, seed);
      if (which == 0) {
        r = saved;
        int32_t h = use_hint ? hint_a : 0;
        (void)h;
      }
      if (::testing::Test::HasFatalFailure()) break;
      if (which == 0 && r() % 3 == 0) hint_a = 0;
    }
    VTKMLFree(&p.a);
    VTKMLFree(&p.b);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Differential, LargeListsRenumberAlike) {
  // Ids above 20,000 with items moved out of id order: parking values collide.
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 r(seed);
    Pair p;
    VTKMLInit(&p.a, 1000);
    vtkml::SetCounter(20990);  // ids collide with the parking values next + 20000
    int32_t all = VTKMLSetGroup(&p.a, u" All Users", 2, 21, 2);
    for (int i = 0; i < 3000; ++i) {
      std::u16string n = u"u" + std::u16string(1, char16_t(0x100 + i % 200)) + char16_t(0x400 + i / 200);
      int32_t id = VTKMLSetUser(&p.a, n.c_str(), 21, 2, nullptr);
      VTKMLSetAssociation(&p.a, all, id, 0);
      if (i % 100 == 99) {
        std::u16string g = u"g" + std::u16string(1, char16_t(0x100 + i / 100));
        int32_t gid = VTKMLSetGroup(&p.a, g.c_str(), 2, 21, 2);
        VTKMLSetAssociation(&p.a, gid, id, 0);
        VTKMLSetAssociation(&p.a, all, 31 + int32_t(r() % 100), 0);  // moves " All Users" to the end
      }
    }
    VTKMLDeleteUserFast(&p.a, 3 + 10 * int32_t(r() % 50));
    uint32_t cap = vtkml::Cap(&p.a);
    VTKMLInit(&p.b, int(cap));
    std::memcpy(p.b.l, p.a.l, size_t(cap) * 2);
    Both(p, [](VTKML* v) -> int64_t { return VTKMLRebase(v); }, 0, seed);
    VTKMLFree(&p.a);
    VTKMLFree(&p.b);
  }
}
