// The operation queue of each entry, the idle flush and the facade that the
// RPC handlers call.
#include <climits>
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

using namespace kdul_detail;

namespace {

// Starts the module on first use; KDULInit takes again the re-entrant list lock that the caller
// holds.
void EnsureStarted() {
  if (!S().initialised.load()) KDULInit();
}

// atoi over a buffer that need not be terminated: optional white space and
// sign, then digits up to the first other byte or the end of the data.
// Out-of-range values saturate.
int32_t ParseDecimal(const uint8_t* p, size_t n) {
  // Example: "  -42x" skips two spaces, reads the sign, stops at x and gives -42; "99999999999" is
  // held at 2147483648 while scanning and comes out as INT32_MAX.
  size_t i = 0;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) i++;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  int64_t v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
    v = v * 10 + (p[i] - '0');
    // Capping at INT32_MAX + 1 during the scan keeps v from overflowing on long digit runs and
    // lets "-2147483648" come out as INT32_MIN.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) v = -v;
  // Only the positive side needs clamping, since the negated cap is exactly INT32_MIN.
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

// Index 0 is the head of the queue; an index past the end gives nullptr.
KDULOperation* OperationAt(KDULEntry* entry, int32_t index) {
  KDULOperation* op = entry->first_op;
  for (int32_t i = 0; op && i < index; i++) op = op->next;
  return op;
}

}  // namespace

// Finds the entry by id, then dispatches on code: removal, two setters that write record fields
// directly, and any other code queued as an operation. An unknown id gives 0. result is captured
// by reference, so the fault path returns the last value set before the fault.
int32_t RKDULSetOperation(uint32_t id, uint32_t code, int32_t size, const void* data) {
  SetLocation(4.11);
  int32_t result = 0;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        EnsureStarted();
        KDULEntry* entry = KDULFindId(id);
        if (!entry) return 0;
        SetLocation(4.12);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // available is 0 for a null buffer or a size of zero or less, so neither setter reads more
        // than the caller claims to have sent.
        size_t available = (bytes && size > 0) ? static_cast<size_t>(size) : 0;
        switch (code) {
          case kKDULCodeRemove:
            SetLocation(4.13);
            result = KDULRemove(entry);
            return result;
          case kKDULCodeSetValue8:
            SetLocation(4.14);
            if (!bytes) return 0;
            // The whole parsed value is returned but only its low 16 bits are stored: "70000"
            // returns 70000 and stores 4464.
            result = ParseDecimal(bytes, available);
            entry->record.code8_value = static_cast<uint16_t>(result);
            KDULSignalUpdate();
            return result;
          case kKDULCodeSetValue10: {
            SetLocation(4.14);
            if (!bytes) return 0;
            // Fewer than 4 bytes: the missing high bytes count as zero.
            uint8_t le[4] = {0, 0, 0, 0};
            // On a little-endian host the bytes 2C 01 give v = 300, which is returned whole, while
            // code10_value keeps only the low byte, 44.
            memcpy(le, bytes, available < 4 ? available : 4);
            uint32_t v;
            memcpy(&v, le, 4);
            result = static_cast<int32_t>(v);
            entry->record.code10_value = static_cast<uint8_t>(v);
            KDULSignalUpdate();
            return result;
          }
          default:
            SetLocation(4.14);
            // Size and data are passed on unchanged; KDULAddOperation turns away a negative or too
            // large size.
            result = KDULAddOperation(entry, code, size, data);
            return result;
        }
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- RKDULSetOperation"); },
      [&](const ExceptionRecord&) {
        SetLocation(4.15);
        return result;
      });
}

// The payload is copied, so the caller keeps its buffer, and the operation joins the tail of the
// queue. op lives outside the guarded body so the fault handler can see what was allocated.
int32_t KDULAddOperation(KDULEntry* entry, uint32_t code, int32_t size, const void* data) {
  SetLocation(4.68);
  // Operations are given back in buffers of 1000 bytes, so no more is taken.
  if (!entry || size < 0 || size > kKDULMaxOperationData) return 0;
  if (!data && size > 0) return 0;
  KDULOperation* op = nullptr;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        SetLocation(4.69);
        EnsureStarted();
        op = new (std::nothrow) KDULOperation();
        if (!op) return 0;
        // At least one byte is allocated, so even an empty operation has a non-null, zeroed buffer
        // for delete[].
        op->data = new (std::nothrow) uint8_t[size > 0 ? size : 1]();
        if (!op->data) {
          delete op;
          op = nullptr;
          return 0;
        }
        SetLocation(4.70);
        op->code = code;
        op->size = size;
        if (size > 0) memcpy(op->data, data, static_cast<size_t>(size));
        KDULSignalUpdate();
        SetLocation(4.71);
        AppendOperation(entry, op);
        return 1;
      },
      [](const ExceptionRecord&) {},  // no report of its own
      [&](const ExceptionRecord&) -> int32_t {
        SetLocation(4.75);
        std::lock_guard<CriticalSection> lock(KDULListLock());
        // Once op is the queue's tail the queue owns it and frees it later; otherwise it was never
        // appended and is freed here.
        if (op && entry->last_op != op) {
          delete[] op->data;
          delete op;
        }
        return 0;
      });
}

// Pops the head: the payload goes to buffer, its size to *size, and the operation code is
// returned; 0 when the queue is empty. buffer must hold that size, at most kKDULMaxOperationData
// bytes.
int32_t KDULGetNextOperation(KDULEntry* entry, int32_t* size, void* buffer) {
  SetLocation(4.76);
  if (!entry || !size || !buffer) return 0;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        SetLocation(4.77);
        EnsureStarted();
        KDULOperation* op = entry->first_op;
        if (!op) return 0;
        SetLocation(4.78);
        // Copy first: a fault here leaves the queue as it was.
        if (op->size > 0) memcpy(buffer, op->data, static_cast<size_t>(op->size));
        *size = op->size;
        SetLocation(4.79);
        // Clearing last_op when the queue empties keeps AppendOperation from linking onto the
        // freed node.
        entry->first_op = op->next;
        if (!entry->first_op) entry->last_op = nullptr;
        // pending is kept from going below zero.
        if (entry->record.pending > 0) entry->record.pending--;
        int32_t code = static_cast<int32_t>(op->code);
        delete[] op->data;
        delete op;
        KDULSignalUpdate();
        SetLocation(4.80);
        return code;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- KDULGetNextOperation"); },
      [](const ExceptionRecord&) -> int32_t {
        SetLocation(4.85);
        return 0;
      });
}

// Copies like KDULGetNextOperation but leaves the queue unchanged; a negative index reads the
// head.
int32_t KDULPeekOperation(KDULEntry* entry, int32_t index, int32_t* size, void* buffer) {
  SetLocation(4.86);
  if (!entry || !size || !buffer) return 0;
  if (index < 0) index = 0;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        SetLocation(4.87);
        EnsureStarted();
        KDULOperation* op = OperationAt(entry, index);
        if (!op) return 0;
        SetLocation(4.88);
        if (op->size > 0) memcpy(buffer, op->data, static_cast<size_t>(op->size));
        *size = op->size;
        return static_cast<int32_t>(op->code);
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- KDULPeekOperation"); },
      [](const ExceptionRecord&) -> int32_t {
        SetLocation(4.90);
        return 0;
      });
}

// Removes every entry idle for longer than idle_ms and counts the removals; removed is captured,
// so a fault still reports how many went.
int32_t KDULTimeFlush(uint32_t idle_ms) {
  SetLocation(4.52);
  int32_t removed = 0;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        SetLocation(4.53);
        EnsureStarted();
        KDULEntry* e = S().head;
        while (e) {
          // next is read first because KDULRemove frees e.
          KDULEntry* next = e->next;
          // Unsigned subtraction keeps the age right across the tick counter's wrap: a stamp of
          // 0xFFFFFF00 read at tick 0x100 gives an idle time of 0x200.
          uint32_t idle = GetTickCount() - e->record.time_stamp;
          if (idle > idle_ms && KDULRemove(e)) removed++;
          e = next;
        }
        SetLocation(4.54);
        return removed;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- KDULTimeFlush"); },
      [&](const ExceptionRecord&) -> int32_t {
        SetLocation(4.55);
        return removed;
      });
}

// A size of 0 asks for the bytes needed, count times kKDULRecordSize; a smaller size or a null
// buffer gives 0. Otherwise records are copied from the head, newest first, and their number
// returned, or -1 when the list is empty.
int32_t RKDULGetList(void* buffer, int32_t size) {
  SetLocation(4.01);
  return Guarded("LogError -- RKDULGetList", 0, [&]() -> int32_t {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    SetLocation(4.02);
    // Computed in 64 bits so a large count cannot overflow before the comparison with size.
    int64_t needed = static_cast<int64_t>(S().count.load()) * kKDULRecordSize;
    if (size == 0) {
      SetLocation(4.03);
      WriteDebugTrace("In size =0 of get ullist");
      return static_cast<int32_t>(needed);
    }
    SetLocation(4.04);
    if (size < needed || !buffer) return 0;
    SetLocation(4.05);
    auto* out = static_cast<uint8_t*>(buffer);
    // The whole buffer is zeroed, so bytes after the last record come back as zero.
    memset(out, 0, static_cast<size_t>(size));
    int32_t n = 0;
    for (KDULEntry* e = S().head; e; e = e->next) {
      // The bound check stops copying at the buffer's end even if the list holds more entries than
      // the count said.
      if (static_cast<int64_t>(n + 1) * kKDULRecordSize > size) break;
      memcpy(out + static_cast<size_t>(n) * kKDULRecordSize, &e->record, kKDULRecordSize);
      n++;
    }
    SetLocation(4.06);
    return n > 0 ? n : -1;
  });
}

// KDULFindId starts the module itself. A fault reinitialises the module from its file and returns
// 0.
int32_t RKDULGetNextOperation(uint32_t id, int32_t* size, void* buffer) {
  SetLocation(4.16);
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        SetLocation(4.17);
        KDULEntry* entry = KDULFindId(id);
        if (!entry) return 0;
        return KDULGetNextOperation(entry, size, buffer);
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- RKDULGetNextOperation"); },
      [](const ExceptionRecord&) -> int32_t {
        SetLocation(4.18);
        KDULInit();
        return 0;
      });
}

// Finds the entry by id, then peeks; a fault returns 0 without reinitialising.
int32_t RKDULPeekOperation(uint32_t id, int32_t index, int32_t* size, void* buffer) {
  SetLocation(4.19);
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        KDULEntry* entry = KDULFindId(id);
        if (!entry) return 0;
        return KDULPeekOperation(entry, index, size, buffer);
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- RKDULPeekOperation"); },
      [](const ExceptionRecord&) -> int32_t {
        SetLocation(4.20);
        return 0;
      });
}

}  // namespace vtk
