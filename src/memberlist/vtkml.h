// The membership list (VTKML): users, domain groups, equivalence groups and
// group memberships in one flat block of 16-bit little-endian words, the item
// array. The same bytes are the in-memory list, the body of "USERLIST.VTU" and
// the blob that clients read and write.
//
// Item array: words 0-1 capacity in words (32 bits), word 2 a 0 separator,
// then items back to back, each: kind, id, slots 2..8, payload (a name of 1 to
// 250 UTF-16 units, or the member ids of an association), a 0 terminator. A 0
// end mark follows the last item; the rest up to the capacity is 0.
//
// The module takes no lock: callers serialise every operation on one list.
// Ids are 16 bits, issued from one module-wide counter; 1..29 are slot
// constants and 0 is never an id. When no id is left (the counter would pass
// 65535) the appending operations fail with 0 and leave the list unchanged.
//
// Blocks: the record owns its item array and index. Release them only with
// VTKMLFree / VTKMLInit (or hand them to another record with VTKMLMove); free
// enumeration buffers with VTKMLGlobalFree.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vtk {

struct VTKML {
  uint16_t* l = nullptr;      // the item array, null when the list has no storage
  uint32_t* index = nullptr;  // the sorted name index: [0] count, [1..count] positions
};

constexpr int32_t VTKML_USER = 1;
constexpr int32_t VTKML_GROUP = 2;
constexpr int32_t VTKML_NOTUSED = 3;
constexpr int32_t VTKML_EQUIVGROUP = 4;
constexpr int32_t VTKML_ASSOCIATION = 5;
constexpr int32_t VTKML_MAXNAME = 250;   // code units, terminator not counted
constexpr int32_t VTKML_FIRSTID = 30;
constexpr int32_t VTKML_LASTID = 65535;

// GlobalAlloc(GPTR)/GlobalFree stand-ins: zero-filled blocks.
void* VTKMLGlobalAlloc(size_t bytes);
void VTKMLGlobalFree(void* block);
// Releases dst's blocks and takes over src's; src is left without storage.
void VTKMLMove(VTKML* dst, VTKML* src);

// Record, ids and names.
void VTKMLInit(VTKML* list, int32_t capacity);
void VTKMLClearAll(VTKML* list);
void VTKMLFree(VTKML* list);
int32_t VTKMLRealloc(VTKML* list, int32_t grow);
int32_t VTKMLQualifyName(const char16_t* name);
int32_t VTKMLCompareNames(const char16_t* a, const char16_t* b);
int32_t VTKMLGetNextItemId(VTKML* list);
int32_t VTKMLGetItemId(VTKML* list, const char16_t* name, int32_t kind);
int32_t VTKMLGetItemFromId(VTKML* list, char16_t* out, int32_t id, int32_t kind);
int32_t VTKMLGetItemFromIdOld(VTKML* list, char16_t* out, int32_t id, int32_t kind);

// Users and groups. Slots are 2..8; slot writes outside that range or of a
// value whose 16 bits are 0 are refused (result 0, list unchanged).
int32_t VTKMLSetUser(VTKML* list, const char16_t* name, int32_t value, int32_t slot,
                     int32_t* hint);
int32_t VTKMLGetUser(VTKML* list, const char16_t* name, int32_t slot);
int32_t VTKMLDeleteUser(VTKML* list, const char16_t* name);
int32_t VTKMLDeleteUserFast(VTKML* list, int32_t position);
int32_t VTKMLSetGroup(VTKML* list, const char16_t* name, int32_t kind, int32_t value,
                      int32_t slot);
int32_t VTKMLDeleteGroup(VTKML* list, const char16_t* name, int32_t kind);
int32_t VTKMLRenameGroup(VTKML* list, const char16_t* old_name, const char16_t* new_name);
int32_t VTKMLGetDefaultGroup(VTKML* list, char16_t* out);
int32_t VTKMLSetDefaultGroup(VTKML* list, const char16_t* name);
int32_t VTKMLSetUserAndGroup(VTKML* list, const char16_t* user, const char16_t* group,
                             int32_t slot);
int32_t VTKMLGetGroupFromUser(VTKML* list, const char16_t* user, char16_t* out, int32_t slot);
int32_t VTKMLClearTags(VTKML* list, int32_t slot);
int32_t VTKMLDeleteType(VTKML* list, int32_t value, int32_t slot, int32_t kind);

// Index and search.
int32_t VTKMLRebase(VTKML* list);
int32_t VTKMLIdSwap(VTKML* list, int32_t from, int32_t to);
int32_t VTKMLFindUserIndex(VTKML* list, const char16_t* name);
int32_t VTKMLSearchIndex(VTKML* list, const char16_t* name, int32_t lo, int32_t hi);
int32_t VTKMLForceNonIndexedSearch();

// Associations, enumerations, dumps.
int32_t VTKMLSetAssociation(VTKML* list, int32_t group, int32_t member, int32_t hint);
int32_t VTKMLAssociationCleanup(VTKML* list);
int32_t VTKMLCalcSizeItemEnum(VTKML* list, int32_t kind, int32_t value, int32_t slot);
int32_t VTKMLItemEnum(VTKML* list, int32_t kind, int32_t value, int32_t slot, char16_t** out);
int32_t VTKMLCalcSizeAssocEnum(VTKML* list, int32_t group);
int32_t VTKMLAssociationEnum(VTKML* list, int32_t group, char16_t** out);
int32_t VTKMLDumpList(VTKML* list);
int32_t VTKMLDumpListHex(VTKML* list);

// The list file: 24-byte header, then the item array byte for byte. The file
// is written through a temporary file in the same folder, flushed and renamed
// over the old one. "USERLIST.VTU" in any letter case names the one file
// "USERLIST.VTU".
int32_t VTKMLStore(VTKML* list, const char16_t* path);
int32_t VTKMLLoad(VTKML* list, const char16_t* path);

}  // namespace vtk
