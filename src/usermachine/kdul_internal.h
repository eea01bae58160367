// State shared by the parts of the user-machine list module. Everything here
// is guarded by the list lock unless it says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "usermachine/kdul.h"

namespace vtk::kdul_detail {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct State {
  KDULEntry* head = nullptr;
  std::atomic<int32_t> count{0};
  std::atomic<uint32_t> next_id{kKDULFirstId};
  std::atomic<bool> initialised{false};
  // Indexes for the lookups by id and by machine name. Each key maps to its
  // entries in insertion order; since every entry goes in at the head, the
  // last one is the first from the head.
  std::unordered_map<uint32_t, std::vector<KDULEntry*>> by_id;
  std::unordered_map<std::string, std::vector<KDULEntry*>, StringHash, std::equal_to<>> by_machine;
  // Entries were removed since the file last matched the list: an empty list
  // must then be written, or the removed entries would come back at the next
  // load.
  bool removed_since_sync = false;
};

State& S();

// A given name as the module looks at it: up to its terminator, at most 259
// characters.
std::string_view GivenName(const char* name);
// A stored name field up to its terminator.
std::string_view FieldName(const char* field, size_t width);

// Puts a new entry holding the record at the head and indexes it; nullptr
// when memory cannot be had.
KDULEntry* LinkNewEntry(const KDULRecord& record);
// Takes the entry out of the list and the indexes.
void Unlink(KDULEntry* entry);
// Whether the entry is in the list.
bool IsLinked(const KDULEntry* entry);
// Frees every entry without waking anyone and empties the list; the next id
// goes back to 1001.
void DropAll();
// Frees an operation queue.
void FreeOperations(KDULEntry* entry);
// Appends an already built operation to the entry's queue.
void AppendOperation(KDULEntry* entry, KDULOperation* op);
uint32_t TakeNextId();
void DecrementCount();

// The first entry from the head with that machine name, or nullptr.
KDULEntry* FindMachine(std::string_view machine);

// Update thread control (called with the list lock held).
void StartUpdateThread();
void RequestUpdateThreadStop();

// Set by KDULUnMarshall's failure path on the calling thread.
extern thread_local bool t_unmarshal_refused;

}  // namespace vtk::kdul_detail
