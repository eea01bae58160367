"""The three interfaces on the wire, against the real daemon: binds, calls,
byte orders, fragments, malformed data and refused endpoints."""
import os
import socket
import struct

import pytest

from rpcclient import (ENUM, NDR, NDR64, VTKRS11, VTKRS12, ALTER_RESP, BIND_ACK,
                       NCA_S_OP_RNG_ERROR, PENDING_HANDLER_STATUS, RPC_X_BAD_STUB_DATA,
                       EnumReserved3, EnumReserved4, NdrWriter, NULL, chars_ptr, long_ptr, RawClient,
                       impacket_bind, impacket_connect)

ACCEPTED, PROVIDER_REJECTION = 0, 2
ABSTRACT_NOT_SUPPORTED, TRANSFER_NOT_SUPPORTED = 1, 2
UNKNOWN_IF = ("12345678-1234-1234-1234-123456789abc", "1.0")


def pipe_path(daemon):
    return str(daemon.runtime_dir / "pipe" / "rpcvtk1")


def reserved4(size, data, le=True, selector=7):
    w = NdrWriter(le).long(selector)
    w.ptr(size is not None)
    if size is not None:
        w.long(size)
    w.ptr(data is not None)
    if data is not None:
        w.conformant(data)
    return w.b


def reserved4_reply(size, data):
    w = NdrWriter().ptr(size is not None)
    if size is not None:
        w.long(size)
    w.ptr(data is not None)
    if data is not None:
        w.conformant(data)
    return w.long(0).b


def test_bind_several_contexts_refuses_ndr64_and_unknown_interfaces(daemon):
    with RawClient(port=daemon.port) as c:
        ptype, results = c.bind([
            (0, ENUM, [NDR64]),
            (1, ENUM, [NDR64, NDR]),
            (2, VTKRS12, [NDR]),
            (3, UNKNOWN_IF, [NDR]),
            (4, ("894700df-a7a8-4ca8-abfc-df77a5e1a328", "2.2"), [NDR]),  # other major version
            (5, VTKRS11, [NDR]),
        ])
        assert ptype == BIND_ACK
        assert [(r[0], r[1]) for r in results] == [
            (PROVIDER_REJECTION, TRANSFER_NOT_SUPPORTED),
            (ACCEPTED, 0),
            (ACCEPTED, 0),
            (PROVIDER_REJECTION, ABSTRACT_NOT_SUPPORTED),
            (PROVIDER_REJECTION, ABSTRACT_NOT_SUPPORTED),
            (ACCEPTED, 0),
        ]
        ndr = bytes.fromhex("045d888aeb1cc9119fe808002b10486002000000")
        assert results[1][2] == ndr and results[2][2] == ndr
        # Each accepted context reaches its own interface.
        assert c.call(3, NdrWriter().ptr(True).long(5).b, ctx_id=1) == NdrWriter().ptr(True).long(5).long(0).b
        assert c.request(0, NdrWriter().string("a").long(0).b, ctx_id=2) == ("fault", PENDING_HANDLER_STATUS)
        assert c.request(0, NdrWriter().string("a").long(0).b, ctx_id=5) == ("fault", PENDING_HANDLER_STATUS)


def test_alter_context_adds_an_interface_to_the_association(daemon):
    with RawClient(port=daemon.port) as c:
        c.bind_one(VTKRS12, ctx_id=0)
        ptype, results = c.bind([(1, ENUM, [NDR])], alter=True)
        assert ptype == ALTER_RESP
        assert results[0][0] == ACCEPTED
        assert c.call(3, NdrWriter().ptr(False).b, ctx_id=1) == NdrWriter().ptr(False).long(0).b


@pytest.mark.parametrize("iface,opnum", [(ENUM, 5), (VTKRS12, 15), (VTKRS11, 15), (ENUM, 0xFFFF)])
def test_unknown_opnum_is_a_range_fault(daemon, iface, opnum):
    with RawClient(port=daemon.port) as c:
        c.bind_one(iface)
        assert c.request(opnum, b"\0" * 8) == ("fault", NCA_S_OP_RNG_ERROR)
        # The association stays usable.
        if iface == ENUM:
            assert c.request(3, NdrWriter().ptr(False).b)[0] == "response"


@pytest.mark.parametrize("over", ["tcp", "pipe"])
def test_reserved_procedures_echo_and_give_zero(daemon, over):
    dce = impacket_connect(port=daemon.port) if over == "tcp" else impacket_connect(pipe_path=pipe_path(daemon))
    try:
        impacket_bind(dce, ENUM)

        req = EnumReserved3()
        req["value"] = long_ptr(0x7EADBEEF)
        resp = dce.request(req)
        assert resp["value"] == 0x7EADBEEF
        assert resp["ErrorCode"] == 0

        req = EnumReserved3()
        req["value"] = NULL
        resp = dce.request(req)
        assert resp["ErrorCode"] == 0

        req = EnumReserved4()
        req["selector"] = 9
        req["size"] = long_ptr(3)
        req["buffer"] = chars_ptr(list(b"abc"))
        resp = dce.request(req)
        assert resp["size"] == 3
        assert b"".join(resp["buffer"]) == b"abc"
        assert resp["ErrorCode"] == 0
    finally:
        dce.disconnect()

    # A null size pointer: the buffer has count 0.
    kw = {"port": daemon.port} if over == "tcp" else {"pipe_path": pipe_path(daemon)}
    with RawClient(**kw) as c:
        c.bind_one(ENUM)
        assert c.call(4, reserved4(None, b"")) == reserved4_reply(None, b"")
        assert c.call(4, reserved4(None, None)) == reserved4_reply(None, None)


def test_big_endian_request_is_answered_like_a_little_endian_one(daemon):
    with RawClient(port=daemon.port) as c:
        c.bind_one(ENUM)
        little = c.call(4, reserved4(2, b"xy", le=True, selector=0x01020304))
        big = c.call(4, reserved4(2, b"xy", le=False, selector=0x01020304), little_endian=False)
        assert little == big == reserved4_reply(2, b"xy")
        # A malformed big-endian request is refused all the same.
        bad = NdrWriter(False).long(0).ptr(True).long(3).ptr(True).conformant(b"xy").b
        assert c.request(4, bad, little_endian=False) == ("fault", RPC_X_BAD_STUB_DATA)


def test_request_split_into_small_fragments(daemon):
    data = bytes(range(256)) * 12
    with RawClient(port=daemon.port) as c:
        c.bind_one(ENUM)
        assert c.call(4, reserved4(len(data), data), fragment=100) == reserved4_reply(len(data), data)
    # Impacket splitting its own requests.
    dce = impacket_connect(port=daemon.port, max_fragment=64)
    try:
        impacket_bind(dce, ENUM)
        req = EnumReserved4()
        req["selector"] = 1
        req["size"] = long_ptr(500)
        req["buffer"] = chars_ptr(list(data[:500]))
        resp = dce.request(req)
        assert b"".join(resp["buffer"]) == data[:500]
    finally:
        dce.disconnect()


def test_reply_larger_than_the_fragment_size(daemon):
    data = os.urandom(20000)
    with RawClient(port=daemon.port) as c:
        ptype, results = c.bind([(0, ENUM, [NDR])], max_xmit=1432, max_recv=1432)
        assert results[0][0] == ACCEPTED
        assert c.call(4, reserved4(len(data), data)) == reserved4_reply(len(data), data)
        assert c.last_fragments > 1
    dce = impacket_connect(pipe_path=pipe_path(daemon))
    try:
        impacket_bind(dce, ENUM)
        req = EnumReserved4()
        req["selector"] = 1
        req["size"] = long_ptr(len(data))
        req["buffer"] = chars_ptr(list(data))
        resp = dce.request(req)
        assert b"".join(resp["buffer"]) == data
    finally:
        dce.disconnect()


KDUL_SET_OPERATION = 11


@pytest.mark.parametrize("what,iface,opnum,stub", [
    ("size and buffer count differ", ENUM, 4, reserved4(3, b"ab")),
    ("null size with a counted buffer", ENUM, 4, reserved4(None, b"a")),
    ("short data", ENUM, 3, NdrWriter().ptr(True).b),
    ("text without terminator", VTKRS12, 0, NdrWriter().long(2).long(0).long(2).raw(b"ab").long(0).b),
    ("actual count above maximum", VTKRS12, KDUL_SET_OPERATION,
     NdrWriter().long(1).long(1).long(1001).varying(1000, b"\1" * 1000).b[:-1000 - 4]
     + struct.pack("<I", 1001) + b"\1" * 1001),
    ("old write above its 1,280,000-byte maximum", VTKRS11, 2,
     NdrWriter().long(1).long(1280000).long(0).long(1280001).b),
])
def test_malformed_request_is_bad_stub_data(daemon, what, iface, opnum, stub):
    with RawClient(port=daemon.port) as c:
        c.bind_one(iface)
        assert c.request(opnum, stub) == ("fault", RPC_X_BAD_STUB_DATA), what
        # The connection goes on serving.
        if iface == ENUM:
            assert c.request(3, NdrWriter().ptr(False).b)[0] == "response"


def test_well_formed_request_of_a_pending_procedure_reaches_its_stub(daemon):
    # Counterpart of the case above: the same procedure with fitting data is
    # parsed and answered by the handler's place, not refused as bad data.
    with RawClient(port=daemon.port) as c:
        c.bind_one(VTKRS12)
        stub = NdrWriter().long(1).long(1).long(3).varying(1000, b"abc").b
        kind, reply = c.request(KDUL_SET_OPERATION, stub)
        assert kind == "response" and reply[-4:] == b"\0\0\0\0"  # no entry 1: result 0


@pytest.mark.parametrize("garbage", [
    b"GET / HTTP/1.0\r\n\r\n",
    b"\x05\x00\x0b\x03\x10\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00",  # frag_len below the header
    bytes(range(256)) * 4,
])
def test_garbage_bytes_close_the_connection_and_the_daemon_goes_on(daemon, garbage):
    with RawClient(port=daemon.port) as bystander:
        bystander.bind_one(ENUM)
        with RawClient(port=daemon.port) as c:
            c.sock.sendall(garbage)
            assert c.is_closed()
        # Another connection, opened before, is untouched; new ones work too.
        assert bystander.request(3, NdrWriter().ptr(False).b)[0] == "response"
    with RawClient(pipe_path=pipe_path(daemon)) as c:
        c.sock.sendall(garbage)
        assert c.is_closed()
    with RawClient(port=daemon.port) as c:
        c.bind_one(ENUM)
        assert c.request(3, NdrWriter().ptr(False).b)[0] == "response"
    assert daemon.running()


def hold_port(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


def test_taken_port_leaves_the_pipe(daemon_factory):
    from daemon import free_port
    port = free_port()
    holder = hold_port(port)
    try:
        d = daemon_factory(product={"RPCPort": str(port)}).start()
        messages = d.event_messages()
        assert any(m.endswith(" Tpc/Ip can not be used") for m in messages), messages
        assert "Successfully registered Named pipe protocol" in messages
        with RawClient(pipe_path=pipe_path(d)) as c:
            c.bind_one(ENUM)
            assert c.call(3, NdrWriter().ptr(True).long(1).b) == NdrWriter().ptr(True).long(1).long(0).b
    finally:
        holder.close()


def test_both_protocol_sequences_refused_fails_the_start(daemon_factory):
    from daemon import free_port
    port = free_port()
    holder = hold_port(port)
    try:
        d = daemon_factory(product={"RPCPort": str(port)})
        d.runtime_dir.mkdir(parents=True, exist_ok=True)
        (d.runtime_dir / "pipe").write_text("not a folder")  # the pipe folder cannot be made
        d.start(wait=None)
        assert d.wait_exit() is not None
        assert d.wait_for_event("RosnikServer failed to start", timeout=5), d.describe()
        messages = d.event_messages()
        assert any(m.endswith(" NamedPipes can not be used") for m in messages), messages
        assert any(m.endswith(" Tpc/Ip can not be used") for m in messages), messages
        assert "Successfully registered interfaces" in messages
    finally:
        holder.close()


def test_endpoint_mapper_maps_the_three_interfaces_to_the_tcp_port(daemon_factory):
    from daemon import free_port
    from impacket.dcerpc.v5 import epm, transport
    from impacket.uuid import uuidtup_to_bin
    epm_port = free_port()
    d = daemon_factory(env={"VTKUSERS_EPM_PORT": str(epm_port)}).start()
    assert "Successfully registered endpoints" in d.event_messages()
    for iface in (VTKRS11, ENUM, VTKRS12):
        dce = transport.DCERPCTransportFactory("ncacn_ip_tcp:127.0.0.1[%d]" % epm_port).get_dce_rpc()
        dce.connect()
        try:
            binding = epm.hept_map("127.0.0.1", uuidtup_to_bin(iface), protocol="ncacn_ip_tcp", dce=dce)
        finally:
            dce.disconnect()
        assert binding.endswith("[%d]" % d.port), binding


def test_endpoint_mapper_port_taken_leaves_the_service_running(daemon_factory):
    from daemon import free_port
    epm_port = free_port()
    holder = hold_port(epm_port)
    try:
        d = daemon_factory(env={"VTKUSERS_EPM_PORT": str(epm_port)}).start()
        messages = d.event_messages()
        for name in ("VTKRS11", "Enum", "VTKRS12"):
            assert f"Unable to register the {name} endpoint" in messages
        with RawClient(port=d.port) as c:
            c.bind_one(ENUM)
            assert c.request(3, NdrWriter().ptr(False).b)[0] == "response"
    finally:
        holder.close()


def test_start_up_lines_in_order_and_types(daemon):
    events = [(e.type, e.message) for e in daemon.events()]
    wanted = [
        ("SUCCESS", "Successfully registered interfaces"),
        ("SUCCESS", "Successfully registered Named pipe protocol"),
        ("SUCCESS", "Successfully registered the Tcp/Ip protocol"),
        ("SUCCESS", "Unable to register the VTKRS11 endpoint"),  # the mapper is off in tests
        ("SUCCESS", "Unable to register the Enum endpoint"),
        ("SUCCESS", "Unable to register the VTKRS12 endpoint"),
    ]
    positions = [events.index(w) for w in wanted]
    assert positions == sorted(positions), events
    listening = [i for i, (t, m) in enumerate(events)
                 if t == "INFORMATION" and m.startswith("Thread RPC server is now listening id = ")]
    assert listening and listening[0] > positions[-1], events


def test_call_beyond_the_biggest_legal_request_is_refused_not_buffered(daemon):
    legal = os.urandom(64 * 1024)  # the reserved buffer's limit
    with RawClient(port=daemon.port) as c:
        c.bind_one(ENUM)
        assert c.call(4, reserved4(len(legal), legal), fragment=4000) == reserved4_reply(len(legal), legal)
        too_big = b"\1" * (64 * 1024 + 1)
        kind, status = c.request(4, reserved4(len(too_big), too_big), fragment=4000)
        assert kind == "fault"
        assert c.request(3, NdrWriter().ptr(False).b)[0] == "response"


@pytest.mark.parametrize("setting", ["0", "abc", "00"])
def test_rpc_port_without_a_number_falls_back_to_34346(daemon_factory, setting):
    try:
        probe = hold_port(34346)
    except OSError:
        pytest.skip("port 34346 is in use on this machine")
    probe.close()
    d = daemon_factory(product={"RPCPort": setting}).start()
    assert "Successfully registered the Tcp/Ip protocol" in d.event_messages()
    with RawClient(port=34346) as c:
        c.bind_one(ENUM)
        assert c.request(3, NdrWriter().ptr(False).b)[0] == "response"
