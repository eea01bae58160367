// The service host: the entry, the service main, the control handler, the
// status reports and the start and stop order.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/sync.h"

namespace vtk {

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

struct ServiceStatus {
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

int ReportStatusToSCMgr(uint32_t state, uint32_t exit_code, uint32_t wait_hint);
void UsersServiceControl(uint32_t control);
void UsersServiceMain(int argc, char** argv);
void StartUsersService(int argc, char** argv);
std::shared_ptr<Thread> StartRosnikServer();
void SignalServerStop();

// The second lock: the service list's lock. (The first lock, the
// user-machine list's, lives with that list: KDULListLock.)
CriticalSection& SecondLock();

// The program entry; returns the process exit code (0).
int ServiceEntry(int argc, char** argv);

}  // namespace vtk
