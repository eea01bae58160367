// The two reserved procedures of Enum: they do nothing, give 0, and the stub
// sends their in-out parameters back as they came.
#include "rpc/handlers.h"

namespace vtk {

int32_t TBRpcVTKEnumReserved3(RpcBinding /*binding*/, int32_t* /*value*/) { return 0; }

int32_t TBRpcVTKEnumReserved4(RpcBinding /*binding*/, int32_t /*selector*/, int32_t* /*size*/,
                              char* /*buffer*/) {
  return 0;
}

}  // namespace vtk
