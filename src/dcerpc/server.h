// A connection-oriented DCE/RPC 5.0/5.1 server with NDR 2.0, over TCP
// ("ncacn_ip_tcp") and over a Unix stream socket that stands for a named pipe
// ("ncacn_np"). It knows nothing of the service that registers interfaces in
// it: a procedure receives the request's stub data and gives back the
// reply's stub data or a fault status.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dcerpc {

// Status codes, numbered as the Windows RPC runtime numbers them.
constexpr uint32_t RPC_S_OK = 0;
constexpr uint32_t RPC_S_OUT_OF_MEMORY = 14;
constexpr uint32_t RPC_S_INVALID_STRING_BINDING = 1700;
constexpr uint32_t RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr uint32_t RPC_S_INVALID_RPC_PROTSEQ = 1704;
constexpr uint32_t RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr uint32_t RPC_S_NO_BINDINGS = 1718;
constexpr uint32_t RPC_S_CANT_CREATE_ENDPOINT = 1720;
constexpr uint32_t RPC_S_SERVER_TOO_BUSY = 1723;
constexpr uint32_t RPC_S_CALL_FAILED = 1726;
constexpr uint32_t RPC_S_PROTOCOL_ERROR = 1728;
constexpr uint32_t RPC_S_UNSUPPORTED_TRANS_SYN = 1730;
constexpr uint32_t RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr uint32_t RPC_S_ALREADY_REGISTERED = 1711;
constexpr uint32_t RPC_S_TYPE_ALREADY_REGISTERED = 1712;
constexpr uint32_t RPC_S_ALREADY_LISTENING = 1713;
constexpr uint32_t RPC_S_NOT_LISTENING = 1715;
constexpr uint32_t RPC_S_UNKNOWN_IF = 1717;
constexpr uint32_t RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr uint32_t RPC_S_CALL_CANCELLED = 1818;
constexpr uint32_t EPT_S_CANT_PERFORM_OP = 1752;
constexpr uint32_t EPT_S_NOT_REGISTERED = 1753;
constexpr uint32_t RPC_X_BAD_STUB_DATA = 1783;
// NCA fault codes sent in fault PDUs.
constexpr uint32_t NCA_S_OP_RNG_ERROR = 0x1C010002;
constexpr uint32_t NCA_S_UNK_IF = 0x1C010003;
constexpr uint32_t NCA_S_PROTO_ERROR = 0x1C01000B;
constexpr uint32_t NCA_S_FAULT_NDR = 0x000006F7;  // = RPC_X_BAD_STUB_DATA on the wire
constexpr uint32_t NCA_S_SERVER_TOO_BUSY = 0x1C010014;
constexpr uint32_t NCA_S_FAULT_REMOTE_NO_MEMORY = 0x1C000012;

// A message for each status this runtime produces ("" when unknown).
const char* StatusMessage(uint32_t status);

struct Uuid {
  // Fields as written in the text form; encoded little-endian on an NDR wire.
  uint32_t time_low = 0;
  uint16_t time_mid = 0;
  uint16_t time_hi_and_version = 0;
  uint8_t clock_seq_and_node[8] = {};
  static std::optional<Uuid> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const Uuid&) const = default;
};

struct SyntaxId {
  Uuid uuid;
  uint16_t major = 0;
  uint16_t minor = 0;
  bool operator==(const SyntaxId&) const = default;
};

// What a procedure may know of its call.
struct CallInfo {
  uint32_t call_handle = 0;      // non-zero, unique among the calls of this process
  std::string protseq;           // "ncacn_ip_tcp" or "ncacn_np"
  std::string network_address;   // the client's IP address (TCP) or "" (pipe)
  std::string endpoint;          // our endpoint: the port text or "\pipe\rpcvtk1"
  uint16_t opnum = 0;
};

// The request's stub data and its representation. little_endian and ascii
// come from the request's data representation label; floating point is not
// used by our interfaces.
struct StubRequest {
  std::span<const uint8_t> data;
  bool little_endian = true;
  bool ascii = true;
};

// A procedure: on success fills out (little-endian NDR stub data) and returns
// RPC_S_OK; any other return value is sent to the client as a fault with that
// status (RPC_X_BAD_STUB_DATA for data that does not fit the layout).
using Procedure = std::function<uint32_t(const CallInfo&, const StubRequest&, std::vector<uint8_t>& out)>;

struct InterfaceSpec {
  SyntaxId id;
  std::string name;                   // for log lines
  std::vector<Procedure> procedures;  // by opnum
  uint32_t max_calls = 1234;          // concurrent calls of this interface
  uint32_t max_request_bytes = 0;     // biggest legal stub data; 0 = runtime default
};

// Log lines of the runtime (refused binds, closed connections) go here.
using LogSink = std::function<void(const std::string& line)>;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetLogSink(LogSink sink);
  // Folder of the Unix sockets that stand for named pipes: "\pipe\rpcvtk1"
  // becomes <folder>/rpcvtk1.
  void SetPipeFolder(std::string folder);
  // TCP endpoints (and the endpoint mapper) bind this numeric address only,
  // e.g. "127.0.0.1" in tests. Default "": all IPv4 and IPv6 addresses.
  // Call before UseProtseqEp.
  void SetBindAddress(std::string address);
  // Our biggest fragment, both ways (default 5840, never below 1432); the
  // size used on a connection is the smaller of this and the client's offer.
  // Call before Listen.
  void SetMaxFragment(uint16_t max_frag);

  uint32_t RegisterIf(const InterfaceSpec& spec);
  // Refuses new calls of the interface; when wait is set, returns after its
  // calls in progress have finished.
  uint32_t UnregisterIf(const SyntaxId& id, bool wait_for_calls);

  // "ncacn_ip_tcp" with a port text (all IPv4 and IPv6 addresses; the port
  // must be a decimal number 1..65535, else RPC_S_INVALID_ENDPOINT_FORMAT;
  // a taken port gives RPC_S_DUPLICATE_ENDPOINT / RPC_S_CANT_CREATE_ENDPOINT),
  // or "ncacn_np" with a pipe name. Any other protseq:
  // RPC_S_PROTSEQ_NOT_SUPPORTED.
  uint32_t UseProtseqEp(std::string_view protseq, uint32_t max_calls, std::string_view endpoint);
  // For tests: the TCP port actually bound (0 when none).
  uint16_t BoundTcpPort() const;

  // String bindings of the endpoints in use ("ncacn_ip_tcp:127.0.0.1[34346]").
  uint32_t InqBindings(std::vector<std::string>* bindings);

  // The embedded endpoint mapper: serves ept_map / ept_lookup for the
  // registered interfaces on TCP port `port` (135 by default).
  // Port 0 leaves it off.
  uint32_t StartEndpointMapper(uint16_t port);
  // For tests: the endpoint mapper's port (0 when it is off).
  uint16_t EndpointMapperPort() const;
  uint32_t EpRegister(const SyntaxId& id);
  uint32_t EpUnregister(const SyntaxId& id);

  // Starts serving calls without blocking: at least min_threads call threads,
  // at most max_calls calls at once (beyond it: server-too-busy fault).
  uint32_t Listen(uint32_t min_threads, uint32_t max_calls);
  // No new calls; calls in progress finish. The transports close.
  uint32_t StopListening();
  // Blocks until listening has stopped and every call has finished.
  uint32_t WaitServerListen();

  struct Impl;
 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dcerpc
