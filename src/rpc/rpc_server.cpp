// RPC start-up, the internal listen thread and the stop of listening.
#include "rpc/rpc_server.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dcerpc/server.h"
#include "diag/eventlog.h"
#include "diag/fault.h"
#include "diag/trace.h"
#include "platform/runtime_dir.h"
#include "platform/win.h"
#include "rpc/interfaces.h"
#include "service/host.h"
#include "service/settings.h"
#include "usermachine/kdul_lifecycle.h"

namespace vtk {

namespace {

// Used both as the per-endpoint call limit of each UseProtseqEp and as the maximum of Listen.
constexpr uint32_t kMaxCalls = 2468;
// The minimum number of call threads handed to Listen.
constexpr uint32_t kMinCallThreads = 40;
// Joined to the folder made under the runtime directory, giving the socket <runtime
// dir>/pipe/rpcvtk1.
constexpr const char* kPipeEndpoint = "\\pipe\\rpcvtk1";
// Used when RPCPort is absent or reads as 0 under atoi.
constexpr const char* kDefaultPort = "34346";
constexpr uint16_t kDefaultEpmPort = 135;

// The server of this process: made by StartRpcServer, kept for the life of
// the process (call threads may still hold it while the process ends).
std::atomic<dcerpc::Server*> g_server{nullptr};

// One event-log line, composed in a buffer of the given size (cut to fit).
template <size_t N>
void LogLine(uint16_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf cuts the line to N-1 characters and always terminates it, so a long status text cannot
// overrun the buffer.
template <size_t N>
void LogLine(uint16_t type, const char* format, ...) {
  char line[N];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  WriteEventLogEntry(line, type);
}

// "<status text><suffix>" in the start-up's 260-byte buffer.
void LogStatusLine(uint32_t status, uint32_t text_size, const char* suffix) {
  // Zeroed so the line is just the suffix when FormatRpcErrorStatus writes nothing; text_size can
  // be below 260 (the registration lines pass 210) to cap the status text.
  char text[260] = {};
  FormatRpcErrorStatus(status, text, text_size);
  LogLine<260>(EVENTLOG_SUCCESS, "%s%s", text, suffix);
}

// Binds the TCP endpoints to the address named by VTKUSERS_RPC_BIND (all
// addresses otherwise).
void ApplyBindAddress(dcerpc::Server& server) {
  // An empty value counts as unset, leaving the endpoints on all addresses.
  const char* address = std::getenv("VTKUSERS_RPC_BIND");
  if (address != nullptr && *address != 0) server.SetBindAddress(address);
}

// The endpoint mapper's port: VTKUSERS_EPM_PORT (0 turns it off), else 135.
uint16_t EndpointMapperPort() {
  const char* text = std::getenv("VTKUSERS_EPM_PORT");
  if (text == nullptr || *text == 0) return kDefaultEpmPort;
  char* end = nullptr;
  // Base 10; the end check rejects trailing characters, so "13x5" falls back to 135, while "0" is
  // kept and turns the mapper off.
  unsigned long port = std::strtoul(text, &end, 10);
  if (*end != 0 || port > 65535) {
    WriteDebugTrace(std::string("VTKUSERS_EPM_PORT is not a port number: ") + text);
    return kDefaultEpmPort;
  }
  return static_cast<uint16_t>(port);
}

// Indices 0, 1 and 2 in the order of every three-entry table here; any other index gives VTKRS12.
const InterfaceDef& Interface(int i) {
  return i == 0 ? VTKRS11Interface() : i == 1 ? EnumInterface() : VTKRS12Interface();
}

// Which interfaces the endpoint map holds.
std::atomic<bool> g_ep_registered[3];

}  // namespace

// The resolver is installed first, so handlers can resolve bindings as soon as calls arrive.
std::shared_ptr<Thread> StartRpcServer() {
  SetClientBindingResolver(&ResolveClientBinding);
  // Published to g_server before any interface exists, so InternalVTKRpcListenThread and
  // RpcMgmtStopServerListening always find it after this point.
  auto* server = new dcerpc::Server();  // lives as long as the process
  g_server.store(server);
  server->SetLogSink([](const std::string& line) { WriteDebugTrace(line); });

  // 1. The interfaces, in the order VTKRS11, Enum, VTKRS12.
  static const char* const kRegisterSuffix[3] = {
      " Unable to register VTKRS11 interface (RpcSrvrRegIf2)",
      " Unable to register Enum interface (RpcSrvrRegIf2)",
      " Unable to register VTKRS12 interface (RpcSrvrRegIf2)"};
  uint32_t reg_status[3];
  bool all_registered = true;
  // All three are attempted even after a failure, so every failing interface gets its own
  // event-log line.
  for (int i = 0; i < 3; ++i) {
    reg_status[i] = server->RegisterIf(MakeInterfaceSpec(Interface(i)));
    if (reg_status[i] != dcerpc::RPC_S_OK) all_registered = false;
  }
  if (all_registered) {
    WriteEventLogEntry("Successfully registered interfaces", EVENTLOG_SUCCESS);
  } else {
    for (int i = 0; i < 3; ++i) {
      if (reg_status[i] != dcerpc::RPC_S_OK) LogStatusLine(reg_status[i], 210, kRegisterSuffix[i]);
    }
    // Nothing has been opened yet at this point, so a failed registration leaves no endpoint
    // behind.
    return nullptr;
  }

  // 2. The named pipe: a Unix socket <runtime dir>/pipe/rpcvtk1.
  bool pipe_usable = false;
  {
    std::string folder, why;
    uint32_t status;
    if (EnsureRuntimeSubdir("pipe", &folder, &why)) {
      server->SetPipeFolder(folder);
      status = server->UseProtseqEp("ncacn_np", kMaxCalls, kPipeEndpoint);
    } else {
      WriteDebugTrace("Pipe folder cannot be made: " + why);
      // A substitute status, so a missing folder is logged through the same LogStatusLine path as
      // a failed UseProtseqEp.
      status = dcerpc::RPC_S_CANT_CREATE_ENDPOINT;
    }
    if (status != dcerpc::RPC_S_OK) {
      LogStatusLine(status, 260, " NamedPipes can not be used");
    } else {
      pipe_usable = true;
      WriteEventLogEntry("Successfully registered Named pipe protocol", EVENTLOG_SUCCESS);
    }
  }

  // 3. The port: at most 6 bytes of "RPCPort" in a zeroed 10-byte buffer.
  char port[10] = {};
  // At most 6 bytes are read into the zeroed 10-byte buffer, so it stays terminated; e.g. "abc"
  // gives atoi 0 and the port becomes "34346".
  if (!GetAppSetting("RPCPort", port, 6, kProductSubkey) || std::atoi(port) == 0) {
    std::snprintf(port, sizeof port, "%s", kDefaultPort);
  }

  // 4. TCP/IP.
  bool tcp_usable = false;
  {
    // Applied before the TCP endpoint is opened.
    ApplyBindAddress(*server);
    uint32_t status = server->UseProtseqEp("ncacn_ip_tcp", kMaxCalls, port);
    if (status != dcerpc::RPC_S_OK) {
      LogStatusLine(status, 260, " Tpc/Ip can not be used");
    } else {
      tcp_usable = true;
      WriteEventLogEntry("Successfully registered the Tcp/Ip protocol", EVENTLOG_SUCCESS);
    }
  }

  // 5. One protocol sequence is enough.
  if (!pipe_usable && !tcp_usable) return nullptr;

  // 6. Running from here on.
  ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0);

  // 7. The endpoint map; its failures do not stop the start-up.
  {
    std::vector<std::string> bindings;
    // When this fails, the endpoint map is skipped entirely and every g_ep_registered flag stays
    // false.
    if (server->InqBindings(&bindings) != dcerpc::RPC_S_OK) {
      WriteEventLogEntry("Unable to retrieve binding vector", EVENTLOG_ERROR_TYPE);
    } else {
      uint16_t epm_port = EndpointMapperPort();
      bool mapper = false;
      if (epm_port != 0) {
        uint32_t status = server->StartEndpointMapper(epm_port);
        mapper = status == dcerpc::RPC_S_OK;
        if (!mapper) {
          char text[260] = {};
          FormatRpcErrorStatus(status, text, sizeof text);
          WriteDebugTrace("Endpoint mapper on TCP port " + std::to_string(epm_port) +
                          " cannot be started: " + text);
        }
      }
      static const char* const kEpLine[3] = {"Unable to register the VTKRS11 endpoint",
                                             "Unable to register the Enum endpoint",
                                             "Unable to register the VTKRS12 endpoint"};
      bool all = true;
      for (int i = 0; i < 3; ++i) {
        // Without a mapper (port 0 or a failed start), each interface counts as failed with
        // EPT_S_CANT_PERFORM_OP and gets its line.
        uint32_t status = mapper ? server->EpRegister(Interface(i).id) : dcerpc::EPT_S_CANT_PERFORM_OP;
        // Records which entries exist, so the listen thread unregisters only those.
        g_ep_registered[i] = status == dcerpc::RPC_S_OK;
        if (status != dcerpc::RPC_S_OK) {
          all = false;
          WriteEventLogEntry(kEpLine[i], EVENTLOG_SUCCESS);
        }
      }
      if (all) WriteEventLogEntry("Successfully registered endpoints", EVENTLOG_INFORMATION_TYPE);
    }
  }

  // 8. Listen without waiting.
  uint32_t status = server->Listen(kMinCallThreads, kMaxCalls);
  if (status != dcerpc::RPC_S_OK) {
    LogLine<260>(EVENTLOG_ERROR_TYPE, "RpcServerListen failed (%d)", static_cast<int>(status));
    return nullptr;
  }

  // 9. The internal listen thread.
  auto thread = Thread::Start([] { return InternalVTKRpcListenThread(nullptr); });
  if (!thread) {
    WriteEventLogEntry("Failed to create internal RPC listen thread", EVENTLOG_ERROR_TYPE);
    return nullptr;
  }
  LogLine<512>(EVENTLOG_INFORMATION_TYPE, "Thread RPC server is now listening id = %d",
               static_cast<int>(thread->Id()));
  return thread;
}

uint32_t InternalVTKRpcListenThread(void* /*unused*/) {
  // With no server the guarded body returns at once, yet KDULTerm(1) below still runs.
  dcerpc::Server* server = g_server.load();
  std::vector<std::string> bindings;
  // An exception escaping the body is reported under the thread's name through
  // ReportExceptionSecondForm.
  GuardedCall(
      [&]() -> int {
        if (server == nullptr) return 0;
        // Blocks until listening stops, e.g. after RpcMgmtStopServerListening.
        uint32_t status = server->WaitServerListen();
        if (status != dcerpc::RPC_S_OK) {
          LogLine<100>(EVENTLOG_ERROR_TYPE, "Internal RPC listen thread terminated with a status of %d",
                       static_cast<int>(status));
        }
        // Every interface is unregistered even when an earlier one fails; each failure is logged
        // with its 1-based number.
        for (int i = 0; i < 3; ++i) {
          status = server->UnregisterIf(Interface(i).id, true);
          if (status != dcerpc::RPC_S_OK) {
            LogLine<100>(EVENTLOG_ERROR_TYPE,
                         "Internal RPC listen thread failed unregistering interface%d: status = %d",
                         i + 1, static_cast<int>(status));
          }
        }
        // Endpoint entries are removed only when the binding vector can still be read.
        if (server->InqBindings(&bindings) == dcerpc::RPC_S_OK) {
          static const char* const kLine[3] = {"Unable to unregister the endpoints, interface 1.",
                                               "Unable to unregister the endpoints interface 2.",
                                               "Unable to unregister the endpoints interface 3."};
          for (int i = 0; i < 3; ++i) {
            // exchange clears the flag as it reads it, so each entry registered at start-up is
            // unregistered at most once.
            if (!g_ep_registered[i].exchange(false)) continue;
            if (server->EpUnregister(Interface(i).id) != dcerpc::RPC_S_OK) {
              WriteEventLogEntry(kLine[i], EVENTLOG_SUCCESS);
            }
          }
        }
        return 0;
      },
      [](const ExceptionRecord& r) {
        ReportExceptionSecondForm(r, "InternalVTKRpcListenThread", EVENTLOG_ERROR_TYPE);
      },
      [](const ExceptionRecord&) { return 0; });
  // On every way out: end the user-machine list with a store.
  KDULTerm(1);
  bindings.clear();
  return 0;
}

uint32_t RpcMgmtStopServerListening() {
  dcerpc::Server* server = g_server.load();
  // Before StartRpcServer has made the server there is nothing to stop.
  if (server == nullptr) return dcerpc::RPC_S_NOT_LISTENING;
  return server->StopListening();
}

}  // namespace vtk
