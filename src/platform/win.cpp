// Thread-local last error, errno mapping, message texts, tick count, thread id.
#include "platform/win.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unistd.h>
#include <sys/syscall.h>

namespace vtk {
namespace {

// Each thread has its own slot, so a SetLastError on one call thread never changes what another
// thread reads back; every thread starts at ERROR_SUCCESS.
thread_local uint32_t t_last_error = ERROR_SUCCESS;
// Null means the real monotonic clock. The pointer is atomic so a test can swap the source while
// other threads are reading ticks.
std::atomic<TickSource> g_tick_source{nullptr};

// One row of the message table: a Windows code and its null-terminated text.
struct MessageEntry {
  uint32_t code;
  const char* text;
};

// Texts as the system writes them, each ending in "\r\n".
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
    {ERROR_READ_FAULT, "The system cannot read from the specified device.\r\n"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
};

// Milliseconds since an unspecified start of CLOCK_MONOTONIC, so changes to the wall clock never
// move it.
uint32_t RealTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds times 1000 plus whole milliseconds of the nanoseconds are summed in 64 bits, then cut
  // to 32. For example, 4294967.296 s gives 4294967296 ms, which wraps to 0.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace

// Reads only the calling thread's slot.
uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t code) { t_last_error = code; }

// Several errno values share one code: EACCES, EPERM and EROFS all give ERROR_ACCESS_DENIED (5),
// and EIO gives ERROR_READ_FAULT even for a failed write. Any errno not listed, EINTR for one,
// gives ERROR_INVALID_FUNCTION (1).
uint32_t Win32FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EIO: return ERROR_READ_FAULT;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case EILSEQ: return ERROR_INVALID_NAME;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_INVALID_FUNCTION;
  }
}

// The errno value comes in as an argument and is not read here, so the caller must capture it
// before another call can overwrite errno.
uint32_t SetLastErrorFromErrno(int err) {
  uint32_t code = Win32FromErrno(err);
  SetLastError(code);
  return code;
}

// Linear scan of the table, first match wins. An unknown code gives an empty string, never null,
// so callers can print the result unconditionally.
const char* SystemMessageText(uint32_t code) {
  for (const auto& m : kMessages)
    if (m.code == code) return m.text;
  return "";
}

// The acquire load pairs with the release store in SetTickSourceForTesting. The value wraps, so
// elapsed time must be taken as a uint32_t difference, which stays right across the wrap.
uint32_t GetTickCount() {
  TickSource src = g_tick_source.load(std::memory_order_acquire);
  return src ? src() : RealTicks();
}

// Passing nullptr returns GetTickCount to RealTicks.
void SetTickSourceForTesting(TickSource source) {
  g_tick_source.store(source, std::memory_order_release);
}

// The kernel tid from the gettid syscall, not pthread_self, so it matches the id that
// Thread::Start records for a new thread.
uint32_t GetCurrentThreadId() {
  // Not cached: a forked child's thread has a tid of its own.
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

}  // namespace vtk
