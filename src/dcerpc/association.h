// One connection's association: the byte stream is cut into PDUs, binds and
// alter_contexts negotiate presentation contexts, request fragments are
// reassembled into calls. No sockets and no threads here: bytes go in,
// bytes to send and calls to run come out.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dcerpc/pdu.h"
#include "dcerpc/server.h"

namespace dcerpc {

// A registered interface. `live` turns false when it is unregistered;
// `active` counts its admitted calls.
struct IfEntry {
  InterfaceSpec spec;
  std::atomic<bool> live{true};
  std::atomic<uint32_t> active{0};
};

// The interfaces that an endpoint serves. Thread-safe.
class InterfaceTable {
 public:
  // RPC_S_TYPE_ALREADY_REGISTERED when the same UUID and major version is
  // already registered and live.
  uint32_t Add(const InterfaceSpec& spec);
  // Marks the entry dead and removes it; nullptr when unknown.
  std::shared_ptr<IfEntry> Remove(const SyntaxId& id);
  // Same UUID and major version, and a minor version not above ours.
  std::shared_ptr<IfEntry> Find(const SyntaxId& requested) const;
  std::vector<std::shared_ptr<IfEntry>> All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<IfEntry>> entries_;
};

struct AssociationLimits {
  uint16_t max_frag = 5840;                   // our biggest fragment, both ways
  uint32_t default_max_request = 4u << 20;    // for interfaces with max_request_bytes 0
  size_t max_contexts = 64;                   // presentation contexts per association
  size_t max_pending_calls = 16;              // calls being reassembled at once
};

// A complete request ready to run.
struct PendingCall {
  uint32_t call_id = 0;
  uint16_t context_id = 0;
  uint16_t opnum = 0;
  std::shared_ptr<IfEntry> iface;
  std::vector<uint8_t> stub;
  bool little_endian = true;
  bool ascii = true;
  uint16_t max_xmit = pdu::kMinFragment;  // fragment size for the reply
  uint8_t vers_minor = 0;
};

struct AssociationOutput {
  std::vector<uint8_t> bytes;            // PDUs to send, in order
  std::vector<PendingCall> calls;        // calls to dispatch, in order
  std::vector<uint32_t> orphaned;        // call ids whose replies must be dropped
  std::vector<std::string> log;          // lines for the log sink
  bool close = false;                    // the connection must be closed
};

// A fresh non-zero association group id.
uint32_t NewAssociationGroupId();

class Association {
 public:
  // secondary_address: what bind_ack carries as the server's port address.
  Association(std::shared_ptr<const InterfaceTable> table, AssociationLimits limits,
              std::string secondary_address);

  // Takes bytes in any chunking. After out->close is set, further input is
  // ignored.
  void Consume(std::span<const uint8_t> bytes, AssociationOutput* out);

  bool bound() const { return bound_; }
  uint16_t max_xmit() const { return max_xmit_; }
  uint16_t max_recv() const { return max_recv_; }
  uint32_t assoc_group_id() const { return group_id_; }
  uint8_t vers_minor() const { return vers_minor_; }
  size_t buffered() const { return inbuf_.size() - inpos_; }

 private:
  void OnPdu(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out);
  void OnBind(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out);
  void OnAlterContext(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out);
  void OnRequest(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out);
  std::vector<pdu::ContextResult> NegotiateContexts(const pdu::BindBody& body);
  void Fault(uint32_t call_id, uint16_t ctx, uint32_t status, AssociationOutput* out);
  void Close(const std::string& why, AssociationOutput* out);

  struct Context {
    std::shared_ptr<IfEntry> iface;
    SyntaxId abstract_syntax;
  };
  struct Partial {
    PendingCall call;
    uint32_t limit = 0;
    bool discard = false;  // refused already: drop fragments up to the last
  };

  std::shared_ptr<const InterfaceTable> table_;
  AssociationLimits limits_;
  std::string secondary_address_;
  bool bound_ = false;
  bool closed_ = false;
  uint16_t max_xmit_ = pdu::kMinFragment;
  uint16_t max_recv_ = pdu::kMinFragment;
  uint32_t group_id_ = 0;
  uint8_t vers_minor_ = 0;
  uint16_t features_ = 0;
  std::unordered_map<uint16_t, Context> contexts_;
  std::unordered_map<uint32_t, Partial> partial_;
  std::vector<uint8_t> inbuf_;
  size_t inpos_ = 0;
};

}  // namespace dcerpc
