// The list's file "kdul.dat": the image, its store and load, the file's
// place; and the update thread that stores the list after changes, at most
// once per 30 seconds.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "diag/eventlog.h"
#include "diag/fault.h"
#include "diag/trace.h"
#include "platform/named.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/win.h"
#include "service/settings.h"
#include "usermachine/kdul.h"
#include "usermachine/kdul_internal.h"

namespace vtk {

const char kKDULHeaderText[] =
    "Vorlane Keltran Dovrist Users List File   for Vorlane Keltran Dovrist version 4.1 "
    "(c)2000 Vorlane Tamix Corp.";
static_assert(sizeof(kKDULHeaderText) - 1 == 109);

using namespace kdul_detail;

namespace kdul_detail {
thread_local bool t_unmarshal_refused = false;
}

namespace {

// Failure steps of store, load and unmarshal take the fault path with this code.
[[noreturn]] void Fail() { RaiseException(EXCEPTION_INVALID_DISPOSITION); }

std::atomic<KDULStoreHook> g_store_hook{nullptr};

void PutU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string FolderOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The temporary file of a store: removed unless it has been renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool committed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !committed) ::unlink(path.c_str());
  }
};

// Renames an unreadable list file to "<path>.bad-<local time>" so that the
// next store does not overwrite it.
void KeepAside(const std::string& path) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm_now);
  std::string aside = path + ".bad-" + stamp;
  struct stat st;
  for (int i = 1; ::lstat(aside.c_str(), &st) == 0 && i < 1000; i++)
    aside = path + ".bad-" + stamp + "-" + std::to_string(i);
  std::string line;
  if (::rename(path.c_str(), aside.c_str()) == 0)
    line = "KDULLoad: the unreadable KD users list file is kept as " + aside;
  else
    line = "KDULLoad: the unreadable KD users list file " + path + " could not be kept aside: " +
           strerror(errno);
  WriteDebugTrace(line);
  ReportErrorEvent(line.c_str());
}

// --- Update thread ------------------------------------------------------------

std::mutex g_thread_mu;                      // guards g_token and g_event
std::shared_ptr<std::atomic<bool>> g_token;  // stop flag of the newest update thread
NamedEvent* g_event = nullptr;               // the running update thread's event
std::atomic<bool> g_thread_live{false};
std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_signal_pending{false};
std::atomic<uint32_t> g_last_store{0};
std::atomic<int> g_running{0};
std::atomic<uint64_t> g_stores{0};
std::atomic<uint64_t> g_wakeups{0};
std::mutex g_slot;  // held by the update thread that runs; a successor waits for it

uint32_t UpdateThreadBody(const std::shared_ptr<std::atomic<bool>>& stop) {
  return Guarded("KDULUpdateThrd", 0u, [&]() -> uint32_t {
    std::lock_guard<std::mutex> slot(g_slot);
    if (stop->load()) return 0;
    std::unique_ptr<NamedEvent> event = NamedEvent::Create(kKDULUpdateEventName, true, false);
    if (!event) {
      stop->store(true);
      return 0;
    }
    uint32_t last_store = GetTickCount();
    g_last_store.store(last_store);
    g_signal_pending.store(false);
    {
      std::lock_guard<std::mutex> lock(g_thread_mu);
      g_event = event.get();
    }
    g_running.fetch_add(1);
    g_thread_live.store(true);
    struct Unpublish {
      ~Unpublish() {
        g_thread_live.store(false);
        std::lock_guard<std::mutex> lock(g_thread_mu);
        g_event = nullptr;
        g_running.fetch_sub(1);
      }
    } unpublish;

    while (!stop->load()) {
      event->Wait(INFINITE);
      // Reset before looking: a change signalled from here on wakes us again.
      event->Reset();
      g_signal_pending.store(false);
      uint32_t now = GetTickCount();
      if (!stop->load() && now - last_store >= kKDULStoreIntervalMs) {
        KDULStore();
        WriteDebugTrace("KDULUpdateThrd: storing the KDUL file");
        last_store = GetTickCount();
        g_last_store.store(last_store);
        g_stores.fetch_add(1);
      }
      g_wakeups.fetch_add(1);
    }
    return 0;
  });
}

}  // namespace

namespace kdul_detail {

void StartUpdateThread() {
  std::lock_guard<std::mutex> lock(g_thread_mu);
  if (g_token && !g_token->load()) return;  // one runs (or is starting) already
  g_token = std::make_shared<std::atomic<bool>>(false);
  g_stop_requested.store(false);
  g_last_store.store(GetTickCount());
  auto token = g_token;
  if (!Thread::Start([token] { return UpdateThreadBody(token); })) token->store(true);
}

void RequestUpdateThreadStop() {
  std::lock_guard<std::mutex> lock(g_thread_mu);
  g_stop_requested.store(true);
  if (g_token) g_token->store(true);
}

}  // namespace kdul_detail

void KDULSignalUpdate() {
  if (g_thread_live.load()) {
    if (!g_stop_requested.load()) {
      // Within 30 s of the last store a wake-up finds nothing to do, and one
      // that is already pending covers this change too.
      if (GetTickCount() - g_last_store.load() < kKDULStoreIntervalMs) return;
      if (g_signal_pending.exchange(true)) return;
    }
    std::lock_guard<std::mutex> lock(g_thread_mu);
    if (g_event) g_event->Set();
    return;
  }
  if (g_stop_requested.load()) return;  // our thread has been told to end
  if (auto event = NamedEvent::Open(kKDULUpdateEventName)) event->Set();
}

uint32_t KDULUpdateThrd() {
  std::shared_ptr<std::atomic<bool>> token;
  {
    std::lock_guard<std::mutex> lock(g_thread_mu);
    token = g_token;
  }
  if (!token) token = std::make_shared<std::atomic<bool>>(true);
  return UpdateThreadBody(token);
}

int KDULUpdateThreadsRunning() { return g_running.load(); }
uint64_t KDULUpdateThreadStores() { return g_stores.load(); }
uint64_t KDULUpdateThreadWakeups() { return g_wakeups.load(); }
void KDULSetStoreHookForTesting(KDULStoreHook hook) { g_store_hook.store(hook); }

// --- Image ----------------------------------------------------------------------

int32_t KDULGetMarshalledSize() {
  return Guarded("LogError -- KDULGetMarshalledSize", 0, [&]() -> int32_t {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    int64_t total = 0;
    for (KDULEntry* e = S().head; e; e = e->next) {
      total += kKDULRecordSize + 4;
      for (KDULOperation* op = e->first_op; op; op = op->next)
        total += kKDULOperationRecordSize + op->size;
    }
    if (total > INT32_MAX - kKDULHeaderSize) Fail();
    return static_cast<int32_t>(total);
  });
}

void KDULFreeImage(uint8_t* image) { delete[] image; }

int32_t KDULMarshall(uint8_t** image, int32_t* size) {
  if (!image || !size) return 0;
  *image = nullptr;
  *size = 0;
  return Guarded("LogError -- KDULMarshall", 0, [&]() -> int32_t {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    int32_t body = KDULGetMarshalledSize();
    if (body <= 0) return 0;
    int32_t total = body + kKDULHeaderSize;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[total]());
    if (!out) Fail();
    memcpy(out.get(), kKDULHeaderText, sizeof kKDULHeaderText);  // with its zero byte
    uint8_t* p = out.get() + kKDULHeaderSize;
    int32_t entries = 0;
    for (KDULEntry* e = S().head; e; e = e->next) {
      memcpy(p, &e->record, kKDULRecordSize);
      p += kKDULRecordSize;
      uint32_t n = 0;
      for (KDULOperation* op = e->first_op; op; op = op->next) n++;
      PutU32(p, n);
      p += 4;
      for (KDULOperation* op = e->first_op; op; op = op->next) {
        PutU32(p, op->code);
        PutU32(p + 4, static_cast<uint32_t>(op->size));
        PutU32(p + 8, 1);
        PutU32(p + 12, op->next ? 1 : 0);
        p += kKDULOperationRecordSize;
        if (op->size > 0) memcpy(p, op->data, static_cast<size_t>(op->size));
        p += op->size;
      }
      entries++;
    }
    *image = out.release();
    *size = total;
    return entries;
  });
}

int32_t KDULUnMarshall(const uint8_t* image, int32_t size) {
  t_unmarshal_refused = false;
  if (!image || size <= 0) return 0;
  return GuardedCall(
      [&]() -> int32_t {
        std::lock_guard<CriticalSection> lock(KDULListLock());
        const size_t total = static_cast<size_t>(size);
        // The header text must stand before the image's first zero byte.
        const void* zero = memchr(image, 0, total);
        size_t text_len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - image)
                               : total;
        std::string_view text(reinterpret_cast<const char*>(image), text_len);
        if (text.find(std::string_view(kKDULHeaderText, sizeof kKDULHeaderText - 1)) ==
            std::string_view::npos)
          Fail();
        int32_t loaded = 0;
        size_t off = kKDULHeaderSize;
        while (off < total) {
          if (total - off < static_cast<size_t>(kKDULRecordSize)) Fail();
          KDULRecord rec;
          memcpy(&rec, image + off, kKDULRecordSize);
          off += kKDULRecordSize;
          rec.id = TakeNextId();
          rec.time_stamp = GetTickCount();
          rec.pending = 0;
          // Names are taken as stored, but always end inside their fields.
          rec.user[sizeof rec.user - 1] = '\0';
          rec.machine[sizeof rec.machine - 1] = '\0';
          KDULEntry* entry = LinkNewEntry(rec);
          if (!entry) Fail();
          loaded++;
          if (total - off < 4) Fail();
          uint32_t n = GetU32(image + off);
          off += 4;
          for (uint32_t i = 0; i < n; i++) {
            if (total - off < static_cast<size_t>(kKDULOperationRecordSize)) Fail();
            uint32_t code = GetU32(image + off);
            int32_t op_size = static_cast<int32_t>(GetU32(image + off + 4));
            off += kKDULOperationRecordSize;
            // Operations are handed out in 1000-byte buffers; nothing larger
            // is ever queued, so a larger size means a damaged file.
            if (op_size < 0 || op_size > kKDULMaxOperationData) Fail();
            if (total - off < static_cast<size_t>(op_size)) Fail();
            auto* op = new (std::nothrow) KDULOperation();
            if (!op) Fail();
            op->data = new (std::nothrow) uint8_t[op_size > 0 ? op_size : 1]();
            if (!op->data) {
              delete op;
              Fail();
            }
            op->code = code;
            op->size = op_size;
            if (op_size > 0) memcpy(op->data, image + off, static_cast<size_t>(op_size));
            off += static_cast<size_t>(op_size);
            AppendOperation(entry, op);
          }
        }
        return loaded;
      },
      [](const ExceptionRecord& r) { ReportException(&r, "LogError -- KDULUnMarshall"); },
      [](const ExceptionRecord&) -> int32_t {
        t_unmarshal_refused = true;
        return 0;
      });
}

// --- File --------------------------------------------------------------------------

int32_t KDULGetFilePath(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  uint32_t got = static_cast<uint32_t>(size);
  if (RegQueryValue(kMakerKey, "KDULFilePath", buffer, &got) == ERROR_SUCCESS) {
    buffer[got < static_cast<uint32_t>(size) ? got : size - 1] = '\0';
    if (buffer[0] != '\0') return 1;  // an empty value names no folder
  }
  char folder[kMaxPath] = {0};
  if (g_data_folder[0] != '\0') {
    memcpy(folder, g_data_folder, strnlen(g_data_folder, sizeof folder - 1));
  } else if (!BaseGetProgramFolder(folder)) {
    return 0;
  }
  size_t len = strnlen(folder, sizeof folder);
  if (len == 0 || len >= static_cast<size_t>(size)) return 0;
  memcpy(buffer, folder, len + 1);
  return 1;
}

std::string KDULFullPath() {
  char folder[kMaxPath] = {0};
  if (!KDULGetFilePath(folder, sizeof folder)) return std::string();
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += kKDULFileName;
  if (path.size() > kMaxPath - 1) path.resize(kMaxPath - 1);
  return path;
}

int32_t KDULStore() {
  return Guarded("LogError -- KDULStore", 0, [&]() -> int32_t {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    uint8_t* raw = nullptr;
    int32_t size = 0;
    int32_t entries = KDULMarshall(&raw, &size);
    std::unique_ptr<uint8_t[]> image(raw);
    if (entries == 0) {
      // An empty list is written only when entries have been removed since
      // the file last matched the list; the file then holds the bare header.
      if (!S().removed_since_sync) return 0;
      image.reset(new uint8_t[kKDULHeaderSize]());
      memcpy(image.get(), kKDULHeaderText, sizeof kKDULHeaderText);
      size = kKDULHeaderSize;
    }
    std::string path = KDULFullPath();
    if (path.empty()) Fail();

    // Write a temporary file beside the list file, flush it and rename it
    // over the old one: a crash or a failed write leaves the old file whole.
    TempFile temp;
    static std::atomic<uint32_t> serial{0};
    temp.path = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial++);
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (temp.fd < 0) {
      temp.path.clear();
      Fail();
    }
    struct stat old_st;
    if (::stat(path.c_str(), &old_st) == 0) ::fchmod(temp.fd, old_st.st_mode & 07777);
    size_t half = static_cast<size_t>(size) / 2;
    if (!WriteAll(temp.fd, image.get(), half)) Fail();
    if (KDULStoreHook hook = g_store_hook.load()) hook(temp.path.c_str());
    if (!WriteAll(temp.fd, image.get() + half, static_cast<size_t>(size) - half)) Fail();
    if (::fsync(temp.fd) != 0) Fail();
    int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) Fail();
    if (::rename(temp.path.c_str(), path.c_str()) != 0) Fail();
    temp.committed = true;
    int dir = ::open(FolderOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    S().removed_since_sync = false;
    return entries;
  });
}

namespace {

// Removes the temporary files "<list file>.tmp.<pid>.<n>" that a store cut
// short by a crash left behind; those of a process still alive are its own
// business. A store of this process never runs meanwhile: both hold the list
// lock.
void SweepStaleTemporaryFiles(const std::string& path) {
  const std::string folder = FolderOfPath(path);
  const std::string prefix = path.substr(folder.size()) + ".tmp.";
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0) continue;
    if (pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
    if (::unlink((folder + name).c_str()) == 0) {
      WriteDebugTrace("KDULLoad removed the unfinished store " + folder + name);
    }
  }
  ::closedir(dir);
}

}  // namespace

int32_t KDULLoad() {
  return Guarded("LogError -- KDULLoad", 0, [&]() -> int32_t {
    std::lock_guard<CriticalSection> lock(KDULListLock());
    std::string path = KDULFullPath();
    if (path.empty()) Fail();
    SweepStaleTemporaryFiles(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail();
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) Fail();
    if (st.st_size > INT32_MAX) Fail();
    const size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<uint8_t[]> image(new uint8_t[size > 0 ? size : 1]);
    size_t got = 0;
    while (got < size) {
      ssize_t r = ::read(fd, image.get() + got, size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < size) Fail();
    if (size == 0) return 0;
    int32_t loaded = KDULUnMarshall(image.get(), static_cast<int32_t>(size));
    bool refused = t_unmarshal_refused;
    if (loaded == 0) {
      DropAll();
      S().initialised.store(true);
      if (refused) KeepAside(path);
    }
    S().removed_since_sync = false;
    return loaded;
  });
}

}  // namespace vtk
