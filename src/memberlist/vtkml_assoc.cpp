// Associations, name enumerations and dumps.
#include <cstdio>
#include <cstring>
#include <string>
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

// Adds member to the first association owned by group, creating one when there is none, and
// returns the item's position; 0 when the list has no storage, the member's low 16 bits are 0, one
// growth leaves no room, or no id is left. The hint is not used.
int32_t VTKMLSetAssociation(VTKML* list, int32_t group, int32_t member, int32_t /*hint*/) {
  return Guarded<int32_t>("LogError -- VTKMLSetAssociation", 0, [&]() -> int32_t {
    SetLocation(3.634);
    if (!HasStorage(list)) return 0;
    if ((member & 0xFFFF) == 0) return 0;  // a 0 member would end the item
    uint16_t* l = list->l;
    uint32_t s = kDead, t = 0, e = 0, h = kDead;
    Accel* a = AccelFor(list);
    if (a) {
      h = a->FirstAssoc(uint16_t(group));
      if (h != kDead) {
        s = a->hpos[h];
        t = a->TermOf(list, h, s);
      }
      e = a->end;
    } else {
      Walk w(list);
      uint32_t p, u;
      while (w.Next(p, u))
        if (s == kDead && l[p] == VTKML_ASSOCIATION && Field(l, p, u, 4) == uint16_t(group)) { s = p; t = u; }
      e = w.end();
    }
    SetLocation(3.635);
    // Room for the worst case: the item's words without its terminator are copied behind the end,
    // plus member, terminator and end mark; a new item takes 11 words and the end mark.
    uint32_t need = s != kDead ? (t - s) + 20 : 20;
    if (uint64_t(e) + need > Cap(list)) {
      if (VTKMLRealloc(list, 50000) != 1 || uint64_t(e) + need > Cap(list)) return 0;
      // Growth may move the array, so l is read again and the state is kept only if it still
      // matches; it may then be null and the payload is scanned instead.
      l = list->l;
      a = AccelIfAny(list);
    }
    uint32_t cap = Cap(list);
    auto has_member = [&](uint32_t p, uint32_t u) {
      if (a && h != kDead) return a->HasMember(list, h, p, u, uint16_t(member));
      for (uint32_t i = p + 9; i < u; ++i)
        if (l[i] == uint16_t(member)) return true;
      return false;
    };
    // Appended to in place only when the test at t + 1 passes: the member overwrites the old
    // terminator at t and the new terminator goes to t + 1.
    if (s != kDead && W(l, cap, t + 1ull) == 0) {
      SetLocation(3.636);
      if (has_member(s, t)) return int32_t(s);
      l[t] = uint16_t(member);
      l[t + 1] = 0;
      if (t + 2 < cap) l[t + 2] = 0;
      if (a) { a->MemberAdded(h, uint16_t(member)); a->end = t + 1; }
      IndexChanged(list);
      return int32_t(s);
    }
    // Otherwise the item is copied behind the end with the member appended (even when already
    // present) and the old copy removed. Example: s 3, t 13, e 50: the copy starts at 51, the
    // member lands at 61, the terminator at 62, and after the 11 words at 3 go the item sits at
    // 40, the e - len returned.
    if (s != kDead) {
      SetLocation(3.637);
      uint32_t len = t - s;
      bool present = has_member(s, t);
      std::memmove(l + e + 1, l + s, len * 2);
      uint32_t q = e + 1 + len;
      if (!present) l[q++] = uint16_t(member);
      l[q] = 0;
      if (q + 1 < cap) l[q + 1] = 0;
      if (a) {
        if (!present) a->MemberAdded(h, uint16_t(member));
        a->hpos[h] = e + 1;
        a->hlen[h] = q - (e + 1);
        a->last = h;
        a->end = q;
      }
      // The state shifts after the removal so every handle past s, the moved item's included,
      // follows the words down by len + 1.
      DeleteFastWords(list, s);
      if (a) a->Shift(s, len + 1);
      IndexChanged(list);
      return int32_t(e - len);
    }
    SetLocation(3.638);
    int32_t id = VTKMLGetNextItemId(list);
    if (id <= 0) return 0;
    // Layout: kind, id, slots 2 to 8 set to NOTUSED except slot 4 holding the owner, the member at
    // p + 9 and the terminator at p + 10.
    uint32_t p = e + 1;
    l[p] = VTKML_ASSOCIATION;
    l[p + 1] = uint16_t(id);
    for (int k = 2; k <= 8; ++k) l[p + k] = VTKML_NOTUSED;
    l[p + 4] = uint16_t(group);
    l[p + 9] = uint16_t(member);
    l[p + 10] = 0;
    if (p + 11 < cap) l[p + 11] = 0;
    if (a) { a->Add(list, p, p + 10); a->end = p + 10; }
    IndexChanged(list);
    SetLocation(3.639);
    return int32_t(p);
  });
}

namespace {
// Each association is checked against fresh walks of the whole list, once for its owner and once
// per member, so cost grows with items times members. The owner must be a non-zero GROUP id, each
// member a USER id; failures are removed by moving the rest of the array down and zeroing the
// freed words at cap.
void CleanupPlain(VTKML* list) {
  uint16_t* l = list->l;
  uint32_t cap = Cap(list);
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    if (l[p] != VTKML_ASSOCIATION) continue;
    uint16_t owner = Field(l, p, t, 4);
    bool owner_ok = false;
    {
      Walk v(list);
      uint32_t q, u;
      while (v.Next(q, u))
        if (l[q] == VTKML_GROUP && Field(l, q, u, 1) == owner && owner != 0) { owner_ok = true; break; }
    }
    if (!owner_ok) {
      DeleteFastWords(list, p);
      w.c = p - 1;
      continue;
    }
    // Its terminator lies before the payload start, so its t - p + 1 words are removed.
    if (t < p + 9) {  // a damaged short item: it goes whole
      uint32_t len = t - p + 1;
      std::memmove(l + p, l + p + len, (cap - p - len) * 2);
      std::memset(l + cap - len, 0, len * 2);
      w.c = p - 1;
      continue;
    }
    uint32_t i = p + 9;
    while (i < cap && l[i] != 0) {
      uint16_t m = l[i];
      bool user_ok = false;
      Walk v(list);
      uint32_t q, u;
      while (v.Next(q, u))
        if (l[q] == VTKML_USER && Field(l, q, u, 1) == m) { user_ok = true; break; }
      if (user_ok) { ++i; continue; }
      std::memmove(l + i, l + i + 1, (cap - i - 1) * 2);
      l[cap - 1] = 0;
    }
    // No member survived: the 9 header words and the terminator now at p + 9 are removed.
    if (i == p + 9) {
      uint32_t len = 10;
      std::memmove(l + p, l + p + len, (cap - p - len) * 2);
      std::memset(l + cap - len, 0, len * 2);
      w.c = p - 1;
      continue;
    }
    w.c = i;
  }
}

// One pass: the sets of group and user ids do not change during the
// cleanup, so every decision can be made against them and the survivors
// compacted. Used when the tail of the array is zero.
bool CleanupFast(VTKML* list) {
  uint16_t* l = list->l;
  uint32_t cap = Cap(list);
  // Two 65536-bit sets hold the GROUP and USER ids; positions and terminators are recorded before
  // compaction overwrites the words.
  std::vector<uint64_t> groups(1024, 0), users(1024, 0);
  std::vector<uint32_t> pos, term;
  Walk w(list);
  uint32_t p, t;
  while (w.Next(p, t)) {
    pos.push_back(p);
    term.push_back(t);
    uint16_t id = Field(l, p, t, 1);
    if (l[p] == VTKML_GROUP) groups[id >> 6] |= 1ull << (id & 63);
    if (l[p] == VTKML_USER) users[id >> 6] |= 1ull << (id & 63);
  }
  uint32_t e = w.end();
  // False sends the caller to CleanupPlain: when the array has no word after the end or any word
  // there is non-zero.
  if (e + 1ull >= cap) return false;
  for (uint32_t i = e + 1; i < cap; ++i)
    if (l[i] != 0) return false;
  auto in = [](const std::vector<uint64_t>& b, uint16_t v) { return (b[v >> 6] >> (v & 63)) & 1; };
  groups[0] &= ~1ull;
  users[0] &= ~1ull;
  uint32_t out = 3;
  for (size_t k = 0; k < pos.size(); ++k) {
    p = pos[k];
    t = term[k];
    if (l[p] != VTKML_ASSOCIATION) {
      uint32_t n = t - p + 1;
      if (out != p) std::memmove(l + out, l + p, n * 2);
      out += n;
      continue;
    }
    if (!in(groups, Field(l, p, t, 4))) continue;
    // A damaged short item (terminator before p + 9) copies only its t - p words and has no
    // payload, so the check below drops it, as CleanupPlain does.
    uint32_t head = t < p + 9 ? t - p : 9;
    uint32_t start = out;
    if (out != p) std::memmove(l + out, l + p, head * 2);
    out += head;
    for (uint32_t i = p + 9; i < t; ++i)
      if (in(users, l[i])) l[out++] = l[i];
    if (out == start + head) { out = start; continue; }
    l[out++] = 0;
  }
  if (out < cap) std::memset(l + out, 0, (cap - out) * 2);
  return true;
}
}  // namespace

// The index is detached while items move and given back before IndexChanged; the fast state is
// dropped because neither cleanup follows it, and the next use rebuilds it. The result is always
// 0.
int32_t VTKMLAssociationCleanup(VTKML* list) {
  return Guarded<int32_t>("LogError -- VTKMLAssociationCleanup", 0, [&]() -> int32_t {
    SetLocation(3.648);
    if (!HasStorage(list)) return 0;
    uint32_t* index = list->index;
    list->index = nullptr;
    SetLocation(3.649);
    if (!(FastPaths() && CleanupFast(list))) CleanupPlain(list);
    AccelDrop(list->l);
    SetLocation(3.652);
    list->index = index;
    IndexChanged(list);
    return 0;
  });
}

namespace {
// kind 0 matches every kind. With value 0, slots 2 to 8 keep items whose slot is not NOTUSED and
// any other slot keeps all; otherwise a negative slot matches nothing, slot 0 compares the kind
// and other slots that field. Example: USER, 7, slot 3 picks users whose slot 3 holds 7.
bool EnumQualifies(const uint16_t* l, uint32_t p, uint32_t t, int32_t kind, int32_t value, int32_t slot) {
  if (kind != 0 && l[p] != kind) return false;
  if (value == 0) {
    if (slot == 0) return true;
    if (slot >= 2 && slot <= 8) return Field(l, p, t, uint32_t(slot)) != VTKML_NOTUSED;
    return true;
  }
  if (slot < 0) return false;
  return (slot == 0 ? l[p] : Field(l, p, t, uint32_t(slot))) == uint16_t(value);
}
}  // namespace

// Size in UTF-16 units: 10 plus each qualifying name (at most 250 units) and its NUL, so names
// "ann" and "bo" give 10 + 4 + 3 = 17. On a fault the size counted so far is returned after the
// report.
int32_t VTKMLCalcSizeItemEnum(VTKML* list, int32_t kind, int32_t value, int32_t slot) {
  int32_t size = 0;
  return GuardedCall(
      [&]() -> int32_t {
        SetLocation(3.623);
        if (!HasStorage(list)) return 0;
        size = 10;
        Walk w(list);
        uint32_t p, t;
        while (w.Next(p, t))
          if (EnumQualifies(list->l, p, t, kind, value, slot))
            size += int32_t(std::min<uint32_t>(NameLen(p, t), VTKML_MAXNAME) + 1);
        SetLocation(3.626);
        return size;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- VTKMLCalcSizeItemEnum"); },
      [&](const ExceptionRecord&) { return size; });
}

int32_t VTKMLItemEnum(VTKML* list, int32_t kind, int32_t value, int32_t slot, char16_t** out) {
  int32_t size = 0;
  return GuardedCall(
      [&]() -> int32_t {
        SetLocation(3.627);
        if (!HasStorage(list) || !out) return 0;
        size = VTKMLCalcSizeItemEnum(list, kind, value, slot);
        // The block is zero-filled and names are copied NUL-separated, so units past the last name
        // stay 0. The caller frees it with VTKMLGlobalFree; the result is the block size, not the
        // units written.
        auto* buf = static_cast<char16_t*>(VTKMLGlobalAlloc(size_t(size) * 2));
        if (!buf) { *out = nullptr; return 0; }
        SetLocation(3.629);
        uint32_t q = 0;
        Walk w(list);
        uint32_t p, t;
        while (w.Next(p, t)) {
          if (!EnumQualifies(list->l, p, t, kind, value, slot)) continue;
          uint32_t len = std::min<uint32_t>(NameLen(p, t), VTKML_MAXNAME);
          if (q + len + 1 > uint32_t(size)) break;
          CopyName(buf + q, list->l + p + 9, len);
          q += len + 1;
        }
        SetLocation(3.633);
        *out = buf;
        return size;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- VTKMLItemEnum"); },
      [&](const ExceptionRecord&) { return size; });
}

int32_t VTKMLCalcSizeAssocEnum(VTKML* list, int32_t group) {
  return Guarded<int32_t>("LogError -- VTKMLCalcSizeAssocEnum", 0, [&]() -> int32_t {
    SetLocation(3.64);
    if (!HasStorage(list)) return 0;
    std::unordered_map<uint16_t, uint32_t> user_len;  // the first user carrying each id
    Walk w(list);
    uint32_t p, t;
    while (w.Next(p, t))
      if (list->l[p] == VTKML_USER)
        user_len.emplace(Field(list->l, p, t, 1), std::min<uint32_t>(NameLen(p, t), VTKML_MAXNAME));
    int32_t size = 10;
    Walk v(list);
    while (v.Next(p, t)) {
      // Every association of the group is counted, each member occurrence once; members with no
      // USER item add nothing.
      if (list->l[p] != VTKML_ASSOCIATION || Field(list->l, p, t, 4) != uint16_t(group)) continue;
      for (uint32_t i = p + 9; i < t; ++i) {
        auto it = user_len.find(list->l[i]);
        if (it != user_len.end()) size += int32_t(it->second + 1);
      }
    }
    SetLocation(3.643);
    return size;
  });
}

int32_t VTKMLAssociationEnum(VTKML* list, int32_t group, char16_t** out) {
  return Guarded<int32_t>("LogError -- VTKMLAssociationEnum", 0, [&]() -> int32_t {
    SetLocation(3.644);
    if (!HasStorage(list) || !out) return 0;
    Walk w(list);
    uint32_t p, t, s = kDead, st = 0;
    // Only the first association of the group is listed; without one, out is set to null and 0
    // returned.
    while (w.Next(p, t))
      if (list->l[p] == VTKML_ASSOCIATION && Field(list->l, p, t, 4) == uint16_t(group)) { s = p; st = t; break; }
    if (s == kDead) { *out = nullptr; return 0; }
    int32_t size = VTKMLCalcSizeAssocEnum(list, group);
    auto* buf = static_cast<char16_t*>(VTKMLGlobalAlloc(size_t(size) * 2));
    if (!buf) { *out = nullptr; return 0; }
    SetLocation(3.645);
    std::vector<uint16_t> members(list->l + s + 9, list->l + (st > s + 9 ? st : s + 9));
    uint32_t q = 0;
    char16_t name[VTKML_MAXNAME + 1];
    for (uint16_t m : members) {
      if (!VTKMLGetItemFromId(list, name, m, VTKML_USER)) continue;
      uint32_t len = BoundedLen(name, VTKML_MAXNAME);
      if (q + len + 1 > uint32_t(size)) break;  // never past the block
      std::memcpy(buf + q, name, (len + 1) * 2);
      q += len + 1;
    }
    *out = buf;
    SetLocation(3.647);
    return size;
  });
}

namespace {
// One trace line per item: position, kind and fields 1 to 8 zero-padded, then the name through
// ToOem or, for an association, its member count.
int32_t Dump(VTKML* list, bool hex) {
  if (!HasStorage(list)) return 0;
  WriteDebugTrace(hex ? "Dumping List(HEX)" : "Dumping List");
  const uint16_t* l = list->l;
  Walk w(list);
  uint32_t p, t;
  char line[512];
  while (w.Next(p, t)) {
    uint16_t f[9];
    for (uint32_t k = 1; k <= 8; ++k) f[k] = Field(l, p, t, k);
    const char* fmt = hex ? "%.6X: %.2X %.5X %.2X %.2X %.2X %.2X %.2X %.2X %.2X "
                          : "%.6d: %.2d %.5d %.2d %.2d %.2d %.2d %.2d %.2d %.2d ";
    int n = std::snprintf(line, sizeof line, fmt, p, l[p], f[1], f[2], f[3], f[4], f[5], f[6],
                          f[7], f[8]);
    if (l[p] == VTKML_ASSOCIATION) {
      WriteDebugTrace(hex ? "Dumping Association (HEX)" : "Dumping Association");
      std::snprintf(line + n, sizeof line - n, "(%d Members)", int(t > p + 9 ? t - p - 9 : 0));
      WriteDebugTrace(line);
      if (!hex) WriteDebugTrace("Done dumping association");
    } else {
      std::string name = ToOem(l + p + 9, NameLen(p, t));
      std::snprintf(line + n, sizeof line - n, "%s", name.c_str());
      WriteDebugTrace(line);
    }
  }
  return 1;
}
}  // namespace

int32_t VTKMLDumpList(VTKML* list) {
  return Guarded<int32_t>("LogError -- VTKMLDumpList", 1, [&]() -> int32_t {
    // The location checkpoints bracket the dump, so a time-out report shows whether it was
    // running.
    SetLocation(3.616);
    int32_t r = Dump(list, false);
    SetLocation(3.619);
    return r;
  });
}

int32_t VTKMLDumpListHex(VTKML* list) {
  return Guarded<int32_t>("LogError -- VTKMLDumpListHex", 1, [&]() -> int32_t {
    SetLocation(3.62);
    int32_t r = Dump(list, true);
    SetLocation(3.622);
    return r;
  });
}

}  // namespace vtk
