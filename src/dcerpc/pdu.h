// Connection-oriented DCE/RPC PDUs (versions 5.0 and 5.1): the common
// header, a bounds-checked reader that follows the sender's data
// representation, and encoders for the PDUs this server sends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dcerpc/server.h"

namespace dcerpc::pdu {

enum PType : uint8_t {
  kRequest = 0,
  kResponse = 2,
  kFault = 3,
  kBind = 11,
  kBindAck = 12,
  kBindNak = 13,
  kAlterContext = 14,
  kAlterContextResp = 15,
  kAuth3 = 16,
  kShutdown = 17,
  kCoCancel = 18,
  kOrphaned = 19,
};

// pfc_flags
constexpr uint8_t kFirstFrag = 0x01;
constexpr uint8_t kLastFrag = 0x02;
constexpr uint8_t kPendingCancel = 0x04;
constexpr uint8_t kConcMpx = 0x10;
constexpr uint8_t kDidNotExecute = 0x20;
constexpr uint8_t kMaybe = 0x40;
constexpr uint8_t kObjectUuid = 0x80;

constexpr size_t kHeaderSize = 16;
constexpr size_t kRequestHeaderSize = 24;   // header + alloc_hint, p_cont_id, opnum
constexpr size_t kResponseHeaderSize = 24;  // header + alloc_hint, p_cont_id, cancel_count, reserved
constexpr size_t kFaultSize = 32;
constexpr size_t kSecTrailerSize = 8;
// Every implementation must take fragments of this size (C706 12.6.3.1).
constexpr uint16_t kMinFragment = 1432;

// p_cont_def_result_t and p_provider_reason_t
constexpr uint16_t kAcceptance = 0;
constexpr uint16_t kUserRejection = 1;
constexpr uint16_t kProviderRejection = 2;
constexpr uint16_t kNegotiateAck = 3;  // bind-time feature negotiation
constexpr uint16_t kReasonNotSpecified = 0;
constexpr uint16_t kAbstractSyntaxNotSupported = 1;
constexpr uint16_t kTransferSyntaxesNotSupported = 2;
constexpr uint16_t kLocalLimitExceeded = 3;

// bind_nak reject reasons
constexpr uint16_t kNakNotSpecified = 0;
constexpr uint16_t kNakTemporaryCongestion = 1;
constexpr uint16_t kNakLocalLimitExceeded = 2;
constexpr uint16_t kNakProtocolVersionNotSupported = 4;
constexpr uint16_t kNakAuthTypeNotRecognized = 8;

// Bind-time feature negotiation bits we support: the connection stays open
// after an orphaned PDU.
constexpr uint16_t kFeatureKeepConnectionOnOrphan = 0x02;

// Well-known transfer syntaxes.
extern const SyntaxId kNdr20;
extern const SyntaxId kNdr64;
// True when the UUID carries the bind-time feature negotiation prefix
// 6cb71c2c-9812-4540; its last eight octets then hold the feature bits.
bool IsFeatureNegotiation(const Uuid& uuid);

struct Header {
  uint8_t rpc_vers = 5;
  uint8_t rpc_vers_minor = 0;
  uint8_t ptype = 0;
  uint8_t flags = 0;
  uint8_t drep[4] = {0x10, 0, 0, 0};
  uint16_t frag_length = 0;
  uint16_t auth_length = 0;
  uint32_t call_id = 0;
  bool little_endian() const { return (drep[0] & 0xF0) == 0x10; }
  bool ascii() const { return (drep[0] & 0x0F) == 0; }
};

// Parses the 16-byte common header. False when fewer than 16 bytes are
// given or frag_length is below 16. Version numbers are left to the caller.
bool ParseHeader(std::span<const uint8_t> bytes, Header* h);

// Reads integers in the sender's byte order; any read past the end sets a
// sticky error and yields zeros.
class Reader {
 public:
  Reader(std::span<const uint8_t> data, bool little_endian, size_t pos = 0)
      : data_(data), pos_(pos), le_(little_endian) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  Uuid ReadUuid();
  SyntaxId ReadSyntax();
  std::span<const uint8_t> Bytes(size_t n);
  void Skip(size_t n) { Bytes(n); }
  void Align(size_t n);  // relative to the start of data
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_;
  bool le_;
  bool ok_ = true;
};

// Little-endian writer appending to a byte vector.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out), base_(out->size()) {}
  void U8(uint8_t v) { out_->push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void WriteUuid(const Uuid& u);
  void WriteSyntax(const SyntaxId& s);
  void Bytes(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void Align(size_t n);  // relative to where this writer started
  size_t size() const { return out_->size() - base_; }
  // Overwrites a 16-bit value at an offset relative to the writer's start.
  void PatchU16(size_t offset, uint16_t v);
  void PatchU32(size_t offset, uint32_t v);

 private:
  std::vector<uint8_t>* out_;
  size_t base_;
};

// Writes a common header with little-endian ASCII representation; the
// fragment length is patched by the caller (offset 8).
void WriteHeader(Writer& w, uint8_t ptype, uint8_t flags, uint8_t vers_minor, uint32_t call_id,
                 uint16_t frag_length = 0, uint16_t auth_length = 0);

struct PresentationContext {
  uint16_t id = 0;
  SyntaxId abstract_syntax;
  std::vector<SyntaxId> transfer_syntaxes;
};

// bind and alter_context body.
struct BindBody {
  uint16_t max_xmit_frag = 0;
  uint16_t max_recv_frag = 0;
  uint32_t assoc_group_id = 0;
  std::vector<PresentationContext> contexts;
};

// Where the body ends and the authentication verifier begins. False when
// auth_length does not fit in the fragment.
bool BodyEnd(const Header& h, size_t* end);

bool ParseBind(std::span<const uint8_t> pdu, const Header& h, BindBody* out);

struct RequestBody {
  uint32_t alloc_hint = 0;
  uint16_t context_id = 0;
  uint16_t opnum = 0;
  bool has_object = false;
  Uuid object;
  std::span<const uint8_t> stub;
};
bool ParseRequest(std::span<const uint8_t> pdu, const Header& h, RequestBody* out);

// sec_trailer of an authentication verifier.
struct SecTrailer {
  uint8_t auth_type = 0;
  uint8_t auth_level = 0;
  uint8_t auth_pad_length = 0;
  uint32_t auth_context_id = 0;
};
bool ParseSecTrailer(std::span<const uint8_t> pdu, const Header& h, SecTrailer* out);

struct ContextResult {
  uint16_t result = kAcceptance;
  uint16_t reason = 0;
  SyntaxId transfer_syntax;
};

// bind_ack (ptype kBindAck) or alter_context_resp (kAlterContextResp).
void EncodeBindAck(std::vector<uint8_t>* out, uint8_t ptype, uint8_t vers_minor, uint32_t call_id,
                   uint16_t max_xmit_frag, uint16_t max_recv_frag, uint32_t assoc_group_id,
                   std::string_view secondary_address, const std::vector<ContextResult>& results);
void EncodeBindNak(std::vector<uint8_t>* out, uint8_t vers_minor, uint32_t call_id, uint16_t reason);
void EncodeFault(std::vector<uint8_t>* out, uint8_t vers_minor, uint32_t call_id, uint16_t context_id,
                 uint32_t status, bool did_not_execute);
// How a reply of stub_size bytes is cut into response fragments of at most
// max_frag bytes: every fragment but the last carries ResponseStubPerFragment
// stub bytes (a multiple of 8); there is always at least one fragment.
size_t ResponseStubPerFragment(uint16_t max_frag);
size_t ResponseFragments(size_t stub_size, uint16_t max_frag);
// Writes the 24-byte headers of all ResponseFragments(stub_size, max_frag)
// fragments, one after another, to headers. Each fragment is its header
// followed by its slice of the stub data, so a reply can be sent with
// gather writes straight from the procedure's buffer.
void EncodeResponseHeaders(uint8_t* headers, uint8_t vers_minor, uint32_t call_id, uint16_t context_id,
                           size_t stub_size, uint16_t max_frag);
// Appends the response PDUs carrying stub, each fragment at most max_frag
// bytes; every fragment but the last carries a multiple of 8 stub bytes.
void EncodeResponse(std::vector<uint8_t>* out, uint8_t vers_minor, uint32_t call_id, uint16_t context_id,
                    std::span<const uint8_t> stub, uint16_t max_frag);

// The status put in a fault PDU for a runtime status.
uint32_t WireStatus(uint32_t status);

}  // namespace dcerpc::pdu
