#include "dcerpc/association.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace dcerpc {

uint32_t InterfaceTable::Add(const InterfaceSpec& spec) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e->spec.id.uuid == spec.id.uuid && e->spec.id.major == spec.id.major) return RPC_S_TYPE_ALREADY_REGISTERED;
  auto e = std::make_shared<IfEntry>();
  e->spec = spec;
  entries_.push_back(std::move(e));
  return RPC_S_OK;
}

std::shared_ptr<IfEntry> InterfaceTable::Remove(const SyntaxId& id) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->spec.id.uuid == id.uuid && (*it)->spec.id.major == id.major) {
      auto e = *it;
      e->live = false;
      entries_.erase(it);
      return e;
    }
  }
  return nullptr;
}

std::shared_ptr<IfEntry> InterfaceTable::Find(const SyntaxId& req) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e->spec.id.uuid == req.uuid && e->spec.id.major == req.major && req.minor <= e->spec.id.minor) return e;
  return nullptr;
}

std::vector<std::shared_ptr<IfEntry>> InterfaceTable::All() const {
  std::lock_guard lock(mu_);
  return entries_;
}

uint32_t NewAssociationGroupId() {
  static std::atomic<uint32_t> next{[] {
    std::random_device rd;
    return uint32_t(rd()) & 0x7FFFFFFF;
  }()};
  uint32_t id;
  do id = next.fetch_add(1) + 1; while (id == 0);
  return id;
}

Association::Association(std::shared_ptr<const InterfaceTable> table, AssociationLimits limits,
                         std::string secondary_address)
    : table_(std::move(table)), limits_(limits), secondary_address_(std::move(secondary_address)) {}

void Association::Close(const std::string& why, AssociationOutput* out) {
  closed_ = true;
  out->close = true;
  out->log.push_back("connection closed: " + why);
  partial_.clear();
}

void Association::Fault(uint32_t call_id, uint16_t ctx, uint32_t status, AssociationOutput* out) {
  pdu::EncodeFault(&out->bytes, vers_minor_, call_id, ctx, status, true);
}

void Association::Consume(std::span<const uint8_t> bytes, AssociationOutput* out) {
  if (closed_) return;
  // Parse straight from the caller's buffer when nothing is held back.
  std::span<const uint8_t> data;
  if (inpos_ == inbuf_.size()) {
    inbuf_.clear();
    inpos_ = 0;
    data = bytes;
  } else {
    inbuf_.insert(inbuf_.end(), bytes.begin(), bytes.end());
    data = std::span<const uint8_t>(inbuf_).subspan(inpos_);
  }
  size_t used = 0;
  while (!closed_ && used < data.size()) {
    auto rest = data.subspan(used);
    if (rest[0] != 5) {
      Close("not a DCE/RPC version 5 PDU", out);
      break;
    }
    if (rest.size() < pdu::kHeaderSize) break;
    pdu::Header h;
    if (!pdu::ParseHeader(rest, &h)) {
      Close("fragment length below the header size", out);
      break;
    }
    if (rest.size() < h.frag_length) break;
    OnPdu(rest.first(h.frag_length), h, out);
    used += h.frag_length;
  }
  if (closed_) {
    inbuf_.clear();
    inpos_ = 0;
    return;
  }
  if (data.data() == bytes.data()) {
    inbuf_.assign(bytes.begin() + used, bytes.end());
    inpos_ = 0;
  } else {
    inpos_ += used;
    if (inpos_ == inbuf_.size()) {
      inbuf_.clear();
      inpos_ = 0;
    } else if (inpos_ > 65536) {
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + inpos_);
      inpos_ = 0;
    }
  }
}

void Association::OnPdu(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out) {
  if (h.rpc_vers_minor > 1) {
    if (h.ptype == pdu::kBind) {
      out->log.push_back("bind refused: protocol version 5." + std::to_string(h.rpc_vers_minor));
      pdu::EncodeBindNak(&out->bytes, 0, h.call_id, pdu::kNakProtocolVersionNotSupported);
      return;
    }
    Close("protocol version 5." + std::to_string(h.rpc_vers_minor), out);
    return;
  }
  switch (h.ptype) {
    case pdu::kBind: return OnBind(p, h, out);
    case pdu::kAlterContext: return OnAlterContext(p, h, out);
    case pdu::kRequest: return OnRequest(p, h, out);
    case pdu::kCoCancel:
      // A running procedure cannot be interrupted; its reply is still sent.
      return;
    case pdu::kOrphaned: {
      // The client gave the call up: drop what was received and its reply.
      partial_.erase(h.call_id);
      out->orphaned.push_back(h.call_id);
      return;
    }
    case pdu::kAuth3: {
      pdu::SecTrailer t;
      bool parsed = pdu::ParseSecTrailer(p, h, &t);
      Close(parsed ? "auth3 refused: no authentication service (auth type " + std::to_string(t.auth_type) + ")"
                   : "auth3 refused: malformed",
            out);
      return;
    }
    case pdu::kShutdown:
      // Only servers send shutdown; a client's is ignored.
      return;
    default:
      Close("unexpected PDU type " + std::to_string(h.ptype), out);
      return;
  }
}

std::vector<pdu::ContextResult> Association::NegotiateContexts(const pdu::BindBody& body) {
  std::vector<pdu::ContextResult> results;
  results.reserve(body.contexts.size());
  for (const auto& c : body.contexts) {
    pdu::ContextResult r;
    const SyntaxId& first = c.transfer_syntaxes.front();
    if (pdu::IsFeatureNegotiation(first.uuid)) {
      // The answer's reason field carries the features both sides support.
      uint16_t asked = first.uuid.clock_seq_and_node[0];
      features_ = asked & pdu::kFeatureKeepConnectionOnOrphan;
      r.result = pdu::kNegotiateAck;
      r.reason = features_;
      results.push_back(r);
      continue;
    }
    r.result = pdu::kProviderRejection;
    auto existing = contexts_.find(c.id);
    auto iface = table_->Find(c.abstract_syntax);
    if (!iface) {
      r.reason = pdu::kAbstractSyntaxNotSupported;
    } else if (std::find(c.transfer_syntaxes.begin(), c.transfer_syntaxes.end(), pdu::kNdr20) ==
               c.transfer_syntaxes.end()) {
      r.reason = pdu::kTransferSyntaxesNotSupported;
    } else if (existing != contexts_.end() && !(existing->second.abstract_syntax == c.abstract_syntax)) {
      // A context id keeps the syntax it was first accepted with.
      r.reason = pdu::kReasonNotSpecified;
    } else if (existing == contexts_.end() && contexts_.size() >= limits_.max_contexts) {
      r.reason = pdu::kLocalLimitExceeded;
    } else {
      r.result = pdu::kAcceptance;
      r.reason = 0;
      r.transfer_syntax = pdu::kNdr20;
      contexts_[c.id] = Context{iface, c.abstract_syntax};
    }
    results.push_back(r);
  }
  return results;
}

void Association::OnBind(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out) {
  pdu::BindBody body;
  if (!pdu::ParseBind(p, h, &body)) return Close("malformed bind", out);
  if (bound_) {
    out->log.push_back("bind refused: the association is already bound");
    pdu::EncodeBindNak(&out->bytes, vers_minor_, h.call_id, pdu::kNakNotSpecified);
    return;
  }
  if (h.auth_length) {
    pdu::SecTrailer t;
    if (!pdu::ParseSecTrailer(p, h, &t)) return Close("malformed bind authentication verifier", out);
    out->log.push_back("bind refused: authentication type " + std::to_string(t.auth_type) + " level " +
                       std::to_string(t.auth_level) + " requested, no authentication service is registered");
    pdu::EncodeBindNak(&out->bytes, h.rpc_vers_minor, h.call_id, pdu::kNakAuthTypeNotRecognized);
    return;
  }
  uint16_t xmit = std::min(body.max_recv_frag, limits_.max_frag);
  uint16_t recv = std::min(body.max_xmit_frag, limits_.max_frag);
  if (xmit < pdu::kMinFragment || recv < pdu::kMinFragment) {
    out->log.push_back("bind refused: fragment sizes " + std::to_string(body.max_xmit_frag) + "/" +
                       std::to_string(body.max_recv_frag) + " below " + std::to_string(pdu::kMinFragment));
    pdu::EncodeBindNak(&out->bytes, h.rpc_vers_minor, h.call_id, pdu::kNakLocalLimitExceeded);
    return;
  }
  vers_minor_ = h.rpc_vers_minor;
  max_xmit_ = xmit;
  max_recv_ = recv;
  // A client that names a group joins it; a client that names none gets a
  // fresh one. Groups share no state here, so joining is only an echo.
  group_id_ = body.assoc_group_id ? body.assoc_group_id : NewAssociationGroupId();
  auto results = NegotiateContexts(body);
  bound_ = true;
  pdu::EncodeBindAck(&out->bytes, pdu::kBindAck, vers_minor_, h.call_id, max_xmit_, max_recv_, group_id_,
                     secondary_address_, results);
}

void Association::OnAlterContext(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out) {
  pdu::BindBody body;
  if (!pdu::ParseBind(p, h, &body)) return Close("malformed alter_context", out);
  if (!bound_) return Close("alter_context before bind", out);
  if (h.auth_length) {
    out->log.push_back("alter_context refused: authentication requested, no authentication service is registered");
    Fault(h.call_id, 0, RPC_S_PROTOCOL_ERROR, out);
    return;
  }
  auto results = NegotiateContexts(body);
  pdu::EncodeBindAck(&out->bytes, pdu::kAlterContextResp, vers_minor_, h.call_id, max_xmit_, max_recv_, group_id_,
                     "", results);
}

void Association::OnRequest(std::span<const uint8_t> p, const pdu::Header& h, AssociationOutput* out) {
  pdu::RequestBody body;
  if (!pdu::ParseRequest(p, h, &body)) return Close("malformed request", out);

  auto it = partial_.find(h.call_id);
  if (h.flags & pdu::kFirstFrag) {
    if (it != partial_.end()) return Close("request restarts call " + std::to_string(h.call_id), out);
    if (partial_.size() >= limits_.max_pending_calls)
      return Close("more than " + std::to_string(limits_.max_pending_calls) + " calls in reassembly", out);
    Partial part;
    uint32_t refuse = RPC_S_OK;
    auto ctx = contexts_.find(body.context_id);
    if (!bound_ || ctx == contexts_.end()) {
      refuse = RPC_S_PROTOCOL_ERROR;
    } else if (h.auth_length) {
      out->log.push_back("request refused: authentication verifier on an unauthenticated association");
      refuse = RPC_S_PROTOCOL_ERROR;
    } else if (!ctx->second.iface->live) {
      refuse = RPC_S_UNKNOWN_IF;
    } else if (body.opnum >= ctx->second.iface->spec.procedures.size() ||
               !ctx->second.iface->spec.procedures[body.opnum]) {
      refuse = RPC_S_PROCNUM_OUT_OF_RANGE;
    } else if (!h.ascii()) {
      // Character data is taken as ASCII only; EBCDIC clients are refused
      // before any procedure runs.
      refuse = RPC_X_BAD_STUB_DATA;
    }
    if (refuse != RPC_S_OK) {
      Fault(h.call_id, body.context_id, refuse, out);
      if (!(h.flags & pdu::kLastFrag)) partial_[h.call_id].discard = true;
      return;
    }
    const auto& spec = ctx->second.iface->spec;
    part.limit = spec.max_request_bytes ? spec.max_request_bytes : limits_.default_max_request;
    part.call.call_id = h.call_id;
    part.call.context_id = body.context_id;
    part.call.opnum = body.opnum;
    part.call.iface = ctx->second.iface;
    part.call.little_endian = h.little_endian();
    part.call.ascii = h.ascii();
    part.call.max_xmit = max_xmit_;
    part.call.vers_minor = vers_minor_;
    // The hint sizes the buffer, never beyond what the interface allows.
    part.call.stub.reserve(std::min<size_t>(body.alloc_hint, part.limit));
    it = partial_.emplace(h.call_id, std::move(part)).first;
  } else if (it == partial_.end()) {
    return Close("request fragment of unknown call " + std::to_string(h.call_id), out);
  }

  Partial& part = it->second;
  if (!part.discard) {
    if (part.call.stub.size() + body.stub.size() > part.limit) {
      out->log.push_back("request refused: call " + std::to_string(h.call_id) + " exceeds " +
                         std::to_string(part.limit) + " bytes");
      Fault(h.call_id, part.call.context_id, RPC_X_BAD_STUB_DATA, out);
      part.discard = true;
      part.call.stub = {};
    } else {
      part.call.stub.insert(part.call.stub.end(), body.stub.begin(), body.stub.end());
    }
  }
  if (h.flags & pdu::kLastFrag) {
    if (!part.discard) out->calls.push_back(std::move(part.call));
    partial_.erase(it);
  }
}

}  // namespace dcerpc
