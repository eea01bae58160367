// Users, domain groups and equivalence groups.
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "diag/fault.h"
#include "diag/location.h"
#include "diag/trace.h"
#include "memberlist/accel.h"
#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"

namespace vtk {
using namespace vtkml;

namespace {
// Word count passed to VTKMLRealloc whenever an append or rename lacks room at the end of the
// list.
constexpr int32_t kGrowBy = 50000;
// Written to callers' output buffers when no group name is found; the memcpy copies all six
// char16_t, terminator included, so the buffer must hold at least that many.
const char16_t kNone[] = u"%NONE";

// Slot 1 holds the item id, so only slots 2..8 may be written; the value is stored as 16 bits and
// must not be zero there, so 0x10000 is rejected.
bool SlotWritable(int32_t slot, int32_t value) {
  return slot >= 2 && slot <= 8 && (value & 0xFFFF) != 0;
}
// Returns the index of the first zero word at or after p, which ends the item; if none is found
// before the capacity, it returns the capacity itself.
uint32_t TermOf(const VTKML* list, uint32_t p) {
  uint32_t cap = Cap(list), t = p;
  while (t < cap && list->l[t] != 0) ++t;
  return t;
}
// Writes only inside the item, before its terminator t, so an item too short for the slot is left
// unchanged.
void WriteSlot(VTKML* list, uint32_t p, uint32_t t, int32_t slot, int32_t value) {
  if (p + uint32_t(slot) < t) list->l[p + slot] = uint16_t(value);
}
// End position of the list (fast when the lookup state is current).
uint32_t EndOf(const VTKML* list) {
  if (Accel* a = AccelFor(list)) return a->end;
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {}
  return w.end();
}
// Removes the item [s, t] and keeps the lookup state and index in step.
void RemoveTracked(VTKML* list, uint32_t s, uint32_t t, bool fast_form) {
  // The handle has to be looked up before the words move, because the lookup state still records
  // the item at [s, t].
  Accel* a = AccelIfAny(list);
  uint32_t h = a ? a->HandleAt(list, s, t) : kDead;
  if (a && h != kDead) a->Erase(list, h, s, t);
  if (fast_form) DeleteFastWords(list, s);
  else RemoveItemWords(list, s, t);
  // An item the lookup state did not track makes that state unreliable, so it is dropped;
  // otherwise every later position moves down by the item's length, t - s + 1.
  if (a) {
    if (h == kDead) AccelDrop(list->l);
    else a->Shift(s, t - s + 1);
  }
  IndexChanged(list);
}
void AppendTracked(VTKML* list, uint32_t e, uint16_t kind, uint16_t id, const char16_t* name,
                   uint32_t len) {
  // The lookup state must be taken while it still matches the array: once
  // the item is written its end position no longer does.
  Accel* a = AccelIfAny(list);
  AppendNamed(list, e, kind, id, name, len);
  if (a) {
    // The new item starts one word after the old end: with e = 100 and a five-word name it
    // occupies 101..114, and its terminator at 115 becomes the new end.
    uint32_t p = e + 1;
    a->Add(list, p, p + 9 + len);
    a->end = p + 9 + len;
  }
  IndexChanged(list);
}
bool Grow(VTKML* list, uint32_t e, uint32_t need) {
  // The sum is taken in 64 bits so that it cannot wrap; after a successful realloc the room is
  // checked again, because one growth step may still be too small.
  if (uint64_t(e) + need > Cap(list)) return VTKMLRealloc(list, kGrowBy) == 1 && uint64_t(e) + need <= Cap(list);
  return true;
}
}  // namespace

int32_t VTKMLSetUser(VTKML* list, const char16_t* name, int32_t value, int32_t slot,
                     int32_t* hint) {
  return Guarded<int32_t>("LogError -- VTKMLSetUser", 0, [&]() -> int32_t {
    SetLocation(3.25);
    if (!HasStorage(list) || !Acceptable(name)) return 0;
    if (!SlotWritable(slot, value)) return 0;
    uint32_t cap = Cap(list);
    uint32_t qlen = BoundedLen(name, VTKML_MAXNAME);
    // Start 2 means a search of the whole list; a hint that points at a user item moves the start
    // to the word before it, so only items from the hint onward are searched.
    uint32_t start = 2;
    if (hint && *hint > 0 && uint32_t(*hint) < cap && list->l[*hint] == VTKML_USER)
      start = uint32_t(*hint) - 1;
    SetLocation(3.3);
    uint32_t p = kDead, t = 0, e = 0;
    Accel* a = AccelFor(list);
    // The lookup state can only search from an item boundary: the start of the list, or a zero
    // word before the end. A hint of 40 with a zero at 39 qualifies; otherwise the slower walk is
    // used.
    bool aligned = start == 2 || (a && start < a->end && list->l[start] == 0);
    if (a && aligned) {
      uint32_t h = a->FirstNamed(VTKML_USER, name, qlen, start + 1);
      if (h != kDead) { p = a->hpos[h]; t = TermOf(list, p); }
      e = a->end;
    } else {
      Walk w(list, start);
      uint32_t q, u;
      while (w.Next(q, u))
        if (list->l[q] == VTKML_USER && NameEquals(name, qlen, list->l + q + 9, NameLen(q, u))) {
          p = q; t = u;
          break;
        }
      // The end is needed only for an append, so the walk records it only when no user matched.
      if (p == kDead) e = w.end();
    }
    if (p != kDead) {
      SetLocation(3.35);
      WriteSlot(list, p, t, slot, value);
      // An existing user gets the slot written and returns its id from slot 1, not the value; the
      // hint is left as it was.
      return Field(list->l, p, t, 1);
    }
    SetLocation(3.4);
    // Room for 270 words is reserved at the end before the id is taken and the item is appended.
    if (!Grow(list, e, 270)) return 0;
    int32_t id = VTKMLGetNextItemId(list);
    if (id <= 0) return 0;
    AppendTracked(list, e, VTKML_USER, uint16_t(id), name, qlen);
    // Slots 2..8 lie in the nine-word header before the name, so this write always stays inside
    // the new item.
    list->l[e + 1 + slot] = uint16_t(value);
    if (hint) *hint = int32_t(e + 1);
    SetLocation(3.424);
    return id;
  });
}

int32_t VTKMLGetUser(VTKML* list, const char16_t* name, int32_t slot) {
  return GuardedCall(
      [&]() -> int32_t {
        SetLocation(3.43);
        if (!Acceptable(name) || !HasStorage(list)) {
          WriteDebugTrace("VTKMLQualifyName failed.");
          return 0;
        }
        // The index is rebuilt when absent; if it is still missing afterwards, only the forced
        // brute-force search below can find the user.
        if (!list->index) VTKMLRebase(list);
        SetLocation(3.44);
        uint32_t cap = Cap(list);
        if (list->index) {
          int32_t p = VTKMLFindUserIndex(list, name);
          // The indexed position is used only after it is checked against the capacity and found
          // to start a user item.
          if (p != 0 && uint32_t(p) < cap && list->l[p] == VTKML_USER) {
            uint16_t v = W(list->l, cap, uint64_t(p) + slot);
            if (v == VTKML_NOTUSED) {
              WriteDebugTrace("User: VTKML_NOTUSED");
              return 0;
            }
            char line[160];
            std::snprintf(line, sizeof line, "Found user index (%d), returning vtkml->l[%d+%d] = %d",
                          p, p, slot, v);
            WriteDebugTrace(line);
            return v;
          }
          WriteDebugTrace("VTKMLFindUserIndex failed");
        }
        SetLocation(3.46);
        // Without the forced non-indexed search, a failed index lookup returns 0 right away.
        if (VTKMLForceNonIndexedSearch()) {
          WriteDebugTrace("Re-searching for user index using BF algorithm.");
          uint32_t qlen = BoundedLen(name, VTKML_MAXNAME);
          Walk w(list);
          uint32_t p, t;
          while (w.Next(p, t))
            if (list->l[p] == VTKML_USER && NameEquals(name, qlen, list->l + p + 9, NameLen(p, t))) {
              uint16_t v = W(list->l, cap, uint64_t(p) + slot);
              return v == VTKML_NOTUSED ? 0 : v;
            }
        }
        WriteDebugTrace("End of VTKMLGetUser, returning 0");
        SetLocation(3.47);
        return 0;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- VTKMLGetUser"); },
      [](const ExceptionRecord&) {
        WriteDebugTrace("Exception in VTKMLGetUser");
        WriteDebugTrace("End of VTKMLGetUser, returning 0");
        return int32_t(0);
      });
}

int32_t VTKMLGetGroupFromUser(VTKML* list, const char16_t* user, char16_t* out, int32_t slot) {
  return Guarded<int32_t>("LogError -- VTKMLGetGroupFromUser", 0, [&]() -> int32_t {
    SetLocation(3.111);
    if (!Acceptable(user)) {
      WriteDebugTrace("VTKMLGetGroupFromUser:qualfy failed\n");
      return 0;
    }
    if (!out) return 0;
    // The user's slot holds a group id, and 0 means there is no user or no usable value; the id is
    // then turned into an equivalence group's name.
    int32_t g = VTKMLGetUser(list, user, slot);
    SetLocation(3.113);
    if (g == 0) {
      WriteDebugTrace("VTKMLGetGroupFromUser: User does not exist in VTKML.");
      std::memcpy(out, kNone, sizeof kNone);
      return 0;
    }
    if (VTKMLGetItemFromId(list, out, g, VTKML_EQUIVGROUP)) return 1;
    SetLocation(3.115);
    if (VTKMLForceNonIndexedSearch()) {
      WriteDebugTrace("Re-searching using non-indexed algorithm.");
      if (VTKMLGetItemFromIdOld(list, out, g, VTKML_EQUIVGROUP)) return 1;
      WriteDebugTrace("Non-Index search failure, returning %NONE.");
    } else {
      WriteDebugTrace("Index search failure, returning %NONE.");
    }
    std::memcpy(out, kNone, sizeof kNone);
    SetLocation(3.1192);
    return 0;
  });
}

namespace {
// First user whose name storage is `name` itself or whose name is equal.
int32_t DeleteUserBody(VTKML* list, const char16_t* name) {
  uint32_t qlen = BoundedLen(name, VTKML_MAXNAME);
  uint32_t p = kDead, t = 0;
  const uint16_t* base = list->l;
  // A name that points into the list's own words can match its item by address as well as by equal
  // text, so the caller can name one exact item even when others share its name.
  bool inside = reinterpret_cast<const uint16_t*>(name) >= base &&
                reinterpret_cast<const uint16_t*>(name) < base + Cap(list);
  if (!inside) {
    FindNamed(list, name, VTKML_USER, p, t);
  } else {
    Walk w(list);
    uint32_t q, u;
    while (w.Next(q, u))
      if (list->l[q] == VTKML_USER &&
          (reinterpret_cast<const uint16_t*>(name) == list->l + q + 9 ||
           NameEquals(name, qlen, list->l + q + 9, NameLen(q, u)))) {
        p = q; t = u;
        break;
      }
  }
  if (p == kDead) return 0;
  RemoveTracked(list, p, t, false);
  return 1;
}

// Removes the first item of the kind with that name and sets every user slot 2..5 that held its id
// to VTKML_NOTUSED; slots 6..8 are not touched. An item with id 0 is left in place.
bool DeleteGroupBody(VTKML* list, const char16_t* name, int32_t kind) {
  uint32_t p, t;
  FindNamed(list, name, uint16_t(kind), p, t);
  if (p == kDead) return false;
  uint16_t id = Field(list->l, p, t, 1);
  if (id == 0) return false;
  SetLocation(3.586);
  RemoveTracked(list, p, t, false);
  Walk w(list);
  uint32_t q, u;
  while (w.Next(q, u)) {
    if (list->l[q] != VTKML_USER) continue;
    for (uint32_t s = 2; s <= 5; ++s)
      if (q + s < u && list->l[q + s] == id) list->l[q + s] = VTKML_NOTUSED;
  }
  return true;
}
}  // namespace

int32_t VTKMLDeleteUser(VTKML* list, const char16_t* name) {
  return Guarded<int32_t>("LogError -- VTKMLDeleteUser", 0, [&]() -> int32_t {
    SetLocation(3.48);
    if (!Acceptable(name) || !HasStorage(list)) return 0;
    int32_t r = DeleteUserBody(list, name);
    SetLocation(3.51);
    return r;
  });
}

int32_t VTKMLDeleteUserFast(VTKML* list, int32_t position) {
  return Guarded<int32_t>("LogError -- VTKMLDeleteUserFast", 1, [&]() -> int32_t {
    SetLocation(3.52);
    if (!HasStorage(list)) return 0;
    uint32_t cap = Cap(list);
    // Items start at position 3 or later, so smaller positions and positions past the capacity are
    // rejected.
    if (position < 3 || uint32_t(position) >= cap) return 0;
    SetLocation(3.54);
    uint32_t t = TermOf(list, uint32_t(position));
    Accel* a = AccelIfAny(list);
    // The lookup state is kept in step only when position starts a tracked item (a zero word
    // before it, at or before the end); otherwise it is dropped before the removal.
    bool item_start = a && list->l[position - 1] == 0 && uint32_t(position) <= a->end;
    if (a && !item_start) AccelDrop(list->l);
    RemoveTracked(list, uint32_t(position), t, true);
    SetLocation(3.57);
    return 1;
  });
}

int32_t VTKMLSetGroup(VTKML* list, const char16_t* name, int32_t kind, int32_t value,
                      int32_t slot) {
  // Declared outside the guarded body so that the exception handler can return the id reached
  // before the fault, or 0 if none was reached.
  int32_t id = 0;
  return GuardedCall(
      [&]() -> int32_t {
        SetLocation(3.58);
        if (!Acceptable(name) || !HasStorage(list)) return 0;
        // Slot 0 means find or create the group without writing any slot.
        if (slot != 0 && !SlotWritable(slot, value)) return 0;
        uint32_t p, t;
        FindNamed(list, name, uint16_t(kind), p, t);
        // An item with id 0 counts as missing, so a new item with a fresh id is appended.
        if (p != kDead && Field(list->l, p, t, 1) != 0) {
          id = Field(list->l, p, t, 1);
          SetLocation(3.581);
          if (slot != 0) WriteSlot(list, p, t, slot, value);
          if (slot == 4 && kind == VTKML_ASSOCIATION) AccelDrop(list->l);  // an owner changed
          return id;
        }
        SetLocation(3.582);
        id = VTKMLGetNextItemId(list);
        if (id <= 0) { id = 0; return 0; }
        uint32_t e = EndOf(list);
        if (!Grow(list, e, 270)) return 0;
        AppendTracked(list, e, uint16_t(kind), uint16_t(id), name, BoundedLen(name, VTKML_MAXNAME));
        if (slot != 0) list->l[e + 1 + slot] = uint16_t(value);
        if (slot == 4 && kind == VTKML_ASSOCIATION) AccelDrop(list->l);  // an owner changed
        SetLocation(3.584);
        return id;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- VTKMLSetGroup"); },
      [&](const ExceptionRecord&) { return id; });
}

int32_t VTKMLDeleteGroup(VTKML* list, const char16_t* name, int32_t kind) {
  return Guarded<int32_t>("LogError -- VTKMLDeleteGroup", 0, [&]() -> int32_t {
    SetLocation(3.585);
    if (!Acceptable(name) || !HasStorage(list)) return 0;
    // Returns 0 whether or not a group was removed.
    DeleteGroupBody(list, name, kind);
    SetLocation(3.587);
    return 0;
  });
}

int32_t VTKMLRenameGroup(VTKML* list, const char16_t* old_name, const char16_t* new_name) {
  return Guarded<int32_t>("LogError -- VTKMLRenameGroup", 0, [&]() -> int32_t {
    SetLocation(3.663);
    if (!HasStorage(list) || !Acceptable(old_name) || !Acceptable(new_name)) return 0;
    // A name with no equivalence group counts as renamed, so the call returns 1 without changing
    // anything.
    if (VTKMLGetItemId(list, old_name, VTKML_EQUIVGROUP) == 0) return 1;
    // The groups named old_name when the rename begins, each once.
    uint32_t oldlen = BoundedLen(old_name, VTKML_MAXNAME);
    uint32_t newlen = BoundedLen(new_name, VTKML_MAXNAME);
    size_t matches = 0;
    {
      Walk w(list);
      uint32_t p, t;
      while (w.Next(p, t))
        if (list->l[p] == VTKML_EQUIVGROUP && NameEquals(old_name, oldlen, list->l + p + 9, NameLen(p, t)))
          ++matches;
    }
    // The later lookups use this copy, terminator included, so that they do not read through
    // old_name while words shift and storage may be reallocated.
    std::vector<char16_t> oldcopy(old_name, old_name + oldlen + 1);
    SetLocation(3.664);
    // The count fixed above bounds the loop, so appended items that would also match the old name
    // cannot extend it.
    for (size_t k = 0; k < matches; ++k) {
      uint32_t p, t;
      FindNamed(list, oldcopy.data(), VTKML_EQUIVGROUP, p, t);
      if (p == kDead) break;
      uint32_t e = EndOf(list);
      if (uint64_t(e) + 270 > Cap(list)) {
        if (VTKMLRealloc(list, kGrowBy) != 1 || uint64_t(e) + 270 > Cap(list)) return 0;
      }
      uint16_t slots[9];
      // All eight fields are read before the append, so the new item carries the same id and
      // slots; slot values of 0 are not copied.
      for (uint32_t s = 1; s <= 8; ++s) slots[s] = Field(list->l, p, t, s);
      AppendTracked(list, e, VTKML_EQUIVGROUP, slots[1], new_name, newlen);
      for (uint32_t s = 2; s <= 8; ++s)
        if (slots[s] != 0) list->l[e + 1 + s] = slots[s];
      // The old item carries id 1 while it goes, so no user loses its reference.
      if (p + 1 < t) list->l[p + 1] = 1;
      // This finds the first group named old_name, which is the item just copied, since the new
      // item sits at the end under new_name.
      DeleteGroupBody(list, oldcopy.data(), VTKML_EQUIVGROUP);
    }
    SetLocation(3.666);
    return 1;
  });
}

int32_t VTKMLGetDefaultGroup(VTKML* list, char16_t* out) {
  return Guarded<int32_t>("LogError -- VTKMLGetDefaultGroup", 0, [&]() -> int32_t {
    SetLocation(3.667);
    if (!HasStorage(list) || !out) return 0;
    Walk w(list);
    uint32_t p, t;
    while (w.Next(p, t))
      if (Field(list->l, p, t, 6) == 1) {
        CopyName(out, list->l + p + 9, NameLen(p, t));
        return 1;
      }
    SetLocation(3.7);
    return 0;
  });
}

int32_t VTKMLClearTags(VTKML* list, int32_t slot) {
  return Guarded<int32_t>("LogError -- VTKMLClearTags", 1, [&]() -> int32_t {
    SetLocation(3.608);
    if (!HasStorage(list)) return 0;
    // Slot 1 holds the id and is never cleared.
    if (slot < 2 || slot > 8) return 0;
    Walk w(list);
    uint32_t p, t;
    while (w.Next(p, t)) WriteSlot(list, p, t, slot, VTKML_NOTUSED);
    if (slot == 4) AccelDrop(list->l);  // association owners live in slot 4
    SetLocation(3.611);
    return 1;
  });
}

int32_t VTKMLSetDefaultGroup(VTKML* list, const char16_t* name) {
  return Guarded<int32_t>("LogError -- VTKMLSetDefaultGroup", 1, [&]() -> int32_t {
    SetLocation(3.701);
    if (!Acceptable(name)) return 0;
    // The old marks have to be cleared before the new one is set, or the clear would also wipe the
    // new group's mark.
    VTKMLClearTags(list, 6);
    VTKMLSetGroup(list, name, VTKML_EQUIVGROUP, 1, 6);
    SetLocation(3.704);
    return 1;
  });
}

int32_t VTKMLSetUserAndGroup(VTKML* list, const char16_t* user, const char16_t* group,
                             int32_t slot) {
  return Guarded<int32_t>("LogError -- VTKMLSetUserAndGroup", 0, [&]() -> int32_t {
    SetLocation(3.604);
    if (!Acceptable(user) || !Acceptable(group)) return 0;
    // Slot 0 finds or creates the group without writing any slot; the user's slot then takes the
    // group's id. The call returns 1 even when either step fails.
    int32_t g = VTKMLSetGroup(list, group, VTKML_EQUIVGROUP, 0, 0);
    SetLocation(3.605);
    if (g != 0) VTKMLSetUser(list, user, g, slot, nullptr);
    SetLocation(3.607);
    return 1;
  });
}

namespace {
// Association items never qualify, and kind 0 matches every other kind. The slot must lie inside
// the item and hold value, and a value of 0 never matches.
bool Qualifies(const uint16_t* l, uint32_t p, uint32_t t, int32_t value, int32_t slot, int32_t kind) {
  uint16_t k = l[p];
  if (k == VTKML_ASSOCIATION) return false;
  if (kind != 0 && k != kind) return false;
  return slot >= 1 && p + uint32_t(slot) < t && l[p + slot] == uint16_t(value) && value != 0;
}

// The sweep as a restart-after-each-removal walk.
void DeleteTypePlain(VTKML* list, int32_t value, int32_t slot, int32_t kind) {
  // Every removal shifts the later words, so the walk restarts from the beginning after each item
  // that goes.
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    if (!Qualifies(list->l, p, t, value, slot, kind)) continue;
    uint16_t k = list->l[p];
    uint32_t len = NameLen(p, t);
    bool acceptable = len >= 1 && len <= VTKML_MAXNAME;
    if (acceptable && (k == VTKML_GROUP || k == VTKML_EQUIVGROUP)) {
      // The name is copied because the removal moves the words it lives in.
      std::vector<char16_t> nm(list->l + p + 9, list->l + p + 9 + len);
      nm.push_back(0);
      if (DeleteGroupBody(list, nm.data(), k)) w = Walk(list);
    } else if (acceptable && k == VTKML_USER) {
      // Passing the item's own name storage makes DeleteUserBody match this exact item by address.
      if (DeleteUserBody(list, reinterpret_cast<const char16_t*>(list->l + p + 9))) w = Walk(list);
    } else if (k == VTKML_USER) {
      char line[64];
      std::snprintf(line, sizeof line, "Unable to delete user %d", int(p));
      WriteDebugTrace(line);
    }
  }
}

// The same sweep in one pass, for lists where it gives the same result: no
// two items of a swept kind share a name, no group removal can make an
// earlier user qualify, nothing is passed over, and the tail is zero.
bool DeleteTypeFast(VTKML* list, int32_t value, int32_t slot, int32_t kind) {
  uint16_t* l = list->l;
  uint32_t cap = Cap(list);
  std::unordered_map<std::u16string, int> names;
  std::vector<uint32_t> pos, term;
  std::vector<char> gone;
  bool any_group = false;
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    pos.push_back(p);
    term.push_back(t);
    uint16_t k = l[p];
    uint32_t len = NameLen(p, t);
    // Counted per kind and name, so a duplicate among the swept items sends the sweep back to the
    // plain form.
    if (k != VTKML_ASSOCIATION && len >= 1 && len <= VTKML_MAXNAME) names[FoldedKey(k, l + p + 9, len)]++;
  }
  uint32_t e = w.end();
  // The end must leave at least one word after it, and every word past the end must be zero;
  // otherwise the fast form declines.
  if (e + 1ull >= cap) return false;
  for (uint32_t i = e + 1; i < cap; ++i)
    if (l[i] != 0) return false;
  gone.assign(pos.size(), 0);
  std::unordered_set<uint16_t> group_ids;
  for (size_t i = 0; i < pos.size(); ++i) {
    p = pos[i]; t = term[i];
    if (!Qualifies(l, p, t, value, slot, kind)) continue;
    uint16_t k = l[p];
    uint32_t len = NameLen(p, t);
    // Every check that declines returns before any word is written, so the plain form then starts
    // from the unchanged list.
    if (len < 1 || len > VTKML_MAXNAME || (k != 1 && k != 2 && k != 4)) return false;
    if (names[FoldedKey(k, l + p + 9, len)] != 1) return false;
    if (k != VTKML_USER) {
      any_group = true;
      uint16_t id = Field(l, p, t, 1);
      if (id == 0) return false;
      group_ids.insert(id);
    }
    gone[i] = 1;
  }
  // Clearing a removed group's references writes VTKML_NOTUSED into user slots 2..5; when that is
  // the value being swept, users could qualify afterwards, and only the restarting plain form sees
  // that.
  if (any_group && slot >= 2 && slot <= 5 && value == VTKML_NOTUSED && (kind == 0 || kind == 1))
    return false;
  // Compact the survivors, then clear the users' references to removed groups.
  uint32_t out = 3;
  // Survivors are moved down to start at 3 in their order, terminators included; items at 11..20
  // after a removed item at 3..10 land at 3..12.
  for (size_t i = 0; i < pos.size(); ++i) {
    if (gone[i]) continue;
    uint32_t n = term[i] - pos[i] + 1;
    if (out != pos[i]) std::memmove(l + out, l + pos[i], n * 2);
    out += n;
  }
  // The freed tail is zeroed, so the words past the new end stay zero.
  if (out < cap) std::memset(l + out, 0, (cap - out) * 2);
  if (!group_ids.empty()) {
    Walk v(list);
    while (v.Next(p, t)) {
      if (l[p] != VTKML_USER) continue;
      for (uint32_t s = 2; s <= 5; ++s)
        if (p + s < t && group_ids.count(l[p + s])) l[p + s] = VTKML_NOTUSED;
    }
  }
  return true;
}
}  // namespace

int32_t VTKMLDeleteType(VTKML* list, int32_t value, int32_t slot, int32_t kind) {
  return Guarded<int32_t>("LogError -- VTKMLDeleteType", 1, [&]() -> int32_t {
    SetLocation(3.612);
    if (!HasStorage(list)) return 0;
    SetLocation(3.613);
    // The fast form moves items wholesale without the lookup state, so after it that state is
    // dropped and the index is marked changed; the plain form keeps both in step through each
    // removal.
    bool done = FastPaths() && DeleteTypeFast(list, value, slot, kind);
    if (done) {
      AccelDrop(list->l);
      IndexChanged(list);
    } else {
      DeleteTypePlain(list, value, slot, kind);
    }
    SetLocation(3.615);
    return 1;
  });
}

}  // namespace vtk
