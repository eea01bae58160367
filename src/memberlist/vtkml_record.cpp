// The list record, names, ids, and the primitives the other parts share.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>

#include "diag/fault.h"
#include "diag/location.h"
#include "diag/trace.h"
#include "memberlist/accel.h"
#include "memberlist/vtkml.h"
#include "memberlist/vtkml_internal.h"

namespace vtk {
using namespace vtkml;

namespace {
// The next-id counter shared by every list. A value of 0 means unset, and the next
// VTKMLGetNextItemId call then scans its list for the largest id.
std::atomic<uint32_t> g_counter{0};
}  // namespace

namespace vtkml {

uint32_t Counter() { return g_counter.load(); }
void SetCounter(uint32_t value) { g_counter.store(value); }

// Reads at most limit+1 units, so a longer string reports limit+1. For example, with limit 250 a
// 300-unit string gives 251, which callers reject with "> limit". The pointer must not be null.
uint32_t BoundedLen(const char16_t* s, uint32_t limit) {
  uint32_t n = 0;
  while (n <= limit && s[n] != 0) ++n;
  return n;
}

// A null pointer, an empty name and names over VTKML_MAXNAME units are all rejected.
bool Acceptable(const char16_t* s) {
  if (!s) return false;
  uint32_t n = BoundedLen(s, VTKML_MAXNAME);
  return n >= 1 && n <= VTKML_MAXNAME;
}

// The lengths must match exactly. Only ASCII A–Z are folded, so other letters compare by their
// code unit.
bool NameEquals(const char16_t* query, uint32_t qlen, const uint16_t* stored, uint32_t len) {
  if (len != qlen || len > VTKML_MAXNAME) return false;
  for (uint32_t i = 0; i < len; ++i)
    if (Fold(query[i]) != Fold(char16_t(stored[i]))) return false;
  return true;
}

// The kind leads the key so that equal names of different kinds never produce the same key.
std::u16string FoldedKey(uint16_t kind, const uint16_t* name, uint32_t len) {
  std::u16string key;
  key.reserve(len + 1);
  key.push_back(char16_t(kind));
  for (uint32_t i = 0; i < len; ++i) key.push_back(Fold(char16_t(name[i])));
  return key;
}

// The terminator is clamped into the array. If the word after it is 0, the item is the last one
// and is zeroed in place. Otherwise the tail shifts down: with cap 100, s=10 and t=20, words 21–99
// move to 10–88 and words 89–99 are zeroed.
void RemoveItemWords(VTKML* list, uint32_t s, uint32_t t) {
  uint16_t* l = list->l;
  uint32_t cap = Cap(list);
  if (t >= cap) t = cap - 1;
  if (W(l, cap, t + 1ull) == 0) {
    std::memset(l + s, 0, (t - s + 1) * 2);
  } else {
    uint32_t len = t - s + 1;
    std::memmove(l + s, l + t + 1, (cap - (t + 1)) * 2);
    std::memset(l + cap - len, 0, len * 2);
  }
}

// The first item sits at word 3, after the two capacity words and the leading zero, so lower
// positions are refused. An item that is last, or has no terminator before the capacity, is
// cleared together with everything up to the capacity.
int32_t DeleteFastWords(VTKML* list, uint32_t position) {
  uint16_t* l = list->l;
  uint32_t cap = Cap(list);
  if (position < 3 || position >= cap) return 0;
  uint32_t t = position;
  while (t < cap && l[t] != 0) ++t;
  if (t >= cap || W(l, cap, t + 1ull) == 0) {
    std::memset(l + position, 0, (cap - position) * 2);
  } else {
    uint32_t len = t + 1 - position;
    std::memmove(l + position, l + t + 1, (cap - (t + 1)) * 2);
    std::memset(l + cap - len, 0, len * 2);
  }
  return 1;
}

// Lays the item out as kind, id, seven slot words set to VTKML_NOTUSED, then the name from p+9.
// The item starts one past the end position e. Two zeros, the terminator and the end marker, are
// written only where they fit below the capacity.
void AppendNamed(VTKML* list, uint32_t e, uint16_t kind, uint16_t id, const char16_t* name,
                 uint32_t len) {
  uint16_t* l = list->l;
  uint32_t p = e + 1;
  l[p] = kind;
  l[p + 1] = id;
  for (int s = 2; s <= 8; ++s) l[p + s] = VTKML_NOTUSED;
  for (uint32_t i = 0; i < len; ++i) l[p + 9 + i] = name[i];
  uint32_t cap = Cap(list);
  if (p + 9 + len < cap) l[p + 9 + len] = 0;
  if (p + 10 + len < cap) l[p + 10 + len] = 0;
}

// The output needs room for 251 units. Longer stored names are cut to 250.
void CopyName(char16_t* out, const uint16_t* name, uint32_t len) {
  if (len > VTKML_MAXNAME) len = VTKML_MAXNAME;
  for (uint32_t i = 0; i < len; ++i) out[i] = char16_t(name[i]);
  out[len] = 0;
}

// ASCII is copied unchanged. Every other unit is converted to CP437 on its own; a unit iconv
// cannot map, which includes each half of a surrogate pair, becomes '?'. If the converter cannot
// be opened, every non-ASCII unit becomes '?'.
std::string ToOem(const uint16_t* name, uint32_t len) {
  if (len > VTKML_MAXNAME) len = VTKML_MAXNAME;
  std::string out;
  iconv_t cd = iconv_open("CP437", "UTF-16LE");
  for (uint32_t i = 0; i < len; ++i) {
    uint16_t u = name[i];
    if (u < 0x80) { out.push_back(char(u)); continue; }
    char in[2] = {char(u & 0xFF), char(u >> 8)};
    char buf[8];
    char* ip = in;
    char* op = buf;
    size_t il = 2, ol = sizeof buf;
    if (cd != (iconv_t)-1 && iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && op != buf)
      out.append(buf, op - buf);
    else
      out.push_back('?');
  }
  if (cd != (iconv_t)-1) iconv_close(cd);
  return out;
}

}  // namespace vtkml

// Returns zeroed memory, which the list code relies on for empty words. A request for 0 bytes
// still gets a 1-byte block.
void* VTKMLGlobalAlloc(size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }

// The lookup state for this address is dropped before the block is released, so a later block
// placed at the same address starts without it.
void VTKMLGlobalFree(void* block) {
  if (!block) return;
  AccelDrop(static_cast<const uint16_t*>(block));
  std::free(block);
}

// Takes over src's array and index, freeing dst's own first, and leaves src empty. A move onto
// itself does nothing.
void VTKMLMove(VTKML* dst, VTKML* src) {
  if (!dst || !src || dst == src) return;
  VTKMLGlobalFree(dst->l);
  VTKMLGlobalFree(dst->index);
  dst->l = src->l;
  dst->index = src->index;
  src->l = nullptr;
  src->index = nullptr;
}

// Any existing storage is released. A capacity of 0 or less leaves the list without storage.
void VTKMLInit(VTKML* list, int32_t capacity) {
  GuardedVoid("LogError -- VTKMLInit", [&] {
    SetLocation(3.01);
    if (!list) return;
    SetLocation(3.02);
    if (list->l) { VTKMLGlobalFree(list->l); list->l = nullptr; }
    if (list->index) { VTKMLGlobalFree(list->index); list->index = nullptr; }
    SetLocation(3.05);
    if (capacity > 0) {
      auto* block = static_cast<uint16_t*>(VTKMLGlobalAlloc(size_t(capacity) * 2));
      SetLocation(3.08);
      if (block) {
        AccelDrop(block);
        list->l = block;
        // A capacity of at least 2 is stored across words 0 and 1 as a low and a high half.
        if (capacity >= 2) SetCap(block, uint32_t(capacity));
        else block[0] = uint16_t(capacity);
        VTKMLClearAll(list);
      }
    }
    SetLocation(3.11);
  });
}

// Keeps the capacity words and zeros everything after them. The index block stays allocated but is
// marked as no longer clean.
void VTKMLClearAll(VTKML* list) {
  GuardedVoid("LogError -- VTKMLClearAll", [&] {
    SetLocation(3.12);
    if (!HasStorage(list)) return;
    uint32_t cap = Cap(list);
    if (cap < 2) return;
    SetLocation(3.13);
    std::memset(list->l + 2, 0, (size_t(cap) - 2) * 2);
    AccelDrop(list->l);
    IndexChanged(list);
    SetLocation(3.15);
  });
}

// The addresses are logged before anything is released.
void VTKMLFree(VTKML* list) {
  GuardedVoid("LogError -- VTKMLFree", [&] {
    SetLocation(3.16);
    if (!list) return;
    char line[128];
    std::snprintf(line, sizeof line, "VTKMLFree: vtkml = 0x%p, vtkml->l = 0x%p", (void*)list,
                  (void*)list->l);
    WriteDebugTrace(line);
    SetLocation(3.17);
    if (list->l) {
      VTKMLGlobalFree(list->l);
      WriteDebugTrace("Freed vtkml->l");
      list->l = nullptr;
      WriteDebugTrace("Set vtkml->l to NULL");
    }
    SetLocation(3.18);
    if (list->index) {
      VTKMLGlobalFree(list->index);
      list->index = nullptr;
    }
    SetLocation(3.19);
  });
}

// Grows the array by grow words. For example, cap 1000 with grow 500 gives 1500. The new words are
// zero, and on failure the old array is left untouched.
int32_t VTKMLRealloc(VTKML* list, int32_t grow) {
  return Guarded<int32_t>("LogError -- VTKMLRealloc", 1, [&]() -> int32_t {
    SetLocation(3.2);
    if (!HasStorage(list) || grow < 0) return 0;
    uint32_t cap = Cap(list);
    uint64_t newcap = uint64_t(cap) + uint64_t(grow);
    if (newcap > 0x7FFFFFFFull) return 0;
    SetLocation(3.21);
    auto* block = static_cast<uint16_t*>(VTKMLGlobalAlloc(size_t(newcap) * 2));
    if (!block) return 0;
    SetLocation(3.23);
    std::memcpy(block, list->l, size_t(cap) * 2);
    uint16_t* old = list->l;
    // The lookup state is re-keyed to the new block before the old address is freed.
    AccelMoved(old, block, uint32_t(newcap));
    std::free(old);
    list->l = block;
    // The memcpy copied the old capacity, so the new capacity is written over it.
    SetCap(block, uint32_t(newcap));
    SetLocation(3.245);
    return 1;
  });
}

int32_t VTKMLQualifyName(const char16_t* name) {
  return Guarded<int32_t>("LogError -- VTKMLQualifyName", 0,
                          [&]() -> int32_t { return Acceptable(name) ? 1 : 0; });
}

// Returns 1 when a sorts before b, 2 when they are equal and 3 when a sorts after, under the fold.
// For example, "ab" against "ABC" gives 1, because the end of a (0) is less than 'c'. A null
// pointer or a name over 250 units also gives 1.
int32_t VTKMLCompareNames(const char16_t* a, const char16_t* b) {
  if (!a || !b) return 1;
  if (BoundedLen(a, VTKML_MAXNAME) > VTKML_MAXNAME || BoundedLen(b, VTKML_MAXNAME) > VTKML_MAXNAME)
    return 1;
  for (uint32_t i = 0;; ++i) {
    char16_t x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? 1 : 3;
    if (x == 0) return 2;
  }
}

// With the counter set, each call hands out counter+1. With it unset, the largest id in the list
// is found and the next one returned; for example, ids 30, 31 and 45 give 46, and the following
// call gives 47. A null list resets the counter. The call returns 0 once VTKML_LASTID is reached.
int32_t VTKMLGetNextItemId(VTKML* list) {
  // Starting at 29 makes an empty list hand out 30 first. If an exception occurs, the largest id
  // seen so far is returned.
  uint32_t m = 29;
  return GuardedCall(
      [&]() -> int32_t {
        SetLocation(3.591);
        if (!list) { g_counter.store(0); return 0; }
        uint32_t c = g_counter.load();
        if (c != 0) {
          if (c >= uint32_t(VTKML_LASTID)) return 0;  // no id left until the next rebuild
          g_counter.store(c + 1);
          return int32_t(c + 1);
        }
        SetLocation(3.592);
        if (HasStorage(list)) {
          Walk w(list);
          uint32_t p, t;
          while (w.Next(p, t)) {
            uint32_t id = Field(list->l, p, t, 1);
            if (id > m) m = id;
          }
        }
        SetLocation(3.594);
        if (m >= uint32_t(VTKML_LASTID)) return 0;
        g_counter.store(m + 1);
        return int32_t(m + 1);
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- VTKMLGetNextItemId"); },
      [&](const ExceptionRecord&) { return int32_t(m); });
}

namespace {
// First item of `kind` with an equal name, walking from the start (plain form).
bool WalkFindNamed(const VTKML* list, const char16_t* name, uint32_t qlen, uint16_t kind,
                   uint32_t& p, uint32_t& t, uint32_t start_cursor = 2) {
  // The plain form, which checks every item in array order.
  Walk w(list, start_cursor);
  while (w.Next(p, t))
    if (list->l[p] == kind && NameEquals(name, qlen, list->l + p + 9, NameLen(p, t))) return true;
  return false;
}
}  // namespace

namespace vtkml {
// The first item of kind with an equal name: fast when the list's lookup
// state is current, else by walking. p = kDead when none.
void FindNamed(const VTKML* list, const char16_t* name, uint16_t kind, uint32_t& p, uint32_t& t) {
  // Callers pass a name that has already passed Acceptable, so the length is at most 250.
  uint32_t qlen = BoundedLen(name, VTKML_MAXNAME);
  // Associations are kept by owner, not by payload: a "name" lookup among
  // them (a caller may ask for any kind) walks.
  if (Accel* a = kind == VTKML_ASSOCIATION ? nullptr : AccelFor(list)) {
    uint32_t h = a->FirstNamed(kind, name, qlen);
    if (h == kDead) { p = kDead; return; }
    // The handle gives only the position, so the terminator is found by scanning forward.
    p = a->hpos[h];
    t = p;
    uint32_t cap = Cap(list);
    while (t < cap && list->l[t] != 0) ++t;
    return;
  }
  if (!WalkFindNamed(list, name, qlen, kind, p, t)) p = kDead;
}
}  // namespace vtkml

int32_t VTKMLGetItemId(VTKML* list, const char16_t* name, int32_t kind) {
  return Guarded<int32_t>("LogError -- VTKMLGetItemId", 0, [&]() -> int32_t {
    SetLocation(3.588);
    if (!Acceptable(name) || !HasStorage(list)) return 0;
    SetLocation(3.589);
    uint32_t p, t;
    FindNamed(list, name, uint16_t(kind), p, t);
    SetLocation(3.59);
    // Returns the item's id word, or 0 when no item matches or the item ends before its id.
    return p == kDead ? 0 : Field(list->l, p, t, 1);
  });
}

namespace {
// A null output buffer returns 0, the same result as "not found".
int32_t CopyOut(const VTKML* list, char16_t* out, uint32_t p) {
  if (!out) return 0;
  uint32_t cap = Cap(list);
  uint32_t t = p;
  while (t < cap && list->l[t] != 0) ++t;
  CopyName(out, list->l + p + 9, NameLen(p, t));
  return 1;
}

// Id 0 never matches, because items too short to carry an id read as 0.
int32_t FromIdWalk(VTKML* list, char16_t* out, int32_t id, int32_t kind) {
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t))
    if (list->l[p] == kind && Field(list->l, p, t, 1) == id && id != 0) return CopyOut(list, out, p);
  return 0;
}
}  // namespace

int32_t VTKMLGetItemFromIdOld(VTKML* list, char16_t* out, int32_t id, int32_t kind) {
  return Guarded<int32_t>("LogError -- VTKMLGetItemFromIdOld", 0, [&]() -> int32_t {
    SetLocation(3.6);
    if (!HasStorage(list)) return 0;
    SetLocation(3.601);
    int32_t r = FromIdWalk(list, out, id, kind);
    SetLocation(3.603);
    return r;
  });
}

namespace vtkml {
// The trailer starts at word 1+n, rounded up to an even word to match BuildIndex. For example, n=4
// puts it at word 6. A block without the magic value yields null.
IndexTrailer* Trailer(const VTKML* list) {
  if (!list->index) return nullptr;
  uint32_t n = list->index[0];
  auto* tr = reinterpret_cast<IndexTrailer*>(list->index + 1 + n + ((1 + n) & 1));
  return tr->magic == kTrailerMagic ? tr : nullptr;
}

// Clears the clean flag so that id lookups stop trusting the ordinal table until the next rebuild.
void IndexChanged(VTKML* list) {
  if (list && list->index)
    if (IndexTrailer* tr = Trailer(list)) tr->clean = 0;
}
}  // namespace vtkml

int32_t VTKMLGetItemFromId(VTKML* list, char16_t* out, int32_t id, int32_t kind) {
  return Guarded<int32_t>("LogError -- VTKMLGetItemFromId", 0, [&]() -> int32_t {
    SetLocation(3.595);
    if (!HasStorage(list)) return 0;
    if (!list->index) {
      SetLocation(3.598);
      return FromIdWalk(list, out, id, kind);
    }
    SetLocation(3.596);
    uint32_t cap = Cap(list);
    // When the fast paths are switched off, the entry scan below is used even if the table is
    // clean.
    IndexTrailer* tr = FastPaths() ? Trailer(list) : nullptr;
    if (tr && tr->clean) {
      // Ids are 30, 31, ... in array order and unique: the item carrying
      // the id is the one at that ordinal.
      if (kind == VTKML_ASSOCIATION || id < VTKML_FIRSTID) return 0;
      // The ordinal comes from the id: id 35 gives k=5. Kind and id are checked at that position
      // before the name is copied. Associations are refused, as in the entry scan, which holds
      // none.
      uint32_t k = uint32_t(id - VTKML_FIRSTID);
      if (k >= tr->items) return 0;
      const uint32_t* table = reinterpret_cast<const uint32_t*>(tr + 1);
      uint32_t p = table[k];
      if (W(list->l, cap, p) != kind || W(list->l, cap, p + 1ull) != id) return 0;
      return CopyOut(list, out, p);
    }
    // Scans the name-sorted entries. Their positions may be stale after changes, hence the bounds
    // check.
    uint32_t n = list->index[0];
    for (uint32_t i = 1; i <= n; ++i) {
      uint32_t p = list->index[i];
      if (p + 1 < cap && list->l[p] == kind && list->l[p + 1] == id) return CopyOut(list, out, p);
    }
    SetLocation(3.599);
    return 0;
  });
}

}  // namespace vtk
