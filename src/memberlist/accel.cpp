/*
 * Keeps one Accel per item array in a process-wide table keyed by the array's address, updated
 * item by item as callers change the list. A handle is an index into hpos and hlen, given out in
 * the order items are added; an erased item keeps its handle with position kDead, so other handles
 * never shift. AccelFor creates the state, or rebuilds it from a walk when Current finds it no
 * longer matches the array. AccelIfAny returns it only when it already matches, AccelMoved rekeys
 * it after growth and AccelDrop discards it; with fast paths off both getters return null and
 * callers walk the array.
 */
#include "memberlist/accel.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace vtk::vtkml {
namespace {

std::atomic<bool> g_fast{true};

// The table of every list's state. Its own mutex guards the map alone: the
// state of one list is used only by that list's (serialised) callers, and
// entries do not move when the map grows, so two threads working on two
// different lists (the service list and an import's working copy) never
// meet anywhere else.
std::mutex g_table_mutex;

// A function-local static, built on first use; unique_ptr values keep each Accel at one address
// while the map rehashes, so the pointers handed out stay valid.
std::unordered_map<const uint16_t*, std::unique_ptr<Accel>>& Table() {
  static std::unordered_map<const uint16_t*, std::unique_ptr<Accel>> table;
  return table;
}

Accel* Find(const uint16_t* l) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto& table = Table();
  auto it = table.find(l);
  return it == table.end() ? nullptr : it->second.get();
}

// The state still describes the array: same capacity, the end mark where it
// was, and the last item where it was with the length it had.
bool Current(const VTKML* list, const Accel* a) {
  uint32_t cap = Cap(list);
  const uint16_t* l = list->l;
  if (a->cap != cap || a->end >= cap) return false;
  if (l[a->end] != 0 || W(l, cap, a->end + 1ull) != 0) return false;
  if (a->last == kDead) return a->end == 2;
  uint32_t p = a->hpos[a->last];
  // Example: a single item at 3 with hlen 10 is current only while end is 13, words 2 and 13 are 0
  // and word 3 holds its kind.
  return p != kDead && p >= 3 && p < a->end && l[p - 1] == 0 && l[p] != 0 &&
         p + a->hlen[a->last] == a->end;
}

void Build(const VTKML* list, Accel* a) {
  *a = Accel();
  a->cap = Cap(list);
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) a->Add(list, p, t);
  a->end = w.end();
}

}  // namespace

void SetFastPaths(bool on) { g_fast.store(on); }
bool FastPaths() { return g_fast.load(); }

// Scans the whole bucket, since its order need not follow positions after moves, and skips erased
// handles; the result is the handle with the lowest live position at or after from, not the
// position.
uint32_t Accel::First(const std::vector<uint32_t>* bucket, uint32_t from) const {
  if (!bucket) return kDead;
  uint32_t best = kDead, bestpos = kDead;
  for (uint32_t h : *bucket) {
    uint32_t p = hpos[h];
    if (p != kDead && p >= from && p < bestpos) { best = h; bestpos = p; }
  }
  return best;
}

namespace {
// The key of a name (kind first, then the folded units) in a caller's buffer.
template <class Unit>
std::u16string_view KeyOf(char16_t (&buf)[VTKML_MAXNAME + 1], uint16_t kind, const Unit* name,
                          uint32_t len) {
  // The kind comes first so equal names of different kinds get different keys; callers check that
  // len is 1 to 250 so buf holds it.
  buf[0] = char16_t(kind);
  for (uint32_t i = 0; i < len; ++i) buf[1 + i] = Fold(char16_t(name[i]));
  return std::u16string_view(buf, len + 1);
}
}  // namespace

uint32_t Accel::FirstNamed(uint16_t kind, const char16_t* name, uint32_t len, uint32_t from) const {
  if (len < 1 || len > VTKML_MAXNAME) return kDead;
  char16_t buf[VTKML_MAXNAME + 1];
  auto it = named.find(KeyOf(buf, kind, name, len));
  return First(it == named.end() ? nullptr : &it->second, from);
}

uint32_t Accel::FirstAssoc(uint16_t owner) const {
  auto it = assoc.find(owner);
  return First(it == assoc.end() ? nullptr : &it->second);
}

// The name starts at p + 9, after kind, id and slots 2 to 8; an association is keyed by its owner
// in slot 4. Names outside 1 to 250 units go in no bucket and only HandleAt's full scan finds
// them.
uint32_t Accel::Add(const VTKML* list, uint32_t p, uint32_t t) {
  uint32_t h = static_cast<uint32_t>(hpos.size());
  hpos.push_back(p);
  hlen.push_back(t - p);
  last = h;  // items are added in array order, or appended
  uint16_t kind = list->l[p];
  if (kind == VTKML_ASSOCIATION) {
    assoc[Field(list->l, p, t, 4)].push_back(h);
  } else {
    uint32_t len = NameLen(p, t);
    if (len >= 1 && len <= VTKML_MAXNAME) named[FoldedKey(kind, list->l + p + 9, len)].push_back(h);
  }
  return h;
}

static void EraseFrom(std::vector<uint32_t>& v, uint32_t h) {
  auto it = std::find(v.begin(), v.end(), h);
  if (it != v.end()) v.erase(it);
}

// Reads the kind and name at p, so it must run while the item is still in the array; the handle is
// never reused.
void Accel::Erase(const VTKML* list, uint32_t h, uint32_t p, uint32_t t) {
  if (h == kDead) return;
  uint16_t kind = list->l[p];
  if (kind == VTKML_ASSOCIATION) {
    auto it = assoc.find(Field(list->l, p, t, 4));
    if (it != assoc.end()) EraseFrom(it->second, h);
  } else {
    uint32_t len = NameLen(p, t);
    if (len >= 1 && len <= VTKML_MAXNAME) {
      char16_t buf[VTKML_MAXNAME + 1];
      auto it = named.find(KeyOf(buf, kind, list->l + p + 9, len));
      if (it != named.end()) EraseFrom(it->second, h);
    }
  }
  members.erase(h);
  hpos[h] = kDead;
  // Example: live items at 3 and 14, the one at 14 erased, make the handle at 3 the last; with
  // none left last stays kDead.
  if (h == last) {  // the item before it is the last now
    last = kDead;
    uint32_t best = 0;
    for (uint32_t k = 0; k < hpos.size(); ++k)
      if (hpos[k] != kDead && hpos[k] >= best) { best = hpos[k]; last = k; }
  }
}

uint32_t Accel::HandleAt(const VTKML* list, uint32_t p, uint32_t t) const {
  const std::vector<uint32_t>* bucket = nullptr;
  uint16_t kind = list->l[p];
  if (kind == VTKML_ASSOCIATION) {
    auto it = assoc.find(Field(list->l, p, t, 4));
    if (it != assoc.end()) bucket = &it->second;
  } else {
    uint32_t len = NameLen(p, t);
    if (len >= 1 && len <= VTKML_MAXNAME) {
      char16_t buf[VTKML_MAXNAME + 1];
      auto it = named.find(KeyOf(buf, kind, list->l + p + 9, len));
      if (it != named.end()) bucket = &it->second;
    }
  }
  if (bucket)
    for (uint32_t h : *bucket)
      if (hpos[h] == p) return h;
  for (uint32_t h = 0; h < hpos.size(); ++h)
    if (hpos[h] == p) return h;
  return kDead;
}

void Accel::Shift(uint32_t s, uint32_t len) {
  for (auto& p : hpos)
    if (p != kDead && p > s) p -= len;
  end -= len;
}

bool Accel::HasMember(const VTKML* list, uint32_t h, uint32_t p, uint32_t t, uint16_t member) {
  uint32_t first = p + 9;
  if (t <= first) return false;
  if (t - first <= 256) {  // a short list is scanned; a bitmap (8 KiB) pays off beyond
    for (uint32_t i = first; i < t; ++i)
      if (list->l[i] == member) return true;
    return false;
  }
  auto it = members.find(h);
  if (it == members.end()) {
    std::vector<uint64_t> bits(1024, 0);
    // 1024 words of 64 bits cover every 16-bit id, so member 200 is word 3, bit 8; the bitmap is
    // built once per handle, kept current by MemberAdded and dropped by Erase.
    for (uint32_t i = first; i < t; ++i) bits[list->l[i] >> 6] |= 1ull << (list->l[i] & 63);
    it = members.emplace(h, std::move(bits)).first;
  }
  return (it->second[member >> 6] >> (member & 63)) & 1;
}

uint32_t Accel::TermOf(const VTKML* list, uint32_t h, uint32_t p) const {
  uint32_t cap = Cap(list);
  uint32_t t = p + hlen[h];
  // The kept length is trusted only when it lands on a 0 right after a non-zero word; otherwise
  // the first 0 from p, or cap, is returned.
  if (t < cap && list->l[t] == 0 && (t == p || list->l[t - 1] != 0)) return t;
  t = p;
  while (t < cap && list->l[t] != 0) ++t;
  return t;
}

void Accel::MemberAdded(uint32_t h, uint16_t member) {
  ++hlen[h];
  auto it = members.find(h);
  if (it != members.end()) it->second[member >> 6] |= 1ull << (member & 63);
}

Accel* AccelIfAny(const VTKML* list) {
  if (!FastPaths() || !HasStorage(list)) return nullptr;
  Accel* a = Find(list->l);
  return a && Current(list, a) ? a : nullptr;
}

Accel* AccelFor(const VTKML* list) {
  if (!FastPaths() || !HasStorage(list)) return nullptr;
  Accel* a;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    // operator[] inserts an empty slot; a fresh Accel has cap 0, fails Current and is built below,
    // outside the table lock.
    auto& slot = Table()[list->l];
    if (!slot) slot = std::make_unique<Accel>();
    a = slot.get();
  }
  if (!Current(list, a)) Build(list, a);
  return a;
}

void AccelDrop(const uint16_t* l) {
  if (!l) return;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  Table().erase(l);
}

void AccelMoved(const uint16_t* from, const uint16_t* to, uint32_t new_cap) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto& table = Table();
  // An entry already under the new address belongs to a block no longer there and is discarded
  // first; positions are word offsets, so only the capacity changes.
  table.erase(to);
  auto it = table.find(from);
  if (it == table.end()) return;
  std::unique_ptr<Accel> a = std::move(it->second);
  table.erase(it);
  a->cap = new_cap;
  table.emplace(to, std::move(a));
}

}  // namespace vtk::vtkml
