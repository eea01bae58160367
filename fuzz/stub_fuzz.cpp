// libFuzzer target: request stub data parsed by the declaration of every
// procedure of the three interfaces, in both byte orders, and the reply
// built from what was parsed. The first two bytes pick the procedure and
// the data representation; handlers are never called.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rpc/handlers.h"
#include "rpc/interfaces.h"

// The user-machine list handlers live with their module; parsing needs only
// their addresses.
namespace vtk {
int32_t TBRpcVTKKDULGetList(RpcBinding, char*, int32_t) { return 0; }
int32_t TBRpcVTKKDULSetOperation(RpcBinding, int32_t, int32_t, int32_t, const char*) { return 0; }
int32_t TBRpcVTKKDULGetNextOperation(RpcBinding, int32_t, int32_t*, char*) { return 0; }
int32_t TBRpcVTKKDULPeekOperation(RpcBinding, int32_t, int32_t, int32_t*, char*) { return 0; }
int32_t TBRpcVTKKDULFlush(RpcBinding, int32_t) { return 0; }
int32_t TBRpcVTKKDULGetListOld(RpcBinding, char*, int32_t) { return 0; }
}  // namespace vtk

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const vtk::InterfaceDef* defs[] = {&vtk::VTKRS11Interface(), &vtk::EnumInterface(),
                                     &vtk::VTKRS12Interface()};
  const vtk::InterfaceDef& def = *defs[(data[0] >> 4) % 3];
  const vtk::ProcedureDef& proc = def.procedures[(data[0] & 0x0F) % def.procedures.size()];
  dcerpc::StubRequest request;
  request.little_endian = (data[1] & 1) == 0;
  request.data = std::span<const uint8_t>(data + 2, size - 2);
  vtk::CallArgs args;
  if (vtk::ParseRequest(proc, request, args) == dcerpc::RPC_S_OK) {
    std::vector<uint8_t> out;
    vtk::BuildReply(proc, args, 0, out);
  }
  return 0;
}
