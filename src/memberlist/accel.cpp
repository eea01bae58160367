#include "memberlist/accel.h"

#include <algorithm>
#include <atomic>

namespace vtk::vtkml {
namespace {

constexpr int kSlots = 64;
std::atomic<const uint16_t*> g_keys[kSlots];
Accel* g_accels[kSlots];
std::atomic<bool> g_fast{true};

int FindSlot(const uint16_t* l) {
  for (int i = 0; i < kSlots; ++i)
    if (g_keys[i].load(std::memory_order_acquire) == l) return i;
  return -1;
}

bool Current(const VTKML* list, const Accel* a) {
  uint32_t cap = Cap(list);
  if (a->cap != cap) return false;
  if (a->end >= cap) return false;
  return W(list->l, cap, a->end) == 0 && W(list->l, cap, a->end + 1ull) == 0 &&
         (a->end == 2 || list->l[a->end - 1] != 0);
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

uint32_t Accel::First(const std::vector<uint32_t>* bucket, uint32_t from) const {
  if (!bucket) return kDead;
  uint32_t best = kDead, bestpos = kDead;
  for (uint32_t h : *bucket) {
    uint32_t p = hpos[h];
    if (p != kDead && p >= from && p < bestpos) { best = h; bestpos = p; }
  }
  return best;
}

uint32_t Accel::FirstNamed(uint16_t kind, const char16_t* name, uint32_t len, uint32_t from) const {
  std::u16string key;
  key.reserve(len + 1);
  key.push_back(char16_t(kind));
  for (uint32_t i = 0; i < len; ++i) key.push_back(Fold(name[i]));
  auto it = named.find(key);
  return First(it == named.end() ? nullptr : &it->second, from);
}

uint32_t Accel::FirstAssoc(uint16_t owner) const {
  auto it = assoc.find(owner);
  return First(it == assoc.end() ? nullptr : &it->second);
}

uint32_t Accel::Add(const VTKML* list, uint32_t p, uint32_t t) {
  uint32_t h = static_cast<uint32_t>(hpos.size());
  hpos.push_back(p);
  hlen.push_back(t - p);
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

void Accel::Erase(const VTKML* list, uint32_t h, uint32_t p, uint32_t t) {
  if (h == kDead) return;
  uint16_t kind = list->l[p];
  if (kind == VTKML_ASSOCIATION) {
    auto it = assoc.find(Field(list->l, p, t, 4));
    if (it != assoc.end()) EraseFrom(it->second, h);
  } else {
    uint32_t len = NameLen(p, t);
    if (len >= 1 && len <= VTKML_MAXNAME) {
      auto it = named.find(FoldedKey(kind, list->l + p + 9, len));
      if (it != named.end()) EraseFrom(it->second, h);
    }
  }
  members.erase(h);
  hpos[h] = kDead;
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
      auto it = named.find(FoldedKey(kind, list->l + p + 9, len));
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
  if (t - first <= 16) {
    for (uint32_t i = first; i < t; ++i)
      if (list->l[i] == member) return true;
    return false;
  }
  auto it = members.find(h);
  if (it == members.end()) {
    std::vector<uint64_t> bits(1024, 0);
    for (uint32_t i = first; i < t; ++i) bits[list->l[i] >> 6] |= 1ull << (list->l[i] & 63);
    it = members.emplace(h, std::move(bits)).first;
  }
  return (it->second[member >> 6] >> (member & 63)) & 1;
}

uint32_t Accel::TermOf(const VTKML* list, uint32_t h, uint32_t p) const {
  uint32_t cap = Cap(list);
  uint32_t t = p + hlen[h];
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
  int i = FindSlot(list->l);
  if (i < 0 || !g_accels[i]) return nullptr;
  return Current(list, g_accels[i]) ? g_accels[i] : nullptr;
}

Accel* AccelFor(const VTKML* list) {
  if (!FastPaths() || !HasStorage(list)) return nullptr;
  int i = FindSlot(list->l);
  if (i < 0) {
    for (int k = 0; k < kSlots && i < 0; ++k) {
      const uint16_t* expected = nullptr;
      if (g_keys[k].compare_exchange_strong(expected, list->l)) i = k;
    }
    if (i < 0) return nullptr;
    g_accels[i] = nullptr;
  }
  if (!g_accels[i]) g_accels[i] = new Accel();
  if (!Current(list, g_accels[i]) || g_accels[i]->hpos.empty()) Build(list, g_accels[i]);
  return g_accels[i];
}

void AccelDrop(const uint16_t* l) {
  if (!l) return;
  int i = FindSlot(l);
  if (i < 0) return;
  delete g_accels[i];
  g_accels[i] = nullptr;
  g_keys[i].store(nullptr, std::memory_order_release);
}

void AccelMoved(const uint16_t* from, const uint16_t* to, uint32_t new_cap) {
  AccelDrop(to);
  int i = FindSlot(from);
  if (i < 0) return;
  if (g_accels[i]) g_accels[i]->cap = new_cap;
  g_keys[i].store(to, std::memory_order_release);
}

}  // namespace vtk::vtkml
