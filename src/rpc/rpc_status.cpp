// FormatRpcErrorStatus: an RPC status as one line of text.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "dcerpc/server.h"
#include "diag/eventlog.h"
#include "diag/fault.h"
#include "platform/win.h"
#include "rpc/rpc_server.h"

namespace vtk {

namespace {

constexpr uint32_t kMessageNotFound = 317;     // ERROR_MR_MID_NOT_FOUND
constexpr uint32_t kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER

// The message table lookup: the system's text for the code, else the RPC
// runtime's. Copies at most size - 1 characters into work and gives their
// number; 0 with *error set when there is no text or it does not fit.
uint32_t LookUpMessage(uint32_t code, std::string& work, uint32_t size, uint32_t* error) {
  const char* text = SystemMessageText(code);
  if (text == nullptr || *text == 0) text = dcerpc::StatusMessage(code);
  if (text == nullptr || *text == 0) {
    *error = kMessageNotFound;
    return 0;
  }
  size_t n = std::strlen(text);
  if (n + 1 > size) {
    *error = kInsufficientBuffer;
    return 0;
  }
  work.assign(text, n);
  return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t FormatRpcErrorStatus(uint32_t status, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  return GuardedCall(
      [&]() -> uint32_t {
        std::string work;
        work.reserve(size);
        uint32_t error = 0;
        uint32_t length = LookUpMessage(status, work, size, &error);
        bool last_error_form = false;
        uint32_t code = status;
        if (length == 0) {
          last_error_form = true;
          code = error;
          work.clear();
          uint32_t unused = 0;
          length = LookUpMessage(code, work, size, &unused);
        }
        // System texts end in a line break and blanks.
        while (!work.empty() && !std::isalnum(static_cast<unsigned char>(work.back())) &&
               !std::ispunct(static_cast<unsigned char>(work.back()))) {
          work.pop_back();
        }
        std::snprintf(buffer, size, last_error_form ? "Last Error %d -- %s" : "RPC Error %d -- %s",
                      static_cast<int>(code), work.c_str());
        return length;
      },
      [](const ExceptionRecord& r) {
        ReportExceptionSecondForm(r, "FormatRpcErrorStatus", EVENTLOG_SUCCESS);
      },
      [](const ExceptionRecord&) -> uint32_t { return 0; });
}

}  // namespace vtk
