// Fakes of the RPC start-up and of the user-machine list's start and end.
// Each call writes an information event "[fake] <what>", so that the event
// file shows the host's calls in order with its own messages.
#pragma once
#include <cstdint>

namespace vtk::fake {

enum class RpcMode {
  kNormal,       // reports running, the listen thread ends when listening stops
  kFail,         // gives back no listen thread
  kEndsAlone,    // the listen thread ends at once, with no stop asked
  kSlowToStop,   // the listen thread ends 1500 ms after listening stops
};

void Reset(RpcMode mode);
// Last error left by KDULTerm's event, so that the stopped report carries it.
void SetTermLastError(uint32_t code);
int StopListeningCalls();
// With a gate, StartRpcServer reports running and then waits for
// OpenStartGate before it gives back the listen thread.
void CloseStartGate();
void OpenStartGate();
bool StartGateReached();

}  // namespace vtk::fake
