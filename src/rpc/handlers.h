// The handlers of the three RPC interfaces, one per procedure, as the stubs
// call them: the call's binding handle first, then the parameters in wire
// order. In parameters come as const pointers, out buffers as zero-filled
// blocks of the size the wire layout gives; every result is a 32-bit long.
//
// A handler that cannot answer may end its call in an RPC fault with
// FailCurrentCall (the stub then sends the fault instead of the reply).
#pragma once
#include <cstdint>

#include "diag/trace.h"

namespace vtk {

// One Windows file time: low 32 bits, high 32 bits.
struct VTKFileTime {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

// The directory entry record of Enum, laid out as WIN32_FIND_DATAA: 320 bytes
// in memory, of which the first 318 travel on the wire.
struct VTKFindData {
  uint32_t dwFileAttributes;
  VTKFileTime ftCreationTime;
  VTKFileTime ftLastAccessTime;
  VTKFileTime ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};
static_assert(sizeof(VTKFindData) == 320);
constexpr uint32_t kFindDataWireSize = 318;

// The old interface's fixed buffer: 1,280,000 bytes.
constexpr int32_t kOldBufferSize = 0x138800;
// Operation data of the user-machine list: at most 1000 bytes.
constexpr int32_t kOperationDataSize = 1000;

// Ends the running call in an RPC fault with this status once its handler
// returns; the handler's result is then not sent.
void FailCurrentCall(uint32_t status);

// VTKRS12, the main interface (opnums 0..14).
int32_t TBRpcVTKOpenFile(RpcBinding binding, const char* file_name, int32_t access_mode);
int32_t TBRpcVTKReadFile(RpcBinding binding, int32_t file, char* buffer, int32_t count,
                         int32_t* bytes_read);
int32_t TBRpcVTKWriteFile(RpcBinding binding, int32_t file, const char* data, int32_t count);
int32_t TBRpcVTKCloseFile(RpcBinding binding, int32_t file);
int32_t TBRpcVTKDeleteFile(RpcBinding binding, const char* file_name);
int32_t TBRpcVTKGetFileDate(RpcBinding binding, const char* file_name, char* date /*8*/);
int32_t TBRpcVTKGetFileSize(RpcBinding binding, const char* file_name);
int32_t TBRpcVTKGetSecurityEquiv(RpcBinding binding, const char* user_name,
                                 char* equivalent /*250*/, const char* machine);
int32_t TBRpcVTKGetUsersList(RpcBinding binding, char* buffer, int32_t size);
int32_t TBRpcVTKSetUsersList(RpcBinding binding, const char* buffer, int32_t size);
int32_t TBRpcVTKKDULGetList(RpcBinding binding, char* buffer, int32_t size);
int32_t TBRpcVTKKDULSetOperation(RpcBinding binding, int32_t entry_id, int32_t operation,
                                 int32_t data_size, const char* data /*<=1000*/);
int32_t TBRpcVTKKDULGetNextOperation(RpcBinding binding, int32_t entry_id, int32_t* sizes /*4*/,
                                     char* data /*1000*/);
int32_t TBRpcVTKKDULPeekOperation(RpcBinding binding, int32_t entry_id, int32_t index,
                                  int32_t* sizes /*4*/, char* data /*1000*/);
int32_t TBRpcVTKKDULFlush(RpcBinding binding, int32_t idle_limit_ms);

// VTKRS11, the old main interface (opnums 0..14). The buffers of ReadFileOld,
// GetUsersListOld and KDULGetListOld are always kOldBufferSize bytes, whatever
// the count; those of WriteFileOld and SetUsersListOld hold kOldBufferSize
// bytes of which the first count (when 0..kOldBufferSize) came from the client.
int32_t TBRpcVTKOpenFileOld(RpcBinding binding, const char* file_name, int32_t access_mode);
int32_t TBRpcVTKReadFileOld(RpcBinding binding, int32_t file, char* buffer, int32_t count,
                            int32_t* bytes_read);
int32_t TBRpcVTKWriteFileOld(RpcBinding binding, int32_t file, const char* data, int32_t count);
int32_t TBRpcVTKCloseFileOld(RpcBinding binding, int32_t file);
int32_t TBRpcVTKDeleteFileOld(RpcBinding binding, const char* file_name);
int32_t TBRpcVTKGetFileDateOld(RpcBinding binding, const char* file_name, char* date /*8*/);
int32_t TBRpcVTKGetFileSizeOld(RpcBinding binding, const char* file_name);
int32_t TBRpcVTKGetSecurityEquivOld(RpcBinding binding, const char* user_name,
                                    char* equivalent /*250*/, const char* machine);
int32_t TBRpcVTKGetUsersListOld(RpcBinding binding, char* buffer, int32_t size);
int32_t TBRpcVTKSetUsersListOld(RpcBinding binding, const char* buffer, int32_t size);
int32_t TBRpcVTKKDULGetListOld(RpcBinding binding, char* buffer, int32_t size);
int32_t TBRpcVTKKDULSetOperationOld(RpcBinding binding, int32_t entry_id, int32_t operation,
                                    int32_t data_size, const char* data);
int32_t TBRpcVTKKDULGetNextOperationOld(RpcBinding binding, int32_t entry_id, int32_t* sizes,
                                        char* data);
int32_t TBRpcVTKKDULPeekOperationOld(RpcBinding binding, int32_t entry_id, int32_t index,
                                     int32_t* sizes, char* data);
int32_t TBRpcVTKKDULFlushOld(RpcBinding binding, int32_t idle_limit_ms);

// Enum, the directory enumeration interface (opnums 0..4).
int32_t TBRpcVTKFindFirstFile(RpcBinding binding, const char* pattern, VTKFindData* entry);
int32_t TBRpcVTKFindNextFile(RpcBinding binding, int32_t search, VTKFindData* entry);
int32_t TBRpcVTKFindClose(RpcBinding binding, int32_t search);
// Reserved: both do nothing and give 0. value and size may be null; buffer
// is null or holds *size bytes (0 when size is null).
int32_t TBRpcVTKEnumReserved3(RpcBinding binding, int32_t* value);
int32_t TBRpcVTKEnumReserved4(RpcBinding binding, int32_t selector, int32_t* size, char* buffer);

}  // namespace vtk
