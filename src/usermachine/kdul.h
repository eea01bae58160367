// The user-machine list: one entry per workstation with the user last seen
// there, its id, a time stamp, two reported values and a FIFO of pending
// operations; its file "kdul.dat" and the update thread that stores it; and
// the facade that the RPC handlers call.
//
// Every operation holds the list lock (KDULListLock, re-entrant) for its whole
// run and runs under the fault guard. Results are plain integers: 1/0, ids,
// counts, operation codes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "usermachine/kdul_lifecycle.h"

namespace vtk {

static_assert(std::endian::native == std::endian::little,
              "the entry record is kept in memory in its little-endian file layout");

// The 68-byte entry record: the same bytes in memory, in the list read
// buffer and in "kdul.dat".
struct KDULRecord {
  uint32_t id;            // 1001 or more
  char user[21];          // at most 19 characters and a zero byte
  char machine[31];       // at most 30 characters, zero-filled
  uint8_t reserved;       // 0
  uint8_t code10_value;   // set by operation code 10
  uint16_t code8_value;   // set by operation code 8
  uint32_t time_stamp;    // tick count of creation, last refresh or load
  uint32_t pending;       // nonzero while operations are pending (their number)
};
static_assert(sizeof(KDULRecord) == 68);
static_assert(offsetof(KDULRecord, user) == 4);
static_assert(offsetof(KDULRecord, machine) == 25);
static_assert(offsetof(KDULRecord, reserved) == 56);
static_assert(offsetof(KDULRecord, code10_value) == 57);
static_assert(offsetof(KDULRecord, code8_value) == 58);
static_assert(offsetof(KDULRecord, time_stamp) == 60);
static_assert(offsetof(KDULRecord, pending) == 64);

constexpr uint32_t kKDULFirstId = 1001;
constexpr int kKDULRecordSize = 68;
constexpr int kKDULHeaderSize = 128;
constexpr int kKDULOperationRecordSize = 16;
constexpr int kKDULMaxUser = 19;
constexpr int kKDULMaxMachine = 30;
constexpr int kKDULMaxNameScan = 259;         // characters of a given name looked at
constexpr int32_t kKDULMaxOperationData = 1000;  // bytes of data per operation
constexpr uint32_t kKDULStoreIntervalMs = 30000;
constexpr const char* kKDULFileName = "kdul.dat";
constexpr const char* kKDULUpdateEventName = "KDULUpdateThrd:Ev1";
// The header text at the start of the file (109 characters, then zero bytes
// up to offset 128).
extern const char kKDULHeaderText[];

// Operation codes that act on the entry instead of being queued.
constexpr uint32_t kKDULCodeRemove = 7;
constexpr uint32_t kKDULCodeSetValue8 = 8;
constexpr uint32_t kKDULCodeSetValue10 = 10;

// A pending operation; owned by its entry.
struct KDULOperation {
  uint32_t code = 0;
  int32_t size = 0;
  uint8_t* data = nullptr;  // size bytes
  KDULOperation* next = nullptr;
};

// One entry. Only `record` is for readers; the rest is the module's.
struct KDULEntry {
  KDULRecord record{};
  KDULEntry* next = nullptr;  // towards the tail (older entries)
  KDULEntry* prev = nullptr;
  KDULOperation* first_op = nullptr;
  KDULOperation* last_op = nullptr;
};

// --- Entries ---------------------------------------------------------------

// Records the user at the machine (one entry per machine): the entry's id, or
// 0 for a missing name or exhausted memory.
int32_t KDULAddUserMachine(const char* user, const char* machine);
// The first entry from the head with that machine name (and that user unless
// machine_only is nonzero), or nullptr.
KDULEntry* KDULFindUserMachine(const char* user, const char* machine, int machine_only);
// The entry with that id, or nullptr (always for ids below 1001).
KDULEntry* KDULFindId(uint32_t id);
// Discards the entry's operations and the entry: 1, or 0 when it is not in
// the list.
int32_t KDULRemove(KDULEntry* entry);
// Frees an entry that is no longer linked (or is being dropped whole).
void KDULFreeListNode(KDULEntry* entry);
// Puts a copy of the record at the head of the list: 1, or 0.
int32_t KDULListInsert(const KDULRecord* record);

// --- Operation queue -------------------------------------------------------

// Acts on the entry with that id: code 7 removes it, 8 and 10 set its values,
// others are queued. 0 for an unknown id; see the implementation for the rest.
int32_t RKDULSetOperation(uint32_t id, uint32_t code, int32_t size, const void* data);
// Appends an operation (size 0..1000 bytes of data): 1, or 0.
int32_t KDULAddOperation(KDULEntry* entry, uint32_t code, int32_t size, const void* data);
// Takes the oldest operation: its code, its data in buffer (room for 1000
// bytes) and its size in *size; 0 with *size untouched when there is none.
int32_t KDULGetNextOperation(KDULEntry* entry, int32_t* size, void* buffer);
// As the take, for the operation index places after the oldest; it stays.
int32_t KDULPeekOperation(KDULEntry* entry, int32_t index, int32_t* size, void* buffer);
// Removes the entries idle for more than idle_ms; their number.
int32_t KDULTimeFlush(uint32_t idle_ms);

// --- File and update thread ------------------------------------------------

// Bytes of the entries part of the image (0 for an empty list).
int32_t KDULGetMarshalledSize();
// Makes the file image of the list; *image (free with KDULFreeImage) and
// *size. The number of entries, 0 (no image) for an empty list.
int32_t KDULMarshall(uint8_t** image, int32_t* size);
void KDULFreeImage(uint8_t* image);
// Adds the entries of an image to the list with fresh ids and stamps: their
// number, 0 when the image is refused or damaged.
int32_t KDULUnMarshall(const uint8_t* image, int32_t size);
// Writes the list to the file (temporary file, flush, rename): the number of
// entries written, 0 when nothing was written.
int32_t KDULStore();
// Loads the file into the list: the number of entries loaded.
int32_t KDULLoad();
// The folder of "kdul.dat" ("KDULFilePath", else the data folder) with its
// trailing "/": 1, or 0.
int32_t KDULGetFilePath(char* buffer, int32_t size);
// The full path of "kdul.dat".
std::string KDULFullPath();
// Wakes the update thread.
void KDULSignalUpdate();
// The update thread's body: stores the list on wake-ups, at most once per
// 30000 ms. 0.
uint32_t KDULUpdateThrd();

// --- Facade of the RPC procedures -------------------------------------------

// The list read: size 0 asks for the bytes needed; a size too small gives 0;
// else the records head first, zero-filled to size: their number, or -1 for
// an empty list.
int32_t RKDULGetList(void* buffer, int32_t size);
// Take and peek by entry id (0 for an unknown id).
int32_t RKDULGetNextOperation(uint32_t id, int32_t* size, void* buffer);
int32_t RKDULPeekOperation(uint32_t id, int32_t index, int32_t* size, void* buffer);

// --- Observation (status tools and tests) -----------------------------------

// The number of entries in the list.
int32_t KDULEntryCount();
// Whether the module has been started.
bool KDULIsInitialised();
// Update threads running in this process (0 or 1; a successor waiting for
// its predecessor is not counted).
int KDULUpdateThreadsRunning();
// Stores made by the update thread since the process started.
uint64_t KDULUpdateThreadStores();
// Wake-ups the update thread has handled since the process started.
uint64_t KDULUpdateThreadWakeups();

// Test hook: called by KDULStore after the first half of the image has been
// written to the temporary file and before the rest (nullptr: none).
using KDULStoreHook = void (*)(const char* temp_path);
void KDULSetStoreHookForTesting(KDULStoreHook hook);

}  // namespace vtk
