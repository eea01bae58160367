// The stand-in for the Service Control Manager on Linux.
//
// The dispatcher runs on the thread that calls it (the main thread): it takes
// the single-instance lock (<runtime dir>/vtkusers.lock), starts the service
// main on a thread of its own and turns signals into controls until the
// service main returns. Status reports go to systemd with the sd_notify
// protocol when NOTIFY_SOCKET is set, and to <runtime dir>/status.
//
// Signals and controls: SIGTERM and SIGINT stop, SIGPWR is the machine
// shutdown, SIGUSR1 interrogates. SIGHUP stays blocked (reserved for the
// membership list reload); SIGUSR2 is the dispatcher's own wake-up.
//
// A stop or shutdown that the service does not accept yet is held and handed
// to the handler once the start routine has reported running and the reported
// state accepts it; it is dropped if the service stops first.
#pragma once
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/host.h"

namespace vtk {

using ServiceMainFunction = void (*)(int argc, char** argv);
using HandlerFunction = void (*)(uint32_t control);
using StatusHandle = uintptr_t;  // 0: none

// The signals that the dispatcher takes, plus SIGHUP: blocked in the calling
// thread and inherited by every thread started after. Call it in main before
// any thread starts.
void BlockControlSignals();

// The control a signal stands for, or 0 when it stands for none.
uint32_t ControlFromSignal(int signo);

// Runs the dispatcher: returns true when the service main has returned, or
// false at once (last error set) when the dispatcher cannot start: the
// single-instance lock is taken by another process (ERROR_SERVICE_ALREADY_RUNNING),
// or the runtime directory cannot be made (an error event then names the
// directory and the reason, and a stopped status goes to systemd).
bool StartServiceCtrlDispatcher(const char* service_name, ServiceMainFunction service_main,
                                int argc, char** argv);

// Registers the control handler; the status handle, or 0 (last error
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) outside a running dispatcher or for
// another name.
StatusHandle RegisterServiceCtrlHandler(const char* service_name, HandlerFunction handler);

// Sends one status report. false with the last error set on failure
// (ERROR_INVALID_HANDLE for a handle that is not the registered one or for
// any state but stopped once stopped was reported, the errno of sd_notify
// otherwise). Without NOTIFY_SOCKET a report succeeds.
bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

// Called by the start routine once it has reported running: held controls
// may now be delivered.
void OpenServiceControls();

// The held-control rule on its own. Offer() says whether a control is to be
// delivered now; when it is not, the control is held (once per code, in
// arrival order). Release() hands back, and forgets, the held controls that
// the given accepted-controls value now admits. Interrogate and every other
// code are always delivered.
class HeldControls {
 public:
  bool Offer(uint32_t control, uint32_t accepted);
  std::vector<uint32_t> Release(uint32_t accepted);
  void Clear() { held_.clear(); }
  const std::vector<uint32_t>& Held() const { return held_; }

 private:
  std::vector<uint32_t> held_;
};
// True when a control needs nothing from the accepted-controls value or finds
// its bit there.
bool ControlAccepted(uint32_t control, uint32_t accepted);

// Path of the status file (<runtime dir>/status).
std::string StatusFilePath();

// Tests: registers the handler as a running dispatcher would, so that status
// reports have a handle and RegisterServiceCtrlHandler succeeds without a
// dispatcher; ResetScmForTesting forgets it and every held control.
StatusHandle AttachHandlerForTesting(HandlerFunction handler);
void ResetScmForTesting();
// The number of controls held right now.
size_t HeldControlCountForTesting();

}  // namespace vtk
