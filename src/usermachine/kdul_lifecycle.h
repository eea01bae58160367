// Start and end of the user-machine list, as the service host and the RPC
// listen thread call them (the whole module's interface is in kdul.h).
#pragma once

#include "platform/sync.h"

namespace vtk {

// The list lock (the service host's "first lock"): re-entrant, lives as long
// as the process.
CriticalSection& KDULListLock();

// Loads "kdul.dat" and starts the update thread. Always 0.
int KDULInit();
// Ends the module: stores the list when store is nonzero, stops the update
// thread, frees every entry. 1, or 0 after a fault.
int KDULTerm(int store);

}  // namespace vtk
