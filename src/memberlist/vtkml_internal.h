// Building blocks shared by the module's operations and by the plain
// reference forms that the tests and the benchmark compare against.
// Not for the rest of the program.
#pragma once
#include <cstdint>
#include <string>

#include "memberlist/vtkml.h"

namespace vtk::vtkml {

inline uint32_t Cap(const VTKML* list) {
  return static_cast<uint32_t>(list->l[0]) | (static_cast<uint32_t>(list->l[1]) << 16);
}
inline void SetCap(uint16_t* l, uint32_t cap) {
  l[0] = static_cast<uint16_t>(cap & 0xFFFF);
  l[1] = static_cast<uint16_t>(cap >> 16);
}
inline bool HasStorage(const VTKML* list) { return list != nullptr && list->l != nullptr; }

// A word of the array; words at or beyond the capacity read as 0.
inline uint16_t W(const uint16_t* l, uint32_t cap, uint64_t i) { return i < cap ? l[i] : 0; }

// The item walk: Next() gives each item's position p and terminator t (the
// first 0 word at or after p, or the capacity). After the last item, end()
// is the end position.
struct Walk {
  const uint16_t* l;
  uint32_t cap;
  uint32_t c;
  Walk(const VTKML* list, uint32_t start_cursor = 2) : l(list->l), cap(Cap(list)), c(start_cursor) {}
  bool Next(uint32_t& p, uint32_t& t) {
    if (c >= cap || (W(l, cap, c) == 0 && W(l, cap, c + 1ull) == 0)) return false;
    p = c + 1;
    t = p;
    while (t < cap && l[t] != 0) ++t;
    c = t;
    return true;
  }
  uint32_t end() const { return c; }
};

// A field of the item at p with terminator t: the word at p+off, or 0 when
// the item ends before it.
inline uint16_t Field(const uint16_t* l, uint32_t p, uint32_t t, uint32_t off) {
  return p + off < t ? l[p + off] : 0;
}
// The name (payload) of the item at p: its first unit and its length.
inline uint32_t NameLen(uint32_t p, uint32_t t) { return t > p + 9 ? t - (p + 9) : 0; }

inline char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
// Length of a zero-terminated name, scanning at most limit+1 units.
uint32_t BoundedLen(const char16_t* s, uint32_t limit);
// 1 acceptable (1..250 units).
bool Acceptable(const char16_t* s);
// Equal under the fold: the query (acceptable) against a stored name of len units.
bool NameEquals(const char16_t* query, uint32_t qlen, const uint16_t* stored, uint32_t len);
// The folded key (kind first) used by the fast lookups.
std::u16string FoldedKey(uint16_t kind, const uint16_t* name, uint32_t len);

// Removal of the words [s, t] (an item and its terminator) as the list
// operations do it: the last item is zeroed; otherwise the words after t move
// down and the top of the array is zeroed.
void RemoveItemWords(VTKML* list, uint32_t s, uint32_t t);
// VTKMLDeleteUserFast's body without guard (1 removed, 0 refused).
int32_t DeleteFastWords(VTKML* list, uint32_t position);
// Appends a named item at end position e (the caller has grown the array).
void AppendNamed(VTKML* list, uint32_t e, uint16_t kind, uint16_t id, const char16_t* name,
                 uint32_t len);
// Copies a stored name into out (at most 250 units and the terminator).
void CopyName(char16_t* out, const uint16_t* name, uint32_t len);

// The renumbering's parking place for the holders of `next`: next + 20000
// when that is free, else the smallest free value above it, else the largest
// free value above next; 0 when none is free. `held` tells whether any id,
// slot or member word holds a value.
template <class Held>
uint32_t ParkValue(uint32_t next, Held&& held) {
  for (uint32_t v = next + 20000; v <= 65535; ++v)
    if (!held(v)) return v;
  uint32_t top = next + 19999 < 65535 ? next + 19999 : 65535;
  for (uint32_t v = top; v > next; --v)
    if (!held(v)) return v;
  return 0;
}

// Builds the sorted index and resets the counter: steps 3 to 6 of the rebuild.
void BuildIndex(VTKML* list);
// Marks the index as not matching positions and ids any more.
void IndexChanged(VTKML* list);

// The module-wide next-id counter (for tests).
uint32_t Counter();
void SetCounter(uint32_t value);

// The fast lookups' per-list state is dropped (the next use rebuilds it).
void AccelDrop(const uint16_t* l);
// Off: the module takes the fallbacks it also takes when its lookup state
// or a one-pass sweep cannot be used (walks, the restarting sweep, the
// word-by-word cleanup), so that tests can hold those to the reference too.
void SetFastPaths(bool on);
bool FastPaths();

// The first item of kind with an equal name (fast when possible); p is
// 0xFFFFFFFF when there is none, else t is its terminator.
void FindNamed(const VTKML* list, const char16_t* name, uint16_t kind, uint32_t& p, uint32_t& t);

std::string ToOem(const uint16_t* name, uint32_t len);

// Index block layout past the entries (not part of the index's meaning): a
// small trailer and the positions of all items in array order, valid while
// nothing has moved or been renumbered since the rebuild.
struct IndexTrailer {
  uint32_t magic;
  uint32_t clean;
  uint32_t items;
  uint32_t pad;
};
constexpr uint32_t kTrailerMagic = 0x4C4D4B56;  // "VKML"

}  // namespace vtk::vtkml
