// vtkusersctl: prints the last status record of the running service and asks
// it to rebuild its membership list.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named.h"
#include "platform/runtime_dir.h"
#include "platform/win.h"
#include "service/status_record.h"

#ifndef VTK_VERSION
// The version that --version prints when the build defines none.
#define VTK_VERSION "0.0.0"
#endif

namespace {

// Reload only opens this event; when it is absent, Reload reports that the service is not there
// and exits 1.
constexpr const char* kReloadEvent = "VTK.KeltranDovrist.ReloadUsers";

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: vtkusersctl [--runtime-dir DIR] COMMAND\n"
               "\n"
               "Commands:\n"
               "  status   print the service's last status record\n"
               "  reload   ask the service to rebuild its membership list now\n"
               "\n"
               "Options:\n"
               "  --runtime-dir DIR  the service's runtime directory (default: VTKUSERS_RUNTIME_DIR,\n"
               "                     else RUNTIME_DIRECTORY, else /run/vtkusers)\n"
               "  --help             this text\n"
               "  --version          the version\n"
               "\n"
               "status exits 0 while the service runs or is starting or stopping, 3 otherwise;\n"
               "reload exits 0 once the request is signalled, 1 when the service is not there.\n");
}

// Only the STOP and SHUTDOWN bits are named, and any other bits are ignored. With both set, the
// text is "STOP, SHUTDOWN"; with neither, it is "none".
std::string ControlsText(uint32_t controls) {
  std::string text;
  if (controls & vtk::SERVICE_ACCEPT_STOP) text += "STOP";
  if (controls & vtk::SERVICE_ACCEPT_SHUTDOWN) text += text.empty() ? "SHUTDOWN" : ", SHUTDOWN";
  return text.empty() ? "none" : text;
}

// Without a status file this exits 3. Otherwise it prints every field and exits 0 only when the
// recorded process is alive and its state is not SERVICE_STOPPED, so a record left behind by a
// dead process gives 3.
int Status() {
  const std::string path = vtk::RuntimeDir() + "/status";
  vtk::ServiceStatus s;
  long pid = 0;
  if (!vtk::ReadStatusFile(path, &s, &pid)) {
    std::printf("VTKUsersService: no status in %s (the service has not run here)\n",
                path.c_str());
    return 3;
  }
  // Signal 0 only checks that the process exists. EPERM means it exists but belongs to another
  // user, so it still counts as running. A pid of zero or less counts as not running.
  bool alive = pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  std::printf("Service:                 VTKUsersService\n");
  std::printf("Process:                 %ld (%s)\n", pid, alive ? "running" : "not running");
  std::printf("ServiceType:             0x%X%s\n", s.service_type,
              s.service_type == vtk::SERVICE_WIN32_OWN_PROCESS ? " (SERVICE_WIN32_OWN_PROCESS)"
                                                               : "");
  std::printf("CurrentState:            %u (%s)\n", s.current_state,
              vtk::ServiceStateName(s.current_state));
  std::printf("ControlsAccepted:        0x%X (%s)\n", s.controls_accepted,
              ControlsText(s.controls_accepted).c_str());
  std::printf("Win32ExitCode:           %u\n", s.win32_exit_code);
  std::printf("ServiceSpecificExitCode: %u\n", s.service_specific_exit_code);
  std::printf("CheckPoint:              %u\n", s.check_point);
  std::printf("WaitHint:                %u ms\n", s.wait_hint);
  return alive && s.current_state != vtk::SERVICE_STOPPED ? 0 : 3;
}

int Reload() {
  auto event = vtk::NamedEvent::Open(kReloadEvent);
  if (!event) {
    std::fprintf(stderr,
                 "vtkusersctl: the reload event \"%s\" does not exist in %s "
                 "(is the service running?)\n",
                 kReloadEvent, vtk::RuntimeDir().c_str());
    return 1;
  }
  // When signalling fails, the system message for the last error is printed and the exit code is
  // 1.
  if (!event->Set()) {
    std::fprintf(stderr, "vtkusersctl: cannot signal \"%s\": %s\n", kReloadEvent,
                 vtk::SystemMessageText(vtk::GetLastError()));
    return 1;
  }
  std::printf("Membership list reload requested.\n");
  return 0;
}

}  // namespace

// Options may come before or after the command. --runtime-dir sets VTKUSERS_RUNTIME_DIR, which
// RuntimeDir later reads for the status path and the event folder.
int main(int argc, char** argv) {
  const char* command = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("vtkusersctl %s\n", VTK_VERSION);
      return 0;
    }
    if (arg == "--runtime-dir" && i + 1 < argc) {
      setenv("VTKUSERS_RUNTIME_DIR", argv[++i], 1);
    } else if (arg.rfind("--runtime-dir=", 0) == 0) {
      // Skips the 14 characters of the "--runtime-dir=" prefix.
      setenv("VTKUSERS_RUNTIME_DIR", arg.c_str() + 14, 1);
    } else if (!command && arg[0] != '-') {
      command = argv[i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (!command) {
    Usage(stderr);
    return 2;
  }
  if (std::strcmp(command, "status") == 0) return Status();
  if (std::strcmp(command, "reload") == 0) return Reload();
  std::fprintf(stderr, "vtkusersctl: unknown command \"%s\"\n", command);
  Usage(stderr);
  return 2;
}
