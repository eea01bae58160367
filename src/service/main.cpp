// vtkusers: the VTKUsersService daemon.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/host.h"
#include "service/scm.h"

#ifndef VTK_VERSION
#define VTK_VERSION "0.0.0"
#endif

namespace {

void PrintHelp() {
  std::printf(
      "Usage: vtkusers [--help | --version]\n"
      "\n"
      "The VTKUsersService daemon: the file, membership list and user-machine list\n"
      "services that Windows workstations call over DCE/RPC. It runs in the\n"
      "foreground under systemd (Type=notify) and takes no other arguments.\n"
      "\n"
      "Signals: SIGTERM or SIGINT stop, SIGPWR stops for a machine shutdown,\n"
      "SIGUSR1 resends the current status.\n"
      "\n"
      "Environment:\n"
      "  VTKUSERS_SETTINGS     settings file (.reg format), default /etc/vtkusers/settings.reg\n"
      "  VTKUSERS_RUNTIME_DIR  runtime directory, else $RUNTIME_DIRECTORY, else /run/vtkusers\n"
      "  VTKUSERS_EVENTLOG     file that receives one line per service event\n"
      "  VTKUSERS_EPM_PORT     port of the embedded endpoint mapper (default 135, 0 = off)\n"
      "  VTKUSERS_RPC_BIND     address the RPC TCP port binds to (default: all)\n"
      "  NOTIFY_SOCKET         systemd notification socket (status reports)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vtkusers %s\n", VTK_VERSION);
      return 0;
    }
  }
  // Before any thread starts, so that every thread inherits the mask and the
  // dispatcher alone takes the control signals.
  vtk::BlockControlSignals();
  // A client that goes away mid-reply must cost its connection, not the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Lines printed to standard output (the journal under systemd) go out as
  // whole lines when they are written, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rc = vtk::ServiceEntry(argc, argv);
  // Threads that end with the process (the list currency thread, the update
  // thread, a listen thread past its time-out) may still run: end here
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(rc);
}
