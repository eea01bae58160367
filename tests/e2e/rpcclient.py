"""DCE/RPC client helpers for the end-to-end tests.

Two clients:
- Impacket (Debian's python3-impacket) over TCP to 127.0.0.1:<port> or over
  the Unix socket <runtime dir>/pipe/rpcvtk1 that stands for \\pipe\\rpcvtk1
  (UnixTransport below), with NDR structures of the procedures.
- RawClient: a few dozen lines of connection-oriented PDUs over a socket, for
  what Impacket does not let a test choose: several contexts in one bind,
  big-endian requests, fragment sizes, fault statuses and garbage bytes.
"""
import socket
import struct
import uuid as uuidlib

from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.ndr import NDRCALL, NDRPOINTER, NDRUniConformantArray, NULL
from impacket.dcerpc.v5.dtypes import LONG, CHAR
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import uuidtup_to_bin

VTKRS12 = ("894700df-a7a8-4ca8-abfc-df77a5e1a328", "1.2")
VTKRS11 = ("a6cb9bf1-3b75-11d2-9061-00a0c9843af1", "1.1")
ENUM = ("071c4f80-5fba-11d3-8864-00105a1e8321", "1.0")
NDR = ("8a885d04-1ceb-11c9-9fe8-08002b104860", "2.0")
NDR64 = ("71710533-beba-4937-8319-b5dbef9ccc36", "1.0")

RPC_X_BAD_STUB_DATA = 1783
NCA_S_OP_RNG_ERROR = 0x1C010002
PENDING_HANDLER_STATUS = 1764


# --- Impacket -----------------------------------------------------------------


def recv_exact(sock, n):
    """n bytes from sock; a closed connection raises ConnectionError."""
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("connection closed")
        buf += chunk
    return buf

class UnixTransport(transport.DCERPCTransport):
    """ncacn_np stand-in: a Unix stream socket."""

    def __init__(self, path):
        transport.DCERPCTransport.__init__(self, "localhost", 0)
        self._path = path
        self._sock = None

    def connect(self):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(30)
        self._sock.connect(self._path)
        return 1

    def disconnect(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        return 1

    def send(self, data, forceWriteAndx=0, forceRecv=0):
        self._sock.sendall(data)

    def recv(self, forceRecv=0, count=0):
        if count:
            try:
                return recv_exact(self._sock, count)
            except ConnectionError as e:
                raise DCERPCException(str(e))
        return self._sock.recv(8192)

    def get_socket(self):
        return self._sock


def impacket_connect(port=None, pipe_path=None, max_fragment=None):
    """An Impacket DCE/RPC connection, not yet bound: TCP when port is
    given, else the pipe socket."""
    if port is not None:
        rpctransport = transport.DCERPCTransportFactory("ncacn_ip_tcp:127.0.0.1[%d]" % port)
    else:
        rpctransport = UnixTransport(pipe_path)
    dce = rpctransport.get_dce_rpc()
    dce.connect()
    if max_fragment:
        dce.set_max_fragment_size(max_fragment)
    return dce


def impacket_bind(dce, iface):
    dce.bind(uuidtup_to_bin(iface))
    return dce


# NDR structures of the procedures served in this build.

class LPLONG(NDRPOINTER):
    referent = (("Data", LONG),)


class CHAR_ARRAY(NDRUniConformantArray):
    item = "c"


class LPCHAR_ARRAY(NDRPOINTER):
    referent = (("Data", CHAR_ARRAY),)


def long_ptr(value):
    p = LPLONG()
    p["Data"] = value
    return p


def chars_ptr(data):
    p = LPCHAR_ARRAY()
    p["Data"] = bytes(data)
    return p


class EnumReserved3(NDRCALL):
    opnum = 3
    structure = (("value", LPLONG),)


class EnumReserved3Response(NDRCALL):
    structure = (("value", LPLONG), ("ErrorCode", LONG))


class EnumReserved4(NDRCALL):
    opnum = 4
    structure = (("selector", LONG), ("size", LPLONG), ("buffer", LPCHAR_ARRAY))


class EnumReserved4Response(NDRCALL):
    structure = (("size", LPLONG), ("buffer", LPCHAR_ARRAY), ("ErrorCode", LONG))


# --- Raw PDUs -------------------------------------------------------------------

BIND, BIND_ACK, BIND_NAK, ALTER, ALTER_RESP = 11, 12, 13, 14, 15
REQUEST, RESPONSE, FAULT = 0, 2, 3
FIRST, LAST = 0x01, 0x02


def syntax_bytes(syntax, little_endian=True):
    u = uuidlib.UUID(syntax[0])
    major, minor = (int(x) for x in syntax[1].split("."))
    e = "<" if little_endian else ">"
    return (u.bytes_le if little_endian else u.bytes) + struct.pack(e + "HH", major, minor)


def ndr_long(value, little_endian=True):
    return struct.pack("<i" if little_endian else ">i", value)


class NdrWriter:
    """NDR stub data in either byte order."""

    def __init__(self, little_endian=True):
        self.le = little_endian
        self.b = b""

    def pad(self, n):
        self.b += b"\0" * ((n - len(self.b) % n) % n)
        return self

    def long(self, v):
        self.pad(4)
        self.b += struct.pack("<i" if self.le else ">i", v) if v < 2**31 else struct.pack(
            "<I" if self.le else ">I", v)
        return self

    def raw(self, data):
        self.b += data
        return self

    def string(self, text):
        data = text.encode() + b"\0"
        return self.long(len(data)).long(0).long(len(data)).raw(data)

    def conformant(self, data):
        return self.long(len(data)).raw(data)

    def varying(self, maximum, data):
        return self.long(maximum).long(0).long(len(data)).raw(data)

    def ptr(self, present):
        return self.long(0x20000 if present else 0)


class RawClient:
    def __init__(self, port=None, pipe_path=None, timeout=30):
        if port is not None:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        else:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect(pipe_path)
        self.call_id = 1
        self.max_recv = 5840

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- PDUs

    def header(self, ptype, flags, body_len, call_id, little_endian=True):
        drep = b"\x10\0\0\0" if little_endian else b"\x00\0\0\0"
        e = "<" if little_endian else ">"
        return struct.pack("BBBB", 5, 0, ptype, flags) + drep + struct.pack(
            e + "HHI", 16 + body_len, 0, call_id)

    def send_pdu(self, ptype, flags, body, little_endian=True, call_id=None):
        cid = self.call_id if call_id is None else call_id
        self.sock.sendall(self.header(ptype, flags, len(body), cid, little_endian) + body)

    def recv_exact(self, n):
        return recv_exact(self.sock, n)

    def recv_pdu(self):
        """(ptype, flags, body, little_endian) of one PDU."""
        head = self.recv_exact(16)
        le = (head[4] & 0xF0) == 0x10
        frag_len, auth_len = struct.unpack(("<" if le else ">") + "HH", head[8:12])
        body = self.recv_exact(frag_len - 16)
        return head[2], head[3], body, le

    def is_closed(self, timeout=10):
        """True when the server closes the connection (EOF or reset)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(4096)
                if not data:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    # -- bind / alter_context

    def bind(self, contexts, alter=False, max_xmit=5840, max_recv=5840):
        """contexts: list of (context id, abstract syntax, [transfer syntaxes]).
        Returns (ptype, [(result, reason, transfer syntax bytes)] or nak reason)."""
        body = struct.pack("<HHI", max_xmit, max_recv, 0)
        body += struct.pack("<B3x", len(contexts))
        for ctx_id, abstract, transfers in contexts:
            body += struct.pack("<HB1x", ctx_id, len(transfers)) + syntax_bytes(abstract)
            for t in transfers:
                body += syntax_bytes(t)
        self.send_pdu(ALTER if alter else BIND, FIRST | LAST, body)
        self.call_id += 1
        ptype, flags, reply, le = self.recv_pdu()
        if ptype == BIND_NAK:
            return ptype, struct.unpack("<H", reply[:2])[0]
        max_xmit_ack, max_recv_ack = struct.unpack("<HH", reply[:4])
        self.max_recv = max_recv_ack
        off = 8
        sec_len = struct.unpack("<H", reply[off:off + 2])[0]
        off += 2 + sec_len
        off += (4 - off % 4) % 4
        n = reply[off]
        off += 4
        results = []
        for _ in range(n):
            result, reason = struct.unpack("<HH", reply[off:off + 4])
            results.append((result, reason, reply[off + 4:off + 24]))
            off += 24
        return ptype, results

    def bind_one(self, iface, ctx_id=0):
        ptype, results = self.bind([(ctx_id, iface, [NDR])])
        assert ptype == BIND_ACK and results[0][0] == 0, results
        return self

    # -- calls

    def request(self, opnum, stub, ctx_id=0, little_endian=True, fragment=None):
        """Sends one call (split into stub pieces of `fragment` bytes when
        given) and returns ("response", stub bytes) or ("fault", status)."""
        cid = self.call_id
        self.call_id += 1
        pieces = [stub[i:i + fragment] for i in range(0, len(stub), fragment)] if fragment else [stub]
        if not pieces:
            pieces = [b""]
        e = "<" if little_endian else ">"
        for i, piece in enumerate(pieces):
            flags = (FIRST if i == 0 else 0) | (LAST if i == len(pieces) - 1 else 0)
            body = struct.pack(e + "IHH", len(stub), ctx_id, opnum) + piece
            self.send_pdu(REQUEST, flags, body, little_endian, cid)
        data = b""
        fragments = 0
        while True:
            ptype, flags, body, le = self.recv_pdu()
            fragments += 1
            if ptype == FAULT:
                return "fault", struct.unpack(("<" if le else ">") + "I", body[8:12])[0]
            assert ptype == RESPONSE, ptype
            data += body[8:]
            if flags & LAST:
                self.last_fragments = fragments
                return "response", data

    def call(self, opnum, stub, **kw):
        kind, value = self.request(opnum, stub, **kw)
        assert kind == "response", "fault 0x%x" % value
        return value
