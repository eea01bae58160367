// The procedures of the old main interface whose signature and behaviour are
// those of their twins: they pass their arguments on unchanged. (The read,
// write, size and list procedures of the old interface add checks of their
// own and live with their handlers.)
#include "rpc/handlers.h"

namespace vtk {

int32_t TBRpcVTKOpenFileOld(RpcBinding binding, const char* file_name, int32_t access_mode) {
  return TBRpcVTKOpenFile(binding, file_name, access_mode);
}

int32_t TBRpcVTKCloseFileOld(RpcBinding binding, int32_t file) {
  return TBRpcVTKCloseFile(binding, file);
}

int32_t TBRpcVTKDeleteFileOld(RpcBinding binding, const char* file_name) {
  return TBRpcVTKDeleteFile(binding, file_name);
}

int32_t TBRpcVTKGetFileDateOld(RpcBinding binding, const char* file_name, char* date) {
  return TBRpcVTKGetFileDate(binding, file_name, date);
}

int32_t TBRpcVTKGetSecurityEquivOld(RpcBinding binding, const char* user_name, char* equivalent,
                                    const char* machine) {
  return TBRpcVTKGetSecurityEquiv(binding, user_name, equivalent, machine);
}

int32_t TBRpcVTKKDULSetOperationOld(RpcBinding binding, int32_t entry_id, int32_t operation,
                                    int32_t data_size, const char* data) {
  return TBRpcVTKKDULSetOperation(binding, entry_id, operation, data_size, data);
}

int32_t TBRpcVTKKDULGetNextOperationOld(RpcBinding binding, int32_t entry_id, int32_t* sizes,
                                        char* data) {
  return TBRpcVTKKDULGetNextOperation(binding, entry_id, sizes, data);
}

int32_t TBRpcVTKKDULPeekOperationOld(RpcBinding binding, int32_t entry_id, int32_t index,
                                     int32_t* sizes, char* data) {
  return TBRpcVTKKDULPeekOperation(binding, entry_id, index, sizes, data);
}

int32_t TBRpcVTKKDULFlushOld(RpcBinding binding, int32_t idle_limit_ms) {
  return TBRpcVTKKDULFlush(binding, idle_limit_ms);
}

}  // namespace vtk
