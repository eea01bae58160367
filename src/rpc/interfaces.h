// The three wire interfaces, VTKRS11, Enum and VTKRS12: every procedure is
// declared once as the list of its parameters (name, direction and NDR form),
// and that one declaration drives both the parsing of the request and the
// layout of the reply.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dcerpc/server.h"
#include "diag/trace.h"
#include "rpc/handlers.h"

namespace vtk {

// NDR forms of the parameters.
enum class Form : uint8_t {
  kLong,              // [in] long
  kText,              // [in, string] char *
  kOutLong,           // [out] long *
  kInChars,           // [in, size_is(size_param)] char *
  kOutChars,          // [out, size_is(size_param or fixed)] char *
  kInCharsVarying,    // [in, size_is(fixed), length_is(size_param)] char *
  kOutCharsVarying,   // [out, size_is(fixed), length_is(size_param)] char *
  kInOutLongs4,       // [in, out, size_is(4)] long *
  kInOutUniqueLong,   // [in, out, unique] long *
  kInOutUniqueChars,  // [in, out, unique, size_is(*size_param)] char *
  kOutFindRecord,     // [out] VTKFindData *
};

constexpr int kMaxParams = 5;

struct ParamDef {
  const char* name;
  Form form;
  int8_t size_param = -1;  // index of the parameter that gives the size or length
  uint32_t fixed = 0;      // fixed size (kOutChars) or maximum (varying arrays)
};

// The parsed parameters of one call, filled by the stub and handed to the
// handler through the procedure's invoker.
struct ParamValue {
  int32_t value = 0;        // long, out long, unique long
  bool present = true;      // unique pointers
  std::string text;         // text
  std::vector<char> chars;  // in and out buffers, zero-filled
  int32_t longs[4] = {};
  VTKFindData find{};
};
struct CallArgs {
  ParamValue p[kMaxParams];
};

using Invoker = int32_t (*)(RpcBinding binding, CallArgs& args);

struct ProcedureDef {
  const char* name;
  std::vector<ParamDef> params;
  Invoker invoke;
};

struct InterfaceDef {
  const char* name;
  dcerpc::SyntaxId id;
  std::vector<ProcedureDef> procedures;  // by opnum
  uint32_t max_request_bytes;            // the biggest legal request
};

// The client-sized buffers of VTKRS12 (read, write, users list, user-machine
// list) are refused above this size: 64 MiB.
constexpr int32_t kMaxClientBuffer = 64 * 1024 * 1024;
// The in-out buffer of the reserved Enum procedure: at most 64 KiB.
constexpr int32_t kMaxReservedBuffer = 64 * 1024;

const InterfaceDef& VTKRS11Interface();
const InterfaceDef& EnumInterface();
const InterfaceDef& VTKRS12Interface();

// Status of the fault answered by procedures whose handlers are not in this
// build yet: RPC_S_CANNOT_SUPPORT.
constexpr uint32_t kPendingHandlerStatus = 1764;

// The request of one procedure into args, by its declaration: in parameters
// from the data, out buffers allocated zero-filled. RPC_S_OK, or
// RPC_X_BAD_STUB_DATA when the data do not fit the layout (short data, bad
// counts), RPC_S_OUT_OF_MEMORY for a buffer above kMaxClientBuffer.
uint32_t ParseRequest(const ProcedureDef& proc, const dcerpc::StubRequest& request, CallArgs& args);
// Appends the reply: out and in-out parameters in order, then the result.
void BuildReply(const ProcedureDef& proc, const CallArgs& args, int32_t result,
                std::vector<uint8_t>& out);

// Parses the request of procedure opnum by its declaration (RPC_X_BAD_STUB_DATA
// when the data do not fit), calls the handler with the call's binding handle
// and writes the reply. RPC_S_OK or the fault status.
uint32_t DispatchCall(const InterfaceDef& def, const dcerpc::CallInfo& call,
                      const dcerpc::StubRequest& request, std::vector<uint8_t>& out);

// The runtime's description of an interface: its procedures dispatch through
// DispatchCall; at most 1234 calls at once.
dcerpc::InterfaceSpec MakeInterfaceSpec(const InterfaceDef& def);

// The call that the calling thread is running, or nullptr.
const dcerpc::CallInfo* CurrentCall();

// The client-binding resolver: the parts of the running call with this
// binding handle (protseq, client's network address, our endpoint).
bool ResolveClientBinding(RpcBinding binding, ClientBindingParts* parts);

}  // namespace vtk
