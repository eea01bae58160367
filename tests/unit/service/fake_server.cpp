/*
 * Fakes the start and end of the KDUL list and the start and stop of the RPC server, steered by
 * module state that Reset sets for each test. StartRpcServer reports running and, if a gate is
 * closed, waits at it. It then returns a listen thread that waits for the stop event set by
 * RpcMgmtStopServerListening and calls KDULTerm(1), unless the mode ends the thread at once.
 */
#include "fake_server.h"

#include <atomic>
#include <memory>
#include <string>

#include "diag/eventlog.h"
#include "platform/win.h"
#include "rpc/rpc_server.h"
#include "service/host.h"
#include "usermachine/kdul_lifecycle.h"

namespace vtk {
namespace fake {
namespace {
std::atomic<RpcMode> g_mode{RpcMode::kNormal};
std::atomic<uint32_t> g_term_error{0};
std::atomic<int> g_stop_calls{0};
// Replaced on each Reset. Each listen thread keeps its own copy, so a stop in one test cannot wake
// another test's thread.
std::shared_ptr<Event> g_stopped_listening = std::make_shared<Event>(true, false);
std::shared_ptr<Event> g_start_gate;  // null: no gate
std::atomic<bool> g_gate_reached{false};
}  // namespace

void CloseStartGate() {
  g_start_gate = std::make_shared<Event>(true, false);
  g_gate_reached = false;
}
void OpenStartGate() { g_start_gate->Set(); }
bool StartGateReached() { return g_gate_reached; }

void Reset(RpcMode mode) {
  g_mode = mode;
  g_term_error = 0;
  g_stop_calls = 0;
  g_stopped_listening = std::make_shared<Event>(true, false);
  g_start_gate.reset();
}
void SetTermLastError(uint32_t code) { g_term_error = code; }
int StopListeningCalls() { return g_stop_calls; }

void Log(const std::string& what) {
  // Clears the last error, so only KDULTerm's event carries one.
  SetLastError(0);
  WriteEventLogEntry("[fake] " + what, EVENTLOG_INFORMATION_TYPE);
}
}  // namespace fake

CriticalSection& KDULListLock() {
  static CriticalSection lock;
  return lock;
}

int KDULInit() {
  fake::Log("KDULInit");
  return 0;
}

int KDULTerm(int store) {
  SetLastError(fake::g_term_error);
  WriteEventLogEntry("[fake] KDULTerm " + std::to_string(store), EVENTLOG_INFORMATION_TYPE);
  return 1;
}

std::shared_ptr<Thread> StartRpcServer() {
  fake::Log("StartRpcServer");
  const fake::RpcMode mode = fake::g_mode;
  if (mode == fake::RpcMode::kFail) return nullptr;
  ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0);
  // The local copy keeps the gate alive while waiting, even if Reset drops the global.
  if (std::shared_ptr<Event> gate = fake::g_start_gate) {
    fake::g_gate_reached = true;
    gate->Wait(INFINITE);
  }
  std::shared_ptr<Event> stopped = fake::g_stopped_listening;
  return Thread::Start([mode, stopped]() -> uint32_t {
    if (mode == fake::RpcMode::kEndsAlone) return 0;
    stopped->Wait(INFINITE);
    // A plain 1500 ms delay on an event that no one sets.
    if (mode == fake::RpcMode::kSlowToStop) Event(true, false).Wait(1500);
    KDULTerm(1);
    return 0;
  });
}

uint32_t RpcMgmtStopServerListening() {
  ++fake::g_stop_calls;
  fake::Log("RpcMgmtStopServerListening");
  fake::g_stopped_listening->Set();
  return 0;
}

// Writes nothing and reports 0 characters.
uint32_t FormatRpcErrorStatus(uint32_t, char*, uint32_t) { return 0; }

}  // namespace vtk
