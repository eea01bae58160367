"""End-to-end tests of the DCE/RPC runtime with Impacket as the client."""
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest
from impacket.dcerpc.v5 import epm
from impacket.dcerpc.v5.rpcrt import (CtxItem, DCERPCException, MSRPCBind, MSRPCBindAck, MSRPCHeader,
                                      MSRPC_BIND, MSRPC_BINDACK)
from impacket.uuid import uuidtup_to_bin

from conftest import CONTROL, NDR, NDR64, TOY, raw_request, read_pdu, read_reply

NCA_S_OP_RNG_ERROR = 0x1C010002
NCA_S_PROTO_ERROR = 0x1C01000B
NCA_S_SERVER_TOO_BUSY = 0x1C010014
RPC_X_BAD_STUB_DATA = 1783
UNKNOWN = ("11111111-2222-3333-4444-555555555555", "1.0")
FEATURES = "6cb71c2c-9812-4540-0300-000000000000"  # keep-connection-on-orphan and multiplexing asked


def call(dce, opnum, stub, ctx=0):
    sock = dce.get_rpc_transport().get_socket()
    call.next_id = getattr(call, "next_id", 100) + 1
    sock.sendall(raw_request(call.next_id, ctx, opnum, stub))
    return read_reply(sock)


def test_bind_several_contexts_ndr64_refused_ndr_accepted(server, kind):
    t = server.transport(kind)
    t.connect()
    bind = MSRPCBind()
    for ctx_id, (iface, syntax) in enumerate([(TOY, NDR64), (TOY, NDR), (UNKNOWN, NDR), (TOY, (FEATURES, "1.0"))]):
        item = CtxItem()
        item["ContextID"] = ctx_id
        item["TransItems"] = 1
        item["AbstractSyntax"] = uuidtup_to_bin(iface)
        item["TransferSyntax"] = uuidtup_to_bin(syntax)
        bind.addCtxItem(item)
    packet = MSRPCHeader()
    packet["type"] = MSRPC_BIND
    packet["pduData"] = bind.getData()
    packet["call_id"] = 1
    sock = t.get_socket()
    sock.sendall(packet.get_packet())
    resp = MSRPCHeader(read_pdu(sock))
    assert resp["type"] == MSRPC_BINDACK
    ack = MSRPCBindAck(resp.getData())
    assert ack["assoc_group"] != 0
    assert ack["max_tfrag"] == 4280 and ack["max_rfrag"] == 4280
    results = [(ack.getCtxItem(i + 1)["Result"], ack.getCtxItem(i + 1)["Reason"]) for i in range(ack["ctx_num"])]
    assert results == [(2, 2), (0, 0), (2, 1), (3, 2)]
    assert ack.getCtxItem(2)["TransferSyntax"] == uuidtup_to_bin(NDR)
    # Context 1 serves, context 0 was refused.
    sock.sendall(raw_request(2, 1, 0, b"ping"))
    assert read_reply(sock) == ("response", b"ping")
    sock.sendall(raw_request(3, 0, 0, b"ping"))
    assert read_reply(sock) == ("fault", NCA_S_PROTO_ERROR)


def test_alter_context_and_unknown_interface(server, kind):
    dce = server.dce(kind)
    control = dce.alter_ctx(uuidtup_to_bin(CONTROL))
    control.call(0, b"")
    assert control.recv() == b"\0\0\0\0"
    dce.call(0, b"still here")
    assert dce.recv() == b"still here"
    with pytest.raises(DCERPCException, match="abstract_syntax_not_supported"):
        dce.alter_ctx(uuidtup_to_bin(UNKNOWN))
    with pytest.raises(DCERPCException, match="abstract_syntax_not_supported"):
        server.dce(kind, iface=UNKNOWN)


def test_faults_leave_the_connection_usable(start_server, kind):
    server = start_server(max_request=1000)
    dce = server.dce(kind)
    cases = [
        (99, b"", NCA_S_OP_RNG_ERROR),           # unknown opnum
        (1, b"\x01", RPC_X_BAD_STUB_DATA),       # the procedure refuses short data
        (0, b"x" * 1001, RPC_X_BAD_STUB_DATA),   # beyond the interface's request limit
    ]
    for opnum, stub, status in cases:
        assert call(dce, opnum, stub) == ("fault", status)
        assert call(dce, 0, b"ok") == ("response", b"ok")
    assert call(dce, 0, b"ok", ctx=7) == ("fault", NCA_S_PROTO_ERROR)  # unknown context


def test_call_info_and_handles(server, kind):
    dce = server.dce(kind)
    handles = set()
    for _ in range(3):
        status, stub = call(dce, 3, b"")
        assert status == "response"
        little, handle = struct.unpack("<LL", stub[:8])
        assert little == 1 and handle != 0
        handles.add(handle)
        text = stub[8:].decode()
    assert len(handles) == 3
    if kind == "tcp":
        assert text == "ncacn_ip_tcp|127.0.0.1|%d" % server.port
    else:
        assert text == "ncacn_np||\\pipe\\rpcvtk1"


def test_big_endian_request(server):
    dce = server.dce("tcp")
    sock = dce.get_rpc_transport().get_socket()
    for opnum, stub, expect in [(2, struct.pack(">L", 300), bytes((i * 7) & 0xFF for i in range(300))),
                                (3, b"", None)]:
        header = struct.pack(">BBBB4sHHL", 5, 0, 0, 3, b"\x00\x00\x00\x00", 24 + len(stub), 0, 0x0A0B0C0D)
        body = struct.pack(">LHH", len(stub), 0, opnum) + stub
        sock.sendall(header + body)
        first = read_pdu(sock)
        assert struct.unpack("<L", first[12:16])[0] == 0x0A0B0C0D  # call id echoed, reply little-endian
        sock_status, reply = "response", first[24:]
        while not first[3] & 2:
            first = read_pdu(sock)
            reply += first[24:]
        if expect is not None:
            assert reply == expect
        else:
            assert struct.unpack("<L", reply[:4])[0] == 0  # handed over as big-endian


def test_request_in_small_fragments(server, kind):
    dce = server.dce(kind)
    dce.set_max_fragment_size(16)
    data = bytes(range(256)) * 20
    dce.call(0, data)
    assert dce.recv() == data


@pytest.mark.parametrize("size", [4256, 4257, 100000, 1280000])
def test_reply_larger_than_the_fragment(server, kind, size):
    dce = server.dce(kind)
    sock = dce.get_rpc_transport().get_socket()
    sock.sendall(raw_request(9, 0, 2, struct.pack("<L", size)))
    stub, frags = b"", 0
    while True:
        pdu = read_pdu(sock)
        assert len(pdu) <= 4280
        frags += 1
        stub += pdu[24:]
        if pdu[3] & 2:
            break
    assert stub == bytes((i * 7) & 0xFF for i in range(size))
    assert frags == -(-size // 4256) if size else 1


def test_garbage_closes_only_that_connection(server, kind):
    other = server.dce(kind)
    if kind == "tcp":
        s = socket.create_connection(("127.0.0.1", server.port))
    else:
        s = socket.socket(socket.AF_UNIX)
        s.connect(server.pipe)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n" + bytes(range(256)))
    s.settimeout(10)
    assert s.recv(100) == b""
    assert call(other, 0, b"alive") == ("response", b"alive")
    assert call(server.dce(kind), 0, b"new") == ("response", b"new")
    assert "connection closed" in server.log()


def test_bind_with_authentication_is_refused(server):
    dce = server.dce("tcp", iface=None)
    dce.set_credentials("user", "password")
    dce.set_auth_level(2)  # connect
    with pytest.raises(DCERPCException, match="Authentication type not recognized"):
        dce.bind(uuidtup_to_bin(TOY))
    assert "no authentication service" in server.log()


def held(server):
    dce = server.dce("tcp", iface=CONTROL)
    return struct.unpack("<L", call(dce, 0, b"")[1])[0]


def wait_held(server, n):
    for _ in range(500):
        if held(server) == n:
            return
        time.sleep(0.02)
    raise AssertionError("calls were not held")


def test_server_too_busy(start_server):
    server = start_server(if_max_calls=2)
    holders = [server.dce("tcp") for _ in range(2)]
    for d in holders:
        d.get_rpc_transport().get_socket().sendall(raw_request(1, 0, 4, struct.pack("<L", 30000)))
    wait_held(server, 2)
    assert call(server.dce("unix"), 0, b"x") == ("fault", NCA_S_SERVER_TOO_BUSY)
    control = server.dce("tcp", iface=CONTROL)
    call(control, 1, b"")
    for d in holders:
        assert read_reply(d.get_rpc_transport().get_socket()) == ("response", struct.pack("<L", 1))
    assert call(server.dce("tcp"), 0, b"x") == ("response", b"x")


def test_connections_are_served_while_every_call_thread_is_busy(start_server):
    # Room for three held calls and one more: the three holders and the
    # control calls use every call thread the server may have.
    server = start_server(max_calls=4, if_max_calls=3, min_threads=1)
    assert call(server.dce("tcp"), 0, b"first") == ("response", b"first")
    holders = [server.dce("tcp") for _ in range(3)]
    for d in holders:
        d.get_rpc_transport().get_socket().sendall(raw_request(1, 0, 4, struct.pack("<L", 30000)))
    wait_held(server, 3)
    for _ in range(3):
        assert call(server.dce("unix"), 0, b"x") == ("fault", NCA_S_SERVER_TOO_BUSY)
        assert held(server) == 3
    control = server.dce("tcp", iface=CONTROL)
    call(control, 1, b"")
    for d in holders:
        assert read_reply(d.get_rpc_transport().get_socket()) == ("response", struct.pack("<L", 1))
    for kind in ("tcp", "unix"):
        assert call(server.dce(kind), 0, b"x") == ("response", b"x")


def test_stop_while_a_call_runs(server, kind):
    dce = server.dce(kind)
    sock = dce.get_rpc_transport().get_socket()
    sock.sendall(raw_request(1, 0, 4, struct.pack("<L", 1500)))
    wait_held(server, 1)
    server.proc.send_signal(signal.SIGTERM)
    # The call in progress finishes and its reply arrives.
    assert read_reply(sock) == ("response", struct.pack("<L", 0))
    assert server.proc.wait(timeout=30) == 0
    with pytest.raises(OSError):
        if kind == "tcp":
            socket.create_connection(("127.0.0.1", server.port), timeout=5)
        else:
            socket.socket(socket.AF_UNIX).connect(server.pipe)


def test_endpoint_mapper(start_server):
    server = start_server(epm=True)
    from impacket.dcerpc.v5.rpcrt import DCERPC_v5
    from conftest import ClosingTcpTransport
    for protocol, expect in [("ncacn_ip_tcp", "ncacn_ip_tcp:127.0.0.1[%d]" % server.port),
                             ("ncacn_np", "ncacn_np:127.0.0.1[\\PIPE\\rpcvtk1]")]:
        dce = DCERPC_v5(ClosingTcpTransport("127.0.0.1", server.epm_port))
        dce.connect()
        assert epm.hept_map("127.0.0.1", uuidtup_to_bin(TOY), protocol=protocol, dce=dce) == expect
    dce = DCERPC_v5(ClosingTcpTransport("127.0.0.1", server.epm_port))
    dce.connect()
    with pytest.raises(DCERPCException):
        epm.hept_map("127.0.0.1", uuidtup_to_bin(UNKNOWN), protocol="ncacn_ip_tcp", dce=dce)
    dce = DCERPC_v5(ClosingTcpTransport("127.0.0.1", server.epm_port))
    dce.connect()
    entries = epm.hept_lookup(None, dce=dce)
    towers = [epm.PrintStringBinding(e["tower"]["Floors"]) for e in entries]
    assert towers == ["ncacn_ip_tcp:127.0.0.1[%d]" % server.port, "ncacn_np:%s[\\PIPE\\rpcvtk1]" % socket.gethostname()]


@pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is not installed")
def test_capture_dissects_cleanly(server, tmp_path):
    capture = tmp_path / "dcerpc.pcapng"
    tshark = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", "tcp port %d" % server.port, "-w", str(capture)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # tshark says "Capturing on" once the capture runs.
    line = b""
    while b"Capturing on" not in line:
        line = tshark.stderr.readline()
        if not line:
            pytest.skip("tshark cannot capture here")
    time.sleep(1)  # the capture process opens the interface after that line
    dce = server.dce("tcp")
    dce.alter_ctx(uuidtup_to_bin(CONTROL))
    call(dce, 0, b"x" * 100)
    call(dce, 2, struct.pack("<L", 20000))
    call(dce, 99, b"")
    dce.set_max_fragment_size(64)
    dce.call(0, b"y" * 500)
    dce.recv()
    time.sleep(0.5)  # let the last packets reach the capture
    tshark.send_signal(signal.SIGINT)
    tshark.wait(timeout=30)
    out = subprocess.run(["tshark", "-r", str(capture), "-d", "tcp.port==%d,dcerpc" % server.port,
                          "-Y", "_ws.malformed"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    frames = subprocess.run(["tshark", "-r", str(capture), "-d", "tcp.port==%d,dcerpc" % server.port,
                             "-Y", "dcerpc"], capture_output=True, text=True, timeout=60)
    assert "Bind_ack" in frames.stdout and "Fault" in frames.stdout


def test_pipelined_big_replies_to_a_slow_reader(server, kind):
    """Replies that do not fit the socket wait in the connection's queue and
    go out whole, one call's fragments never mixed with another's, while
    other connections are served."""
    size = 8_000_000  # three of them overflow both sockets' buffers
    slow = server.dce(kind)
    sock = slow.get_rpc_transport().get_socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    for call_id in (21, 22, 23):
        sock.sendall(raw_request(call_id, 0, 2, struct.pack("<L", size)))
    time.sleep(0.5)  # let the server fill the socket and queue the rest
    other = server.dce(kind)
    other.call(0, b"still served")
    assert other.recv() == b"still served"
    expected = (bytes((i * 7) & 0xFF for i in range(256)) * (size // 256 + 1))[:size]
    replies = {}
    for _ in range(3):
        pdu = read_pdu(sock)
        call_id = struct.unpack_from("<L", pdu, 12)[0]
        assert pdu[3] & 1 and call_id not in replies
        pieces = [pdu[24:]]
        while not pdu[3] & 2:
            pdu = read_pdu(sock)
            assert struct.unpack_from("<L", pdu, 12)[0] == call_id
            pieces.append(pdu[24:])
        replies[call_id] = b"".join(pieces)
    assert sorted(replies) == [21, 22, 23]
    assert all(stub == expected for stub in replies.values())
