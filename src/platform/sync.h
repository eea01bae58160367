// In-process synchronisation stand-ins: the re-entrant critical section, an
// unnamed event, threads whose end can be waited for, and a wait on several
// of these at once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vtk {

// A re-entrant lock, as a Windows critical section.
class CriticalSection {
 public:
  void Enter() { m_.lock(); }
  bool TryEnter() { return m_.try_lock(); }
  void Leave() { m_.unlock(); }
  // BasicLockable, so that std::lock_guard / std::unique_lock work.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

// An unnamed event of this process (CreateEvent with no name).
class Event {
 public:
  Event(bool manual_reset, bool initially_set);
  void Set();
  void Reset();
  bool IsSet();
  uint32_t Wait(uint32_t timeout_ms);  // WAIT_OBJECT_0 or WAIT_TIMEOUT

 private:
  friend uint32_t WaitForMultipleObjects(const std::vector<Event*>&, uint32_t);
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool set_;
  struct Watcher;  // a wait on several events, poked by Set()
  std::vector<Watcher*> watchers_;
};

// Waits until any of the events is set: WAIT_OBJECT_0 + index of the first
// set event, WAIT_TIMEOUT, or WAIT_FAILED (ERROR_INVALID_HANDLE) when one of
// them is null.
uint32_t WaitForMultipleObjects(const std::vector<Event*>& events, uint32_t timeout_ms);

// A thread whose end can be waited for, as a thread handle.
class Thread {
 public:
  // Starts the body at once; nullptr (with the last error set) when the
  // thread cannot be created. stack_size 0 means the default.
  static std::shared_ptr<Thread> Start(std::function<uint32_t()> body, size_t stack_size = 0);
  ~Thread();  // detaches if still running; the body keeps its own reference
  uint32_t Id() const { return id_; }      // kernel tid, known once Start returns
  Event& Done() { return *done_; }         // set when the body has returned
  uint32_t Wait(uint32_t timeout_ms) { return done_->Wait(timeout_ms); }
  // The body's result once it has returned; STILL_ACTIVE (259) before.
  uint32_t ExitCode() const;

  struct State;
 private:
  Thread() = default;
  std::shared_ptr<Event> done_;
  std::shared_ptr<State> state_;
  uint32_t id_ = 0;
};

// Exit code of a thread that is still running (GetExitCodeThread).
constexpr uint32_t STILL_ACTIVE = 259;

}  // namespace vtk
