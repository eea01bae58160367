// The user-machine list procedures. They are not gated: the list has its own
// lock, taken by the facade for each step.
#include <cstdio>

#include "rpc/frame.h"
#include "rpc/handlers.h"
#include "usermachine/kdul.h"

namespace vtk {

std::string HandlerTraceLine(RpcBinding binding, const char* what) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%.8X", binding);
  return std::string(head) + " - " + what;
}

int32_t TBRpcVTKKDULGetList(RpcBinding binding, char* buffer, int32_t size) {
  return UngatedFrame(binding, "KDULGetList", true, "VTKKDULGetList", "KDULGetList Exception",
                      [&] { return RKDULGetList(buffer, size); });
}

int32_t TBRpcVTKKDULSetOperation(RpcBinding binding, int32_t entry_id, int32_t operation,
                                 int32_t data_size, const char* data) {
  return UngatedFrame(binding, "KDULSetOperation", true, "VTKKDULSetOperation", nullptr, [&] {
    return RKDULSetOperation(static_cast<uint32_t>(entry_id), static_cast<uint32_t>(operation),
                             data_size, data);
  });
}

// The first of the four longs is the data size, in and out.
int32_t TBRpcVTKKDULGetNextOperation(RpcBinding binding, int32_t entry_id, int32_t* sizes,
                                     char* data) {
  return UngatedFrame(binding, "KDULGetNextOperation", false, "VTKKDULGetNextOperation", nullptr,
                      [&] {
                        return RKDULGetNextOperation(static_cast<uint32_t>(entry_id), &sizes[0],
                                                     data);
                      });
}

int32_t TBRpcVTKKDULPeekOperation(RpcBinding binding, int32_t entry_id, int32_t index,
                                  int32_t* sizes, char* data) {
  return UngatedFrame(binding, "KDULPeekOperation", false, "VTKKDULPeekOperation", nullptr, [&] {
    return RKDULPeekOperation(static_cast<uint32_t>(entry_id), index, &sizes[0], data);
  });
}

int32_t TBRpcVTKKDULFlush(RpcBinding binding, int32_t idle_limit_ms) {
  return UngatedFrame(binding, "KDUL Flush", false, "VTKKDULFlush", nullptr,
                      [&] { return KDULTimeFlush(static_cast<uint32_t>(idle_limit_ms)); });
}

// The old list read has a buffer of 1,280,000 bytes. A larger size is refused
// before the handler, as the old file read refuses it: -1, nothing read.
int32_t TBRpcVTKKDULGetListOld(RpcBinding binding, char* buffer, int32_t size) {
  if (size > kOldBufferSize) {
    WriteDebugTrace(HandlerTraceLine(binding, "KDULGetList refused: size above 1280000"), binding);
    return -1;
  }
  return TBRpcVTKKDULGetList(binding, buffer, size);
}

}  // namespace vtk
