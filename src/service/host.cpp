#include "service/host.h"

#include <cstdio>
#include <mutex>

#include "diag/eventlog.h"
#include "platform/win.h"
#include "rpc/rpc_server.h"
#include "service/host_internal.h"
#include "service/scm.h"
#include "service/settings.h"
#include "usermachine/kdul_lifecycle.h"

namespace vtk {
namespace {

constexpr const char* kServiceName = "VTKUsersService";

// The status record and the checkpoint counter, kept between reports. The
// mutex keeps each report whole when the control handler and the service
// main report at once.
std::mutex g_status_mutex;
ServiceStatus g_status;
uint32_t g_checkpoint = 1;
StatusHandle g_status_handle = 0;

// The server stop event: made and closed by the start routine, set by the
// control handler through SignalServerStop.
std::mutex g_stop_mutex;
std::unique_ptr<Event> g_stop_event;

// Runs the clean-up of a scope on every way out, exceptions included.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// The list currency thread (the periodic and requested rebuilds of the
// membership list). Its body comes with the directory import; until that
// module is built this step starts no thread and logs nothing. When it lands,
// this step starts the thread with Thread::Start, logs "Unable to create
// MaintainListCurrencyThread" (error) on failure and otherwise
// "Successfully created list currency thread id = %d" (information), and
// keeps no handle.
void StartListCurrencyThread() {}

}  // namespace

CriticalSection& SecondLock() {
  static CriticalSection* lock = new CriticalSection;  // never deleted
  return *lock;
}

namespace {
// One report. The record is built and sent under the lock, so that reports
// from the control handler and the service main reach the manager in the
// order their records were made. resend: the state is the current one
// (an interrogate), read under the same lock.
int Report(uint32_t state, uint32_t exit_code, uint32_t wait_hint, bool resend) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    if (resend) state = g_status.current_state;
    g_status.controls_accepted =
        state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    g_status.current_state = state;
    g_status.win32_exit_code = exit_code;
    g_status.wait_hint = wait_hint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
      g_status.check_point = 0;
    else
      g_status.check_point = g_checkpoint++;
    ok = SetServiceStatus(g_status_handle, g_status);
  }
  if (!ok) WriteEventLogEntry("SetServiceStatus", EVENTLOG_ERROR_TYPE);
  return ok ? 1 : 0;
}
}  // namespace

int ReportStatusToSCMgr(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  return Report(state, exit_code, wait_hint, false);
}

void SignalServerStop() {
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  if (g_stop_event) g_stop_event->Set();
}

void UsersServiceControl(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      WriteEventLogEntry("The service has been instructed to close.", EVENTLOG_INFORMATION_TYPE);
      ReportStatusToSCMgr(SERVICE_STOP_PENDING, 0, 0);
      SignalServerStop();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      WriteEventLogEntry("The service is closing because the machine is shutting down.",
                         EVENTLOG_INFORMATION_TYPE);
      ReportStatusToSCMgr(SERVICE_STOP_PENDING, 0, 0);
      SignalServerStop();
      break;
    default:
      Report(0, 0, 0, true);
      break;
  }
}

std::shared_ptr<Thread> StartRosnikServer() {
  InitFileLocations();
  WriteEventLogEntry("Successfully initialized file locations", EVENTLOG_INFORMATION_TYPE);

  KDULInit();  // its result is not checked

  SecondLock();
  WriteEventLogEntry("Successfully initialized second critical section",
                     EVENTLOG_INFORMATION_TYPE);

  StartListCurrencyThread();

  return StartRpcServer();
}

void StartUsersService(int /*argc*/, char** /*argv*/) {
  std::shared_ptr<Thread> listen_thread;
  // Clean-up on every way out. The first lock is the user-machine list's
  // lock, which lives as long as the process: a listen thread that outlives
  // the 1000 ms wait below may still be inside it, so it is never deleted.
  Finally cleanup([&] {
    listen_thread.reset();
    std::lock_guard<std::mutex> lock(g_stop_mutex);
    g_stop_event.reset();
  });

  if (!ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 1000)) {
    WriteEventLogEntry("ReportStatusToSCMgr failed", EVENTLOG_ERROR_TYPE);
    return;
  }

  bool created = false;
  try {
    std::lock_guard<std::mutex> lock(g_stop_mutex);
    g_stop_event = std::make_unique<Event>(true, false);
    created = true;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!created) {
    WriteEventLogEntry("Unable to create hServerStopEvent", EVENTLOG_ERROR_TYPE);
    return;
  }
  WriteEventLogEntry("Successfully created the server stop event", EVENTLOG_INFORMATION_TYPE);

  if (!ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 300000)) {
    WriteEventLogEntry("ReportStatusToSCMgr failed", EVENTLOG_ERROR_TYPE);
    return;
  }

  KDULListLock();
  WriteEventLogEntry("Successfully initialized first critical section",
                     EVENTLOG_INFORMATION_TYPE);

  listen_thread = StartRosnikServer();
  if (!listen_thread) {
    WriteEventLogEntry("RosnikServer failed to start", EVENTLOG_ERROR_TYPE);
    ReportStatusToSCMgr(SERVICE_STOPPED, 0, 0);
    return;
  }

  if (!ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0)) {
    WriteEventLogEntry("ReportStatusToSCMgr failed", EVENTLOG_ERROR_TYPE);
    return;
  }
  WriteEventLogEntry("Service started", EVENTLOG_INFORMATION_TYPE);
  OpenServiceControls();

  Event* stop_event;
  {
    std::lock_guard<std::mutex> lock(g_stop_mutex);
    stop_event = g_stop_event.get();
  }
  uint32_t wait = WaitForMultipleObjects({&listen_thread->Done(), stop_event}, INFINITE);
  if (wait == WAIT_OBJECT_0) {
    WriteEventLogEntry("RPC listen thread terminated abnormally", EVENTLOG_ERROR_TYPE);
  } else if (wait == WAIT_OBJECT_0 + 1) {
    RpcMgmtStopServerListening();
    if (listen_thread->Wait(1000) == WAIT_TIMEOUT)
      WriteEventLogEntry("RPC listen thread termination timed out", EVENTLOG_ERROR_TYPE);
  } else {
    char text[512];
    std::snprintf(text, sizeof text, "Wait failed %d", static_cast<int>(GetLastError()));
    WriteEventLogEntry(text, EVENTLOG_ERROR_TYPE);
  }
}

void UsersServiceMain(int argc, char** argv) {
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_status_handle = RegisterServiceCtrlHandler(kServiceName, UsersServiceControl);
  }
  // On every way out: the stopped report, when a status can be reported.
  Finally stopped([] {
    bool have_handle;
    {
      std::lock_guard<std::mutex> lock(g_status_mutex);
      have_handle = g_status_handle != 0;
    }
    if (have_handle) ReportStatusToSCMgr(SERVICE_STOPPED, RecordedErrorCode(), 0);
  });
  bool registered;
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    registered = g_status_handle != 0;
    if (registered) {
      g_status.service_type = SERVICE_WIN32_OWN_PROCESS;
      g_status.service_specific_exit_code = 0;
    }
  }
  if (!registered) {
    WriteEventLogEntry("RegisterServiceCtrlHandler failed", EVENTLOG_ERROR_TYPE);
    return;
  }
  if (!ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 3000)) {
    WriteEventLogEntry("ReportStatusToSCMgr failed", EVENTLOG_ERROR_TYPE);
    return;
  }
  StartUsersService(argc, argv);
}

int ServiceEntry(int argc, char** argv) {
  Finally closed([] { WriteEventLogEntry("Service closed", EVENTLOG_INFORMATION_TYPE); });
  WriteEventLogEntry("Service starting", EVENTLOG_INFORMATION_TYPE);
  if (!StartServiceCtrlDispatcher(kServiceName, UsersServiceMain, argc, argv))
    WriteEventLogEntry("StartServiceCtrlDispatcher failed.", EVENTLOG_ERROR_TYPE);
  return 0;
}

void ResetHostForTesting() {
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_status = ServiceStatus{};
    g_checkpoint = 1;
    g_status_handle = 0;
  }
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  g_stop_event.reset();
}

void SetStatusHandleForTesting(uintptr_t handle) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status_handle = handle;
}

ServiceStatus CurrentStatusForTesting() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  return g_status;
}

}  // namespace vtk
