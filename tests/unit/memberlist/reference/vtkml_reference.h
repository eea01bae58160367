// The plain forms of the membership list operations that the module rewrites
// for speed: each walks the item array from the start as the list's own
// rules describe, renumbers by the swap sequence, and restarts its sweep
// after every removal. They are slow (quadratic) on purpose and serve as the
// truth that the differential test and the benchmark compare the module to.
// Same arguments and results as the VTKML operations of the same name; no
// fault guard, no debug lines, no location marks.
#pragma once
#include <cstdint>

#include "memberlist/vtkml.h"

namespace vtk::ref {

int32_t GetItemId(VTKML* list, const char16_t* name, int32_t kind);
int32_t GetItemFromId(VTKML* list, char16_t* out, int32_t id, int32_t kind);
int32_t SetUser(VTKML* list, const char16_t* name, int32_t value, int32_t slot, int32_t* hint);
int32_t DeleteUser(VTKML* list, const char16_t* name);
int32_t SetGroup(VTKML* list, const char16_t* name, int32_t kind, int32_t value, int32_t slot);
int32_t DeleteGroup(VTKML* list, const char16_t* name, int32_t kind);
int32_t RenameGroup(VTKML* list, const char16_t* old_name, const char16_t* new_name);
int32_t SetDefaultGroup(VTKML* list, const char16_t* name);
int32_t SetUserAndGroup(VTKML* list, const char16_t* user, const char16_t* group, int32_t slot);
int32_t DeleteType(VTKML* list, int32_t value, int32_t slot, int32_t kind);
int32_t IdSwap(VTKML* list, int32_t from, int32_t to);
int32_t Rebase(VTKML* list);
int32_t SetAssociation(VTKML* list, int32_t group, int32_t member, int32_t hint);
int32_t AssociationCleanup(VTKML* list);

}  // namespace vtk::ref
