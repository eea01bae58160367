// Builds client PDUs for the tests.
#pragma once
#include <cstdint>
#include <vector>

#include "dcerpc/pdu.h"

namespace dcerpc::test {

// kToy has the same UUID and version 1.0 as the test server's toy interface. kUnknown matches no
// interface that server registers.
inline const SyntaxId kToy{*Uuid::Parse("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e11"), 1, 0};
inline const SyntaxId kUnknown{*Uuid::Parse("11111111-2222-3333-4444-555555555555"), 1, 0};

// Writes big-endian when little_endian is false.
class Builder {
 public:
  explicit Builder(bool little_endian = true) : le_(little_endian) {}
  // Each appender returns *this so fields chain. b is public so tests can insert raw bytes or
  // patch them.
  Builder& U8(uint8_t v) { b.push_back(v); return *this; }
  Builder& U16(uint16_t v) {
    if (le_) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
    else { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
    return *this;
  }
  Builder& U32(uint32_t v) {
    if (le_) for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    else for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // The first three UUID fields follow the builder's byte order and the eight clock_seq_and_node
  // bytes are copied as they are. The version goes last as one 32-bit value, with major in the low
  // half and minor in the high half.
  Builder& Syntax(const SyntaxId& s) {
    U32(s.uuid.time_low).U16(s.uuid.time_mid).U16(s.uuid.time_hi_and_version);
    b.insert(b.end(), s.uuid.clock_seq_and_node, s.uuid.clock_seq_and_node + 8);
    return U32(uint32_t(s.major) | uint32_t(s.minor) << 16);
  }
  // Writes the 16-byte common header: version 5, minor, ptype, flags, then a representation byte
  // of 0x10 when little-endian OR-ed with charset, and three zero bytes. Then comes frag_length as
  // 0 for Done to fill in, followed by auth_length and call_id.
  Builder& Header(uint8_t ptype, uint8_t flags, uint32_t call_id, uint16_t auth_length = 0, uint8_t minor = 0,
                  uint8_t charset = 0) {
    U8(5).U8(minor).U8(ptype).U8(flags);
    U8(uint8_t((le_ ? 0x10 : 0x00) | charset)).U8(0).U8(0).U8(0);
    U16(0).U16(auth_length).U32(call_id);
    return *this;
  }
  // Patches frag_length.
  std::vector<uint8_t> Done() {
    // Done measures b at the moment it is called, so it must come after the last append. Bytes 8
    // and 9 are where Header put frag_length.
    uint16_t n = uint16_t(b.size());
    if (le_) { b[8] = uint8_t(n); b[9] = uint8_t(n >> 8); }
    else { b[8] = uint8_t(n >> 8); b[9] = uint8_t(n); }
    return b;
  }
  std::vector<uint8_t> b;

 private:
  bool le_;
};

struct Ctx {
  uint16_t id;
  SyntaxId abstract_syntax;
  std::vector<SyntaxId> transfer;
};

// Bind body layout: max_xmit, max_recv, association group, a one-byte context count and three zero
// bytes, then each context. A context is its id, its transfer count, a zero byte, the abstract
// syntax and each transfer syntax. ptype lets the same layout go out under another packet type.
inline std::vector<uint8_t> Bind(const std::vector<Ctx>& ctxs, uint8_t ptype = pdu::kBind, uint32_t call_id = 1,
                                 uint16_t max_xmit = 4280, uint16_t max_recv = 4280, uint32_t group = 0,
                                 bool le = true) {
  Builder w(le);
  w.Header(ptype, pdu::kFirstFrag | pdu::kLastFrag, call_id);
  w.U16(max_xmit).U16(max_recv).U32(group);
  w.U8(uint8_t(ctxs.size())).U8(0).U16(0);
  for (const auto& c : ctxs) {
    w.U16(c.id).U8(uint8_t(c.transfer.size())).U8(0).Syntax(c.abstract_syntax);
    for (const auto& t : c.transfer) w.Syntax(t);
  }
  return w.Done();
}

inline std::vector<uint8_t> Request(uint32_t call_id, uint16_t ctx, uint16_t opnum, const std::vector<uint8_t>& stub,
                                    uint8_t flags = pdu::kFirstFrag | pdu::kLastFrag, bool le = true,
                                    uint32_t alloc_hint = 0, uint8_t charset = 0) {
  Builder w(le);
  w.Header(pdu::kRequest, flags, call_id, 0, 0, charset);
  // An alloc_hint of 0 is replaced by the stub size. The context id and opnum come before the stub
  // bytes.
  w.U32(alloc_hint ? alloc_hint : uint32_t(stub.size())).U16(ctx).U16(opnum);
  w.b.insert(w.b.end(), stub.begin(), stub.end());
  return w.Done();
}

inline SyntaxId FeatureNegotiation(uint8_t bits) {
  SyntaxId s{*Uuid::Parse("6cb71c2c-9812-4540-0000-000000000000"), 1, 0};
  // Only the first clock_seq_and_node byte varies; the rest of the parsed UUID is kept.
  s.uuid.clock_seq_and_node[0] = bits;
  return s;
}

}  // namespace dcerpc::test
