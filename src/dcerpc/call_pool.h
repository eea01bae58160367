// Call threads: a pool that keeps at least `min` threads and grows up to
// `max` threads, one per waiting task, with small stacks. Threads above the
// minimum end after a while without work.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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
  // Runs the queued tasks, then ends every thread and waits for them.
  void Shutdown();
  uint32_t threads() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;       // work or stop
    std::condition_variable exit_cv;  // a thread ended
    std::deque<std::function<void()>> queue;
    uint32_t threads = 0, idle = 0, min = 0, max = 1;
    bool stop = false;
  };
  static void* Main(void* arg);
  static bool Spawn(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

}  // namespace dcerpc
