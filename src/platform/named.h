// Machine-wide named objects: a robust process-shared mutex and manual- or
// auto-reset events, each living in a shared mapping under
// <runtime dir>/objects/, so that every process that uses the same runtime
// directory shares them by name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace vtk {

class NamedMutex {
 public:
  // Creates the mutex or opens the existing one (the last error is then
  // ERROR_ALREADY_EXISTS, as CreateMutex reports it). nullptr on failure, with
  // the last error set.
  static std::unique_ptr<NamedMutex> Create(const std::string& name);
  ~NamedMutex();
  // WAIT_OBJECT_0 when taken, WAIT_TIMEOUT, WAIT_ABANDONED when the previous
  // owner died holding it (the caller then owns it), WAIT_FAILED on error.
  uint32_t Wait(uint32_t timeout_ms);
  // false (last error ERROR_NOT_OWNER) when the caller does not own it.
  bool Release();

  struct Shared;
 private:
  NamedMutex() = default;
  Shared* shared_ = nullptr;
  size_t size_ = 0;
};

class NamedEvent {
 public:
  // Creates the event, or opens it when it exists (last error
  // ERROR_ALREADY_EXISTS; the existing state is kept). nullptr on failure.
  static std::unique_ptr<NamedEvent> Create(const std::string& name, bool manual_reset,
                                            bool initially_set);
  // Opens an existing event; nullptr with ERROR_FILE_NOT_FOUND when absent.
  static std::unique_ptr<NamedEvent> Open(const std::string& name);
  ~NamedEvent();
  bool Set();
  bool Reset();
  // WAIT_OBJECT_0 or WAIT_TIMEOUT (WAIT_FAILED on error). An auto-reset event
  // is reset by the wait that it releases.
  uint32_t Wait(uint32_t timeout_ms);

  struct Shared;
 private:
  NamedEvent() = default;
  Shared* shared_ = nullptr;
  size_t size_ = 0;
};

// The wait functions on possibly-absent handles: WAIT_FAILED with
// ERROR_INVALID_HANDLE when the handle is null.
uint32_t WaitForSingleObject(NamedMutex* mutex, uint32_t timeout_ms);
uint32_t WaitForSingleObject(NamedEvent* event, uint32_t timeout_ms);

}  // namespace vtk
