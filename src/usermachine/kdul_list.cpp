// The user-machine list: entries, their lookups, the start and end of the
// module.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "diag/fault.h"
#include "diag/location.h"
#include "diag/trace.h"
#include "platform/win.h"
#include "usermachine/kdul.h"
#include "usermachine/kdul_internal.h"

namespace vtk {

namespace kdul_detail {

// Function-local static initialisation makes the first call thread-safe, and the object is never
// freed, so it stays usable for as long as any code can run.
State& S() {
  static State* state = new State();  // lives as long as the process
  return *state;
}

// Scans at most kKDULMaxNameScan bytes, so an unterminated caller buffer gives a view of that
// length instead of a read past it.
std::string_view GivenName(const char* name) {
  return std::string_view(name, strnlen(name, kKDULMaxNameScan));
}

std::string_view FieldName(const char* field, size_t width) {
  return std::string_view(field, strnlen(field, width));
}

// fetch_add returns the value before the increment, so the first id handed out after DropAll is
// kKDULFirstId itself.
uint32_t TakeNextId() { return S().next_id.fetch_add(1); }

// A compare-exchange loop keeps the count from going below zero even if frees outnumber inserts;
// when compare_exchange_weak fails it reloads c, and the next value is computed again from it.
void DecrementCount() {
  int32_t c = S().count.load();
  while (true) {
    int32_t next = c > 0 ? c - 1 : 0;
    if (S().count.compare_exchange_weak(c, next)) return;
  }
}

// Both indexes are updated before the entry joins the list, so a failed allocation leaves the
// list, the indexes and the count as they were. The record is copied whole, id included.
KDULEntry* LinkNewEntry(const KDULRecord& record) {
  State& s = S();
  KDULEntry* e = new (std::nothrow) KDULEntry();
  if (!e) return nullptr;
  e->record = record;
  try {
    // operator[] creates an empty vector for a new id; the map insertion or the push_back may
    // throw bad_alloc.
    s.by_id[e->record.id].push_back(e);
    try {
      s.by_machine[std::string(FieldName(e->record.machine, sizeof e->record.machine))]
          .push_back(e);
    } catch (...) {
      // Undoes the by_id push so the two indexes never disagree, dropping the vector if it was
      // made for this entry alone, then rethrows to the outer handler, which frees the entry.
      auto& v = s.by_id[e->record.id];
      v.pop_back();
      if (v.empty()) s.by_id.erase(e->record.id);
      throw;
    }
  } catch (const std::bad_alloc&) {
    delete e;
    return nullptr;
  }
  // Linking at the head is what makes the newest entry the last element of each index vector.
  e->next = s.head;
  if (s.head) s.head->prev = e;
  s.head = e;
  s.count.fetch_add(1);
  return e;
}

// Searches from the back, where the newest entries sit. The reverse iterator becomes a forward one
// through next(pos).base(): with v = [a, b, c] and pos on b, next(pos).base() is begin()+1, which
// is b. An emptied vector is dropped so lookups treat a missing key and an empty one alike.
template <class Map, class Key>
static void EraseFromIndex(Map& map, const Key& key, const KDULEntry* e) {
  auto it = map.find(key);
  if (it == map.end()) return;
  auto& v = it->second;
  auto pos = std::find(v.rbegin(), v.rend(), e);
  if (pos != v.rend()) v.erase(std::next(pos).base());
  if (v.empty()) map.erase(it);
}

// Needs the list lock and a linked entry. The entry is not freed; its neighbours are joined, the
// head moves when it was first, and its own links are cleared.
void Unlink(KDULEntry* e) {
  State& s = S();
  EraseFromIndex(s.by_id, e->record.id, e);
  EraseFromIndex(s.by_machine, FieldName(e->record.machine, sizeof e->record.machine), e);
  if (e->prev) e->prev->next = e->next;
  else s.head = e->next;
  if (e->next) e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

// Membership is judged by pointer identity in the by_id vector, so a pointer to an unlisted entry
// that carries a listed id still gives false.
bool IsLinked(const KDULEntry* e) {
  auto it = S().by_id.find(e->record.id);
  if (it == S().by_id.end()) return false;
  return std::find(it->second.begin(), it->second.end(), e) != it->second.end();
}

// Frees each operation and its data buffer, then resets both queue ends and the pending counter
// that AppendOperation and KDULGetNextOperation keep.
void FreeOperations(KDULEntry* e) {
  KDULOperation* op = e->first_op;
  while (op) {
    KDULOperation* next = op->next;
    delete[] op->data;
    delete op;
    op = next;
  }
  e->first_op = e->last_op = nullptr;
  e->record.pending = 0;
}

// The queue takes ownership of op; pending counts it until it is taken or freed.
void AppendOperation(KDULEntry* e, KDULOperation* op) {
  op->next = nullptr;
  if (e->last_op) e->last_op->next = op;
  else e->first_op = op;
  e->last_op = op;
  e->record.pending++;
}

// The count and the next id are reset directly because KDULFreeListNode is not used;
// removed_since_sync is left to the caller, and KDULInit clears it itself.
void DropAll() {
  State& s = S();
  KDULEntry* e = s.head;
  while (e) {
    KDULEntry* next = e->next;
    FreeOperations(e);
    delete e;
    e = next;
  }
  s.head = nullptr;
  s.by_id.clear();
  s.by_machine.clear();
  s.count.store(0);
  s.next_id.store(kKDULFirstId);
}

// The transparent hash and equal_to<> let the string_view be looked up without building a
// std::string.
KDULEntry* FindMachine(std::string_view machine) {
  auto it = S().by_machine.find(machine);
  if (it == S().by_machine.end() || it->second.empty()) return nullptr;
  return it->second.back();
}

}  // namespace kdul_detail

using namespace kdul_detail;

namespace {

// Any call on a stopped module first loads the list; the list lock is re-entrant, so KDULInit can
// take it again under the caller's lock.
void EnsureStarted() {
  if (!S().initialised.load()) KDULInit();
}

// field must have room for max_chars plus the terminator; a longer name is cut, so a 300-character
// name with max_chars 30 keeps its first 30.
void CopyName(char* field, std::string_view name, size_t max_chars) {
  size_t n = std::min(name.size(), max_chars);
  memcpy(field, name.data(), n);
  field[n] = '\0';  // the bytes after the terminator are left as they are
}

}  // namespace

CriticalSection& KDULListLock() {
  static CriticalSection* lock = new CriticalSection();  // lives as long as the process
  return *lock;
}

// Under the lock, a non-empty list is first stored and freed through KDULTerm, then all state is
// reset and the file reloaded; a failed load only writes a trace, and the update thread starts
// either way. initialised is set before the load, so a module call made during it does not enter
// KDULInit again through EnsureStarted. A fault also gives 0.
int KDULInit() {
  SetLocation(4.21);
  return Guarded("LogError -- KDULInit", 0, [&] {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    SetLocation(4.22);
    State& s = S();
    if (s.head) {
      SetLocation(4.23);
      KDULTerm(1);
    }
    SetLocation(4.24);
    DropAll();
    s.removed_since_sync = false;
    s.initialised.store(true);
    if (KDULLoad() == 0) WriteDebugTrace("Unable to load the KD users list file");
    SetLocation(4.25);
    StartUpdateThread();
    return 0;
  });
}

// On a fault the report handler runs, then the module is marked stopped and 0 returned, with no
// entries freed by the handler.
int KDULTerm(int store) {
  SetLocation(4.27);
  return GuardedCall(
      [&] {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        RequestUpdateThreadStop();
        KDULSignalUpdate();
        SetLocation(4.28);
        if (store && KDULStore() == 0) WriteDebugTrace("Unable to store KD users list file");
        SetLocation(4.29);
        State& s = S();
        KDULEntry* e = s.head;
        // Entries are not unlinked first: each goes through KDULFreeListNode, which signals and
        // decrements the count, and the indexes point at freed entries until DropAll clears them.
        while (e) {
          KDULEntry* next = e->next;
          KDULFreeListNode(e);
          e = next;
        }
        s.head = nullptr;  // all freed; DropAll now only empties the indexes
        DropAll();
        s.initialised.store(false);
        return 1;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- KDULTerm"); },
      [](const ExceptionRecord&) {
        SetLocation(4.30);
        S().initialised.store(false);
        return 0;
      });
}

// Frees the entry and its queue but does not unlink it; callers unlink first, as KDULRemove does,
// or discard the whole list, as KDULTerm does. A null entry is turned away only after the lock is
// taken.
void KDULFreeListNode(KDULEntry* entry) {
  SetLocation(4.31);
  GuardedVoid("LogError -- KDULFreeListNode", [&] {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    if (!entry) return;
    SetLocation(4.32);
    FreeOperations(entry);
    delete entry;
    KDULSignalUpdate();
    DecrementCount();
  });
}

// The record goes in as given, id included, so no check is made here for repeated ids or machines;
// 1 on success, 0 on null or no memory.
int32_t KDULListInsert(const KDULRecord* record) {
  SetLocation(4.34);
  if (!record) return 0;
  return Guarded("LogError -- KDULListInsert", 0, [&]() -> int32_t {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    SetLocation(4.35);
    return LinkNewEntry(*record) ? 1 : 0;
  });
}

// One entry per machine name: a known machine gets the new user and a fresh timestamp and keeps
// its id, otherwise a new record is built with the next id. After a fault the module is
// reinitialised from its file and 0 returned.
int32_t KDULAddUserMachine(const char* user, const char* machine) {
  SetLocation(4.40);
  if (!user || !machine) return 0;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        SetLocation(4.41);
        EnsureStarted();
        std::string_view u = GivenName(user);
        std::string_view m = GivenName(machine);
        SetLocation(4.42);
        if (KDULEntry* e = FindMachine(m)) {
          SetLocation(4.43);
          // Rewriting only on a change leaves the field untouched when the user is the same.
          if (FieldName(e->record.user, sizeof e->record.user) != u)
            CopyName(e->record.user, u, kKDULMaxUser);
          e->record.time_stamp = GetTickCount();
          SetLocation(4.44);
          KDULSignalUpdate();
          return static_cast<int32_t>(e->record.id);
        }
        SetLocation(4.46);
        // Zero-initialised, so the bytes after each copied name and every field not set here are
        // zero.
        KDULRecord rec{};
        CopyName(rec.user, u, kKDULMaxUser);
        CopyName(rec.machine, m, kKDULMaxMachine);
        // The id is taken before the insert, so a failed insert uses it up.
        rec.id = TakeNextId();
        rec.time_stamp = GetTickCount();
        SetLocation(4.47);
        if (!KDULListInsert(&rec)) return 0;
        SetLocation(4.48);
        return static_cast<int32_t>(rec.id);
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- KDULAddUserMachine"); },
      [](const ExceptionRecord&) -> int32_t {
        SetLocation(4.51);
        KDULInit();
        return 0;
      });
}

// With machine_only nonzero the user is ignored and the newest entry for the machine is returned;
// otherwise that machine's entries are tried newest first for an exact user match.
KDULEntry* KDULFindUserMachine(const char* user, const char* machine, int machine_only) {
  SetLocation(4.63);
  if (!user || !machine) return nullptr;
  return Guarded("LogError -- KDULFindUserMachine", static_cast<KDULEntry*>(nullptr),
                 [&]() -> KDULEntry* {
                   std::lock_guard<CriticalSection> lock(KDULListLock());
                   SetLocation(4.64);
                   EnsureStarted();
                   std::string_view m = GivenName(machine);
                   auto it = S().by_machine.find(m);
                   if (it == S().by_machine.end()) return nullptr;
                   const auto& v = it->second;
                   if (v.empty()) return nullptr;
                   if (machine_only) return v.back();
                   std::string_view u = GivenName(user);
                   for (auto r = v.rbegin(); r != v.rend(); ++r)
                     if (FieldName((*r)->record.user, sizeof (*r)->record.user) == u) return *r;
                   return nullptr;
                 });
}

// Ids below kKDULFirstId are never handed out, so they fail without the lock or a module start;
// when one id was inserted twice, the newest entry wins.
KDULEntry* KDULFindId(uint32_t id) {
  SetLocation(4.66);
  if (id < kKDULFirstId) return nullptr;
  return Guarded("LogError -- KDULFindId", static_cast<KDULEntry*>(nullptr),
                 [&]() -> KDULEntry* {
                   std::lock_guard<CriticalSection> lock(KDULListLock());
                   EnsureStarted();
                   auto it = S().by_id.find(id);
                   if (it == S().by_id.end() || it->second.empty()) return nullptr;
                   return it->second.back();
                 });
}

// The queue is drained through KDULGetNextOperation so each operation gets its usual freeing and
// update signal before the entry goes.
int32_t KDULRemove(KDULEntry* entry) {
  SetLocation(4.56);
  if (!entry) return 0;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        SetLocation(4.57);
        EnsureStarted();
        // Only entries of the list are touched; the queue of anything else
        // is not ours to discard.
        if (!IsLinked(entry)) return 0;
        SetLocation(4.58);
        int32_t size = 0;
        // One buffer per thread, sized for the largest payload KDULAddOperation accepts, receives
        // and discards each drained payload.
        static thread_local uint8_t scratch[kKDULMaxOperationData];
        while (entry->first_op) {
          KDULOperation* before = entry->first_op;
          KDULGetNextOperation(entry, &size, scratch);
          if (entry->first_op == before) break;  // a fault kept it; freed with the entry
        }
        // Unlinking before the free keeps the indexes from holding a dangling pointer; the flag
        // makes the next store write the list even if it is then empty.
        SetLocation(4.60);
        Unlink(entry);
        S().removed_since_sync = true;
        KDULFreeListNode(entry);
        SetLocation(4.61);
        return 1;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- KDULRemove"); },
      [](const ExceptionRecord&) -> int32_t {
        SetLocation(4.62);
        return 0;
      });
}

// Read without the list lock, so the value may already be stale when used.
int32_t KDULEntryCount() { return S().count.load(); }
bool KDULIsInitialised() { return S().initialised.load(); }

}  // namespace vtk
