/*
 * Decodes the common header, bind and alter_context bodies, request bodies and sec_trailers, and
 * encodes bind_ack, bind_nak, fault and fragmented response PDUs. Each parser takes the whole
 * fragment plus a Header already filled in by ParseHeader, and reads through a Reader limited by
 * BodyEnd so body fields never run into the authentication verifier. All output goes through the
 * little-endian Writer or, for responses, through byte-by-byte header writes.
 * ResponseStubPerFragment is the one place the slice size is chosen, so EncodeResponseHeaders,
 * EncodeResponse and any caller that lays out fragments itself cut the stub on the same
 * boundaries.
 */
#include "dcerpc/pdu.h"

#include <algorithm>
#include <cstring>

namespace dcerpc::pdu {

const SyntaxId kNdr20{*Uuid::Parse("8a885d04-1ceb-11c9-9fe8-08002b104860"), 2, 0};
const SyntaxId kNdr64{*Uuid::Parse("71710533-beba-4937-8319-b5dbef9ccc36"), 1, 0};

bool IsFeatureNegotiation(const Uuid& u) {
  // Only the first eight octets are compared. The remaining octets carry the feature bits and may
  // hold any value.
  return u.time_low == 0x6cb71c2c && u.time_mid == 0x9812 && u.time_hi_and_version == 0x4540;
}

bool ParseHeader(std::span<const uint8_t> b, Header* h) {
  if (b.size() < kHeaderSize) return false;
  h->rpc_vers = b[0];
  h->rpc_vers_minor = b[1];
  h->ptype = b[2];
  h->flags = b[3];
  std::memcpy(h->drep, b.data() + 4, 4);
  // The drep bytes are copied first because the integers that follow are read in the byte order
  // they announce. The reader therefore starts at offset 8.
  Reader r(b, h->little_endian(), 8);
  h->frag_length = r.U16();
  h->auth_length = r.U16();
  h->call_id = r.U32();
  // Only the lower bound is checked here. ParseBind, ParseRequest and ParseSecTrailer each check
  // that pdu.size() is at least frag_length.
  return h->frag_length >= kHeaderSize;
}

uint8_t Reader::U8() {
  auto b = Bytes(1);
  // A read past the end returns 0 and leaves the reader's error set. Callers check ok() once after
  // a run of reads.
  return b.empty() ? 0 : b[0];
}

uint16_t Reader::U16() {
  auto b = Bytes(2);
  if (b.empty()) return 0;
  return le_ ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[1] | b[0] << 8);
}

uint32_t Reader::U32() {
  auto b = Bytes(4);
  if (b.empty()) return 0;
  if (le_) return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
}

Uuid Reader::ReadUuid() {
  Uuid u;
  u.time_low = U32();
  u.time_mid = U16();
  u.time_hi_and_version = U16();
  auto b = Bytes(8);
  if (!b.empty()) std::memcpy(u.clock_seq_and_node, b.data(), 8);
  return u;
}

SyntaxId Reader::ReadSyntax() {
  SyntaxId s;
  s.uuid = ReadUuid();
  uint32_t v = U32();
  // The version word holds major in its low 16 bits and minor in its high 16. For example, version
  // 3.0 is the word 3, and 2.1 is 0x00010002.
  s.major = uint16_t(v & 0xFFFF);
  s.minor = uint16_t(v >> 16);
  return s;
}

std::span<const uint8_t> Reader::Bytes(size_t n) {
  // This uses the same overflow-free remaining-bytes test as NdrPull::Take.
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

void Reader::Align(size_t n) {
  // Positions count from the start of data, not from the starting pos. A Reader built over a whole
  // PDU at kHeaderSize therefore aligns to offsets within the PDU.
  size_t pad = (n - pos_ % n) % n;
  Skip(pad);
}

void Writer::U16(uint16_t v) {
  out_->push_back(uint8_t(v));
  out_->push_back(uint8_t(v >> 8));
}

void Writer::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_->push_back(uint8_t(v >> (8 * i)));
}

void Writer::WriteUuid(const Uuid& u) {
  U32(u.time_low);
  U16(u.time_mid);
  U16(u.time_hi_and_version);
  out_->insert(out_->end(), u.clock_seq_and_node, u.clock_seq_and_node + 8);
}

void Writer::WriteSyntax(const SyntaxId& s) {
  WriteUuid(s.uuid);
  U32(uint32_t(s.major) | uint32_t(s.minor) << 16);
}

// size() counts only bytes written by this writer, so alignment ignores whatever the vector held
// before.
void Writer::Align(size_t n) {
  while (size() % n) out_->push_back(0);
}

// The offset is relative to the writer's start and must lie within what it has written. The value
// is stored little-endian like every other field.
void Writer::PatchU16(size_t offset, uint16_t v) {
  (*out_)[base_ + offset] = uint8_t(v);
  (*out_)[base_ + offset + 1] = uint8_t(v >> 8);
}

void Writer::PatchU32(size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out_)[base_ + offset + i] = uint8_t(v >> (8 * i));
}

void WriteHeader(Writer& w, uint8_t ptype, uint8_t flags, uint8_t vers_minor, uint32_t call_id,
                 uint16_t frag_length, uint16_t auth_length) {
  // The major version is always 5. The minor version echoes the caller's, so 5.0 and 5.1 peers
  // each get their own.
  w.U8(5);
  w.U8(vers_minor);
  w.U8(ptype);
  w.U8(flags);
  w.U8(0x10);  // little-endian integers, ASCII characters
  w.U8(0);     // IEEE floating point
  w.U8(0);
  w.U8(0);
  w.U16(frag_length);
  w.U16(auth_length);
  w.U32(call_id);
}

// With no verifier the body runs to frag_length. For example, with auth_length 16 and frag_length
// 100 the trailer takes 16 + 8 = 24 bytes and the body ends at 76. A frag_length below 16 + 24 =
// 40 is refused.
bool BodyEnd(const Header& h, size_t* end) {
  if (h.auth_length == 0) {
    *end = h.frag_length;
    return true;
  }
  size_t trailer = size_t(h.auth_length) + kSecTrailerSize;
  if (size_t(h.frag_length) < kHeaderSize + trailer) return false;
  *end = h.frag_length - trailer;
  return true;
}

bool ParseBind(std::span<const uint8_t> pdu, const Header& h, BindBody* out) {
  size_t end;
  if (pdu.size() < h.frag_length || !BodyEnd(h, &end)) return false;
  // The reader is cut at the body's end, so auth_value bytes can never be parsed as contexts. It
  // starts at offset 16 within the PDU.
  Reader r(pdu.first(end), h.little_endian(), kHeaderSize);
  out->max_xmit_frag = r.U16();
  out->max_recv_frag = r.U16();
  out->assoc_group_id = r.U32();
  // The context count is one byte, so at most 255 contexts are parsed.
  uint8_t n = r.U8();
  r.Skip(3);
  if (!r.ok()) return false;
  out->contexts.clear();
  out->contexts.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    PresentationContext c;
    c.id = r.U16();
    uint8_t n_transfer = r.U8();
    r.Skip(1);
    c.abstract_syntax = r.ReadSyntax();
    // Each transfer syntax takes 20 bytes (a 16-byte UUID and a 4-byte version). Checking
    // remaining() first means reserve is only asked for as many syntaxes as the body can hold. A
    // context with zero transfer syntaxes fails the whole bind.
    if (!r.ok() || n_transfer == 0 || r.remaining() < size_t(n_transfer) * 20) return false;
    c.transfer_syntaxes.reserve(n_transfer);
    for (unsigned t = 0; t < n_transfer; ++t) c.transfer_syntaxes.push_back(r.ReadSyntax());
    if (!r.ok()) return false;
    out->contexts.push_back(std::move(c));
  }
  return true;
}

bool ParseRequest(std::span<const uint8_t> pdu, const Header& h, RequestBody* out) {
  size_t end;
  if (pdu.size() < h.frag_length || !BodyEnd(h, &end)) return false;
  Reader r(pdu.first(end), h.little_endian(), kHeaderSize);
  out->alloc_hint = r.U32();
  out->context_id = r.U16();
  out->opnum = r.U16();
  // The 16-byte object UUID sits between opnum and the stub only when the PDU carries the object
  // flag.
  out->has_object = (h.flags & kObjectUuid) != 0;
  if (out->has_object) out->object = r.ReadUuid();
  if (!r.ok()) return false;
  if (h.auth_length) {
    // The stub data is followed by auth_pad_length bytes of padding before
    // the sec_trailer.
    SecTrailer t;
    // For example, a body of 40 stub-area bytes with auth_pad_length 4 yields a 36-byte stub. A
    // pad longer than the body is refused.
    if (!ParseSecTrailer(pdu, h, &t) || t.auth_pad_length > r.remaining()) return false;
    out->stub = r.Bytes(r.remaining() - t.auth_pad_length);
  } else {
    out->stub = r.Bytes(r.remaining());
  }
  return r.ok();
}

bool ParseSecTrailer(std::span<const uint8_t> pdu, const Header& h, SecTrailer* out) {
  size_t end;
  if (h.auth_length == 0 || pdu.size() < h.frag_length || !BodyEnd(h, &end)) return false;
  // The trailer starts where BodyEnd says the body ends. It is read within frag_length, so bytes
  // past this fragment are never touched.
  Reader r(pdu.first(h.frag_length), h.little_endian(), end);
  out->auth_type = r.U8();
  out->auth_level = r.U8();
  out->auth_pad_length = r.U8();
  r.Skip(1);
  out->auth_context_id = r.U32();
  return r.ok();
}

void EncodeBindAck(std::vector<uint8_t>* out, uint8_t ptype, uint8_t vers_minor, uint32_t call_id,
                   uint16_t max_xmit_frag, uint16_t max_recv_frag, uint32_t assoc_group_id,
                   std::string_view secondary_address, const std::vector<ContextResult>& results) {
  Writer w(out);
  WriteHeader(w, ptype, kFirstFrag | kLastFrag, vers_minor, call_id);
  w.U16(max_xmit_frag);
  w.U16(max_recv_frag);
  w.U32(assoc_group_id);
  // port_any_t: the length counts the terminating zero; an empty address
  // is sent as length 0.
  if (secondary_address.empty()) {
    w.U16(0);
  } else {
    // For example, "135" is sent as length 4 followed by '1', '3', '5', 0.
    w.U16(uint16_t(secondary_address.size() + 1));
    w.Bytes({reinterpret_cast<const uint8_t*>(secondary_address.data()), secondary_address.size()});
    w.U8(0);
  }
  // Following the "135" example, the header (16), fragment sizes and group (8) and port field (2 +
  // 4) give 30 bytes, so 2 pad bytes bring the results list to offset 32.
  w.Align(4);
  // The result count is one byte; more than 255 results would wrap.
  w.U8(uint8_t(results.size()));
  w.U8(0);
  w.U16(0);
  for (const auto& r : results) {
    w.U16(r.result);
    w.U16(r.reason);
    w.WriteSyntax(r.transfer_syntax);
  }
  // frag_length is known only once the results are written, so it is patched at offset 8
  // afterwards.
  w.PatchU16(8, uint16_t(w.size()));
}

void EncodeBindNak(std::vector<uint8_t>* out, uint8_t vers_minor, uint32_t call_id, uint16_t reason) {
  Writer w(out);
  WriteHeader(w, kBindNak, kFirstFrag | kLastFrag, vers_minor, call_id);
  w.U16(reason);
  w.U8(1);  // one supported version: 5.0 (5.1 is a compatible revision)
  w.U8(5);
  w.U8(0);
  // With 16 header bytes, the 2-byte reason and the 3-byte version list, the PDU is 21 bytes.
  // Padding brings it to 24, and that length is patched in.
  w.Align(4);
  w.PatchU16(8, uint16_t(w.size()));
}

void EncodeFault(std::vector<uint8_t>* out, uint8_t vers_minor, uint32_t call_id, uint16_t context_id,
                 uint32_t status, bool did_not_execute) {
  Writer w(out);
  WriteHeader(w, kFault, uint8_t(kFirstFrag | kLastFrag | (did_not_execute ? kDidNotExecute : 0)), vers_minor,
              call_id, uint16_t(kFaultSize));
  w.U32(0);  // alloc_hint
  w.U16(context_id);
  w.U8(0);  // cancel_count
  w.U8(0);
  // Runtime statuses that have an NCA equivalent are translated; any other status goes out
  // unchanged.
  w.U32(WireStatus(status));
  w.U32(0);
}

size_t ResponseStubPerFragment(uint16_t max_frag) {
  // max_frag is raised to at least 1432, the 24-byte header is taken off, and the result is
  // rounded down to a multiple of 8. For example, 1500 gives 1476 & ~7 = 1472, and 1000 is treated
  // as 1432, giving 1408.
  return (std::max<size_t>(max_frag, kMinFragment) - kResponseHeaderSize) & ~size_t(7);
}

size_t ResponseFragments(size_t stub_size, uint16_t max_frag) {
  size_t per = ResponseStubPerFragment(max_frag);
  // An empty stub still needs one fragment. For example, 3000 bytes at max_frag 1500 give (3000 +
  // 1471) / 1472 = 3 fragments carrying 1472, 1472 and 56 bytes.
  return stub_size == 0 ? 1 : (stub_size + per - 1) / per;
}

void EncodeResponseHeaders(uint8_t* headers, uint8_t vers_minor, uint32_t call_id, uint16_t context_id,
                           size_t stub_size, uint16_t max_frag) {
  size_t per = ResponseStubPerFragment(max_frag);
  size_t off = 0;
  uint8_t* h = headers;
  do {
    // With stub_size 0 the loop body runs once with n = 0, producing a single header marked both
    // first and last.
    size_t n = std::min(per, stub_size - off);
    uint8_t flags = 0;
    if (off == 0) flags |= kFirstFrag;
    if (off + n == stub_size) flags |= kLastFrag;
    uint16_t frag_length = uint16_t(kResponseHeaderSize + n);
    // For example, in the 3000-byte case the three headers carry alloc_hint 3000, 1528 and 56.
    uint32_t alloc_hint = uint32_t(stub_size - off);  // what is left of the reply
    h[0] = 5;
    h[1] = vers_minor;
    h[2] = kResponse;
    h[3] = flags;
    h[4] = 0x10;  // little-endian integers, ASCII characters, IEEE floating point
    h[5] = h[6] = h[7] = 0;
    h[8] = uint8_t(frag_length);
    h[9] = uint8_t(frag_length >> 8);
    h[10] = h[11] = 0;  // auth_length
    // call_id and alloc_hint are written byte by byte in little-endian order, matching the 0x10
    // label in byte 4.
    for (int i = 0; i < 4; ++i) h[12 + i] = uint8_t(call_id >> (8 * i));
    for (int i = 0; i < 4; ++i) h[16 + i] = uint8_t(alloc_hint >> (8 * i));
    h[20] = uint8_t(context_id);
    h[21] = uint8_t(context_id >> 8);
    h[22] = 0;  // cancel_count
    h[23] = 0;
    h += kResponseHeaderSize;
    off += n;
  } while (off < stub_size);
}

void EncodeResponse(std::vector<uint8_t>* out, uint8_t vers_minor, uint32_t call_id, uint16_t context_id,
                    std::span<const uint8_t> stub, uint16_t max_frag) {
  // per is recomputed exactly as in EncodeResponseHeaders, so slice i starts at i * per in both
  // functions and each header's frag_length fits its slice.
  size_t per = ResponseStubPerFragment(max_frag);
  size_t nfrag = ResponseFragments(stub.size(), max_frag);
  std::vector<uint8_t> headers(nfrag * kResponseHeaderSize);
  EncodeResponseHeaders(headers.data(), vers_minor, call_id, context_id, stub.size(), max_frag);
  out->reserve(out->size() + stub.size() + headers.size());
  // Each header is followed by its stub slice in the output.
  for (size_t i = 0; i < nfrag; ++i) {
    auto* h = headers.data() + i * kResponseHeaderSize;
    out->insert(out->end(), h, h + kResponseHeaderSize);
    size_t off = i * per;
    size_t n = std::min(per, stub.size() - off);
    out->insert(out->end(), stub.begin() + off, stub.begin() + off + n);
  }
}

uint32_t WireStatus(uint32_t status) {
  // Runtime statuses that have an NCA counterpart are mapped to it; the default passes every other
  // status through, NCA statuses included.
  switch (status) {
    case RPC_S_PROCNUM_OUT_OF_RANGE: return NCA_S_OP_RNG_ERROR;
    case RPC_S_UNKNOWN_IF: return NCA_S_UNK_IF;
    case RPC_S_PROTOCOL_ERROR: return NCA_S_PROTO_ERROR;
    case RPC_S_SERVER_TOO_BUSY: return NCA_S_SERVER_TOO_BUSY;
    case RPC_S_OUT_OF_MEMORY: return NCA_S_FAULT_REMOTE_NO_MEMORY;
    default: return status;
  }
}

}  // namespace dcerpc::pdu
