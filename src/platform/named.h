// Machine-wide named objects: a robust process-shared mutex and manual- or
// auto-reset events, each living in a shared mapping under
// <runtime dir>/objects/, so that every process that uses the same runtime
// directory shares them by name. An object lives while some handle is open
// on it (every handle holds a shared lock on its file); a name whose last
// handle has closed is made afresh by the next Create, as on Windows.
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
  static std::unique_ptr<NamedMutex> Create(const std::string& name, unsigned mode = 0600);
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
  int fd_ = -1;  // held open: its shared lock marks the object as in use
};

class NamedEvent {
 public:
  // Creates the event, or opens it when it exists (last error
  // ERROR_ALREADY_EXISTS; the existing state is kept). nullptr on failure.
  // mode: the permission bits of a newly made object (0600: this account
  // only; 0666 lets every account on the machine open, set and wait on it).
  static std::unique_ptr<NamedEvent> Create(const std::string& name, bool manual_reset,
                                            bool initially_set, unsigned mode = 0600);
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
  int fd_ = -1;
};

// The file under <runtime dir>/objects/ that holds the object of this name:
// letters, digits, "-" and "_" stand as they are, every other byte (and a
// leading ".") becomes "%XX", so no name can leave the folder. Empty when the
// name is empty or too long for a file name.
std::string NamedObjectFileName(const std::string& name);

// The wait functions on possibly-absent handles: WAIT_FAILED with
// ERROR_INVALID_HANDLE when the handle is null.
uint32_t WaitForSingleObject(NamedMutex* mutex, uint32_t timeout_ms);
uint32_t WaitForSingleObject(NamedEvent* event, uint32_t timeout_ms);

}  // namespace vtk
