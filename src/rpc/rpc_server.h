// RPC start-up and shutdown of the service's three interfaces.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/sync.h"

namespace vtk {

// Registers the interfaces, opens the pipe socket and the TCP port, reports
// running, registers the endpoint map, listens and starts the internal listen
// thread. The listen thread, or nullptr when the server could not start.
std::shared_ptr<Thread> StartRpcServer();

// Stops listening (RpcMgmtStopServerListening with no binding): no new calls;
// the listen thread ends once the calls in progress have finished.
uint32_t RpcMgmtStopServerListening();

// "RPC Error %d -- %s" / "Last Error %d -- %s" into buffer; the length of the
// message found, or 0.
uint32_t FormatRpcErrorStatus(uint32_t status, char* buffer, uint32_t size);

// The body of the internal RPC listen thread (its argument is ignored): waits
// for the end of listening, unregisters the interfaces and their endpoint-map
// entries, and on every way out ends the user-machine list with a store. 0.
uint32_t InternalVTKRpcListenThread(void* unused);

}  // namespace vtk
