/*
 * Turns signals into service controls and status reports into systemd notifications plus a status
 * file. StartServiceCtrlDispatcher makes the runtime directory, takes an exclusive flock on the
 * lock file, runs the service main on its own thread and waits in sigwaitinfo on the calling
 * thread until that thread sets g_service_main_done and wakes it with kWakeSignal. Each signal
 * becomes a control through ControlFromSignal; OfferControl either calls the registered handler or
 * holds the control in g_held, and OpenServiceControls later has DeliverReleased hand held
 * controls over. All shared state sits under g_mutex, and handlers are called only after it is
 * released.
 */
#include "service/scm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "diag/eventlog.h"
#include "diag/trace.h"
#include "platform/runtime_dir.h"
#include "platform/win.h"
#include "service/status_record.h"

namespace vtk {
namespace {

// The only handle RegisterServiceCtrlHandler gives out; SetServiceStatus refuses any other value.
constexpr StatusHandle kStatusHandle = 0x5C7;
// Wakes the dispatcher loop both when the service main returns and when OpenServiceControls finds
// controls held.
constexpr int kWakeSignal = SIGUSR2;

std::mutex g_mutex;                 // guards everything below
HandlerFunction g_handler = nullptr;
bool g_registered = false;
bool g_dispatching = false;
bool g_test_dispatcher = false;   // tests: registration without a dispatcher
bool g_open = false;                // the start routine has reported running
bool g_reported = false;
ServiceStatus g_last;               // the last status sent
HeldControls g_held;
pthread_t g_dispatcher_thread;
// Atomic because the service thread writes it and the dispatcher loop reads it without g_mutex.
std::atomic<bool> g_service_main_done{false};
bool g_status_file_warned = false;
// Left open so the flock stays held for the life of the process.
int g_lock_fd = -1;

// sigwaitinfo only receives these if they are blocked in every thread; BlockControlSignals adds
// SIGHUP to this same set.
sigset_t DispatcherSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPWR);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, kWakeSignal);
  return set;
}

// mkdir -p with mode 0755; on failure *why names the folder and the reason.
bool MakeDirectories(const std::string& dir, std::string* why) {
  // Tries each prefix in turn: for "/run/vtkusers" the leading "/" gives an empty prefix that is
  // skipped, then "/run" and "/run/vtkusers" are made. EEXIST passes, so parts that already exist
  // are fine.
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      *why = "\"" + partial + "\": " + std::strerror(err);
      // The caller reads errno after the return, so it is set back after the string work.
      errno = err;
      return false;
    }
  }
  struct stat st;
  // A path that exists but is not a directory passes mkdir as EEXIST and is caught here; when stat
  // succeeds the reason is forced to ENOTDIR.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    int err = errno != 0 ? errno : ENOTDIR;
    if (::stat(dir.c_str(), &st) == 0) err = ENOTDIR;
    *why = "\"" + dir + "\": " + std::strerror(err);
    errno = err;
    return false;
  }
  // Making files inside needs both write and search permission on the folder.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    int err = errno;
    *why = "\"" + dir + "\": " + std::strerror(err);
    errno = err;
    return false;
  }
  return true;
}

// Tells systemd that the service stopped before it could run.
void NotifyStoppedEarly(uint32_t win32_error, int err) {
  ServiceStatus s;
  s.current_state = SERVICE_STOPPED;
  s.controls_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  s.win32_exit_code = win32_error;
  std::string msg = StatusNotifyMessage(s);
  // err 0 means no errno is known, so no ERRNO= line is added.
  if (err != 0) msg += "ERRNO=" + std::to_string(err) + "\n";
  sd_notify(0, msg.c_str());
}

// Delivers the held controls that the service now accepts, on this thread.
void DeliverReleased() {
  std::vector<uint32_t> ready;
  HandlerFunction handler;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    handler = g_handler;
    // After a stopped report held controls are dropped, not delivered; before OpenServiceControls
    // they stay held.
    if (g_reported && g_last.current_state == SERVICE_STOPPED) {
      g_held.Clear();
    } else if (g_open) {
      ready = g_held.Release(g_last.controls_accepted);
    }
  }
  // Called outside g_mutex because a handler reports status, and SetServiceStatus takes the same
  // non-recursive mutex.
  if (handler)
    for (uint32_t control : ready) handler(control);
}

// Delivers a control now, holds it, or drops it once the service has stopped.
void OfferControl(uint32_t control) {
  HandlerFunction handler;
  bool now;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    handler = g_handler;
    // With no handler registered yet the control is dropped rather than held.
    if (!handler || (g_reported && g_last.current_state == SERVICE_STOPPED)) return;
    // Until the controls are opened the accepted value is 0, so stop and shutdown are held while
    // interrogate goes through at once.
    now = g_held.Offer(control, g_open ? g_last.controls_accepted : 0);
  }
  if (now) handler(control);
}

}  // namespace

bool ControlAccepted(uint32_t control, uint32_t accepted) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return (accepted & SERVICE_ACCEPT_STOP) != 0;
    case SERVICE_CONTROL_SHUTDOWN: return (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    default: return true;
  }
}

bool HeldControls::Offer(uint32_t control, uint32_t accepted) {
  if (ControlAccepted(control, accepted)) return true;
  // A code is stored once: two SIGTERMs before running leave one held stop.
  if (std::find(held_.begin(), held_.end(), control) == held_.end()) held_.push_back(control);
  return false;
}

std::vector<uint32_t> HeldControls::Release(uint32_t accepted) {
  std::vector<uint32_t> out;
  // Compacts the kept controls to the front in place, so both the kept and the released ones keep
  // their arrival order.
  auto keep = held_.begin();
  for (uint32_t control : held_) {
    if (ControlAccepted(control, accepted))
      out.push_back(control);
    else
      *keep++ = control;
  }
  held_.erase(keep, held_.end());
  return out;
}

void BlockControlSignals() {
  sigset_t set = DispatcherSignals();
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

uint32_t ControlFromSignal(int signo) {
  switch (signo) {
    case SIGTERM:
    case SIGINT: return SERVICE_CONTROL_STOP;
    case SIGPWR: return SERVICE_CONTROL_SHUTDOWN;
    case SIGUSR1: return SERVICE_CONTROL_INTERROGATE;
    default: return 0;
  }
}

std::string StatusFilePath() { return RuntimeDir() + "/status"; }

bool StartServiceCtrlDispatcher(const char* service_name, ServiceMainFunction service_main,
                                int argc, char** argv) {
  if (!service_name || !service_main) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  BlockControlSignals();

  // The runtime directory holds the lock, the status file, the trace socket
  // and the named objects: without it the service cannot run.
  const std::string dir = RuntimeDir();
  std::string why;
  if (!MakeDirectories(dir, &why)) {
    int err = errno;
    uint32_t code = SetLastErrorFromErrno(err);
    WriteEventLogEntry("Unable to create the runtime directory " + why, EVENTLOG_ERROR_TYPE);
    NotifyStoppedEarly(code, err);
    SetLastError(code);
    return false;
  }
  const std::string lock_path = dir + "/vtkusers.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    uint32_t code = SetLastErrorFromErrno(err);
    WriteEventLogEntry("Unable to open the lock file \"" + lock_path + "\": " + std::strerror(err),
                       EVENTLOG_ERROR_TYPE);
    NotifyStoppedEarly(code, err);
    SetLastError(code);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    SetLastError(err == EWOULDBLOCK ? ERROR_SERVICE_ALREADY_RUNNING : Win32FromErrno(err));
    return false;
  }
  g_lock_fd = fd;  // held until the process ends

  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dispatching = true;
    g_dispatcher_thread = pthread_self();
  }
  g_service_main_done = false;
  const pthread_t dispatcher = pthread_self();
  // Captures service_main, argc, argv and the dispatcher thread by value; the thread touches none
  // of the loop's locals.
  std::thread service_thread([=] {
    try {
      service_main(argc, argv);
    } catch (...) {
      // The service main's clean-up has run while unwinding; the dispatcher
      // returns as after a normal stop.
    }
    // Set before the wake signal so the loop condition already sees it when sigwaitinfo returns.
    g_service_main_done = true;
    pthread_kill(dispatcher, kWakeSignal);
  });

  const sigset_t set = DispatcherSignals();
  while (!g_service_main_done) {
    siginfo_t info;
    int signo = sigwaitinfo(&set, &info);
    // An interrupted or failed wait is simply retried.
    if (signo < 0) continue;
    if (signo == kWakeSignal) {
      // Only a wake sent by this process runs DeliverReleased; a SIGUSR2 from another process is
      // ignored.
      if (info.si_pid == getpid()) DeliverReleased();
      continue;
    }
    uint32_t control = ControlFromSignal(signo);
    if (control != 0) OfferControl(control);
  }
  service_thread.join();

  // After the join the registration is torn down, so later registrations fail and no handler is
  // called again.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dispatching = false;
  g_handler = nullptr;
  g_registered = false;
  g_held.Clear();
  return true;
}

StatusHandle RegisterServiceCtrlHandler(const char* service_name, HandlerFunction handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Outside a running dispatcher only the test flag lets registration through.
  if (!(g_dispatching || g_test_dispatcher) || !service_name || std::strcmp(service_name, "VTKUsersService") != 0 ||
      !handler) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }
  g_handler = handler;
  g_registered = true;
  return kStatusHandle;
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Once stopped, the service has no status but stopped: a late report
    // (a control handled while the service stopped) is refused, as the
    // manager refuses it.
    if (!g_registered || handle != kStatusHandle ||
        (g_reported && g_last.current_state == SERVICE_STOPPED &&
         status.current_state != SERVICE_STOPPED)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    g_last = status;
    g_reported = true;
    // Nothing held may be delivered after a stopped report.
    if (status.current_state == SERVICE_STOPPED) g_held.Clear();
  }

  // The status file is for people and tools; a failure to write it does not
  // fail the report.
  const std::string path = StatusFilePath();
  // Written outside g_mutex; only the first failure in the process is traced.
  if (!WriteStatusFile(path, status, static_cast<long>(getpid()))) {
    int err = errno;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_status_file_warned) {
      g_status_file_warned = true;
      WriteDebugTrace("Unable to write the status file " + path + ": " + std::strerror(err));
    }
  }

  // Without NOTIFY_SOCKET sd_notify returns 0 and the report succeeds; a negative result is a
  // negated errno.
  int r = sd_notify(0, StatusNotifyMessage(status).c_str());
  if (r < 0) {
    SetLastErrorFromErrno(-r);
    return false;
  }
  return true;
}

void OpenServiceControls() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_open = true;
    // Delivery happens on the dispatcher thread, not this one, and only if something is held.
    wake = g_dispatching && !g_held.Held().empty();
  }
  if (wake) pthread_kill(g_dispatcher_thread, kWakeSignal);
}

// Sets the test flag too, so a later RegisterServiceCtrlHandler succeeds without a dispatcher.
StatusHandle AttachHandlerForTesting(HandlerFunction handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_test_dispatcher = true;
  g_handler = handler;
  g_registered = true;
  return kStatusHandle;
}

size_t HeldControlCountForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_held.Held().size();
}

void ResetScmForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_test_dispatcher = false;
  g_handler = nullptr;
  g_registered = false;
  g_open = false;
  g_reported = false;
  g_last = ServiceStatus{};
  g_held.Clear();
}

}  // namespace vtk
