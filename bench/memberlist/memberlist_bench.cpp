// A synthetic domain built the way the directory import builds the list:
// tags cleared, users set with position hints and made members of
// " All Users", domain groups with their members, equivalence groups assigned
// to users, association cleanup, the sweep of unseen groups and users,
// renumbering. Then store, load and 1,000,000 VTKMLGetGroupFromUser lookups.
// Prints each phase's time, and the plain reference forms against the module
// for the same build at 5,000 and 10,000 items.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"
#include "reference/vtkml_reference.h"

using namespace vtk;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The operations the import calls: the module's, or the plain reference's.
struct Ops {
  int32_t (*set_user)(VTKML*, const char16_t*, int32_t, int32_t, int32_t*);
  int32_t (*set_group)(VTKML*, const char16_t*, int32_t, int32_t, int32_t);
  int32_t (*get_item_id)(VTKML*, const char16_t*, int32_t);
  int32_t (*set_association)(VTKML*, int32_t, int32_t, int32_t);
  int32_t (*cleanup)(VTKML*);
  int32_t (*delete_type)(VTKML*, int32_t, int32_t, int32_t);
  int32_t (*set_user_and_group)(VTKML*, const char16_t*, const char16_t*, int32_t);
  int32_t (*rebase)(VTKML*);
};
const Ops kModule = {VTKMLSetUser, VTKMLSetGroup, VTKMLGetItemId, VTKMLSetAssociation,
                     VTKMLAssociationCleanup, VTKMLDeleteType, VTKMLSetUserAndGroup, VTKMLRebase};
const Ops kReference = {ref::SetUser, ref::SetGroup, ref::GetItemId, ref::SetAssociation,
                        ref::AssociationCleanup, ref::DeleteType, ref::SetUserAndGroup, ref::Rebase};

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Domain {
  std::vector<std::u16string> users, groups, equiv, stale_users, stale_groups;
  std::vector<std::vector<int>> members;  // per group: indexes into users
  std::vector<int> equiv_of;              // per user: index into equiv, or -1
};

Domain MakeDomain(int users, int groups, int memberships, int equiv, uint32_t seed) {
  std::mt19937 r(seed);
  Domain d;
  for (int i = 0; i < users; ++i) d.users.push_back(U16("user" + std::to_string(i * 7919 % 1000003)));
  for (int i = 0; i < groups; ++i) d.groups.push_back(U16("Group " + std::to_string(i)));
  for (int i = 0; i < equiv; ++i) d.equiv.push_back(U16("Equivalent " + std::to_string(i)));
  for (int i = 0; i < users / 100; ++i) d.stale_users.push_back(U16("gone" + std::to_string(i)));
  for (int i = 0; i < groups / 100 + 1; ++i) d.stale_groups.push_back(U16("Gone group " + std::to_string(i)));
  d.members.resize(size_t(groups));
  for (int k = 0; k < memberships; ++k) d.members[r() % groups].push_back(int(r() % users));
  d.equiv_of.assign(size_t(users), -1);
  for (int i = 0; i < users; ++i)
    if (r() % 4 == 0) d.equiv_of[size_t(i)] = int(r() % equiv);
  return d;
}

struct Times {
  double seed_list = 0, users = 0, groups = 0, equiv = 0, cleanup = 0, sweep = 0, rebase = 0;
  double total() const { return users + groups + equiv + cleanup + sweep + rebase; }
};

// The list as a previous run left it (half the users, and accounts the domain
// no longer has), then the import on top of it.
Times Build(VTKML* list, const Domain& d, const Ops& ops) {
  Times tm;
  auto t0 = Clock::now();
  VTKMLInit(list, 1000);
  // Half the domain's users, with accounts since removed spread among them.
  for (auto& g : d.stale_groups) ops.set_group(list, g.c_str(), VTKML_GROUP, 21, 2);
  for (size_t i = 0, k = 0; i < d.users.size() / 2; ++i) {
    int32_t hint = 0;
    ops.set_user(list, d.users[i].c_str(), 21, 2, &hint);
    if (i % 50 == 0 && k < d.stale_users.size()) ops.set_user(list, d.stale_users[k++].c_str(), 21, 2, &hint);
  }
  auto t1 = Clock::now();
  tm.seed_list = Ms(t0, t1);

  VTKMLClearTags(list, 2);
  int32_t all = ops.set_group(list, u" All Users", VTKML_GROUP, 21, 2);
  int32_t first = 0, last = -1;
  auto flush = [&] {
    for (int32_t k = first; k <= last; ++k) ops.set_association(list, all, k, 0);
  };
  for (size_t i = 0; i < d.users.size(); ++i) {
    int32_t hint = 0;
    int32_t id = ops.set_user(list, d.users[i].c_str(), 21, 2, &hint);
    if (id > 0) {
      if (last >= first && id == last + 1) {
        last = id;
      } else {
        flush();
        first = last = id;
      }
    }
    ops.set_user(list, d.users[i].c_str(), int32_t(4 + i % 3), 8, &hint);
  }
  flush();
  auto t2 = Clock::now();
  tm.users = Ms(t1, t2);

  int32_t previous = 0;
  for (size_t g = 0; g < d.groups.size(); ++g) {
    int32_t gid = ops.set_group(list, d.groups[g].c_str(), VTKML_GROUP, 21, 2);
    if (gid <= 0) continue;
    for (int m : d.members[g]) {
      const char16_t* name = d.users[size_t(m)].c_str();
      int32_t uid = ops.get_item_id(list, name, VTKML_USER);
      if (uid == 0) {
        int32_t hint = 0;
        uid = ops.set_user(list, name, 21, 2, &hint);
        if (uid > 0) ops.set_association(list, all, uid, 0);
      } else {
        previous = ops.set_association(list, gid, uid, previous);
      }
    }
  }
  auto t3 = Clock::now();
  tm.groups = Ms(t2, t3);

  for (size_t i = 0; i < d.users.size(); ++i)
    if (d.equiv_of[i] >= 0)
      ops.set_user_and_group(list, d.users[i].c_str(), d.equiv[size_t(d.equiv_of[i])].c_str(), 4);
  auto t4 = Clock::now();
  tm.equiv = Ms(t3, t4);

  ops.cleanup(list);
  auto t5 = Clock::now();
  ops.delete_type(list, 3, 2, VTKML_GROUP);
  ops.delete_type(list, 3, 2, VTKML_USER);
  VTKMLClearTags(list, 2);
  auto t6 = Clock::now();
  ops.rebase(list);
  auto t7 = Clock::now();
  ops.cleanup(list);
  auto t8 = Clock::now();
  tm.cleanup = Ms(t4, t5) + Ms(t7, t8);
  tm.sweep = Ms(t5, t6);
  tm.rebase = Ms(t6, t7);
  return tm;
}

int Items(VTKML* list) {
  int n = 0;
  vtkml::Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) ++n;
  return n;
}

void PrintTimes(const char* what, const Times& t) {
  printf("%-10s users %8.1f  groups %8.1f  equiv %8.1f  cleanup %8.1f  sweep %8.1f  rebase %8.1f  total %9.1f ms\n",
         what, t.users, t.groups, t.equiv, t.cleanup, t.sweep, t.rebase, t.total());
}

// The same build through the module and through the reference; the lists
// must come out byte for byte the same.
void Compare(int users) {
  int groups = users * 3 / 40, memberships = users * 3, equiv = 50;
  Domain d = MakeDomain(users, groups, memberships, equiv, 7);
  VTKML fast, plain;
  vtkml::SetCounter(0);
  Times tf = Build(&fast, d, kModule);
  vtkml::SetCounter(0);
  vtkml::SetFastPaths(false);
  Times tp = Build(&plain, d, kReference);
  vtkml::SetFastPaths(true);
  int items = Items(&fast);
  uint32_t cap = vtkml::Cap(&fast);
  bool same = cap == vtkml::Cap(&plain) && std::equal(fast.l, fast.l + cap, plain.l);
  printf("\n%d items (%d users, %d groups, %d memberships, %d equivalence groups): %s\n", items, users,
         groups, memberships, equiv, same ? "identical lists" : "LISTS DIFFER");
  PrintTimes("module", tf);
  PrintTimes("reference", tp);
  printf("reference / module: build %.0fx  (users %.0fx, groups %.0fx, equiv %.0fx, cleanup %.0fx, sweep %.0fx, rebase %.0fx)\n",
         tp.total() / tf.total(), tp.users / tf.users, tp.groups / tf.groups, tp.equiv / tf.equiv,
         tp.cleanup / tf.cleanup, tp.sweep / tf.sweep, tp.rebase / tf.rebase);
  VTKMLFree(&fast);
  VTKMLFree(&plain);
}

}  // namespace

int main(int argc, char** argv) {
  bool compare = !(argc > 1 && std::string(argv[1]) == "--no-reference");
  char tmpl[] = "/tmp/vtk-memberlist-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::u16string path = U16(dir + "/USERLIST.VTU");

  Domain d = MakeDomain(40000, 3000, 120000, 200, 1);
  VTKML list;
  vtkml::SetCounter(0);
  Times t = Build(&list, d, kModule);
  auto s0 = Clock::now();
  int32_t stored = VTKMLStore(&list, path.c_str());
  auto s1 = Clock::now();
  printf("40,000 users, 3,000 domain groups, 120,000 memberships, 200 equivalence groups: %d items, %u words\n",
         Items(&list), vtkml::Cap(&list));
  printf("previous list %.1f ms\n", t.seed_list);
  PrintTimes("build", t);
  printf("store %.1f ms (%s)\n", Ms(s0, s1), stored ? "ok" : "FAILED");
  printf("build + rebase + store: %.1f ms\n", t.total() + Ms(s0, s1));

  VTKML loaded;
  auto l0 = Clock::now();
  int32_t ok = VTKMLLoad(&loaded, path.c_str());
  auto l1 = Clock::now();
  printf("load (with its rebase) %.1f ms (%s)\n", Ms(l0, l1), ok ? "ok" : "FAILED");

  std::mt19937 r(3);
  char16_t out[260];
  int found = 0;
  auto q0 = Clock::now();
  for (int i = 0; i < 1000000; ++i)
    found += VTKMLGetGroupFromUser(&loaded, d.users[r() % d.users.size()].c_str(), out, 4);
  auto q1 = Clock::now();
  printf("1,000,000 VTKMLGetGroupFromUser: %.1f ms (%.0f ns each, %d with a group)\n", Ms(q0, q1),
         Ms(q0, q1), found);
  // The same lookups through the index alone: the part of the time that is
  // not the debug trace lines each VTKMLGetGroupFromUser writes.
  int hits = 0;
  auto f0 = Clock::now();
  for (int i = 0; i < 1000000; ++i)
    hits += VTKMLFindUserIndex(&loaded, d.users[r() % d.users.size()].c_str()) != 0;
  auto f1 = Clock::now();
  printf("1,000,000 VTKMLFindUserIndex: %.1f ms (%d found)\n", Ms(f0, f1), hits);
  VTKMLFree(&list);
  VTKMLFree(&loaded);
  unlink((dir + "/USERLIST.VTU").c_str());
  rmdir(dir.c_str());

  if (compare) {
    Compare(4500);
    Compare(9000);
  }
  return 0;
}
