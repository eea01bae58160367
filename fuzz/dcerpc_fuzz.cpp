// libFuzzer target: a byte stream fed to one association in chunks, as a
// connection would deliver it. Covers PDU parsing, bind/alter_context
// negotiation, request reassembly and the endpoint mapper's NDR decoding
// (its calls are run), and encodes every reply the server would send.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dcerpc/association.h"
#include "dcerpc/epm.h"
#include "dcerpc/pdu.h"

using namespace dcerpc;

namespace {

std::shared_ptr<InterfaceTable> MakeTable() {
  auto t = std::make_shared<InterfaceTable>();
  InterfaceSpec toy;
  toy.id = {*Uuid::Parse("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e11"), 1, 0};
  toy.name = "Toy";
  toy.max_request_bytes = 100000;
  toy.procedures = {[](const CallInfo&, const StubRequest& r, std::vector<uint8_t>& out) {
    out.assign(r.data.begin(), r.data.end());
    return RPC_S_OK;
  }};
  t->Add(toy);
  t->Add(epm::MakeSpec([] {
    epm::View v;
    v.interfaces = {{*Uuid::Parse("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e11"), 1, 0}};
    v.tcp_port = 34346;
    v.ipv4 = 0x7f000001;
    v.pipe = "\\PIPE\\rpcvtk1";
    v.host = "HOST";
    return v;
  }));
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto table = MakeTable();
  if (size == 0) return 0;
  // The first byte picks the chunk size; the rest is the stream.
  size_t chunk = size_t(data[0]) * 7 + 1;
  ++data;
  --size;
  AssociationLimits limits;
  Association assoc(table, limits, "34346");
  for (size_t off = 0; off < size; off += chunk) {
    AssociationOutput out;
    assoc.Consume({data + off, std::min(chunk, size - off)}, &out);
    for (const auto& call : out.calls) {
      CallInfo info;
      info.call_handle = 1;
      info.opnum = call.opnum;
      StubRequest req{call.stub, call.little_endian, call.ascii};
      std::vector<uint8_t> stub;
      uint32_t st = call.iface->spec.procedures[call.opnum](info, req, stub);
      std::vector<uint8_t> reply;
      if (st == RPC_S_OK)
        pdu::EncodeResponse(&reply, call.vers_minor, call.call_id, call.context_id, stub, call.max_xmit);
      else
        pdu::EncodeFault(&reply, call.vers_minor, call.call_id, call.context_id, st, false);
    }
    if (out.close) break;
  }
  // Towers straight from the input as well.
  epm::DecodeTower({data, size});
  return 0;
}
