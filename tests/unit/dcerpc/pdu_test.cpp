/*
 * Tests the PDU layer: UUID text, the common header in both byte orders, bind and request parsing
 * on truncated or inconsistent input, response fragmentation, fault and bind-ack layout, and
 * status texts. Client PDUs come from test::Builder. Server PDUs are checked with pdu::Reader at
 * fixed offsets past the 16-byte header.
 */
#include "dcerpc/pdu.h"

#include <gtest/gtest.h>

#include "pdu_builder.h"

namespace dcerpc {
namespace {

using test::Builder;

TEST(Uuid, ParsesAndFormats) {
  auto u = Uuid::Parse("894700DF-a7a8-4ca8-abfc-df77a5e1a328");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->time_low, 0x894700dfu);
  EXPECT_EQ(u->time_mid, 0xa7a8);
  EXPECT_EQ(u->time_hi_and_version, 0x4ca8);
  EXPECT_EQ(u->clock_seq_and_node[0], 0xab);
  EXPECT_EQ(u->clock_seq_and_node[7], 0x28);
  EXPECT_EQ(u->ToString(), "894700df-a7a8-4ca8-abfc-df77a5e1a328");
  EXPECT_EQ(Uuid::Parse("{894700df-a7a8-4ca8-abfc-df77a5e1a328}"), u);
  // The rejected inputs are empty text, one digit short, a wrong separator and a non-hex digit.
  for (const char* bad : {"", "894700df-a7a8-4ca8-abfc-df77a5e1a32", "894700df-a7a8-4ca8-abfcxdf77a5e1a328",
                          "894700dg-a7a8-4ca8-abfc-df77a5e1a328"})
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
}

TEST(Header, ReadsBothByteOrders) {
  for (bool le : {true, false}) {
    Builder b(le);
    b.Header(pdu::kRequest, 3, 0x01020304, 0x0506);
    auto bytes = b.Done();
    pdu::Header h;
    ASSERT_TRUE(pdu::ParseHeader(bytes, &h));
    EXPECT_EQ(h.little_endian(), le);
    // A PDU made only of a header is 16 bytes, which Done writes as frag_length.
    EXPECT_EQ(h.frag_length, 16);
    EXPECT_EQ(h.auth_length, 0x0506);
    EXPECT_EQ(h.call_id, 0x01020304u);
  }
  // One byte short of a full header.
  std::vector<uint8_t> short_header(15, 0);
  pdu::Header h;
  EXPECT_FALSE(pdu::ParseHeader(short_header, &h));
}

TEST(Bind, ParsesSeveralContextsAndRejectsTruncation) {
  auto bytes = test::Bind({{0, test::kToy, {pdu::kNdr64, pdu::kNdr20}}, {1, test::kUnknown, {pdu::kNdr20}}});
  pdu::Header h;
  ASSERT_TRUE(pdu::ParseHeader(bytes, &h));
  pdu::BindBody body;
  ASSERT_TRUE(pdu::ParseBind(bytes, h, &body));
  ASSERT_EQ(body.contexts.size(), 2u);
  EXPECT_EQ(body.contexts[0].abstract_syntax, test::kToy);
  ASSERT_EQ(body.contexts[0].transfer_syntaxes.size(), 2u);
  EXPECT_EQ(body.contexts[0].transfer_syntaxes[1], pdu::kNdr20);
  EXPECT_EQ(body.contexts[1].id, 1);

  // Every shorter fragment that claims its own length fails cleanly.
  for (size_t n = pdu::kHeaderSize; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    cut[8] = uint8_t(n);
    cut[9] = uint8_t(n >> 8);
    ASSERT_TRUE(pdu::ParseHeader(cut, &h));
    EXPECT_FALSE(pdu::ParseBind(cut, h, &body)) << n;
  }
}

TEST(Request, AuthLengthBeyondFragmentFails) {
  auto bytes = test::Request(1, 0, 0, {1, 2, 3, 4});
  // Byte 10 is the low byte of a little-endian auth_length. 200 exceeds the whole 28-byte
  // fragment: 16 header bytes, 8 request fields and 4 stub bytes.
  bytes[10] = 200;  // auth_length
  pdu::Header h;
  ASSERT_TRUE(pdu::ParseHeader(bytes, &h));
  pdu::RequestBody body;
  EXPECT_FALSE(pdu::ParseRequest(bytes, h, &body));
}

// Splits a byte string into the PDUs it holds.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& bytes) {
  // Walks the buffer by each header's frag_length, copying out one fragment per step.
  std::vector<std::vector<uint8_t>> out;
  size_t off = 0;
  while (off < bytes.size()) {
    pdu::Header h;
    EXPECT_TRUE(pdu::ParseHeader(std::span(bytes).subspan(off), &h));
    out.emplace_back(bytes.begin() + off, bytes.begin() + off + h.frag_length);
    off += h.frag_length;
  }
  return out;
}

TEST(Response, FragmentsToTheNegotiatedSize) {
  struct Case {
    size_t stub;
    uint16_t max_frag;
    size_t fragments;
  } cases[] = {{0, 1432, 1}, {1, 1432, 1}, {1408, 1432, 1}, {1409, 1432, 2}, {1280000, 5840, 221}, {4256, 4280, 1}};
  for (const auto& c : cases) {
    std::vector<uint8_t> stub(c.stub);
    for (size_t i = 0; i < stub.size(); ++i) stub[i] = uint8_t(i * 13);
    std::vector<uint8_t> out;
    pdu::EncodeResponse(&out, 0, 7, 2, stub, c.max_frag);
    auto frags = Split(out);
    ASSERT_EQ(frags.size(), c.fragments) << c.stub;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frags.size(); ++i) {
      pdu::Header h;
      ASSERT_TRUE(pdu::ParseHeader(frags[i], &h));
      EXPECT_EQ(h.ptype, pdu::kResponse);
      EXPECT_LE(h.frag_length, c.max_frag);
      EXPECT_EQ(bool(h.flags & pdu::kFirstFrag), i == 0);
      EXPECT_EQ(bool(h.flags & pdu::kLastFrag), i + 1 == frags.size());
      EXPECT_EQ(h.call_id, 7u);
      pdu::Reader r(frags[i], true, 16);
      // alloc_hint counts the stub bytes still to come, including this fragment's.
      EXPECT_EQ(r.U32(), stub.size() - joined.size());  // alloc_hint
      EXPECT_EQ(r.U16(), 2);                            // context id
      size_t n = frags[i].size() - pdu::kResponseHeaderSize;
      if (i + 1 < frags.size()) {
        // Only the last fragment may carry a stub length that is not a multiple of 8.
        EXPECT_EQ(n % 8, 0u);
      }
      joined.insert(joined.end(), frags[i].begin() + pdu::kResponseHeaderSize, frags[i].end());
    }
    EXPECT_EQ(joined, stub);
  }
}

TEST(Fault, LayoutAndWireStatus) {
  struct Case {
    uint32_t status;
    uint32_t wire;
  } cases[] = {{RPC_S_PROCNUM_OUT_OF_RANGE, NCA_S_OP_RNG_ERROR},
               {RPC_S_PROTOCOL_ERROR, NCA_S_PROTO_ERROR},
               {RPC_S_SERVER_TOO_BUSY, NCA_S_SERVER_TOO_BUSY},
               {RPC_S_UNKNOWN_IF, NCA_S_UNK_IF},
               {RPC_X_BAD_STUB_DATA, 1783}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    // The arguments 1 and 3 come back below as rpc_vers_minor and context id, and the final true
    // comes back as the did-not-execute flag.
    pdu::EncodeFault(&out, 1, 9, 3, c.status, true);
    ASSERT_EQ(out.size(), pdu::kFaultSize);
    pdu::Header h;
    ASSERT_TRUE(pdu::ParseHeader(out, &h));
    EXPECT_EQ(h.ptype, pdu::kFault);
    EXPECT_EQ(h.rpc_vers_minor, 1);
    EXPECT_EQ(h.frag_length, pdu::kFaultSize);
    EXPECT_TRUE(h.flags & pdu::kDidNotExecute);
    // Offset 20 is past the header and alloc_hint, where the context id, two skipped bytes and the
    // wire status follow.
    pdu::Reader r(out, true, 20);
    EXPECT_EQ(r.U16(), 3);
    r.Skip(2);
    EXPECT_EQ(r.U32(), c.wire);
  }
}

TEST(BindAck, SecondaryAddressIsPaddedToFour) {
  for (std::string addr : {"", "1", "34346", "\\PIPE\\rpcvtk1"}) {
    std::vector<uint8_t> out;
    pdu::EncodeBindAck(&out, pdu::kBindAck, 0, 1, 4280, 4280, 0x1234, addr,
                       {{pdu::kAcceptance, 0, pdu::kNdr20}});
    // Offset 24 follows the header, max_xmit, max_recv and the association group. A non-empty
    // address counts its terminating NUL. Example: for the empty address, Align moves from 26 to
    // 28 before n_results.
    pdu::Reader r(out, true, 24);
    uint16_t len = r.U16();
    EXPECT_EQ(len, addr.empty() ? 0 : addr.size() + 1);
    r.Skip(len);
    r.Align(4);
    EXPECT_EQ(r.U8(), 1);  // n_results
    r.Skip(3);
    EXPECT_EQ(r.U16(), pdu::kAcceptance);
    r.Skip(2);
    EXPECT_EQ(r.ReadSyntax(), pdu::kNdr20);
    EXPECT_EQ(r.remaining(), 0u);
    // frag_length, read little-endian from bytes 8 and 9, must equal the encoded size.
    EXPECT_EQ(out[8] | out[9] << 8, int(out.size()));
  }
}

TEST(StatusMessage, CoversEveryRuntimeStatus) {
  for (uint32_t s : {RPC_S_OK, RPC_S_OUT_OF_MEMORY, RPC_S_INVALID_STRING_BINDING, RPC_S_PROTSEQ_NOT_SUPPORTED,
                     RPC_S_INVALID_RPC_PROTSEQ, RPC_S_INVALID_ENDPOINT_FORMAT, RPC_S_NO_BINDINGS,
                     RPC_S_CANT_CREATE_ENDPOINT, RPC_S_SERVER_TOO_BUSY, RPC_S_CALL_FAILED, RPC_S_PROTOCOL_ERROR,
                     RPC_S_UNSUPPORTED_TRANS_SYN, RPC_S_PROCNUM_OUT_OF_RANGE, RPC_S_ALREADY_REGISTERED,
                     RPC_S_TYPE_ALREADY_REGISTERED, RPC_S_ALREADY_LISTENING, RPC_S_NOT_LISTENING, RPC_S_UNKNOWN_IF,
                     RPC_S_DUPLICATE_ENDPOINT, RPC_S_CALL_CANCELLED, EPT_S_CANT_PERFORM_OP, EPT_S_NOT_REGISTERED,
                     RPC_X_BAD_STUB_DATA, NCA_S_OP_RNG_ERROR, NCA_S_UNK_IF, NCA_S_PROTO_ERROR, NCA_S_SERVER_TOO_BUSY,
                     NCA_S_FAULT_REMOTE_NO_MEMORY})
    EXPECT_STRNE(StatusMessage(s), "") << s;
  // A status outside the known set gives an empty string.
  EXPECT_STREQ(StatusMessage(0xDEADBEEF), "");
}

}  // namespace
}  // namespace dcerpc
