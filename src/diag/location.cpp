#include "diag/location.h"

namespace vtk {

std::atomic<double> g_location_mark{0.0};

}  // namespace vtk
