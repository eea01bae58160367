// Handlers that this build does not have yet. Each one ends its call in an
// RPC fault (kPendingHandlerStatus, RPC_S_CANNOT_SUPPORT) so that a client is
// told plainly that the procedure is not served. The module that brings a
// handler removes it from this file.
#include "rpc/handlers.h"
#include "rpc/interfaces.h"

namespace vtk {

namespace {
int32_t PendingHandler() {
  FailCurrentCall(kPendingHandlerStatus);
  return 0;
}
}  // namespace

// Remote file service.
int32_t TBRpcVTKOpenFile(RpcBinding, const char*, int32_t) { return PendingHandler(); }
int32_t TBRpcVTKReadFile(RpcBinding, int32_t, char*, int32_t, int32_t*) { return PendingHandler(); }
int32_t TBRpcVTKWriteFile(RpcBinding, int32_t, const char*, int32_t) { return PendingHandler(); }
int32_t TBRpcVTKCloseFile(RpcBinding, int32_t) { return PendingHandler(); }
int32_t TBRpcVTKDeleteFile(RpcBinding, const char*) { return PendingHandler(); }
int32_t TBRpcVTKGetFileDate(RpcBinding, const char*, char*) { return PendingHandler(); }
int32_t TBRpcVTKGetFileSize(RpcBinding, const char*) { return PendingHandler(); }
int32_t TBRpcVTKReadFileOld(RpcBinding, int32_t, char*, int32_t, int32_t*) { return PendingHandler(); }
int32_t TBRpcVTKWriteFileOld(RpcBinding, int32_t, const char*, int32_t) { return PendingHandler(); }
int32_t TBRpcVTKGetFileSizeOld(RpcBinding, const char*) { return PendingHandler(); }

// Directory enumeration.
int32_t TBRpcVTKFindFirstFile(RpcBinding, const char*, VTKFindData*) { return PendingHandler(); }
int32_t TBRpcVTKFindNextFile(RpcBinding, int32_t, VTKFindData*) { return PendingHandler(); }
int32_t TBRpcVTKFindClose(RpcBinding, int32_t) { return PendingHandler(); }

// Security-equivalence lookup and membership list transfer.
int32_t TBRpcVTKGetSecurityEquiv(RpcBinding, const char*, char*, const char*) { return PendingHandler(); }
int32_t TBRpcVTKGetUsersList(RpcBinding, char*, int32_t) { return PendingHandler(); }
int32_t TBRpcVTKSetUsersList(RpcBinding, const char*, int32_t) { return PendingHandler(); }
int32_t TBRpcVTKGetUsersListOld(RpcBinding, char*, int32_t) { return PendingHandler(); }
int32_t TBRpcVTKSetUsersListOld(RpcBinding, const char*, int32_t) { return PendingHandler(); }

}  // namespace vtk
