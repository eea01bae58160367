// Machine-wide named mutex and events in shared mappings under
// <runtime dir>/objects/.
//
// Each object is one small file. Every handle keeps its own descriptor open
// with a shared flock(2) on it; a Create that can take the exclusive flock
// knows that no handle is left anywhere and makes the object afresh. Making
// and checking an object happen under an exclusive OFD record lock on the
// same file (independent of flock), so two processes that race to create a
// name see one initialisation, published through the "ready" flag.
#include "platform/named.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "platform/runtime_dir.h"
#include "platform/win.h"

namespace vtk {
namespace {

constexpr uint32_t kMagic = 0x4F4B5456;  // "VTKO"
constexpr uint32_t kKindMutex = 1;
constexpr uint32_t kKindEvent = 2;
constexpr size_t kMapSize = 4096;
constexpr size_t kMaxFileName = 240;

struct Header {
  uint32_t magic;
  uint32_t kind;
  std::atomic<uint32_t> ready;
  uint32_t reserved;
};

}  // namespace

struct NamedMutex::Shared {
  Header h;
  pthread_mutex_t m;
};

struct NamedEvent::Shared {
  Header h;
  pthread_mutex_t m;
  pthread_cond_t cv;
  uint32_t manual;
  uint32_t set;
};

static_assert(sizeof(NamedMutex::Shared) <= kMapSize);
static_assert(sizeof(NamedEvent::Shared) <= kMapSize);

namespace {

// Mappings stay for the life of the process, one per file: a thread that
// owns a robust mutex keeps it on its robust list, which must never point
// into unmapped memory, and several handles on one name share one address.
std::mutex g_maps_lock;
std::map<std::pair<dev_t, ino_t>, void*> g_maps;

void* MapOnce(int fd, const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_maps_lock);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = g_maps.find(key);
  if (it != g_maps.end()) return it->second;
  void* p = ::mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  g_maps.emplace(key, p);
  return p;
}

bool InitLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void InitUnlock(int fd) { InitLock(fd, F_UNLCK); }

void MakeRobustMutex(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void InitMutexShared(void* p) {
  auto* s = static_cast<NamedMutex::Shared*>(p);
  MakeRobustMutex(&s->m, true);
}

struct EventInit {
  bool manual;
  bool set;
};

void InitEventShared(void* p, const EventInit& init) {
  auto* s = static_cast<NamedEvent::Shared*>(p);
  MakeRobustMutex(&s->m, false);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&s->cv, &ca);
  pthread_condattr_destroy(&ca);
  s->manual = init.manual ? 1 : 0;
  s->set = init.set ? 1 : 0;
}

struct Opened {
  int fd = -1;
  void* shared = nullptr;
  bool existed = false;
};

// Opens (or, with create, makes) the object file of the name. On failure the
// last error is set and fd is -1.
template <class Init>
Opened OpenObject(const std::string& name, uint32_t kind, bool create, unsigned mode, Init init) {
  Opened out;
  std::string file = NamedObjectFileName(name);
  if (file.empty()) {
    SetLastError(name.empty() ? ERROR_INVALID_NAME : ERROR_FILENAME_EXCED_RANGE);
    return out;
  }
  std::string dir;
  if (!EnsureRuntimeSubdir("objects", &dir)) return out;  // last error set
  std::string path = dir + "/" + file;

  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, mode & 0666);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);  // ENOENT -> ERROR_FILE_NOT_FOUND
    return out;
  }
  auto fail = [&](uint32_t code) {
    ::flock(fd, LOCK_UN);
    InitUnlock(fd);
    ::close(fd);
    SetLastError(code);
    return Opened{};
  };
  if (!InitLock(fd, F_WRLCK)) {
    uint32_t code = Win32FromErrno(errno);
    ::close(fd);
    SetLastError(code);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Win32FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return fail(ERROR_INVALID_HANDLE);

  // No handle anywhere holds the shared flock: the name has no live object.
  bool unused = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (unused && !create) {
    ::flock(fd, LOCK_UN);
    return fail(ERROR_FILE_NOT_FOUND);
  }
  if (unused && static_cast<size_t>(st.st_size) < kMapSize) {
    if (::ftruncate(fd, kMapSize) != 0) {
      uint32_t code = Win32FromErrno(errno);
      ::flock(fd, LOCK_UN);
      return fail(code);
    }
    if (::fstat(fd, &st) != 0) return fail(Win32FromErrno(errno));
  }
  if (static_cast<size_t>(st.st_size) < kMapSize) return fail(ERROR_INVALID_HANDLE);
  void* p = MapOnce(fd, st);
  if (!p) {
    uint32_t code = Win32FromErrno(errno);
    if (unused) ::flock(fd, LOCK_UN);
    return fail(code);
  }
  auto* h = static_cast<Header*>(p);
  if (unused) {
    // Fresh object: the permission bits asked for, whatever the umask.
    if (create) ::fchmod(fd, mode & 0666);
    h->ready.store(0, std::memory_order_relaxed);
    h->magic = kMagic;
    h->kind = kind;
    init(p);
    h->ready.store(1, std::memory_order_release);
    out.existed = false;
  } else {
    if (h->ready.load(std::memory_order_acquire) != 1 || h->magic != kMagic)
      return fail(ERROR_INVALID_HANDLE);
    // One namespace for every kind: a mutex's name cannot be opened as an event.
    if (h->kind != kind) return fail(ERROR_INVALID_HANDLE);
    out.existed = true;
  }
  // Converting the exclusive flock to a shared one is not atomic, but every
  // other opener checks the flock only under the record lock that we hold.
  if (::flock(fd, LOCK_SH) != 0) return fail(Win32FromErrno(errno));
  InitUnlock(fd);
  out.fd = fd;
  out.shared = p;
  SetLastError(out.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return out;
}

// Absolute CLOCK_MONOTONIC time timeout_ms from now.
timespec MonotonicDeadline(uint32_t timeout_ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Takes an event's internal mutex; a holder that died leaves nothing half
// done (the state is two words), so the mutex is simply made consistent.
bool LockEventMutex(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    rc = 0;
  }
  if (rc != 0) SetLastErrorFromErrno(rc);
  return rc == 0;
}

// The mapping may hold the descriptor's open file (and with it the flock)
// beyond close(2), so the handle's lock is dropped explicitly first.
void CloseHandleFd(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

std::string NamedObjectFileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  if (name.empty()) return {};
  std::string out;
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || (c == '.' && i != 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() > kMaxFileName) return {};
  return out;
}

// --- NamedMutex -------------------------------------------------------------

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, unsigned mode) {
  Opened o = OpenObject(name, kKindMutex, true, mode, InitMutexShared);
  if (o.fd < 0) return nullptr;
  uint32_t err = GetLastError();
  std::unique_ptr<NamedMutex> m(new NamedMutex());
  m->shared_ = static_cast<Shared*>(o.shared);
  m->size_ = kMapSize;
  m->fd_ = o.fd;
  SetLastError(err);
  return m;
}

NamedMutex::~NamedMutex() { CloseHandleFd(fd_); }

uint32_t NamedMutex::Wait(uint32_t timeout_ms) {
  pthread_mutex_t* m = &shared_->m;
  int rc;
  if (timeout_ms == INFINITE) {
    rc = pthread_mutex_lock(m);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(m);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else {
    timespec deadline = MonotonicDeadline(timeout_ms);
    do {
      rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    } while (rc == EINTR);
  }
  switch (rc) {
    case 0:
      return WAIT_OBJECT_0;
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    case EOWNERDEAD:
      // The previous owner ended without releasing: the caller owns it now.
      pthread_mutex_consistent(m);
      return WAIT_ABANDONED;
    default:
      SetLastErrorFromErrno(rc);
      return WAIT_FAILED;
  }
}

bool NamedMutex::Release() {
  int rc = pthread_mutex_unlock(&shared_->m);
  if (rc != 0) {
    SetLastError(rc == EPERM ? ERROR_NOT_OWNER : Win32FromErrno(rc));
    return false;
  }
  return true;
}

// --- NamedEvent -------------------------------------------------------------

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool manual_reset,
                                               bool initially_set, unsigned mode) {
  EventInit init{manual_reset, initially_set};
  Opened o = OpenObject(name, kKindEvent, true, mode,
                        [&init](void* p) { InitEventShared(p, init); });
  if (o.fd < 0) return nullptr;
  uint32_t err = GetLastError();
  std::unique_ptr<NamedEvent> e(new NamedEvent());
  e->shared_ = static_cast<Shared*>(o.shared);
  e->size_ = kMapSize;
  e->fd_ = o.fd;
  SetLastError(err);
  return e;
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name) {
  Opened o = OpenObject(name, kKindEvent, false, 0, [](void*) {});
  if (o.fd < 0) return nullptr;
  std::unique_ptr<NamedEvent> e(new NamedEvent());
  e->shared_ = static_cast<Shared*>(o.shared);
  e->size_ = kMapSize;
  e->fd_ = o.fd;
  SetLastError(ERROR_SUCCESS);
  return e;
}

NamedEvent::~NamedEvent() { CloseHandleFd(fd_); }

bool NamedEvent::Set() {
  if (!LockEventMutex(&shared_->m)) return false;
  shared_->set = 1;
  // Every waiter wakes and checks the state: a waiter that died inside the
  // wait cannot swallow the one wake-up that an auto-reset event would give.
  pthread_cond_broadcast(&shared_->cv);
  pthread_mutex_unlock(&shared_->m);
  return true;
}

bool NamedEvent::Reset() {
  if (!LockEventMutex(&shared_->m)) return false;
  shared_->set = 0;
  pthread_mutex_unlock(&shared_->m);
  return true;
}

uint32_t NamedEvent::Wait(uint32_t timeout_ms) {
  if (!LockEventMutex(&shared_->m)) return WAIT_FAILED;
  timespec deadline = MonotonicDeadline(timeout_ms == INFINITE ? 0 : timeout_ms);
  uint32_t result = WAIT_OBJECT_0;
  while (!shared_->set) {
    if (timeout_ms == 0) {
      result = WAIT_TIMEOUT;
      break;
    }
    int rc = timeout_ms == INFINITE
                 ? pthread_cond_wait(&shared_->cv, &shared_->m)
                 : pthread_cond_clockwait(&shared_->cv, &shared_->m, CLOCK_MONOTONIC, &deadline);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&shared_->m);
    } else if (rc == ETIMEDOUT) {
      if (!shared_->set) result = WAIT_TIMEOUT;
      break;
    } else if (rc != 0 && rc != EINTR) {
      pthread_mutex_unlock(&shared_->m);
      SetLastErrorFromErrno(rc);
      return WAIT_FAILED;
    }
  }
  if (result == WAIT_OBJECT_0 && !shared_->manual) shared_->set = 0;
  pthread_mutex_unlock(&shared_->m);
  return result;
}

uint32_t WaitForSingleObject(NamedMutex* mutex, uint32_t timeout_ms) {
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return mutex->Wait(timeout_ms);
}

uint32_t WaitForSingleObject(NamedEvent* event, uint32_t timeout_ms) {
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return event->Wait(timeout_ms);
}

}  // namespace vtk
