// What the host's tests reach beyond host.h.
#pragma once
#include <cstdint>

#include "service/host.h"

namespace vtk {

// Forgets the status record, the checkpoint counter, the status handle and
// the stop event, as at process start.
void ResetHostForTesting();
// Gives the reporter a status handle without a dispatcher.
void SetStatusHandleForTesting(uintptr_t handle);
// The status record as last reported.
ServiceStatus CurrentStatusForTesting();

}  // namespace vtk
