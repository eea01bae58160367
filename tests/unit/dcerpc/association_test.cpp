/*
 * Tests the DCE/RPC association by feeding bytes to Association::Consume, then splitting and
 * decoding the PDUs it writes back. They cover bind and alter-context negotiation, association
 * group ids, refused binds, request reassembly across any chunking, byte order, call faults,
 * oversized and orphaned calls, and input that must close the connection. The fixture registers
 * one toy interface in a table it shares with its association, so a test can change the table
 * after a bind.
 */
#include "dcerpc/association.h"

#include <gtest/gtest.h>

#include "pdu_builder.h"

namespace dcerpc {
namespace {

using test::Ctx;

// One PDU of the output: its decoded common header and its raw bytes.
struct Pdu {
  pdu::Header h;
  std::vector<uint8_t> bytes;
};

// Splits a byte stream into PDUs by each header's frag_length.
std::vector<Pdu> Pdus(const std::vector<uint8_t>& bytes) {
  std::vector<Pdu> out;
  size_t off = 0;
  while (off < bytes.size()) {
    Pdu p;
    EXPECT_TRUE(pdu::ParseHeader(std::span(bytes).subspan(off), &p.h));
    p.bytes.assign(bytes.begin() + off, bytes.begin() + off + p.h.frag_length);
    off += p.h.frag_length;
    out.push_back(std::move(p));
  }
  return out;
}

struct Ack {
  uint16_t max_xmit, max_recv;
  uint32_t group;
  std::vector<pdu::ContextResult> results;
};

Ack ParseAck(const Pdu& p) {
  // The body starts at offset 16, right after the common header: max transmit and receive sizes,
  // group id, then a length-prefixed secondary address that is skipped, alignment to four, and the
  // result count with three reserved bytes.
  pdu::Reader r(p.bytes, true, 16);
  Ack a;
  a.max_xmit = r.U16();
  a.max_recv = r.U16();
  a.group = r.U32();
  r.Skip(r.U16());
  r.Align(4);
  uint8_t n = r.U8();
  r.Skip(3);
  for (unsigned i = 0; i < n; ++i) {
    pdu::ContextResult c;
    c.result = r.U16();
    c.reason = r.U16();
    c.transfer_syntax = r.ReadSyntax();
    a.results.push_back(c);
  }
  // The reader must end exactly at the PDU's end, so stray trailing bytes fail the test.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  return a;
}

uint32_t FaultStatus(const Pdu& p) {
  EXPECT_EQ(p.h.ptype, pdu::kFault);
  // In a fault PDU the status follows alloc_hint, context id, cancel count and a reserved byte, at
  // offset 24.
  pdu::Reader r(p.bytes, true, 24);
  return r.U32();
}

class AssociationTest : public ::testing::Test {
 protected:
  // The toy interface has three opnum slots, the last without a procedure, and takes at most 10000
  // request bytes; the fragment limit is 5840.
  AssociationTest() {
    InterfaceSpec spec;
    spec.id = test::kToy;
    spec.name = "Toy";
    spec.max_request_bytes = 10000;
    Procedure p = [](const CallInfo&, const StubRequest&, std::vector<uint8_t>&) { return RPC_S_OK; };
    spec.procedures = {p, p, Procedure{}};
    table->Add(spec);
    limits.max_frag = 5840;
  }
  AssociationOutput Feed(const std::vector<uint8_t>& bytes) {
    AssociationOutput out;
    assoc.Consume(bytes, &out);
    return out;
  }
  // Binds context 0 of the toy interface with NDR 2.0 and stops the test unless a bind_ack comes
  // back.
  void BindToy() {
    auto out = Feed(test::Bind({{0, test::kToy, {pdu::kNdr20}}}));
    ASSERT_EQ(Pdus(out.bytes).at(0).h.ptype, pdu::kBindAck);
  }

  std::shared_ptr<InterfaceTable> table = std::make_shared<InterfaceTable>();
  AssociationLimits limits;
  Association assoc{table, limits, "34346"};
};

TEST_F(AssociationTest, BindNegotiatesEachContext) {
  // Six contexts, one per negotiation outcome; the client offers max_xmit 8000 and max_recv 2000.
  auto out = Feed(test::Bind({{0, test::kToy, {pdu::kNdr64}},
                              {1, test::kToy, {pdu::kNdr64, pdu::kNdr20}},
                              {2, test::kUnknown, {pdu::kNdr20}},
                              {3, {test::kToy.uuid, 2, 0}, {pdu::kNdr20}},  // other major version
                              {4, {test::kToy.uuid, 1, 1}, {pdu::kNdr20}},  // newer minor than ours
                              {5, test::kToy, {test::FeatureNegotiation(0x03)}}},
                             pdu::kBind, 1, 8000, 2000));
  auto pdus = Pdus(out.bytes);
  ASSERT_EQ(pdus.size(), 1u);
  ASSERT_EQ(pdus[0].h.ptype, pdu::kBindAck);
  Ack ack = ParseAck(pdus[0]);
  EXPECT_EQ(ack.max_xmit, 2000);  // the client receives at most 2000
  EXPECT_EQ(ack.max_recv, 5840);  // we take at most our limit
  EXPECT_NE(ack.group, 0u);
  ASSERT_EQ(ack.results.size(), 6u);
  struct Expect {
    uint16_t result, reason;
  } expect[] = {{pdu::kProviderRejection, pdu::kTransferSyntaxesNotSupported},
                {pdu::kAcceptance, 0},
                {pdu::kProviderRejection, pdu::kAbstractSyntaxNotSupported},
                {pdu::kProviderRejection, pdu::kAbstractSyntaxNotSupported},
                {pdu::kProviderRejection, pdu::kAbstractSyntaxNotSupported},
                {pdu::kNegotiateAck, pdu::kFeatureKeepConnectionOnOrphan}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(ack.results[i].result, expect[i].result) << i;
    EXPECT_EQ(ack.results[i].reason, expect[i].reason) << i;
  }
  // Context 1 falls back from NDR64 to NDR 2.0; the negotiate-ack result carries a default
  // SyntaxId.
  EXPECT_EQ(ack.results[1].transfer_syntax, pdu::kNdr20);
  EXPECT_EQ(ack.results[5].transfer_syntax, SyntaxId{});
  EXPECT_EQ(assoc.max_xmit(), 2000);

  // Only the accepted context takes calls.
  auto req = Feed(test::Request(2, 0, 0, {}));
  // Context 0 was rejected, so a call on it faults with a protocol error.
  EXPECT_EQ(FaultStatus(Pdus(req.bytes).at(0)), NCA_S_PROTO_ERROR);
  req = Feed(test::Request(3, 1, 0, {}));
  // An accepted request becomes a pending call with nothing written back, and it carries the
  // negotiated transmit size.
  EXPECT_TRUE(req.bytes.empty());
  ASSERT_EQ(req.calls.size(), 1u);
  EXPECT_EQ(req.calls[0].max_xmit, 2000);
}

TEST_F(AssociationTest, FreshGroupIdsDifferAndAClientGroupIsKept) {
  // A second association binding without a group id must get a different, nonzero group.
  Association other{table, limits, ""};
  AssociationOutput o1, o2;
  assoc.Consume(test::Bind({{0, test::kToy, {pdu::kNdr20}}}), &o1);
  other.Consume(test::Bind({{0, test::kToy, {pdu::kNdr20}}}), &o2);
  EXPECT_NE(assoc.assoc_group_id(), 0u);
  EXPECT_NE(assoc.assoc_group_id(), other.assoc_group_id());
  Association joined{table, limits, ""};
  AssociationOutput o3;
  // Binding with client group 0x55 makes the ack echo that group instead of a fresh one.
  joined.Consume(test::Bind({{0, test::kToy, {pdu::kNdr20}}}, pdu::kBind, 1, 4280, 4280, 0x55), &o3);
  EXPECT_EQ(ParseAck(Pdus(o3.bytes).at(0)).group, 0x55u);
}

TEST_F(AssociationTest, BindsThatAreRefusedWithANak) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t reason;
  };
  std::vector<Case> cases;
  {
    // An authentication verifier: NTLM (10), connect level.
    auto b = test::Bind({{0, test::kToy, {pdu::kNdr20}}});
    test::Builder w;
    w.b = b;
    // Auth pad length, reserved byte and context id follow the type and level, then eight token
    // bytes.
    w.U8(10).U8(2).U8(0).U8(0).U32(79231);
    for (int i = 0; i < 8; ++i) w.U8(0xAA);
    w.b[10] = 8;  // auth_length
    cases.push_back({"auth", w.Done(), pdu::kNakAuthTypeNotRecognized});
  }
  // A client max_xmit of 1024 is below what the association accepts.
  cases.push_back({"tiny fragments", test::Bind({{0, test::kToy, {pdu::kNdr20}}}, pdu::kBind, 1, 1024, 4280),
                   pdu::kNakLocalLimitExceeded});
  {
    auto b = test::Bind({{0, test::kToy, {pdu::kNdr20}}});
    b[1] = 2;  // version 5.2
    cases.push_back({"version", b, pdu::kNakProtocolVersionNotSupported});
  }
  // Each refusal runs on a fresh association: one bind_nak with its reason at offset 16, the
  // connection left open, nothing bound and a log entry written.
  for (auto& c : cases) {
    Association a{table, limits, ""};
    AssociationOutput out;
    a.Consume(c.bytes, &out);
    auto pdus = Pdus(out.bytes);
    ASSERT_EQ(pdus.size(), 1u) << c.name;
    EXPECT_EQ(pdus[0].h.ptype, pdu::kBindNak) << c.name;
    pdu::Reader r(pdus[0].bytes, true, 16);
    EXPECT_EQ(r.U16(), c.reason) << c.name;
    EXPECT_FALSE(out.close) << c.name;
    EXPECT_FALSE(a.bound()) << c.name;
    EXPECT_FALSE(out.log.empty()) << c.name;
  }
}

TEST_F(AssociationTest, AlterContextAddsContexts) {
  BindToy();
  // The alter_context adds contexts 7 and 8 to the bound association; only 7 is accepted and can
  // then take a call.
  auto out = Feed(test::Bind({{7, test::kToy, {pdu::kNdr20}}, {8, test::kUnknown, {pdu::kNdr20}}},
                             pdu::kAlterContext, 2));
  auto pdus = Pdus(out.bytes);
  ASSERT_EQ(pdus.at(0).h.ptype, pdu::kAlterContextResp);
  Ack ack = ParseAck(pdus[0]);
  ASSERT_EQ(ack.results.size(), 2u);
  EXPECT_EQ(ack.results[0].result, pdu::kAcceptance);
  EXPECT_EQ(ack.results[1].reason, pdu::kAbstractSyntaxNotSupported);
  EXPECT_EQ(Feed(test::Request(3, 7, 1, {})).calls.size(), 1u);
}

TEST_F(AssociationTest, RequestsAreReassembledInAnyChunking) {
  BindToy();
  // The stub bytes count 0 to 255 over and over, so misordered reassembly shows up in the
  // comparison.
  std::vector<uint8_t> stub(3000);
  for (size_t i = 0; i < stub.size(); ++i) stub[i] = uint8_t(i);
  std::vector<uint8_t> stream;
  for (size_t off = 0; off < stub.size(); off += 1000) {
    // Three 1000-byte fragments of call 5: the first carries only the first flag, the third only
    // the last, the middle none, and each declares alloc_hint 3000.
    uint8_t flags = (off == 0 ? pdu::kFirstFrag : 0) | (off + 1000 >= stub.size() ? pdu::kLastFrag : 0);
    auto f = test::Request(5, 0, 1, {stub.begin() + off, stub.begin() + off + 1000}, flags, true, 3000);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Chunks of the whole stream, of 1, 7 and 1023 bytes; the smaller ones cut headers and fragments
  // at shifting points.
  for (size_t chunk : {stream.size(), size_t(1), size_t(7), size_t(1023)}) {
    Association a{table, limits, ""};
    AssociationOutput out;
    a.Consume(test::Bind({{0, test::kToy, {pdu::kNdr20}}}), &out);
    std::vector<PendingCall> calls;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      AssociationOutput o;
      a.Consume({stream.data() + off, std::min(chunk, stream.size() - off)}, &o);
      EXPECT_TRUE(o.bytes.empty());
      for (auto& c : o.calls) calls.push_back(std::move(c));
    }
    ASSERT_EQ(calls.size(), 1u) << chunk;
    EXPECT_EQ(calls[0].stub, stub);
    EXPECT_EQ(calls[0].opnum, 1);
    EXPECT_EQ(calls[0].call_id, 5u);
    // Nothing may stay buffered once the last fragment is consumed.
    EXPECT_EQ(a.buffered(), 0u);
  }
}

TEST_F(AssociationTest, BigEndianRequestIsMarked) {
  Association a{table, limits, ""};
  AssociationOutput out;
  // Bind and request are both encoded big-endian; call id 0x01020304 only comes back intact if the
  // header was read in that order.
  a.Consume(test::Bind({{0, test::kToy, {pdu::kNdr20}}}, pdu::kBind, 1, 4280, 4280, 0, false), &out);
  ASSERT_EQ(Pdus(out.bytes).at(0).h.ptype, pdu::kBindAck);
  AssociationOutput r;
  a.Consume(test::Request(0x01020304, 0, 1, {0, 0, 0, 9}, 3, false), &r);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_FALSE(r.calls[0].little_endian);
  EXPECT_EQ(r.calls[0].call_id, 0x01020304u);
  EXPECT_EQ(r.calls[0].stub, (std::vector<uint8_t>{0, 0, 0, 9}));
}

TEST_F(AssociationTest, RefusedRequestsGetFaultsAndTheConnectionStays) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t status;
  } cases[] = {
      {"opnum beyond the table", test::Request(2, 0, 3, {}), NCA_S_OP_RNG_ERROR},
      {"opnum without procedure", test::Request(2, 0, 2, {}), NCA_S_OP_RNG_ERROR},
      {"unknown context", test::Request(2, 9, 0, {}), NCA_S_PROTO_ERROR},
      {"EBCDIC", test::Request(2, 0, 0, {}, 3, true, 0, 1), RPC_X_BAD_STUB_DATA},
      {"bigger than the interface allows", test::Request(2, 0, 0, std::vector<uint8_t>(10001)), RPC_X_BAD_STUB_DATA},
  };
  // Opnum 3 is past the three slots, opnum 2 has an empty procedure, context 9 was never bound,
  // the EBCDIC case sets a non-ASCII character representation, and 10001 bytes exceed the
  // interface's 10000.
  for (auto& c : cases) {
    Association a{table, limits, ""};
    AssociationOutput out;
    a.Consume(test::Bind({{0, test::kToy, {pdu::kNdr20}}}), &out);
    AssociationOutput r;
    a.Consume(c.bytes, &r);
    auto pdus = Pdus(r.bytes);
    ASSERT_EQ(pdus.size(), 1u) << c.name;
    EXPECT_EQ(FaultStatus(pdus[0]), c.status) << c.name;
    // The fault goes back under the refused call's id.
    EXPECT_EQ(pdus[0].h.call_id, 2u) << c.name;
    EXPECT_TRUE(r.calls.empty()) << c.name;
    EXPECT_FALSE(r.close) << c.name;
    // The association still serves.
    AssociationOutput next;
    a.Consume(test::Request(3, 0, 0, {}), &next);
    EXPECT_EQ(next.calls.size(), 1u) << c.name;
  }
}

TEST_F(AssociationTest, OversizedCallIsRefusedOnceAndNotBuffered) {
  BindToy();
  // A huge alloc_hint reserves no more than the interface's limit.
  auto first = Feed(test::Request(4, 0, 0, std::vector<uint8_t>(6000), pdu::kFirstFrag, true, 0xFFFFFFF0));
  EXPECT_TRUE(first.bytes.empty());
  // The second fragment takes the call to 12000 bytes, past the 10000 limit, so the fault is sent
  // now.
  auto second = Feed(test::Request(4, 0, 0, std::vector<uint8_t>(6000), 0));
  auto pdus = Pdus(second.bytes);
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(FaultStatus(pdus[0]), RPC_X_BAD_STUB_DATA);
  auto last = Feed(test::Request(4, 0, 0, std::vector<uint8_t>(6000), pdu::kLastFrag));
  // The rest of the refused call is dropped with no second fault and no call.
  EXPECT_TRUE(last.bytes.empty());
  EXPECT_TRUE(last.calls.empty());
}

TEST_F(AssociationTest, OrphanedDropsThePartialCall) {
  BindToy();
  // A first fragment leaves call 6 partly assembled.
  Feed(test::Request(6, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, pdu::kFirstFrag));
  test::Builder o;
  // An orphaned PDU for call 6 drops it and reports its id, keeping the connection.
  o.Header(pdu::kOrphaned, 3, 6);
  auto out = Feed(o.Done());
  EXPECT_EQ(out.orphaned, std::vector<uint32_t>{6});
  EXPECT_FALSE(out.close);
  // A later fragment of that call is a protocol error.
  auto late = Feed(test::Request(6, 0, 0, {9}, pdu::kLastFrag));
  EXPECT_TRUE(late.close);
}

TEST_F(AssociationTest, UnparseableInputClosesTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
      {"fragment length below header", [] {
         test::Builder b;
         b.Header(pdu::kBind, 3, 1);
         auto v = b.b;
         // Byte 8 is the low byte of frag_length; 4 is less than the 16-byte header.
         v[8] = 4;
         return v;
       }()},
      {"unknown PDU type", [] {
         test::Builder b;
         b.Header(42, 3, 1);
         return b.Done();
       }()},
      {"alter_context before bind", test::Bind({{0, test::kToy, {pdu::kNdr20}}}, pdu::kAlterContext)},
      {"auth3", [] {
         test::Builder b;
         b.Header(pdu::kAuth3, 3, 1, 4);
         // Four pad bytes, then an auth verifier with context id 1 and a four-byte token.
         b.U32(0).U8(10).U8(2).U8(0).U8(0).U32(1).U32(0);
         return b.Done();
       }()},
      {"bind with zero transfer syntaxes", [] {
         test::Builder b;
         b.Header(pdu::kBind, 3, 1);
         // Bind header fields, then one context whose transfer syntax count is zero.
         b.U16(4280).U16(4280).U32(0).U8(1).U8(0).U16(0);
         b.U16(0).U8(0).U8(0).Syntax(test::kToy);
         return b.Done();
       }()},
  };
  for (auto& c : cases) {
    Association a{table, limits, ""};
    AssociationOutput out;
    a.Consume(c.bytes, &out);
    // Each must close and dispatch nothing; afterwards even a valid bind gets no reply, so the
    // association stays closed.
    EXPECT_TRUE(out.close) << c.name;
    EXPECT_TRUE(out.calls.empty()) << c.name;
    AssociationOutput after;
    a.Consume(test::Bind({{0, test::kToy, {pdu::kNdr20}}}), &after);
    EXPECT_TRUE(after.bytes.empty()) << c.name;
  }
}

TEST_F(AssociationTest, UnregisteredInterfaceFaultsOnItsContext) {
  BindToy();
  // Removing the interface after the bind makes the next call on its context fault with an
  // unknown-interface status, so the interface is looked up per call.
  table->Remove(test::kToy);
  auto out = Feed(test::Request(2, 0, 0, {}));
  EXPECT_EQ(FaultStatus(Pdus(out.bytes).at(0)), NCA_S_UNK_IF);
}

}  // namespace
}  // namespace dcerpc
