// The exception report, its second form and the time-out report.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "diag/eventlog.h"
#include "diag/fault.h"
#include "diag/trace.h"
#include "platform/win.h"

namespace vtk {
namespace {

// The format attribute lets the compiler check each call's arguments against its printf-style
// format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: vsnprintf with a null buffer returns the length, then the text is written
// into a buffer one unit longer for the NUL and trimmed back. The copy is needed because a va_list
// consumed by one call cannot be reused; a zero or negative length gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

// Gives the parenthesised text appended after the code; access violations never come here, since
// FormatExceptionReport words them itself with the accessed address.
const char* DescriptionOfCode(uint32_t code) {
  switch (code) {
    case EXCEPTION_IN_PAGE_ERROR: return "(In Page Error)";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "(Illegal Instruction)";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "(Noncontinuable Exception)";
    case EXCEPTION_INVALID_DISPOSITION: return "(Invalid Disposition)";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "(Array Bounds Exceeded)";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "(Denormal Floating Point Operand)";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "(Floating Point Divide By Zero)";
    case EXCEPTION_FLT_INEXACT_RESULT: return "(Floating Point Inexact Result)";
    case EXCEPTION_FLT_INVALID_OPERATION: return "(Floating Point Invalid Operation)";
    case EXCEPTION_FLT_OVERFLOW: return "(Floating Point Overflow)";
    case EXCEPTION_FLT_STACK_CHECK: return "(Floating Point Stack Check)";
    case EXCEPTION_FLT_UNDERFLOW: return "(Floating Point Underflow)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "(Integer Divide By Zero)";
    case EXCEPTION_INT_OVERFLOW: return "(Integer Overflow)";
    case EXCEPTION_PRIV_INSTRUCTION: return "(Private Instruction)";
    case EXCEPTION_STACK_OVERFLOW: return "(Stack Overflow)";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "(Data Type Misalignment)";
    case EXCEPTION_BREAKPOINT: return "(Breakpoint)";
    case EXCEPTION_SINGLE_STEP: return "(Single Step)";
    default: return "(Unknown)";
  }
}

// Names the wait result for the time-out report; any value other than the four listed reads as
// Unknown.
const char* WaitResultName(uint32_t wait_result) {
  switch (wait_result) {
    case WAIT_OBJECT_0: return "WAIT_OBJECT_0";
    case WAIT_ABANDONED: return "WAIT_ABANDONED";
    case WAIT_TIMEOUT: return "WAIT_TIMEOUT";
    case WAIT_FAILED: return "WAIT_FAILED";
    default: return "Unknown";
  }
}

// Addresses are 64-bit here: printed with at least eight hexadecimal digits,
// more where the value needs them.
unsigned long long Wide(uintptr_t value) { return static_cast<unsigned long long>(value); }

// The mutex guards whole-record copies both ways, so ProcessExceptionRecord never sees a record
// half-overwritten by a concurrent ReportExceptionSecondForm.
std::mutex g_process_record_mutex;
ExceptionRecord g_process_record;

}  // namespace

// For access violations information[0] picks the direction (non-zero writes, zero reads) and
// information[1] is the address touched. Example: address 0x401000, code 0xC0000005, information
// {1, 0x10} gives "The instruction located in 0x00401000 caused exception 0xC0000005 (Access
// Violation) writing to 0x00000010".
std::string FormatExceptionReport(const ExceptionRecord& record, const char* name) {
  std::string line =
      name != nullptr
          ? Format("%s - The instruction located in 0x%.8llX caused exception 0x%.8X ", name,
                   Wide(record.address), record.code)
          : Format("The instruction located in 0x%.8llX caused exception 0x%.8X ",
                   Wide(record.address), record.code);
  if (record.code == EXCEPTION_ACCESS_VIOLATION) {
    line += record.information[0] != 0 ? "(Access Violation) writing to 0x"
                                        : "(Access Violation) reading from 0x";
    // The unsigned char cast keeps toupper defined for every byte value.
    std::string accessed = Format("%.8llx", Wide(record.information[1]));
    for (char& c : accessed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line += accessed;
  } else {
    line += DescriptionOfCode(record.code);
  }
  return line;
}

// A null record writes nothing; the result is 1 either way. stdout is flushed at once so the line
// is out even if the process ends right after the fault.
int ReportException(const ExceptionRecord* record, const char* name) {
  if (record == nullptr) return 1;
  const std::string line = FormatExceptionReport(*record, name);
  ReportErrorEvent(line.c_str());
  std::fputs(line.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return 1;
}

// A copy of the record last stored by ReportExceptionSecondForm, or a default-constructed record
// before any.
ExceptionRecord ProcessExceptionRecord() {
  std::lock_guard<std::mutex> lock(g_process_record_mutex);
  return g_process_record;
}

// Stores the record as the process's latest before writing the event log line; a null function
// name prints as empty.
void ReportExceptionSecondForm(const ExceptionRecord& record, const char* function,
                               uint16_t event_type) {
  {
    std::lock_guard<std::mutex> lock(g_process_record_mutex);
    g_process_record = record;
  }
  // Formatted from this fault's own record, so that a fault on another thread
  // at the same moment cannot lend this line its code or address.
  const std::string line = Format("Exception 0x%08X at address 0x%08llX in function %s",
                                  record.code, Wide(record.address),
                                  function != nullptr ? function : "");
  WriteEventLogEntry(line.c_str(), event_type);
}

// Null or empty system text reads as Unknown and null data as none. Example: WAIT_TIMEOUT (258) at
// location 3.635 prints "reason: WAIT_TIMEOUT (258) location: 3.635000", as %f gives six decimals.
std::string FormatTimeoutReport(const char* function, uint32_t wait_result, double location,
                                uint32_t last_error, const char* data) {
  const char* text = SystemMessageText(last_error);
  if (text == nullptr || text[0] == '\0') text = "Unknown";
  return Format("Timeout in function %s: reason: %s (%d) location: %f last error: %s (%d) data: %s",
                function != nullptr ? function : "", WaitResultName(wait_result),
                static_cast<int>(wait_result), location, text, static_cast<int>(last_error),
                data != nullptr ? data : "none");
}

void ReportTimeout(const char* function, uint32_t wait_result, double location,
                   RpcBinding binding, const char* data) {
  // Read before anything else, since formatting and tracing may change it; the trace restores it
  // and it is then cleared to 0 for the caller.
  const uint32_t last_error = GetLastError();
  const std::string line = FormatTimeoutReport(function, wait_result, location, last_error, data);
  WriteDebugTrace(line.c_str(), binding);
  SetLastError(0);
}

}  // namespace vtk
