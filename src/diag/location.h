// The location mark: one process-wide number that code sets to checkpoint
// numbers as it passes its steps; time-out reports print it.
#pragma once
#include <atomic>

namespace vtk {

extern std::atomic<double> g_location_mark;
inline void SetLocation(double mark) { g_location_mark.store(mark, std::memory_order_relaxed); }
inline double GetLocation() { return g_location_mark.load(std::memory_order_relaxed); }

}  // namespace vtk
