// The embedded endpoint mapper (interface e1af8308-5d1f-11c9-91a4-08002b14a0fa
// version 3.0): ept_lookup and ept_map for the interfaces registered in the
// endpoint map, with towers for ncacn_ip_tcp and ncacn_np.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dcerpc/server.h"

namespace dcerpc::epm {

extern const SyntaxId kEpmInterface;

// Tower floor protocol identifiers.
constexpr uint8_t kFloorUuid = 0x0d;
constexpr uint8_t kFloorRpcCo = 0x0b;
constexpr uint8_t kFloorTcp = 0x07;
constexpr uint8_t kFloorIp = 0x09;
constexpr uint8_t kFloorNamedPipe = 0x0f;
constexpr uint8_t kFloorNetbios = 0x11;

// ept_s_not_registered as an NCA status.
constexpr uint32_t kEptNotRegistered = 0x16c9a0d6;

// What the map answers from: the interfaces in the endpoint map and the
// endpoints in use.
struct View {
  std::vector<SyntaxId> interfaces;
  uint16_t tcp_port = 0;      // 0: no TCP endpoint
  uint32_t ipv4 = 0;          // address put in TCP towers, host order
  std::string pipe;           // "\PIPE\rpcvtk1", or "" when no pipe endpoint
  std::string host;           // NetBIOS floor of pipe towers
};

struct Tower {
  SyntaxId iface;
  SyntaxId transfer;
  uint8_t protocol = 0;       // kFloorTcp or kFloorNamedPipe (floor 4)
  uint16_t port = 0;          // TCP
  uint32_t ipv4 = 0;          // TCP, host order
  std::string pipe;           // named pipe
  std::string host;           // named pipe
};

std::vector<uint8_t> EncodeTower(const Tower& t);
// The floors this mapper needs: the interface, and floor 4's protocol.
std::optional<Tower> DecodeTower(std::span<const uint8_t> octets);

// The interface's procedures (ept_lookup is opnum 2, ept_map opnum 3);
// view() is asked at each call.
InterfaceSpec MakeSpec(std::function<View()> view);

}  // namespace dcerpc::epm
