// Renumbering, the sorted name index and the search through it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/fault.h"
#include "diag/location.h"
#include "diag/trace.h"
#include "memberlist/accel.h"
#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"
#include "platform/registry.h"
#include "platform/win.h"

namespace vtk {
using namespace vtkml;

namespace vtkml {
namespace {
// Compares stored names under the fold, whole length (a strict order, also
// for damaged names longer than 250 units).
bool NameLess(const uint16_t* a, uint32_t alen, const uint16_t* b, uint32_t blen) {
  uint32_t n = std::min(alen, blen);
  for (uint32_t i = 0; i < n; ++i) {
    char16_t x = Fold(char16_t(a[i])), y = Fold(char16_t(b[i]));
    if (x != y) return x < y;
  }
  return alen < blen;
}
}  // namespace

void BuildIndex(VTKML* list) {
  SetLocation(3.659);
  VTKMLGetNextItemId(nullptr);
  if (list->index) { VTKMLGlobalFree(list->index); list->index = nullptr; }
  std::vector<uint32_t> all, entries, ends;
  // The by-id table is usable only when every item carries 30 + its ordinal
  // (not so after a renumbering that ran out of ids or met duplicate ids).
  bool sequential = true;
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    if (Field(list->l, p, t, 1) != VTKML_FIRSTID + all.size()) sequential = false;
    all.push_back(p);
    if (list->l[p] != VTKML_ASSOCIATION) { entries.push_back(p); ends.push_back(t); }
  }
  uint32_t items = uint32_t(all.size()), n = uint32_t(entries.size());
  uint32_t trailer_word = 1 + n + ((1 + n) & 1);
  size_t words = std::max<size_t>(items + 1, size_t(trailer_word) + 4 + items);
  auto* block = static_cast<uint32_t*>(VTKMLGlobalAlloc(words * 4));
  SetLocation(3.66);
  if (!block) return;
  list->index = block;
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  WriteDebugTrace("Initiating a sort of the vtkml index");
  const uint16_t* l = list->l;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    uint32_t pa = entries[a], pb = entries[b];
    return NameLess(l + pa + 9, NameLen(pa, ends[a]), l + pb + 9, NameLen(pb, ends[b]));
  });
  WriteDebugTrace("Done sorting the vtkml index");
  block[0] = n;
  for (uint32_t i = 0; i < n; ++i) block[1 + i] = entries[order[i]];
  auto* tr = reinterpret_cast<IndexTrailer*>(block + trailer_word);
  tr->magic = kTrailerMagic;
  tr->clean = sequential ? 1 : 0;
  tr->items = items;
  uint32_t* table = reinterpret_cast<uint32_t*>(tr + 1);
  for (uint32_t i = 0; i < items; ++i) table[i] = all[i];
  SetLocation(3.661);
}
}  // namespace vtkml

namespace {
// The words that renumbering treats as references: the id, the slots and,
// in associations, the members (all before the item's terminator).
template <class F>
void ForEachRefWord(VTKML* list, F&& f) {
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    uint32_t last = list->l[p] == VTKML_ASSOCIATION ? t : std::min(t, p + 9);
    for (uint32_t i = p + 1; i < last; ++i) f(list->l[i]);
  }
}

int32_t IdSwapBody(VTKML* list, uint32_t from, uint32_t to) {
  ForEachRefWord(list, [&](uint16_t& word) {
    if (word == from) word = uint16_t(to);
  });
  return 1;
}

// Renumbering: the mapping that the sequence of swaps (each item's id to
// 30, 31, ... in array order, the holders of the target parked first)
// produces, computed in one pass over the items and applied in a second.
// Parking goes to next + 20000 when that value is free; when it is taken
// (lists that came with such ids) or beyond 65535, to the nearest free value
// (ParkValue), so that two ids never merge. The renumbering stops at an item
// without an id or when no value is free.
bool RenumberFast(VTKML* list) {
  std::vector<int32_t> cur(65536), at(65536, -1);  // original -> current, current -> original
  std::vector<uint64_t> held(1024, 0);
  auto set_held = [&](uint32_t v, bool on) {
    if (on) held[v >> 6] |= 1ull << (v & 63);
    else held[v >> 6] &= ~(1ull << (v & 63));
  };
  for (uint32_t v = 0; v < 65536; ++v) cur[v] = int32_t(v);
  ForEachRefWord(list, [&](uint16_t& word) {
    at[word] = word;
    set_held(word, true);
  });
  auto is_held = [&](uint32_t v) { return (held[v >> 6] >> (v & 63)) & 1; };
  auto move = [&](uint32_t from, uint32_t to) {  // every holder of from now holds to (to is free)
    int32_t orig = at[from];
    if (orig < 0) return;
    at[from] = -1;
    set_held(from, false);
    at[to] = orig;
    cur[orig] = int32_t(to);
    set_held(to, true);
  };
  bool complete = true;
  uint32_t next = VTKML_FIRSTID;
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    if (next > uint32_t(VTKML_LASTID)) { complete = false; break; }
    uint32_t orig = Field(list->l, p, t, 1);
    if (orig == 0) { complete = false; break; }
    uint32_t id = uint32_t(cur[orig]);
    if (id != next) {
      if (is_held(next)) {
        uint32_t park = ParkValue(next, is_held);
        if (park == 0) { complete = false; break; }
        move(next, park);
      }
      move(id, next);
    }
    ++next;
  }
  ForEachRefWord(list, [&](uint16_t& word) { word = uint16_t(cur[word]); });
  return complete;
}
}  // namespace

int32_t VTKMLIdSwap(VTKML* list, int32_t from, int32_t to) {
  return Guarded<int32_t>("LogError -- VTKMLIdSwap", 1, [&]() -> int32_t {
    SetLocation(3.653);
    if (!HasStorage(list)) return 0;
    // An id never becomes 0 (a terminator) or a slot constant.
    if (to < VTKML_FIRSTID || to > VTKML_LASTID) return 0;
    SetLocation(3.654);
    if (from >= 0 && from <= VTKML_LASTID && from != to) {
      IdSwapBody(list, uint32_t(from), uint32_t(to));
      IndexChanged(list);
      AccelDrop(list->l);
    }
    SetLocation(3.656);
    return 1;
  });
}

int32_t VTKMLRebase(VTKML* list) {
  return Guarded<int32_t>("LogError -- VTKMLRebase", 1, [&]() -> int32_t {
    SetLocation(3.657);
    if (!HasStorage(list)) return 0;
    SetLocation(3.658);
    RenumberFast(list);
    AccelDrop(list->l);
    BuildIndex(list);
    SetLocation(3.6612);
    return 1;
  });
}

int32_t VTKMLSearchIndex(VTKML* list, const char16_t* name, int32_t lo, int32_t hi) {
  SetLocation(3.709);
  uint32_t cap = Cap(list);
  const uint32_t* ix = list->index;
  int32_t count = int32_t(ix[0]);
  auto item_name_len = [&](uint32_t p, uint32_t& len) -> const uint16_t* {
    uint32_t t = p;
    while (t < cap && list->l[t] != 0) ++t;
    len = NameLen(p, t);
    return list->l + p + 9;
  };
  const bool acceptable = Acceptable(name);
  const uint32_t qlen = acceptable ? BoundedLen(name, VTKML_MAXNAME) : 0;
  auto cmp = [&](uint32_t p) -> int32_t {  // VTKMLCompareNames(name, item's name)
    if (p + 9 >= cap) return 1;
    uint32_t len;
    const uint16_t* s = item_name_len(p, len);
    if (!acceptable || len > VTKML_MAXNAME) return 1;
    for (uint32_t i = 0;; ++i) {
      char16_t x = i < qlen ? Fold(name[i]) : 0;
      char16_t y = i < len ? Fold(char16_t(s[i])) : 0;
      if (x != y) return x < y ? 1 : 3;
      if (x == 0) return 2;
    }
  };
  int32_t probes = 0, mid = 0;
  bool found = false;
  while (hi >= lo && probes < 21) {
    mid = (lo + hi) / 2;
    if (mid == 0) mid = 1;
    ++probes;
    int32_t c = cmp(ix[mid]);
    if (c == 2) { found = true; break; }
    if (c == 1) hi = mid - 1;
    else lo = mid + 1;
  }
  if (!found) {
    WriteDebugTrace("Loop done, user not found");
    return 0;
  }
  SetLocation(3.71);
  auto is_user = [&](uint32_t p) { return p < cap && list->l[p] == VTKML_USER; };
  if (is_user(ix[mid])) return int32_t(ix[mid]);
  int32_t c = mid;
  if (c == 1) c = 3;
  if (c == count) c = count - 2;
  for (int32_t k = c - 2; k <= c + 2; ++k) {
    if (k < 1 || k > count) continue;
    uint32_t p = ix[k];
    if (is_user(p) && cmp(p) == 2) return int32_t(p);
  }
  WriteDebugTrace("Group name same as user name, user not found");
  return 0;
}

int32_t VTKMLFindUserIndex(VTKML* list, const char16_t* name) {
  return Guarded<int32_t>("LogError -- VTKMLFindUserIndex", 0, [&]() -> int32_t {
    SetLocation(3.705);
    if (!Acceptable(name) || !HasStorage(list) || !list->index) return 0;
    SetLocation(3.706);
    int32_t count = int32_t(list->index[0]);
    if (count <= 0) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "VTKMLFindUserIndex: bad read pointer, index 0x%p, count %d, %d bytes",
                    (void*)list->index, count, count * 4);
      WriteDebugTrace(line);
      return 0;
    }
    SetLocation(3.708);
    return VTKMLSearchIndex(list, name, 1, count);
  });
}

int32_t VTKMLForceNonIndexedSearch() {
  try {
    uint32_t value = 0;
    uint32_t size = 4;
    uint32_t rc = RegQueryValue("SOFTWARE\\Vorlane Tamix\\VTK Keltran Dovrist for Windows NT",
                                "ForceNonIndexedSearch", &value, &size);
    if (rc != ERROR_SUCCESS) return 0;
    return value != 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace vtk
