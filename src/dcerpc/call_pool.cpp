#include "dcerpc/call_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace dcerpc {

namespace {

constexpr auto kIdleExit = std::chrono::seconds(30);

// Worker::wake values.
constexpr uint32_t kAwake = 0;     // offered for work, not asleep
constexpr uint32_t kHanded = 1;    // a task (or the stop) was handed over
constexpr uint32_t kAsleep = 2;    // asleep on the futex: the hand-over must wake it

// Sleeps while *word is kAsleep, at most until `deadline`. True when handed
// something.
bool FutexWaitUntil(std::atomic<uint32_t>* word, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (word->load(std::memory_order_acquire) == kHanded) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, kAsleep, &ts, nullptr, 0);
  }
}

// The pool thread running on this thread, if any.
thread_local void* tl_state = nullptr;
thread_local void* tl_self = nullptr;
thread_local bool tl_offered = false;  // TaskEnding put this thread on the idle list

}  // namespace

bool CallPool::Hand(Worker* w) {
  // Called with State::mu held.
  return w->wake.exchange(kHanded, std::memory_order_acq_rel) == kAsleep;
}

void CallPool::Wake(Worker* w) {
  // May come after the lock is released and even after the worker has gone
  // back to sleep: it then sleeps on while its word says so. Workers outlive
  // their threads, so the word is always there.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w->wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void CallPool::TaskEnding() {
  if (!tl_self || tl_offered) return;
  auto* st = static_cast<State*>(tl_state);
  auto* self = static_cast<Worker*>(tl_self);
  std::lock_guard lock(st->mu);
  if (st->stop) return;
  self->wake.store(kAwake, std::memory_order_relaxed);
  st->idle.push_back(self);
  tl_offered = true;
}

void CallPool::Start(uint32_t min, uint32_t max) {
  std::lock_guard lock(st_->mu);
  st_->min = min;
  st_->max = std::max(max, std::max(min, 1u));
  st_->stop = false;
  while (st_->threads < st_->min && Spawn(st_)) {
  }
}

bool CallPool::Spawn(const std::shared_ptr<State>& st) {
  // Called with st->mu held.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  Worker* w;
  if (!st->spare.empty()) {
    w = st->spare.back();
    st->spare.pop_back();
  } else {
    w = st->workers.emplace_back(std::make_unique<Worker>()).get();
  }
  auto* arg = new StartArg{st, w};
  pthread_t t;
  int rc = pthread_create(&t, &attr, &CallPool::Main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    st->spare.push_back(w);
    return false;
  }
  ++st->threads;
  ++st->starting;
  return true;
}

void* CallPool::Main(void* arg) {
  auto* start = static_cast<StartArg*>(arg);
  std::shared_ptr<State> st = std::move(start->st);
  Worker& self = *start->self;
  delete start;
  tl_state = st.get();
  tl_self = &self;
  std::unique_lock lock(st->mu);
  --st->starting;
  for (;;) {
    // Here with the lock held and this thread either on the idle list
    // (offered by TaskEnding) or not.
    bool offered = tl_offered;
    tl_offered = false;
    if (offered && self.wake.load(std::memory_order_acquire) != kHanded && !st->queue.empty()) {
      st->idle.erase(std::find(st->idle.begin(), st->idle.end(), &self));
      offered = false;
    }
    if (!offered) {
      if (!st->queue.empty()) {
        auto task = std::move(st->queue.front());
        st->queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (st->stop) break;
      self.wake.store(kAwake, std::memory_order_relaxed);
      st->idle.push_back(&self);
    }
    lock.unlock();
    uint32_t expected = kAwake;
    bool woken = !self.wake.compare_exchange_strong(expected, kAsleep, std::memory_order_acq_rel) ||
                 FutexWaitUntil(&self.wake, std::chrono::steady_clock::now() + kIdleExit);
    if (!woken) {
      lock.lock();
      if (self.wake.load(std::memory_order_acquire) != kHanded) {
        // Nothing came: leave the idle list, and the pool when above the minimum.
        st->idle.erase(std::find(st->idle.begin(), st->idle.end(), &self));
        if (st->threads > st->min) break;
        continue;
      }
      lock.unlock();
    }
    // Handed a task (or woken for the stop, with none).
    if (self.task) {
      auto task = std::move(self.task);
      self.task = nullptr;
      task();
      task = nullptr;
    }
    lock.lock();
  }
  tl_state = nullptr;
  tl_self = nullptr;
  st->spare.push_back(&self);
  --st->threads;
  st->exit_cv.notify_all();
  return nullptr;
}

bool CallPool::Submit(std::function<void()> task) {
  std::unique_lock lock(st_->mu);
  if (!st_->idle.empty()) {
    Worker* w = st_->idle.back();
    st_->idle.pop_back();
    w->task = std::move(task);
    bool asleep = Hand(w);
    lock.unlock();
    if (asleep) Wake(w);
    return true;
  }
  st_->queue.push_back(std::move(task));
  if (st_->queue.size() > st_->starting && st_->threads < st_->max) {
    if (!Spawn(st_) && st_->threads == 0) {
      st_->queue.pop_back();
      return false;
    }
  }
  return true;
}

void CallPool::Shutdown() {
  std::unique_lock lock(st_->mu);
  st_->stop = true;
  for (Worker* w : st_->idle)
    if (Hand(w)) Wake(w);
  st_->idle.clear();
  st_->exit_cv.wait(lock, [&] { return st_->threads == 0; });
}

uint32_t CallPool::threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

}  // namespace dcerpc
