// Per-list lookup state that lets the appending operations find items by
// name, associations by owner and the end position without walking the
// array. It is kept beside the list, keyed by the item array's address, so it
// follows the array when callers hand the record's blocks from one record to
// another (as the import does when it publishes a list). It follows every
// change that the module makes, is dropped when the array is released,
// cleared or moved by an operation that does not follow it item by item, and
// is rebuilt on the next use. Before each use it is checked against the array
// (capacity, end mark, and the position, length and start of the last item),
// so a change made behind the module's back is caught in most cases; callers
// that write into the array themselves do so right after VTKMLInit.
//
// Like the list itself, a list's state is used without a lock: callers
// serialise the operations on one list. Operations on different lists may
// run at once on different threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memberlist/vtkml_internal.h"

namespace vtk::vtkml {

constexpr uint32_t kDead = 0xFFFFFFFFu;

struct Accel {
  uint32_t cap = 0;
  uint32_t end = 0;
  uint32_t last = kDead;                                            // handle of the last item
  std::vector<uint32_t> hpos;                                       // handle -> position
  std::vector<uint32_t> hlen;                                       // handle -> terminator - position
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view k) const { return std::hash<std::u16string_view>()(k); }
  };
  // kind + folded name -> handles, looked up with a key folded on the stack
  std::unordered_map<std::u16string, std::vector<uint32_t>, KeyHash, std::equal_to<>> named;
  std::unordered_map<uint16_t, std::vector<uint32_t>> assoc;        // owner -> handles
  std::unordered_map<uint32_t, std::vector<uint64_t>> members;      // handle -> member bitmap

  // The first handle of a bucket at or after position `from`; kDead if none.
  uint32_t First(const std::vector<uint32_t>* bucket, uint32_t from = 0) const;
  uint32_t FirstNamed(uint16_t kind, const char16_t* name, uint32_t len, uint32_t from = 0) const;
  uint32_t FirstAssoc(uint16_t owner) const;
  uint32_t Add(const VTKML* list, uint32_t p, uint32_t t);
  void Erase(const VTKML* list, uint32_t h, uint32_t p, uint32_t t);
  uint32_t HandleAt(const VTKML* list, uint32_t p, uint32_t t) const;
  void Shift(uint32_t s, uint32_t len);  // items after s move down by len
  bool HasMember(const VTKML* list, uint32_t h, uint32_t p, uint32_t t, uint16_t member);
  void MemberAdded(uint32_t h, uint16_t member);
  // The terminator of handle h's item at p (kept, checked against the array,
  // found by scanning when the check fails).
  uint32_t TermOf(const VTKML* list, uint32_t h, uint32_t p) const;
};

// The state of this list, built if needed; null when fast paths are off.
Accel* AccelFor(const VTKML* list);
// The state of this list if it exists and is current; never builds.
Accel* AccelIfAny(const VTKML* list);
// The array moved to a new block (growth).
void AccelMoved(const uint16_t* from, const uint16_t* to, uint32_t new_cap);

}  // namespace vtk::vtkml
