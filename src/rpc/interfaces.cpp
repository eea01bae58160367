/*
 * Builds the call tables of three RPC interfaces and runs each call through them. Every procedure
 * pairs a parameter list, in wire order and indexed by opnum, with an invoker lambda that turns
 * CallArgs slots into handler arguments. DispatchCall drives a call: it checks the opnum, then
 * ParseRequest unmarshals and checks the NDR stub data into a heap CallArgs. The invoker then runs
 * under a CallScope that publishes the call thread-locally for FailCurrentCall and
 * ResolveClientBinding, and BuildReply marshals the out parameters and result. MakeInterfaceSpec
 * wraps a table, built once on first use, into the spec the dcerpc layer serves.
 */
#include "rpc/interfaces.h"

#include <cstring>
#include <memory>

#include "dcerpc/ndr.h"
#include "rpc/handlers.h"

namespace vtk {

namespace {

// The running call of this thread and the fault its handler asked for.
struct CallState {
  // Null whenever this thread is not inside a handler.
  const dcerpc::CallInfo* call = nullptr;
  // Zero means no fault was asked for; any other status replaces the reply.
  uint32_t fault = 0;
};
// Thread-local, so concurrent calls on different threads each see only their own call and fault.
thread_local CallState t_call;

// Saves the thread's previous call state and restores it on exit, so a nested dispatch on the same
// thread gives the outer call back. The fault is cleared on entry, so an earlier call's fault
// cannot carry over.
class CallScope {
 public:
  explicit CallScope(const dcerpc::CallInfo* call) : saved_(t_call) {
    t_call.call = call;
    t_call.fault = 0;
  }
  // Also runs on the early return for a fault in DispatchCall.
  ~CallScope() { t_call = saved_; }
  uint32_t fault() const { return t_call.fault; }

 private:
  CallState saved_;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", written correctly in this file.
dcerpc::SyntaxId MakeId(const char* text, uint16_t major, uint16_t minor) {
  // Collects up to 32 hex digits, two nibbles per byte and dashes skipped. It relies on the text
  // being well formed.
  uint8_t b[16] = {};
  int k = 0;
  for (const char* c = text; *c != 0 && k < 32; ++c) {
    if (*c == '-') continue;
    // Digits give 0..9. Letters are lowered by OR 0x20, so 'A' and 'a' both give 10.
    int nibble = *c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10;
    b[k / 2] = static_cast<uint8_t>(b[k / 2] << 4 | nibble);
    ++k;
  }
  dcerpc::SyntaxId id;
  // The first three fields are read big-endian in text order, so "12345678-..." gives a time_low
  // of 0x12345678.
  id.uuid.time_low = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  id.uuid.time_mid = static_cast<uint16_t>(b[4] << 8 | b[5]);
  id.uuid.time_hi_and_version = static_cast<uint16_t>(b[6] << 8 | b[7]);
  // The last eight bytes are copied in text order.
  std::memcpy(id.uuid.clock_seq_and_node, b + 8, 8);
  id.major = major;
  id.minor = minor;
  return id;
}

// Shorthands for the invokers of the table.
inline const char* Text(CallArgs& a, int i) { return a.p[i].text.c_str(); }
// In longs are read from the slot that ParseRequest filled.
inline int32_t Long(CallArgs& a, int i) { return a.p[i].value; }
// Points into the slot, so what the handler writes is what BuildReply sends.
inline int32_t* OutLong(CallArgs& a, int i) { return &a.p[i].value; }
// ParseRequest reserves at least one byte for these buffers, so the pointer is not null even for a
// zero-length array.
inline char* Chars(CallArgs& a, int i) { return a.p[i].chars.data(); }
// Null when the client sent a null unique pointer, as handlers.h promises.
inline int32_t* UniqueLong(CallArgs& a, int i) { return a.p[i].present ? &a.p[i].value : nullptr; }
inline char* UniqueChars(CallArgs& a, int i) { return a.p[i].present ? a.p[i].chars.data() : nullptr; }

using F = Form;

// The parameter lists shared by the two main interfaces (constant-initialised,
// so the tables may be built at any time).
constexpr ParamDef kOpenFile[] = {{"file_name", F::kText}, {"access_mode", F::kLong}};
// Parameter lists that both main interfaces share.
constexpr ParamDef kFileOnly[] = {{"file", F::kLong}};
constexpr ParamDef kNameOnly[] = {{"file_name", F::kText}};
// A size index of -1 means the out buffer has no length parameter and takes its fixed size, 8
// bytes here.
constexpr ParamDef kGetFileDate[] = {{"file_name", F::kText},
                                            {"date", F::kOutChars, -1, 8}};
constexpr ParamDef kGetSecurityEquiv[] = {
    {"user_name", F::kText}, {"equivalent", F::kOutChars, -1, 250}, {"machine", F::kText}};
// data takes its length from parameter 2, data_size, and has a maximum of kOperationDataSize.
constexpr ParamDef kSetOperation[] = {{"entry_id", F::kLong},
                                             {"operation", F::kLong},
                                             {"data_size", F::kLong},
                                             {"data", F::kInCharsVarying, 2, kOperationDataSize}};
// The reply length of data is sizes[0] after the call, since parameter 1 is the four-long array.
constexpr ParamDef kGetNextOperation[] = {
    {"entry_id", F::kLong}, {"sizes", F::kInOutLongs4}, {"data", F::kOutCharsVarying, 1, kOperationDataSize}};
constexpr ParamDef kPeekOperation[] = {{"entry_id", F::kLong},
                                              {"index", F::kLong},
                                              {"sizes", F::kInOutLongs4},
                                              {"data", F::kOutCharsVarying, 2, kOperationDataSize}};
// The single long of the flush procedures.
constexpr ParamDef kFlush[] = {{"idle_limit", F::kLong}};

// Copies a constexpr array into the vector that a procedure holds.
template <size_t N>
std::vector<ParamDef> List(const ParamDef (&params)[N]) {
  return std::vector<ParamDef>(params, params + N);
}

// The position in this list is the opnum, so reordering entries changes which handler each wire
// opnum reaches.
InterfaceDef BuildVTKRS12() {
  InterfaceDef d{"VTKRS12", MakeId("894700df-a7a8-4ca8-abfc-df77a5e1a328", 1, 2), {}, 0};
  d.procedures = {
      {"TBRpcVTKOpenFile", List(kOpenFile),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKOpenFile(b, Text(a, 0), Long(a, 1)); }},
      {"TBRpcVTKReadFile",
       {{"file", F::kLong}, {"buffer", F::kOutChars, 2}, {"count", F::kLong}, {"bytes_read", F::kOutLong}},
       [](RpcBinding b, CallArgs& a) {
         // The buffer is count bytes (parameter 2), zero-filled, sized by ParseRequest.
         return TBRpcVTKReadFile(b, Long(a, 0), Chars(a, 1), Long(a, 2), OutLong(a, 3));
       }},
      {"TBRpcVTKWriteFile", {{"file", F::kLong}, {"data", F::kInChars, 2}, {"count", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKWriteFile(b, Long(a, 0), Chars(a, 1), Long(a, 2)); }},
      {"TBRpcVTKCloseFile", List(kFileOnly),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKCloseFile(b, Long(a, 0)); }},
      {"TBRpcVTKDeleteFile", List(kNameOnly),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKDeleteFile(b, Text(a, 0)); }},
      {"TBRpcVTKGetFileDate", List(kGetFileDate),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKGetFileDate(b, Text(a, 0), Chars(a, 1)); }},
      {"TBRpcVTKGetFileSize", List(kNameOnly),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKGetFileSize(b, Text(a, 0)); }},
      {"TBRpcVTKGetSecurityEquiv", List(kGetSecurityEquiv),
       [](RpcBinding b, CallArgs& a) {
         // The equivalent buffer is a fixed 250 bytes.
         return TBRpcVTKGetSecurityEquiv(b, Text(a, 0), Chars(a, 1), Text(a, 2));
       }},
      {"TBRpcVTKGetUsersList", {{"buffer", F::kOutChars, 1}, {"size", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKGetUsersList(b, Chars(a, 0), Long(a, 1)); }},
      {"TBRpcVTKSetUsersList", {{"buffer", F::kInChars, 1}, {"size", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKSetUsersList(b, Chars(a, 0), Long(a, 1)); }},
      {"TBRpcVTKKDULGetList", {{"buffer", F::kOutChars, 1}, {"size", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKKDULGetList(b, Chars(a, 0), Long(a, 1)); }},
      {"TBRpcVTKKDULSetOperation", List(kSetOperation),
       [](RpcBinding b, CallArgs& a) {
         // Chars(a, 3) always holds kOperationDataSize bytes, zeros past what was sent.
         return TBRpcVTKKDULSetOperation(b, Long(a, 0), Long(a, 1), Long(a, 2), Chars(a, 3));
       }},
      {"TBRpcVTKKDULGetNextOperation", List(kGetNextOperation),
       [](RpcBinding b, CallArgs& a) {
         // a.p[1].longs is the four-long array, passed as int32_t*.
         return TBRpcVTKKDULGetNextOperation(b, Long(a, 0), a.p[1].longs, Chars(a, 2));
       }},
      {"TBRpcVTKKDULPeekOperation", List(kPeekOperation),
       [](RpcBinding b, CallArgs& a) {
         // Same shape as GetNextOperation, with index added before sizes.
         return TBRpcVTKKDULPeekOperation(b, Long(a, 0), Long(a, 1), a.p[2].longs, Chars(a, 3));
       }},
      {"TBRpcVTKKDULFlush", List(kFlush),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKKDULFlush(b, Long(a, 0)); }},
  };
  // WriteFile / SetUsersList: file, conformance, the data, padding, count.
  d.max_request_bytes = 4 + 4 + kMaxClientBuffer + 3 + 4;
  return d;
}

InterfaceDef BuildVTKRS11() {
  // Same opnums and handler order as VTKRS12; the old buffers are varying arrays with a fixed
  // maximum.
  InterfaceDef d{"VTKRS11", MakeId("a6cb9bf1-3b75-11d2-9061-00a0c9843af1", 1, 1), {}, 0};
  d.procedures = {
      {"TBRpcVTKOpenFileOld", List(kOpenFile),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKOpenFileOld(b, Text(a, 0), Long(a, 1)); }},
      {"TBRpcVTKReadFileOld",
       {{"file", F::kLong},
        {"buffer", F::kOutCharsVarying, 2, kOldBufferSize},
        {"count", F::kLong},
        {"bytes_read", F::kOutLong}},
       [](RpcBinding b, CallArgs& a) {
         // The handler gets kOldBufferSize bytes whatever count says; only count bytes are sent
         // back when count is within 0..kOldBufferSize, else none.
         return TBRpcVTKReadFileOld(b, Long(a, 0), Chars(a, 1), Long(a, 2), OutLong(a, 3));
       }},
      {"TBRpcVTKWriteFileOld",
       {{"file", F::kLong}, {"data", F::kInCharsVarying, 2, kOldBufferSize}, {"count", F::kLong}},
       [](RpcBinding b, CallArgs& a) {
         // Bytes past what the client sent are zero.
         return TBRpcVTKWriteFileOld(b, Long(a, 0), Chars(a, 1), Long(a, 2));
       }},
      {"TBRpcVTKCloseFileOld", List(kFileOnly),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKCloseFileOld(b, Long(a, 0)); }},
      {"TBRpcVTKDeleteFileOld", List(kNameOnly),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKDeleteFileOld(b, Text(a, 0)); }},
      {"TBRpcVTKGetFileDateOld", List(kGetFileDate),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKGetFileDateOld(b, Text(a, 0), Chars(a, 1)); }},
      {"TBRpcVTKGetFileSizeOld", List(kNameOnly),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKGetFileSizeOld(b, Text(a, 0)); }},
      {"TBRpcVTKGetSecurityEquivOld", List(kGetSecurityEquiv),
       [](RpcBinding b, CallArgs& a) {
         return TBRpcVTKGetSecurityEquivOld(b, Text(a, 0), Chars(a, 1), Text(a, 2));
       }},
      {"TBRpcVTKGetUsersListOld",
       {{"buffer", F::kOutCharsVarying, 1, kOldBufferSize}, {"size", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKGetUsersListOld(b, Chars(a, 0), Long(a, 1)); }},
      {"TBRpcVTKSetUsersListOld",
       {{"buffer", F::kInCharsVarying, 1, kOldBufferSize}, {"size", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKSetUsersListOld(b, Chars(a, 0), Long(a, 1)); }},
      {"TBRpcVTKKDULGetListOld",
       {{"buffer", F::kOutCharsVarying, 1, kOldBufferSize}, {"size", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKKDULGetListOld(b, Chars(a, 0), Long(a, 1)); }},
      {"TBRpcVTKKDULSetOperationOld", List(kSetOperation),
       [](RpcBinding b, CallArgs& a) {
         return TBRpcVTKKDULSetOperationOld(b, Long(a, 0), Long(a, 1), Long(a, 2), Chars(a, 3));
       }},
      {"TBRpcVTKKDULGetNextOperationOld", List(kGetNextOperation),
       [](RpcBinding b, CallArgs& a) {
         return TBRpcVTKKDULGetNextOperationOld(b, Long(a, 0), a.p[1].longs, Chars(a, 2));
       }},
      {"TBRpcVTKKDULPeekOperationOld", List(kPeekOperation),
       [](RpcBinding b, CallArgs& a) {
         return TBRpcVTKKDULPeekOperationOld(b, Long(a, 0), Long(a, 1), a.p[2].longs, Chars(a, 3));
       }},
      {"TBRpcVTKKDULFlushOld", List(kFlush),
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKKDULFlushOld(b, Long(a, 0)); }},
  };
  // WriteFileOld: file, maximum, offset, actual count, the data, count.
  d.max_request_bytes = 4 + 12 + kOldBufferSize + 4;
  return d;
}

InterfaceDef BuildEnum() {
  // Five procedures, opnums 0..4.
  InterfaceDef d{"Enum", MakeId("071c4f80-5fba-11d3-8864-00105a1e8321", 1, 0), {}, 0};
  d.procedures = {
      {"TBRpcVTKFindFirstFile", {{"pattern", F::kText}, {"entry", F::kOutFindRecord}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKFindFirstFile(b, Text(a, 0), &a.p[1].find); }},
      {"TBRpcVTKFindNextFile", {{"search", F::kLong}, {"entry", F::kOutFindRecord}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKFindNextFile(b, Long(a, 0), &a.p[1].find); }},
      {"TBRpcVTKFindClose", {{"search", F::kLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKFindClose(b, Long(a, 0)); }},
      {"TBRpcVTKEnumReserved3", {{"value", F::kInOutUniqueLong}},
       [](RpcBinding b, CallArgs& a) { return TBRpcVTKEnumReserved3(b, UniqueLong(a, 0)); }},
      {"TBRpcVTKEnumReserved4",
       {{"selector", F::kLong}, {"size", F::kInOutUniqueLong}, {"buffer", F::kInOutUniqueChars, 1}},
       [](RpcBinding b, CallArgs& a) {
         // Either pointer may be null. The buffer's length is checked against *size in
         // ParseRequest.
         return TBRpcVTKEnumReserved4(b, Long(a, 0), UniqueLong(a, 1), UniqueChars(a, 2));
       }},
  };
  // EnumReserved4: selector, size pointer and value, buffer pointer,
  // conformance and the buffer.
  d.max_request_bytes = 4 + 8 + 8 + kMaxReservedBuffer;
  return d;
}

// The length an out varying array is sent with: the value of its length
// parameter after the call, or 0 when that value lies outside 0..maximum.
uint32_t VaryingLength(const ProcedureDef& proc, const CallArgs& args, const ParamDef& p) {
  // Only called for kOutCharsVarying parameters, whose size index names a long or four-long
  // parameter.
  const ParamDef& len = proc.params[p.size_param];
  const ParamValue& v = args.p[p.size_param];
  int32_t n = len.form == F::kInOutLongs4 ? v.longs[0] : v.value;
  // For example, if a handler leaves sizes[0] at 1200 for a maximum of 1000, the array goes out
  // with length 0.
  return n >= 0 && static_cast<uint32_t>(n) <= p.fixed ? static_cast<uint32_t>(n) : 0;
}

// What an in array brought, kept until the correlation checks.
struct InArray {
  // Conformance (maximum) count from the wire.
  uint32_t max_count = 0;
  // Equals max_count for conformant-only arrays.
  uint32_t actual_count = 0;
  // Points into request.data and is copied into a CallArgs buffer before ParseRequest returns.
  std::span<const uint8_t> elements;
};

}  // namespace

// Two passes are needed because an array may come before its length: WriteFile sends data before
// count. The first pass pulls inputs in wire order and stashes arrays. The second checks each
// array against its now-known length parameter and allocates out buffers.
uint32_t ParseRequest(const ProcedureDef& proc, const dcerpc::StubRequest& request, CallArgs& args) {
  dcerpc::NdrPull pull(request.data, request.little_endian);
  InArray arrays[kMaxParams];
  const size_t n = proc.params.size();
  // Stops at the first failure, which pull.ok() keeps reporting.
  for (size_t i = 0; i < n && pull.ok(); ++i) {
    const ParamDef& p = proc.params[i];
    ParamValue& v = args.p[i];
    InArray& arr = arrays[i];
    switch (p.form) {
      case F::kLong:
        pull.I32(&v.value);
        break;
      case F::kText:
        pull.String(&v.text);
        break;
      case F::kInChars:
        pull.ConformantBytes(&arr.max_count, &arr.elements);
        arr.actual_count = arr.max_count;
        break;
      case F::kInCharsVarying:
        pull.ConformantVaryingBytes(&arr.max_count, &arr.actual_count, &arr.elements);
        break;
      case F::kInOutLongs4: {
        uint32_t count = 0;
        // The four longs are pulled even when the count is wrong; the failure still ends the parse
        // at 918.
        if (pull.U32(&count) && count != 4) pull.Fail();
        for (int k = 0; k < 4; ++k) pull.I32(&v.longs[k]);
        break;
      }
      case F::kInOutUniqueLong:
        // A value follows only a non-null pointer.
        if (pull.UniquePointer(&v.present) && v.present) pull.I32(&v.value);
        break;
      case F::kInOutUniqueChars:
        if (pull.UniquePointer(&v.present) && v.present) {
          pull.ConformantBytes(&arr.max_count, &arr.elements);
          arr.actual_count = arr.max_count;
        }
        break;
      case F::kOutLong:
      case F::kOutChars:
      case F::kOutCharsVarying:
      case F::kOutFindRecord:
        // Out-only parameters take nothing from the request.
        break;
    }
  }
  // Any short or malformed data fails here, before any out buffer is allocated.
  if (!pull.ok()) return dcerpc::RPC_X_BAD_STUB_DATA;

  // Sizes and lengths against the parameters that give them; out buffers.
  for (size_t i = 0; i < n; ++i) {
    const ParamDef& p = proc.params[i];
    ParamValue& v = args.p[i];
    const InArray& arr = arrays[i];
    switch (p.form) {
      case F::kInChars: {
        // For example, a WriteFile count of 10 requires a conformance of exactly 10.
        int32_t size = args.p[p.size_param].value;
        if (size < 0 || arr.max_count != static_cast<uint32_t>(size)) return dcerpc::RPC_X_BAD_STUB_DATA;
        v.chars.assign(arr.elements.begin(), arr.elements.end());
        // Keeps data() non-null for a zero-length array.
        v.chars.reserve(1);  // a buffer of 0 bytes is still a buffer, never null
        break;
      }
      case F::kInCharsVarying: {
        // The maximum must be the fixed size: 1000 for operation data, kOldBufferSize for the old
        // buffers.
        if (arr.max_count != p.fixed) return dcerpc::RPC_X_BAD_STUB_DATA;
        // A length within the maximum must be the length sent; one outside
        // it is the handler's to refuse, with the data it came with.
        int32_t length = args.p[p.size_param].value;
        // With data_size 5 and an actual count of 7 the call is refused. With data_size 2000 it
        // passes whatever was sent, and the handler sees 2000.
        if (length >= 0 && static_cast<uint32_t>(length) <= p.fixed &&
            arr.actual_count != static_cast<uint32_t>(length)) {
          return dcerpc::RPC_X_BAD_STUB_DATA;
        }
        // The handler always gets p.fixed bytes, the unsent tail zeroed.
        v.chars.assign(p.fixed, 0);
        if (!arr.elements.empty()) std::memcpy(v.chars.data(), arr.elements.data(), arr.elements.size());
        break;
      }
      case F::kOutChars: {
        // A size index of -1 means the fixed size (8 for date, 250 for equivalent).
        int32_t size = p.size_param >= 0 ? args.p[p.size_param].value : static_cast<int32_t>(p.fixed);
        if (size < 0) return dcerpc::RPC_X_BAD_STUB_DATA;
        // A size above kMaxClientBuffer is reported as out of memory, not bad data.
        if (size > kMaxClientBuffer) return dcerpc::RPC_S_OUT_OF_MEMORY;
        v.chars.assign(static_cast<size_t>(size), 0);
        v.chars.reserve(1);
        break;
      }
      case F::kOutCharsVarying:
        // Out varying buffers are always full-size and zeroed; the reply length comes later from
        // VaryingLength.
        v.chars.assign(p.fixed, 0);
        break;
      case F::kInOutUniqueChars:
        if (v.present) {
          const ParamValue& size = args.p[p.size_param];
          // A null size pointer means the buffer must be empty. A size of 16 needs a conformance
          // of 16, and a negative size or one above kMaxReservedBuffer is refused.
          int64_t expected = size.present ? size.value : 0;
          if (expected < 0 || expected > kMaxReservedBuffer || arr.max_count != expected) {
            return dcerpc::RPC_X_BAD_STUB_DATA;
          }
          v.chars.assign(arr.elements.begin(), arr.elements.end());
          v.chars.reserve(1);
        }
        break;
      default:
        break;
    }
  }
  return dcerpc::RPC_S_OK;
}

namespace {

// Sends the fields in struct order: 4 + 24 + 16 + 260 + 14 bytes, which is kFindDataWireSize
// (318). The struct's last two padding bytes are never sent.
void PushFindRecord(dcerpc::NdrPush& push, const VTKFindData& f) {
  push.U32(f.dwFileAttributes);
  for (const VTKFileTime* t : {&f.ftCreationTime, &f.ftLastAccessTime, &f.ftLastWriteTime}) {
    push.U32(t->dwLowDateTime);
    push.U32(t->dwHighDateTime);
  }
  push.U32(f.nFileSizeHigh);
  push.U32(f.nFileSizeLow);
  push.U32(f.dwReserved0);
  push.U32(f.dwReserved1);
  push.Bytes({reinterpret_cast<const uint8_t*>(f.cFileName), sizeof f.cFileName});
  push.Bytes({reinterpret_cast<const uint8_t*>(f.cAlternateFileName), sizeof f.cAlternateFileName});
}

}  // namespace

// The estimate only reserves space: 64 bytes, plus each buffer's size and 16, plus one find
// record.
void BuildReply(const ProcedureDef& proc, const CallArgs& args, int32_t result, std::vector<uint8_t>& out) {
  size_t estimate = 64;
  for (size_t i = 0; i < proc.params.size(); ++i) estimate += args.p[i].chars.size() + 16;
  out.reserve(out.size() + estimate + kFindDataWireSize);
  dcerpc::NdrPush push(out);
  auto bytes = [](const std::vector<char>& c, size_t n) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), n);
  };
  // Out values follow the parameter order; in-only parameters add nothing, and the result goes
  // last.
  for (size_t i = 0; i < proc.params.size(); ++i) {
    const ParamDef& p = proc.params[i];
    const ParamValue& v = args.p[i];
    switch (p.form) {
      case F::kOutLong:
        push.I32(v.value);
        break;
      case F::kOutChars:
        push.ConformantBytes(bytes(v.chars, v.chars.size()));
        break;
      case F::kOutCharsVarying:
        // The maximum always goes out as p.fixed, and only the first VaryingLength bytes follow.
        push.ConformantVaryingBytes(p.fixed, bytes(v.chars, VaryingLength(proc, args, p)));
        break;
      case F::kInOutLongs4:
        // The four-long array is sent back with its conformance of 4.
        push.U32(4);
        for (int32_t l : v.longs) push.I32(l);
        break;
      case F::kInOutUniqueLong:
        push.UniquePointer(v.present);
        if (v.present) push.I32(v.value);
        break;
      case F::kInOutUniqueChars:
        push.UniquePointer(v.present);
        if (v.present) push.ConformantBytes(bytes(v.chars, v.chars.size()));
        break;
      case F::kOutFindRecord:
        PushFindRecord(push, v.find);
        break;
      default:
        break;
    }
  }
  push.I32(result);
}

// Function-local statics: each table is built once, on first use, with initialisation that is
// thread-safe under C++11.
const InterfaceDef& VTKRS11Interface() {
  static const InterfaceDef def = BuildVTKRS11();
  return def;
}
const InterfaceDef& EnumInterface() {
  static const InterfaceDef def = BuildEnum();
  return def;
}
const InterfaceDef& VTKRS12Interface() {
  static const InterfaceDef def = BuildVTKRS12();
  return def;
}

// Has effect only while a CallScope is live on this thread. DispatchCall then sends this status
// instead of the reply.
void FailCurrentCall(uint32_t status) { t_call.fault = status; }

const dcerpc::CallInfo* CurrentCall() { return t_call.call; }

// Succeeds only inside a call and only for that call's own handle. The object UUID and network
// options always come back empty.
bool ResolveClientBinding(RpcBinding binding, ClientBindingParts* parts) {
  const dcerpc::CallInfo* call = t_call.call;
  if (call == nullptr || binding == 0 || call->call_handle != binding) return false;
  parts->object_uuid.clear();
  parts->protseq = call->protseq;
  parts->network_address = call->network_address;
  parts->endpoint = call->endpoint;
  parts->network_options.clear();
  return true;
}

uint32_t DispatchCall(const InterfaceDef& def, const dcerpc::CallInfo& call,
                      const dcerpc::StubRequest& request, std::vector<uint8_t>& out) {
  // An opnum equal to the procedure count is already out of range.
  if (call.opnum >= def.procedures.size()) return dcerpc::NCA_S_OP_RNG_ERROR;
  const ProcedureDef& proc = def.procedures[call.opnum];
  // On the heap: call threads run on small stacks.
  auto args = std::make_unique<CallArgs>();
  // A parse failure returns before the handler runs and leaves out untouched.
  uint32_t status = ParseRequest(proc, request, *args);
  if (status != dcerpc::RPC_S_OK) return status;
  int32_t result;
  {
    CallScope scope(&call);
    result = proc.invoke(call.call_handle, *args);
    // A requested fault skips BuildReply, so out stays untouched; the scope still restores the
    // state on the way out.
    if (scope.fault() != 0) return scope.fault();
  }
  BuildReply(proc, *args, result, out);
  return dcerpc::RPC_S_OK;
}

// def must outlive the spec, since the lambdas hold a pointer to it; the accessor statics above
// satisfy that.
dcerpc::InterfaceSpec MakeInterfaceSpec(const InterfaceDef& def) {
  dcerpc::InterfaceSpec spec;
  spec.id = def.id;
  spec.name = def.name;
  spec.max_calls = 1234;
  spec.max_request_bytes = def.max_request_bytes;
  const InterfaceDef* d = &def;
  // Each opnum gets the same dispatcher; DispatchCall picks the procedure from call.opnum, so the
  // vector's length fixes the opnum range.
  for (size_t i = 0; i < def.procedures.size(); ++i) {
    spec.procedures.push_back(
        [d](const dcerpc::CallInfo& call, const dcerpc::StubRequest& request, std::vector<uint8_t>& out) {
          return DispatchCall(*d, call, request, out);
        });
  }
  return spec;
}

}  // namespace vtk
