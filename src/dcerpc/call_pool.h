// Call threads: a pool that keeps at least `min` threads and grows up to
// `max` threads, one per waiting task, with small stacks. Threads above the
// minimum end after a while without work.
//
// A task given to the pool goes straight to the idle thread that finished
// its last task most recently (its stack and caches are the warmest), and
// wakes that one thread on its own futex word (only when it is asleep); the
// shared queue is used only when every thread is busy.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace dcerpc {

class CallPool {
 public:
  static constexpr size_t kStackSize = 256 * 1024;
  CallPool() : st_(std::make_shared<State>()) {}
  ~CallPool() { Shutdown(); }
  // Starts min threads; max bounds the threads at any time.
  void Start(uint32_t min, uint32_t max);
  // False when no thread could be had for the task.
  bool Submit(std::function<void()> task);
  // Called by a task on a pool thread when all that is left of it is short
  // and never blocks (e.g. a non-blocking send of its reply): the thread is
  // offered for the next task already, which it then takes without sleeping.
  static void TaskEnding();
  // Runs the queued tasks, then ends every thread and waits for them.
  void Shutdown();
  uint32_t threads() const;

 private:
  // One per thread, listed in State::idle while it waits. Workers live as
  // long as the pool (a thread that ends leaves its Worker for the next), so
  // a wake-up may be sent after the lock is released.
  struct Worker {
    // The futex word: awake, handed or asleep (see call_pool.cpp).
    std::atomic<uint32_t> wake{0};
    std::function<void()> task;  // written under State::mu before wake is set
  };
  struct State {
    std::mutex mu;
    std::condition_variable exit_cv;  // a thread ended
    std::deque<std::function<void()>> queue;
    std::vector<Worker*> idle;        // waiting threads, most recent last
    std::vector<std::unique_ptr<Worker>> workers;  // every Worker made
    std::vector<Worker*> spare;       // Workers of threads that ended
    uint32_t threads = 0, min = 0, max = 1;
    uint32_t starting = 0;            // spawned, not yet taking work
    bool stop = false;
  };
  static void* Main(void* arg);
  struct StartArg {
    std::shared_ptr<State> st;
    Worker* self;
  };
  static bool Spawn(const std::shared_ptr<State>& st);
  // Hands over w->task; true when the worker is asleep and must be woken.
  static bool Hand(Worker* w);
  static void Wake(Worker* w);
  std::shared_ptr<State> st_;
};

}  // namespace dcerpc
