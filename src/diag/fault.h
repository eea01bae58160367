// The fault guard. Inside a guarded body, SIGSEGV, SIGBUS, SIGFPE and SIGILL
// are turned into a C++ exception (HardwareFault) by the signal handler, so
// the body unwinds and its locks and buffers are released by their owners;
// codes that the program raises itself are thrown as SystemException. The
// guard catches both and hands the exception record to its filter. A fault
// outside every guard ends the process as it would anyway.
//
// One limit: where the compiler holds that nothing can throw (a call to a C
// library function, which glibc declares noexcept; a noexcept function; a
// trap instruction), there is no unwinding path, and the guard recovers by
// jumping back to its landing instead (fault_detail::Landing). The fault is
// still caught and reported, but destructors of the frames between the fault
// and the guard do not run then: keep a lock and a C library call on
// pointers that may be bad out of the same frame when the lock must be
// released after such a fault: wrap the call in a function the optimiser
// cannot see through (__attribute__((noipa)), or another source file).
#pragma once
#include <cxxabi.h>
#include <setjmp.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "diag/trace.h"

namespace vtk {

constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr uint32_t EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
constexpr uint32_t EXCEPTION_INVALID_DISPOSITION = 0xC0000026;
constexpr uint32_t EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr uint32_t EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr uint32_t EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr uint32_t EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr uint32_t EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr uint32_t EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr uint32_t EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr uint32_t EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
constexpr uint32_t EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr uint32_t EXCEPTION_BREAKPOINT = 0x80000003;
constexpr uint32_t EXCEPTION_SINGLE_STEP = 0x80000004;
// A C++ exception that escaped the guarded code (std::bad_alloc and the like).
constexpr uint32_t EXCEPTION_CPP = 0xE06D7363;

// The exception record (EXCEPTION_RECORD), 80 bytes on the 32-bit platform.
struct ExceptionRecord {
  uint32_t code = 0;
  uint32_t flags = 0;
  uintptr_t address = 0;           // the faulting instruction
  uint32_t number_parameters = 0;
  uintptr_t information[15] = {};  // access violation: [0] 0 read / 1 write, [1] the address
};

// Thrown by the guard's signal handler.
class HardwareFault : public std::exception {
 public:
  explicit HardwareFault(const ExceptionRecord& r) : record(r) {}
  const char* what() const noexcept override { return "hardware fault"; }
  ExceptionRecord record;
};

// RaiseException: a software exception with the given code.
class SystemException : public std::exception {
 public:
  explicit SystemException(uint32_t code, uintptr_t address = 0);
  const char* what() const noexcept override { return "system exception"; }
  ExceptionRecord record;
};
[[noreturn]] void RaiseException(uint32_t code);

// Installs the signal handlers (on an alternate stack per thread that enters
// a guard). Called once at start; the guard also calls it on first use.
// Signals sent with kill() or raise() keep their default action even inside
// a guard: only the faulting instruction's own signal is turned into an
// exception.
void InstallFaultGuard();

namespace fault_detail {
// Where a guard resumes when a fault cannot be unwound: the compiler treats
// some faulting places as unable to throw (calls into the C library, which
// its headers declare noexcept; stack accesses; trap instructions), and an
// exception thrown there ends in std::terminate. The guard's terminate
// handler then jumps back to the innermost guard's landing, skipping the
// destructors of the frames in between (as a structured exception handler
// without C++ unwinding would).
struct Landing {
  sigjmp_buf jump;
  ExceptionRecord record;
  Landing* previous = nullptr;
  int depth_before = 0;
};
// Per-thread guard depth; the signal handler throws only when it is > 0.
struct Scope {
  Scope();
  explicit Scope(Landing* landing);
  ~Scope();
  Landing* landing = nullptr;
};
ExceptionRecord RecordFromCurrentException();  // inside a catch(...)
void AfterRecovery();                           // unblocks the fault signals
// Calls fn(context). Defined out of line, so that the optimiser must assume
// the guarded body can throw and keeps the guard's catch and clean-ups.
void Invoke(void (*fn)(void*), void* context);
}  // namespace fault_detail

// Runs body() under the guard. On a fault, filter(record) runs (the report)
// and then handler(record) gives the result. Both are called outside the
// guarded region.
template <class Body, class Filter, class Handler>
auto GuardedCall(Body&& body, Filter&& filter, Handler&& handler) -> decltype(body()) {
  using Result = decltype(body());
  static_assert(!std::is_reference_v<Result>, "a guarded body returns a value");
  fault_detail::Landing landing;
  if (sigsetjmp(landing.jump, 0) == 0) {
    try {
      fault_detail::Scope scope(&landing);
      if constexpr (std::is_void_v<Result>) {
        auto call = [&] { body(); };
        fault_detail::Invoke([](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
        return;
      } else {
        std::optional<Result> result;
        auto call = [&] { result.emplace(body()); };
        fault_detail::Invoke([](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
        return std::move(*result);
      }
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must go on unwinding
    } catch (...) {
      landing.record = fault_detail::RecordFromCurrentException();
    }
  }
  // Here after a caught exception, or after a jump to the landing.
  fault_detail::AfterRecovery();
  filter(static_cast<const ExceptionRecord&>(landing.record));
  return handler(static_cast<const ExceptionRecord&>(landing.record));
}

// Exception report: formats the line of the record, sends it as an error
// event and prints it to standard output. Always 1 (execute handler).
// Addresses are printed with at least eight hexadecimal digits (64-bit
// addresses take as many as they need).
int ReportException(const ExceptionRecord* record, const char* name);
// The report line itself (for tests).
std::string FormatExceptionReport(const ExceptionRecord& record, const char* name);

// The common form: the body under the guard; on a fault ReportException with
// the name, and fault_result is returned.
template <class R, class Body>
R Guarded(const char* name, R fault_result, Body&& body) {
  return GuardedCall(std::forward<Body>(body),
                     [name](const ExceptionRecord& r) { ReportException(&r, name); },
                     [&fault_result](const ExceptionRecord&) { return fault_result; });
}
template <class Body>
void GuardedVoid(const char* name, Body&& body) {
  GuardedCall(std::forward<Body>(body),
              [name](const ExceptionRecord& r) { ReportException(&r, name); },
              [](const ExceptionRecord&) {});
}

// Second form: the record is copied into the process-wide record, then
// "Exception 0x%08X at address 0x%08X in function <function>" is written with
// WriteEventLogEntry in the given event type.
// ProcessExceptionRecord gives a copy of the process-wide record; the line is
// formatted from the record given, so concurrent faults never mix.
ExceptionRecord ProcessExceptionRecord();
void ReportExceptionSecondForm(const ExceptionRecord& record, const char* function,
                               uint16_t event_type);

// Time-out report of a failed gate wait, to the debug trace with the binding;
// the thread's last error is 0 afterwards.
void ReportTimeout(const char* function, uint32_t wait_result, double location,
                   RpcBinding binding, const char* data);
std::string FormatTimeoutReport(const char* function, uint32_t wait_result, double location,
                                uint32_t last_error, const char* data);

}  // namespace vtk
