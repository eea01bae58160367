// The debug trace: one datagram per line to the Unix datagram socket
// <runtime dir>/mailslot/VTKDebugMailSlot, which the viewer (vtktrace) binds.
// Lines are dropped when nobody listens; a send never blocks.
#pragma once
#include <cstdint>
#include <string>

namespace vtk {

// The binding handle of an RPC call as handlers see it: a non-zero number
// that identifies the call while it runs; 0 means no client.
using RpcBinding = uint32_t;

// What the RPC layer knows of a call's client, as the parts of a string binding.
struct ClientBindingParts {
  std::string object_uuid;
  std::string protseq;
  std::string network_address;
  std::string endpoint;
  std::string network_options;
};

// The RPC layer installs the function that resolves a binding handle of a
// running call; without one every lookup fails.
using ClientBindingResolver = bool (*)(RpcBinding binding, ClientBindingParts* parts);
void SetClientBindingResolver(ClientBindingResolver resolver);

// Fills the requested parts (each pointer may be null). 1 on success; 0 when
// the binding cannot be resolved, every given part then cleared.
int GetClientAddress(RpcBinding binding, std::string* object_uuid, std::string* protseq,
                     std::string* network_address, std::string* endpoint,
                     std::string* network_options);

// Writes one trace line:
// "MM/DD/YYYY hh:mm:ss tid:<tid> [CNA:<address>] - <message>" and its NUL.
void WriteDebugTrace(const char* message, RpcBinding binding = 0);
inline void WriteDebugTrace(const std::string& message, RpcBinding binding = 0) {
  WriteDebugTrace(message.c_str(), binding);
}

// The text of one trace line, without the NUL (used by WriteDebugTrace and tests).
std::string FormatTraceLine(const char* message, const char* address);

// The socket path (<runtime dir>/mailslot/VTKDebugMailSlot).
std::string DebugMailslotPath();

}  // namespace vtk
