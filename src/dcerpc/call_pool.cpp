#include "dcerpc/call_pool.h"

#include <pthread.h>

#include <chrono>

namespace dcerpc {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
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
  auto* arg = new std::shared_ptr<State>(st);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &CallPool::Main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return false;
  }
  ++st->threads;
  return true;
}

void* CallPool::Main(void* arg) {
  std::shared_ptr<State> st = std::move(*static_cast<std::shared_ptr<State>*>(arg));
  delete static_cast<std::shared_ptr<State>*>(arg);
  std::unique_lock lock(st->mu);
  for (;;) {
    while (st->queue.empty() && !st->stop) {
      ++st->idle;
      bool timed_out = st->cv.wait_for(lock, kIdleExit) == std::cv_status::timeout;
      --st->idle;
      if (timed_out && st->queue.empty() && st->threads > st->min) {
        --st->threads;
        st->exit_cv.notify_all();
        return nullptr;
      }
    }
    if (st->queue.empty()) {  // stopping
      --st->threads;
      st->exit_cv.notify_all();
      return nullptr;
    }
    auto task = std::move(st->queue.front());
    st->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

bool CallPool::Submit(std::function<void()> task) {
  std::lock_guard lock(st_->mu);
  st_->queue.push_back(std::move(task));
  if (st_->queue.size() > st_->idle && st_->threads < st_->max) {
    if (!Spawn(st_) && st_->threads == 0) {
      st_->queue.pop_back();
      return false;
    }
  }
  st_->cv.notify_one();
  return true;
}

void CallPool::Shutdown() {
  std::unique_lock lock(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  st_->exit_cv.wait(lock, [&] { return st_->threads == 0; });
}

uint32_t CallPool::threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

}  // namespace dcerpc
