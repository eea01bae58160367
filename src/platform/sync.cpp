// Unnamed events, the wait on several events and threads with a done event.
#include "platform/sync.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/win.h"

namespace vtk {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineFor(uint32_t timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

struct Event::Watcher {
  std::mutex m;
  std::condition_variable cv;
  bool poked = false;
};

Event::Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}

void Event::Set() {
  std::lock_guard<std::mutex> lock(m_);
  set_ = true;
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
  // Waiters on several events hear of it through their own condition.
  for (Watcher* w : watchers_) {
    std::lock_guard<std::mutex> wl(w->m);
    w->poked = true;
    w->cv.notify_all();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_);
  set_ = false;
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> lock(m_);
  return set_;
}

uint32_t Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(m_);
  auto ready = [this] { return set_; };
  if (timeout_ms == INFINITE) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_until(lock, DeadlineFor(timeout_ms), ready)) {
    return WAIT_TIMEOUT;
  }
  if (!manual_) set_ = false;
  return WAIT_OBJECT_0;
}

uint32_t WaitForMultipleObjects(const std::vector<Event*>& events, uint32_t timeout_ms) {
  if (events.empty() ||
      std::any_of(events.begin(), events.end(), [](Event* e) { return e == nullptr; })) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // The wait registers a watcher with every event. It never holds an event's
  // lock while it holds its own, and Set() takes the watcher's lock inside
  // the event's, so the two never wait on each other; a Set() between the
  // scan and the sleep leaves "poked" true and the sleep is skipped.
  Event::Watcher watcher;
  for (Event* e : events) {
    std::lock_guard<std::mutex> lock(e->m_);
    e->watchers_.push_back(&watcher);
  }
  const bool endless = timeout_ms == INFINITE;
  const auto deadline = endless ? Clock::time_point::max() : DeadlineFor(timeout_ms);
  uint32_t result = WAIT_TIMEOUT;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(watcher.m);
      watcher.poked = false;
    }
    bool found = false;
    for (size_t i = 0; i < events.size() && !found; ++i) {
      Event* e = events[i];
      std::lock_guard<std::mutex> lock(e->m_);
      if (e->set_) {
        if (!e->manual_) e->set_ = false;
        result = WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        found = true;
      }
    }
    if (found) break;
    std::unique_lock<std::mutex> l(watcher.m);
    if (endless) {
      watcher.cv.wait(l, [&] { return watcher.poked; });
    } else if (!watcher.cv.wait_until(l, deadline, [&] { return watcher.poked; })) {
      break;
    }
  }
  for (Event* e : events) {
    std::lock_guard<std::mutex> lock(e->m_);
    auto& w = e->watchers_;
    w.erase(std::remove(w.begin(), w.end(), &watcher), w.end());
  }
  return result;
}

// ---------------------------------------------------------------------------

struct Thread::State {
  std::function<uint32_t()> body;
  std::shared_ptr<Event> done;
  std::atomic<uint32_t> exit_code{STILL_ACTIVE};
  std::atomic<uint32_t> tid{0};
  Event started{true, false};
};

namespace {

void* ThreadMain(void* arg) {
  // The thread owns one reference to its state for as long as it runs, so a
  // handle dropped by its owner leaves the thread and its done event intact.
  auto* holder = static_cast<std::shared_ptr<Thread::State>*>(arg);
  std::shared_ptr<Thread::State> state = std::move(*holder);
  delete holder;
  state->tid.store(GetCurrentThreadId(), std::memory_order_release);
  state->started.Set();
  uint32_t code = state->body();
  state->body = nullptr;  // release what the body captured before the done event fires
  state->exit_code.store(code, std::memory_order_release);
  state->done->Set();
  return nullptr;
}

}  // namespace

std::shared_ptr<Thread> Thread::Start(std::function<uint32_t()> body, size_t stack_size) {
  auto state = std::make_shared<State>();
  state->body = std::move(body);
  state->done = std::make_shared<Event>(true, false);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    size_t size = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
  }
  auto* holder = new std::shared_ptr<State>(state);
  pthread_t th;
  int rc = pthread_create(&th, &attr, ThreadMain, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32FromErrno(rc));
    return nullptr;
  }
  state->started.Wait(INFINITE);
  std::shared_ptr<Thread> t(new Thread());
  t->done_ = state->done;
  t->id_ = state->tid.load(std::memory_order_acquire);
  t->state_ = std::move(state);
  return t;
}

Thread::~Thread() = default;  // the thread was started detached

uint32_t Thread::ExitCode() const {
  return state_ ? state_->exit_code.load(std::memory_order_acquire) : STILL_ACTIVE;
}

}  // namespace vtk
