// Windows-style values and the thread-local last-error slot that the
// stand-ins for the Windows services share.
#pragma once
#include <cstdint>

namespace vtk {

// Error codes, numbered as Windows numbers them, so that reports and exit
// codes read the same on both systems.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_READ_FAULT = 30;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_NOT_OWNER = 288;
constexpr uint32_t ERROR_TIMEOUT = 1460;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

// Results of the timed waits.
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 0x102;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t INFINITE = 0xFFFFFFFF;

// The calling thread's last-error value, as GetLastError/SetLastError.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// The Windows error code nearest to an errno value (ENOENT -> 2, EACCES -> 5,
// EBADF -> 6, EEXIST -> 183, ...); unknown values map to ERROR_INVALID_FUNCTION.
uint32_t Win32FromErrno(int err);
// Sets the last error from errno and returns it.
uint32_t SetLastErrorFromErrno(int err);

// The system's message text for a Windows error code ("The system cannot find
// the file specified.\r\n"), or an empty string when the code has none.
const char* SystemMessageText(uint32_t code);

// Milliseconds of a monotonic clock cut to 32 bits (wraps after 49.7 days).
// Tests may replace the clock; nullptr restores the real one.
using TickSource = uint32_t (*)();
uint32_t GetTickCount();
void SetTickSourceForTesting(TickSource source);

// The calling thread's identifier, as printed in trace lines (the kernel tid).
uint32_t GetCurrentThreadId();

}  // namespace vtk
