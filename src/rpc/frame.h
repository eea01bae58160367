// The frames that handlers run their work in.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "diag/fault.h"
#include "diag/trace.h"

namespace vtk {

// "0x%.8X - <what>": the head of a handler's trace line, the binding handle
// telling the lines of one call apart.
std::string HandlerTraceLine(RpcBinding binding, const char* what);

// The ungated frame of the user-machine list handlers: the trace line (and,
// when echo is set, the same line on standard output), then the work under
// the fault guard; after a fault the exception report under exception_name,
// the optional fault trace line, and 0.
template <class Work>
int32_t UngatedFrame(RpcBinding binding, const char* what, bool echo, const char* exception_name,
                     const char* fault_line, Work&& work) {
  const std::string line = HandlerTraceLine(binding, what);
  WriteDebugTrace(line, binding);
  if (echo) std::printf("%s\n", line.c_str());
  return GuardedCall(
      std::forward<Work>(work),
      [exception_name](const ExceptionRecord& r) { ReportException(&r, exception_name); },
      [binding, fault_line](const ExceptionRecord&) -> int32_t {
        if (fault_line != nullptr) WriteDebugTrace(HandlerTraceLine(binding, fault_line), binding);
        return 0;
      });
}

}  // namespace vtk
