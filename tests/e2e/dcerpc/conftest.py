"""Harness for the DCE/RPC runtime's end-to-end tests.

Starts dcerpc_testserver (built under a build directory; DCERPC_TESTSERVER
names it explicitly) on 127.0.0.1 with a port picked here and its own
runtime folder, and talks to it with Impacket over TCP and over the Unix
socket that stands for \\pipe\\rpcvtk1.
"""
import glob
import os
import socket
import struct
import subprocess

import pytest
from impacket.dcerpc.v5 import transport as imp_transport
from impacket.dcerpc.v5.rpcrt import DCERPC_v5, MSRPCRequestHeader, MSRPCHeader, MSRPC_REQUEST
from impacket.uuid import uuidtup_to_bin

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TOY = ("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e11", "1.0")
CONTROL = ("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e12", "1.0")
NDR = ("8a885d04-1ceb-11c9-9fe8-08002b104860", "2.0")
NDR64 = ("71710533-beba-4937-8319-b5dbef9ccc36", "1.0")

FAULT = 3
RESPONSE = 2


def find_server():
    explicit = os.environ.get("DCERPC_TESTSERVER")
    if explicit:
        return explicit
    found = glob.glob(os.path.join(REPO, "build*", "tests", "unit", "dcerpc", "dcerpc_testserver"))
    if not found:
        pytest.skip("dcerpc_testserver is not built")
    return max(found, key=os.path.getmtime)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UnixTransport(imp_transport.TCPTransport):
    """Impacket's TCP transport over a Unix stream socket."""

    def __init__(self, path):
        super().__init__("localhost", 0)
        self.path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(self.path)
        self._TCPTransport__socket = s
        return 1

    def recv(self, forceRecv=0, count=0):
        return super().recv(forceRecv, count) if not count else recv_exact(self.get_socket(), count)


class ClosingTcpTransport(imp_transport.TCPTransport):
    """Impacket's TCP transport that reports a closed connection instead of
    spinning on it."""

    def recv(self, forceRecv=0, count=0):
        return super().recv(forceRecv, count) if not count else recv_exact(self.get_socket(), count)


def recv_exact(sock, count):
    """count bytes from sock; a closed connection is an error, not a spin."""
    buf = b""
    while len(buf) < count:
        chunk = sock.recv(count - len(buf))
        if not chunk:
            raise ConnectionError("connection closed")
        buf += chunk
    return buf


class Server:
    def __init__(self, tmp_path, **options):
        self.port = free_port()
        self.runtime = tmp_path / "run"
        self.pipe_dir = self.runtime / "pipe"
        self.pipe_dir.mkdir(parents=True)
        self.pipe = str(self.pipe_dir / "rpcvtk1")
        self.epm_port = free_port() if options.pop("epm", False) else 0
        args = [find_server(), "--port", str(self.port), "--pipe-dir", str(self.pipe_dir),
                "--epm-port", str(self.epm_port)]
        for k, v in options.items():
            args += ["--" + k.replace("_", "-"), str(v)]
        env = dict(os.environ, VTKUSERS_RUNTIME_DIR=str(self.runtime))
        self.stderr_path = tmp_path / "server.log"
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.stderr_path, "wb"), env=env)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("READY"):
            self.proc.kill()
            raise RuntimeError("server did not start: " + self.log())

    def log(self):
        return self.stderr_path.read_text(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def transport(self, kind):
        if kind == "tcp":
            t = ClosingTcpTransport("127.0.0.1", self.port)
        else:
            t = UnixTransport(self.pipe)
        return t

    def dce(self, kind="tcp", iface=TOY):
        t = self.transport(kind)
        dce = DCERPC_v5(t)
        dce.connect()
        if iface:
            dce.bind(uuidtup_to_bin(iface))
        return dce

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
        return self.proc.wait(timeout=30)


@pytest.fixture
def start_server(tmp_path):
    servers = []

    def start(**options):
        s = Server(tmp_path / str(len(servers)), **options)
        servers.append(s)
        return s

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.proc.stdin.close()
            try:
                s.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                s.proc.kill()
                s.proc.wait()


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture(params=["tcp", "unix"])
def kind(request):
    return request.param


# ---- raw PDUs built with Impacket's structures ----

def read_pdu(sock):
    head = recv_exact(sock, 16)
    little = head[4] & 0x10
    frag_len = struct.unpack("<H" if little else ">H", head[8:10])[0]
    return head + recv_exact(sock, frag_len - 16)


def raw_request(call_id, ctx_id, opnum, stub, flags=3):
    req = MSRPCRequestHeader()
    req["type"] = MSRPC_REQUEST
    req["flags"] = flags
    req["call_id"] = call_id
    req["ctx_id"] = ctx_id
    req["op_num"] = opnum
    req["alloc_hint"] = len(stub)
    req["pduData"] = stub
    return req.get_packet()


def read_reply(sock):
    """('response', stub) after reassembly, or ('fault', status)."""
    stub = b""
    while True:
        pdu = read_pdu(sock)
        ptype, flags = pdu[2], pdu[3]
        if ptype == FAULT:
            return "fault", struct.unpack("<L", pdu[24:28])[0]
        assert ptype == RESPONSE, ptype
        stub += pdu[24:]
        if flags & 2:
            return "response", stub
