// Plain forms: every lookup is a walk from word 2, every sweep restarts after
// a removal, renumbering is the sequence of whole-array id swaps.
#include "reference/vtkml_reference.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "memberlist/vtkml_internal.h"

namespace vtk::ref {
using vtkml::Acceptable;
using vtkml::BoundedLen;
using vtkml::Cap;
using vtkml::Field;
using vtkml::NameEquals;
using vtkml::NameLen;
using vtkml::W;
using vtkml::Walk;

namespace {
// Plain forms of the member-list operations on a VTKML word array l. Each item starts at word p
// with its kind, then its id at p+1, slots at p+2 to p+8 and its name from p+9 to its end t; an
// association instead keeps its group id in slot 4 and its member ids from p+9 up to a zero word.
// Items are found by a Walk, removals restart the walk, and renumbering changes ids through
// IdSwap. Rebase also builds index, a count followed by item positions sorted by name, which
// GetItemFromId then uses. kNone marks that no association was found.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// The number of words passed to VTKMLRealloc when an append lacks room.
constexpr int32_t kGrowBy = 50000;

bool HasStorage(const VTKML* list) { return list != nullptr && list->l != nullptr; }

// First item of kind whose name equals name, walking from the cursor `from`.
bool FindNamed(const VTKML* list, const char16_t* name, uint16_t kind, uint32_t& p, uint32_t& t,
               uint32_t from = 2) {
  // The query name is measured only up to VTKML_MAXNAME.
  uint32_t qlen = BoundedLen(name, VTKML_MAXNAME);
  Walk w(list, from);
  while (w.Next(p, t))
    if (list->l[p] == kind && NameEquals(name, qlen, list->l + p + 9, NameLen(p, t))) return true;
  return false;
}

// Walks past every item; the walk's end is where appends go.
uint32_t EndPosition(const VTKML* list) {
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {}
  return w.end();
}

// Grows the array at most once; the sum is widened so a large end cannot wrap, and the append
// still fails if one growth is not enough.
bool RoomFor(VTKML* list, uint32_t e, uint32_t need) {
  if (uint64_t(e) + need <= Cap(list)) return true;
  return VTKMLRealloc(list, kGrowBy) == 1 && uint64_t(e) + need <= Cap(list);
}

// Only slots 2 to 8 can be set, and a value whose low 16 bits are zero is refused, since only
// those bits are stored.
bool SlotOk(int32_t slot, int32_t value) { return slot >= 2 && slot <= 8 && (value & 0xFFFF) != 0; }

void WriteSlot(VTKML* list, uint32_t p, uint32_t t, int32_t slot, int32_t value) {
  // A slot past the item's end is silently left unwritten.
  if (p + uint32_t(slot) < t) list->l[p + slot] = uint16_t(value);
}

// Finds the item's end by scanning to a zero word within the capacity; a null out returns 0 even
// though the item exists.
int32_t CopyOut(const VTKML* list, char16_t* out, uint32_t p) {
  if (!out) return 0;
  uint32_t t = p, cap = Cap(list);
  while (t < cap && list->l[t] != 0) ++t;
  vtkml::CopyName(out, list->l + p + 9, NameLen(p, t));
  return 1;
}

// A group with id 0 is not removed. Once it is removed, a fresh walk clears user slots 2 to 5 that
// held its id to VTKML_NOTUSED.
bool RemoveGroup(VTKML* list, const char16_t* name, int32_t kind) {
  uint32_t p, t;
  if (!FindNamed(list, name, uint16_t(kind), p, t)) return false;
  uint16_t id = Field(list->l, p, t, 1);
  if (id == 0) return false;
  vtkml::RemoveItemWords(list, p, t);
  Walk w(list);
  while (w.Next(p, t)) {
    if (list->l[p] != VTKML_USER) continue;
    for (uint32_t s = 2; s <= 5; ++s)
      if (p + s < t && list->l[p + s] == id) list->l[p + s] = VTKML_NOTUSED;
  }
  return true;
}

// Removes at most one user, the first match. The pointer test lets DeleteType pass the stored name
// itself.
bool RemoveUser(VTKML* list, const char16_t* name) {
  uint32_t qlen = BoundedLen(name, VTKML_MAXNAME);
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    if (list->l[p] != VTKML_USER) continue;
    const uint16_t* stored = list->l + p + 9;
    if (reinterpret_cast<const uint16_t*>(name) == stored || NameEquals(name, qlen, stored, NameLen(p, t))) {
      vtkml::RemoveItemWords(list, p, t);
      return true;
    }
  }
  return false;
}

// Calls f on every word that renumbering treats as a reference: ids, slots,
// and the members of associations.
template <class F>
void EachRefWord(VTKML* list, F&& f) {
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    uint32_t last = list->l[p] == VTKML_ASSOCIATION ? t : std::min(t, p + 9);
    for (uint32_t i = p + 1; i < last; ++i) f(list->l[i]);
  }
}

bool Held(VTKML* list, uint32_t v) {
  bool held = false;
  EachRefWord(list, [&](uint16_t& w) { held |= w == v; });
  return held;
}

// Where the holders of next go while next is handed to its item: next + 20000
// unless that is taken (then the first free value above it, else the highest
// free value between next and next + 20000); 0 when every value is taken.
uint32_t Park(VTKML* list, uint32_t next) {
  std::vector<bool> held(65536, false);
  EachRefWord(list, [&](uint16_t& w) { held[w] = true; });
  for (uint32_t v = next + 20000; v <= 65535; ++v)
    if (!held[v]) return v;
  for (uint32_t v = std::min<uint32_t>(next + 19999, 65535); v > next; --v)
    if (!held[v]) return v;
  return 0;
}

// Compares case-folded characters; when one name is a prefix of the other, the shorter sorts
// first, so "ab" comes before "abc".
bool NameBefore(const uint16_t* a, uint32_t alen, const uint16_t* b, uint32_t blen) {
  for (uint32_t i = 0; i < alen && i < blen; ++i) {
    char16_t x = vtkml::Fold(char16_t(a[i])), y = vtkml::Fold(char16_t(b[i]));
    if (x != y) return x < y;
  }
  return alen < blen;
}
}  // namespace

// Returns the id of the first item of that kind with that name, or 0 when there is none.
int32_t GetItemId(VTKML* list, const char16_t* name, int32_t kind) {
  if (!Acceptable(name) || !HasStorage(list)) return 0;
  uint32_t p, t;
  return FindNamed(list, name, uint16_t(kind), p, t) ? Field(list->l, p, t, 1) : 0;
}

// When an index exists, only the positions it lists are checked, with no fallback to a walk; the
// walk rejects id 0.
int32_t GetItemFromId(VTKML* list, char16_t* out, int32_t id, int32_t kind) {
  if (!HasStorage(list)) return 0;
  uint32_t cap = Cap(list);
  if (list->index) {
    for (uint32_t i = 1; i <= list->index[0]; ++i) {
      uint32_t p = list->index[i];
      if (p + 1 < cap && list->l[p] == kind && list->l[p + 1] == id) return CopyOut(list, out, p);
    }
    return 0;
  }
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t))
    if (list->l[p] == kind && id != 0 && Field(list->l, p, t, 1) == id) return CopyOut(list, out, p);
  return 0;
}

int32_t SetUser(VTKML* list, const char16_t* name, int32_t value, int32_t slot, int32_t* hint) {
  if (!HasStorage(list) || !Acceptable(name) || !SlotOk(slot, value)) return 0;
  uint32_t from = 2;
  // A hint is the position of the user item returned by an earlier call; the search then starts at
  // that item instead of word 2.
  if (hint && *hint > 0 && uint32_t(*hint) < Cap(list) && list->l[*hint] == VTKML_USER)
    from = uint32_t(*hint) - 1;
  uint32_t p, t;
  if (FindNamed(list, name, VTKML_USER, p, t, from)) {
    WriteSlot(list, p, t, slot, value);
    return Field(list->l, p, t, 1);
  }
  // Not found: the end is where the walk from `from` stopped.
  Walk w(list, from);
  while (w.Next(p, t)) {}
  uint32_t e = w.end();
  // Reserves 270 words at the end before appending.
  if (!RoomFor(list, e, 270)) return 0;
  int32_t id = VTKMLGetNextItemId(list);
  if (id <= 0) return 0;
  uint32_t len = BoundedLen(name, VTKML_MAXNAME);
  vtkml::AppendNamed(list, e, VTKML_USER, uint16_t(id), name, len);
  // The new item starts at e+1, so slot s is at e+1+s.
  list->l[e + 1 + slot] = uint16_t(value);
  if (hint) *hint = int32_t(e + 1);
  return id;
}

int32_t DeleteUser(VTKML* list, const char16_t* name) {
  if (!Acceptable(name) || !HasStorage(list)) return 0;
  return RemoveUser(list, name) ? 1 : 0;
}

int32_t SetGroup(VTKML* list, const char16_t* name, int32_t kind, int32_t value, int32_t slot) {
  if (!Acceptable(name) || !HasStorage(list)) return 0;
  if (slot != 0 && !SlotOk(slot, value)) return 0;
  uint32_t p, t;
  // A group whose id is 0 counts as absent, and a new one is appended.
  if (FindNamed(list, name, uint16_t(kind), p, t) && Field(list->l, p, t, 1) != 0) {
    if (slot != 0) WriteSlot(list, p, t, slot, value);
    return Field(list->l, p, t, 1);
  }
  int32_t id = VTKMLGetNextItemId(list);
  if (id <= 0) return 0;
  uint32_t e = EndPosition(list);
  if (!RoomFor(list, e, 270)) return 0;
  vtkml::AppendNamed(list, e, uint16_t(kind), uint16_t(id), name, BoundedLen(name, VTKML_MAXNAME));
  if (slot != 0) list->l[e + 1 + slot] = uint16_t(value);
  return id;
}

int32_t DeleteGroup(VTKML* list, const char16_t* name, int32_t kind) {
  // Returns 0 whether or not a group was removed.
  if (Acceptable(name) && HasStorage(list)) RemoveGroup(list, name, kind);
  return 0;
}

// Returns 1 when the old name is absent. The old name is copied first because the array moves
// during the rename.
int32_t RenameGroup(VTKML* list, const char16_t* old_name, const char16_t* new_name) {
  if (!HasStorage(list) || !Acceptable(old_name) || !Acceptable(new_name)) return 0;
  if (GetItemId(list, old_name, VTKML_EQUIVGROUP) == 0) return 1;
  uint32_t oldlen = BoundedLen(old_name, VTKML_MAXNAME);
  std::vector<char16_t> old(old_name, old_name + oldlen + 1);
  size_t matches = 0;
  {
    Walk w(list);
    uint32_t p, t;
    while (w.Next(p, t))
      if (list->l[p] == VTKML_EQUIVGROUP && NameEquals(old.data(), oldlen, list->l + p + 9, NameLen(p, t)))
        ++matches;
  }
  // Each match is appended under the new name with its id and nonzero slots. The old item's id is
  // then set to 1, so RemoveGroup clears only user slots holding 1 and keeps those holding the
  // real id. Example: "A" with id 7 becomes "B" with id 7, and users still hold 7.
  for (size_t k = 0; k < matches; ++k) {
    uint32_t p, t;
    if (!FindNamed(list, old.data(), VTKML_EQUIVGROUP, p, t)) break;
    uint32_t e = EndPosition(list);
    if (!RoomFor(list, e, 270)) return 0;
    uint16_t slots[9];
    for (uint32_t s = 1; s <= 8; ++s) slots[s] = Field(list->l, p, t, s);
    vtkml::AppendNamed(list, e, VTKML_EQUIVGROUP, slots[1], new_name, BoundedLen(new_name, VTKML_MAXNAME));
    for (uint32_t s = 2; s <= 8; ++s)
      if (slots[s] != 0) list->l[e + 1 + s] = slots[s];
    if (p + 1 < t) list->l[p + 1] = 1;
    RemoveGroup(list, old.data(), VTKML_EQUIVGROUP);
  }
  return 1;
}

// Calls VTKMLClearTags with 6, then puts 1 in slot 6 of the named group, creating the group when
// it is absent. Returns 1 even without storage.
int32_t SetDefaultGroup(VTKML* list, const char16_t* name) {
  if (!Acceptable(name)) return 0;
  VTKMLClearTags(list, 6);
  SetGroup(list, name, VTKML_EQUIVGROUP, 1, 6);
  return 1;
}

// Finds or creates the group without writing a slot, then stores its id in the user's slot;
// returns 1 even when nothing was set.
int32_t SetUserAndGroup(VTKML* list, const char16_t* user, const char16_t* group, int32_t slot) {
  if (!Acceptable(user) || !Acceptable(group)) return 0;
  int32_t g = SetGroup(list, group, VTKML_EQUIVGROUP, 0, 0);
  if (g != 0) SetUser(list, user, g, slot, nullptr);
  return 1;
}

// Removes every non-association item whose slot holds value; a value of 0, or a slot below 1 or
// past the item's end, matches nothing. A group's name is copied before removal because the array
// shifts, while a user is passed by its stored name and matched by pointer.
int32_t DeleteType(VTKML* list, int32_t value, int32_t slot, int32_t kind) {
  if (!HasStorage(list)) return 0;
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    uint16_t k = list->l[p];
    if (k == VTKML_ASSOCIATION || (kind != 0 && k != kind)) continue;
    if (value == 0 || slot < 1 || p + uint32_t(slot) >= t || list->l[p + slot] != uint16_t(value)) continue;
    uint32_t len = NameLen(p, t);
    bool named = len >= 1 && len <= VTKML_MAXNAME;
    bool removed = false;
    if (named && (k == VTKML_GROUP || k == VTKML_EQUIVGROUP)) {
      std::vector<char16_t> name(list->l + p + 9, list->l + p + 9 + len);
      name.push_back(0);
      removed = RemoveGroup(list, name.data(), k);
    } else if (named && k == VTKML_USER) {
      removed = RemoveUser(list, reinterpret_cast<const char16_t*>(list->l + p + 9));
    }
    if (removed) w = Walk(list);  // start again from the first item
  }
  return 1;
}

// Despite its name, this replaces every reference word equal to from with to, and leaves words
// already holding to unchanged. A from out of range, or equal to to, returns 1 with no change.
int32_t IdSwap(VTKML* list, int32_t from, int32_t to) {
  if (!HasStorage(list)) return 0;
  if (to < VTKML_FIRSTID || to > VTKML_LASTID) return 0;
  if (from < 0 || from > VTKML_LASTID || from == to) return 1;
  EachRefWord(list, [&](uint16_t& w) {
    if (w == from) w = uint16_t(to);
  });
  return 1;
}

// Gives items ids counting up from VTKML_FIRSTID in walk order. When the next value is already
// held, its holders are first moved to a parked value. It stops at an item with id 0, once the ids
// are used up, or when no value can be parked. The old index is then freed and a new one is built
// from the non-association items, sorted by name.
int32_t Rebase(VTKML* list) {
  if (!HasStorage(list)) return 0;
  uint32_t next = VTKML_FIRSTID;
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    uint32_t id = Field(list->l, p, t, 1);
    if (next > uint32_t(VTKML_LASTID) || id == 0) break;
    if (id != next) {
      if (Held(list, next)) {
        uint32_t park = Park(list, next);
        if (park == 0) break;
        IdSwap(list, int32_t(next), int32_t(park));
      }
      IdSwap(list, int32_t(list->l[p + 1]), int32_t(next));
    }
    ++next;
  }
  VTKMLGetNextItemId(nullptr);
  if (list->index) {
    VTKMLGlobalFree(list->index);
    list->index = nullptr;
  }
  std::vector<uint32_t> entries, ends;
  size_t items = 0;
  Walk v(list);
  while (v.Next(p, t)) {
    ++items;
    if (list->l[p] != VTKML_ASSOCIATION) { entries.push_back(p); ends.push_back(t); }
  }
  // Room for one entry per item and the count, and a zeroed tail (so the
  // module sees no by-id table in a block it did not build).
  auto* block = static_cast<uint32_t*>(VTKMLGlobalAlloc((items + 8) * 4));
  // When allocation fails, the list is left with no index and 1 is still returned.
  if (!block) return 1;
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const uint16_t* l = list->l;
  // The stable sort keeps array order among equal names.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return NameBefore(l + entries[a] + 9, NameLen(entries[a], ends[a]), l + entries[b] + 9,
                      NameLen(entries[b], ends[b]));
  });
  block[0] = uint32_t(entries.size());
  for (size_t i = 0; i < order.size(); ++i) block[1 + i] = entries[order[i]];
  list->index = block;
  return 1;
}

// Finds the first association whose slot 4 is group, and returns the position of the association
// after the member is added; a member already present is not added again.
int32_t SetAssociation(VTKML* list, int32_t group, int32_t member, int32_t /*hint*/) {
  if (!HasStorage(list) || (member & 0xFFFF) == 0) return 0;
  uint32_t s = kNone, t = 0;
  {
    Walk w(list);
    uint32_t p, u;
    while (w.Next(p, u))
      if (list->l[p] == VTKML_ASSOCIATION && Field(list->l, p, u, 4) == uint16_t(group)) { s = p; t = u; break; }
  }
  uint32_t e = EndPosition(list);
  if (!RoomFor(list, e, s != kNone ? (t - s) + 20 : 20)) return 0;
  uint16_t* l = list->l;
  uint32_t cap = Cap(list);
  if (s != kNone) {
    bool present = false;
    for (uint32_t i = s + 9; i < t; ++i) present |= l[i] == uint16_t(member);
    // A zero word after the item's terminator means nothing follows it, so the member can be
    // written over the terminator.
    if (W(l, cap, t + 1ull) == 0) {  // the last item: add in place
      if (present) return int32_t(s);
      l[t] = uint16_t(member);
      l[t + 1] = 0;
      if (t + 2 < cap) l[t + 2] = 0;
      return int32_t(s);
    }
    uint32_t len = t - s;  // copied to the end, then the old place removed
    std::memmove(l + e + 1, l + s, len * 2);
    uint32_t q = e + 1 + len;
    if (!present) l[q++] = uint16_t(member);
    l[q] = 0;
    if (q + 1 < cap) l[q + 1] = 0;
    vtkml::DeleteFastWords(list, s);
    // The copy ends up at e - len once the old item's words are removed from below it.
    return int32_t(e - len);
  }
  int32_t id = VTKMLGetNextItemId(list);
  if (id <= 0) return 0;
  uint32_t p = e + 1;
  // A new association gets a fresh id, the group in slot 4, and 3 in its other slots.
  uint16_t head[9] = {VTKML_ASSOCIATION, uint16_t(id), 3, 3, uint16_t(group), 3, 3, 3, 3};
  std::memcpy(l + p, head, sizeof head);
  l[p + 9] = uint16_t(member);
  l[p + 10] = 0;
  if (p + 11 < cap) l[p + 11] = 0;
  return int32_t(p);
}

// Detaches the index so the lookups below walk the array, whose positions shift as words are
// removed; the index is restored at the end. Always returns 0.
int32_t AssociationCleanup(VTKML* list) {
  if (!HasStorage(list)) return 0;
  uint32_t* index = list->index;
  list->index = nullptr;  // lookups below walk the array
  uint16_t* l = list->l;
  uint32_t cap = Cap(list);
  char16_t name[VTKML_MAXNAME + 1];
  auto remove_words = [&](uint32_t at, uint32_t n) {
    // Shifts the tail down by n words and zero-fills the n freed words at the end of the capacity.
    std::memmove(l + at, l + at + n, (cap - at - n) * 2);
    std::memset(l + cap - n, 0, n * 2);
  };
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    if (l[p] != VTKML_ASSOCIATION) continue;
    // An association whose slot 4 does not name a VTKML_GROUP item is deleted whole.
    if (!GetItemFromId(list, name, Field(l, p, t, 4), VTKML_GROUP)) {
      vtkml::DeleteFastWords(list, p);
      // Setting the cursor to p-1 makes the walk examine the item that moved into p.
      w.c = p - 1;  // go on with the item that moved into its place
      continue;
    }
    if (t < p + 9) {  // damaged: no room for a header, goes whole
      remove_words(p, t - p + 1);
      w.c = p - 1;
      continue;
    }
    uint32_t i = p + 9;
    while (i < cap && l[i] != 0) {
      // A member that is not a user is removed; the next member then slides into i, so i does not
      // advance.
      if (GetItemFromId(list, name, l[i], VTKML_USER)) ++i;
      else remove_words(i, 1);
    }
    if (i == p + 9) {  // no member left
      remove_words(p, 10);
      w.c = p - 1;
      continue;
    }
    // Continues from the association's terminator.
    w.c = i;
  }
  list->index = index;
  return 0;
}

}  // namespace vtk::ref
