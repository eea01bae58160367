"""The user-machine list procedures over the wire: the list read's size
protocol, queued operations taken and peeked by entry id, the reported values,
the idle flush, and the list surviving a restart in kdul.dat."""
import re
import signal
import struct

import pytest
from impacket.dcerpc.v5.rpcrt import DCERPCException

from daemon import SERVICE_RUNNING
from rpcclient import VTKRS11, VTKRS12, NdrWriter, impacket_bind, impacket_connect

HEADER = (b"Vorlane Keltran Dovrist Users List File   for Vorlane Keltran Dovrist "
          b"version 4.1 (c)2000 Vorlane Tamix Corp.")
GET_LIST, SET_OPERATION, GET_NEXT, PEEK, FLUSH = 10, 11, 12, 13, 14


def record(user, machine, code10=0, code8=0, stamp=0, pending=0, entry_id=1):
    return (struct.pack("<I", entry_id) + user.encode().ljust(21, b"\0")
            + machine.encode().ljust(31, b"\0")
            + struct.pack("<BBHII", 0, code10, code8, stamp, pending))


def kdul_image(entries):
    """entries: [(user, machine, [(code, data), ...])], in file order."""
    image = HEADER.ljust(128, b"\0")
    for user, machine, ops in entries:
        image += record(user, machine, pending=len(ops)) + struct.pack("<I", len(ops))
        for i, (code, data) in enumerate(ops):
            image += struct.pack("<iiII", code, len(data), 1, int(i + 1 < len(ops))) + data
    return image


def parse_records(buf):
    out = []
    for off in range(0, len(buf) - len(buf) % 68, 68):
        r = buf[off:off + 68]
        if r == b"\0" * 68:
            break
        entry_id, = struct.unpack_from("<I", r, 0)
        user = r[4:25].split(b"\0")[0].decode()
        machine = r[25:56].split(b"\0")[0].decode()
        code10, code8 = r[57], struct.unpack_from("<H", r, 58)[0]
        out.append((entry_id, user, machine, code10, code8))
    return out


class Kdul:
    """Raw calls of the five procedures through Impacket."""

    def __init__(self, daemon, iface=VTKRS12, pipe=False):
        kw = {"pipe_path": str(daemon.runtime_dir / "pipe" / "rpcvtk1")} if pipe else {"port": daemon.port}
        self.dce = impacket_bind(impacket_connect(**kw), iface)
        self.old = iface == VTKRS11

    def _call(self, opnum, stub):
        self.dce.call(opnum, stub)
        return self.dce.recv()

    def get_list(self, size):
        """(result, the bytes of the buffer that the reply describes)."""
        reply = self._call(GET_LIST, NdrWriter().long(size).b)
        if self.old:
            maximum, offset, actual = struct.unpack_from("<III", reply, 0)
            assert (maximum, offset) == (1280000, 0)
            data = reply[12:12 + actual]
        else:
            count, = struct.unpack_from("<I", reply, 0)
            assert count == size
            data = reply[4:4 + count]
        return struct.unpack("<i", reply[-4:])[0], data

    def set_operation(self, entry_id, code, data):
        stub = NdrWriter().long(entry_id).long(code).long(len(data)).varying(1000, data).b
        return struct.unpack("<i", self._call(SET_OPERATION, stub)[-4:])[0]

    def _fetch(self, opnum, head, size):
        stub = head.long(4).long(size).long(0).long(0).long(0).b
        reply = self._call(opnum, stub)
        count, s0 = struct.unpack_from("<Ii", reply, 0)
        assert count == 4
        maximum, offset, actual = struct.unpack_from("<III", reply, 20)
        assert (maximum, offset) == (1000, 0)
        data = reply[32:32 + actual]
        return struct.unpack("<i", reply[-4:])[0], s0, data

    def take(self, entry_id, size=-7):
        return self._fetch(GET_NEXT, NdrWriter().long(entry_id), size)

    def peek(self, entry_id, index, size=-7):
        return self._fetch(PEEK, NdrWriter().long(entry_id).long(index), size)

    def flush(self, limit):
        return struct.unpack("<i", self._call(FLUSH, NdrWriter().long(limit).b)[-4:])[0]


@pytest.fixture
def three_machines(daemon_factory):
    d = daemon_factory()
    (d.data_dir / "kdul.dat").write_bytes(kdul_image([
        ("alice", "WS-A", [(21, b"first"), (22, b""), (23, b"x" * 1000)]),
        ("bob", "WS-B", []),
        ("carol", "WS-C", []),
    ]))
    return d.start()


@pytest.mark.parametrize("iface,pipe", [(VTKRS12, False), (VTKRS11, False), (VTKRS12, True)],
                         ids=["tcp", "old-interface", "pipe"])
def test_list_read_size_protocol(three_machines, iface, pipe):
    k = Kdul(three_machines, iface, pipe)
    # Loading reverses the stored order and gives ids anew in load order.
    assert k.get_list(0)[0] == 204
    result, data = k.get_list(204)
    assert result == 3
    assert parse_records(data) == [(1003, "carol", "WS-C", 0, 0), (1002, "bob", "WS-B", 0, 0),
                                   (1001, "alice", "WS-A", 0, 0)]
    result, data = k.get_list(300)
    assert result == 3 and data[204:] == b"\0" * 96
    assert k.get_list(100)[0] == 0


def test_old_list_read_above_its_buffer_is_refused(three_machines):
    k = Kdul(three_machines, VTKRS11)
    result, data = k.get_list(1280001)
    assert result == -1 and data == b""
    result, data = k.get_list(1280000)
    assert result == 3 and len(data) == 1280000


def test_operations_are_taken_in_order_and_peeks_leave_them(three_machines):
    k = Kdul(three_machines)
    assert k.peek(1001, 1) == (22, 0, b"")
    assert k.peek(1001, 2) == (23, 1000, b"x" * 1000)
    assert k.peek(1001, 3) == (0, -7, b"")
    assert k.take(1001) == (21, 5, b"first")
    assert k.take(1001) == (22, 0, b"")
    assert k.set_operation(1001, 24, b"queued over the wire") == 1
    assert k.take(1001) == (23, 1000, b"x" * 1000)
    assert k.take(1001) == (24, 20, b"queued over the wire")
    # Empty queue and unknown id: 0, the size as the client sent it.
    assert k.take(1001) == (0, -7, b"")
    assert k.take(4242) == (0, -7, b"")
    assert k.set_operation(4242, 24, b"") == 0


def test_codes_that_act_on_the_entry(three_machines):
    k = Kdul(three_machines)
    assert k.set_operation(1002, 8, b"70000") == 70000
    assert k.set_operation(1002, 10, struct.pack("<I", 2)) == 2
    _, data = k.get_list(204)
    assert (1002, "bob", "WS-B", 2, 4464) in parse_records(data)
    assert k.set_operation(1001, 7, b"") == 1          # removes alice with her queue
    assert k.take(1001) == (0, -7, b"")
    assert k.get_list(0)[0] == 136


def test_flush_limits(three_machines):
    k = Kdul(three_machines)
    assert k.flush(-1) == 0                            # 4294967295 ms: nothing is idle
    assert k.get_list(0)[0] == 204


def test_malformed_operation_data_is_refused(three_machines):
    k = Kdul(three_machines)
    stub = NdrWriter().long(1001).long(24).long(5).varying(1000, b"abc").b  # length disagrees
    with pytest.raises(DCERPCException) as e:
        k._call(SET_OPERATION, stub)
    assert "1783" in str(e.value) or "rpc_x_bad_stub_data" in str(e.value).lower()


@pytest.mark.parametrize("control", [signal.SIGTERM, signal.SIGPWR], ids=["stop", "shutdown"])
def test_queued_operations_survive_a_restart(daemon_factory, control):
    d = daemon_factory()
    (d.data_dir / "kdul.dat").write_bytes(kdul_image([("alice", "WS-A", [])]))
    d.start()
    k = Kdul(d)
    assert k.set_operation(1001, 31, b"keep me") == 1
    assert k.set_operation(1001, 8, b"1234") == 1234
    k.dce.disconnect()
    d.stop(control)

    runs = sum(r.state == SERVICE_RUNNING for r in d.status_records())
    d.start(wait=None)
    assert d.wait_for_state(SERVICE_RUNNING, count=runs + 2)
    k = Kdul(d)
    _, data = k.get_list(68)
    assert parse_records(data) == [(1001, "alice", "WS-A", 0, 1234)]
    assert k.take(1001) == (31, 7, b"keep me")


def test_trace_lines_carry_the_client_address_over_tcp_only(daemon_factory):
    d = daemon_factory(trace=True).start()
    Kdul(d).get_list(0)
    Kdul(d, pipe=True).flush(-1)
    line = r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d tid:\d+ "
    assert d.wait_for_trace(lambda ls: any(re.fullmatch(
        line + r"CNA:127\.0\.0\.1 - 0x[0-9A-F]{8} - KDULGetList", l) for l in ls), 10)
    assert d.wait_for_trace(lambda ls: any(re.fullmatch(
        line + r" - 0x[0-9A-F]{8} - KDUL Flush", l) for l in ls), 10)
    # The get-list handler also echoes its line on standard output.
    assert re.search(r"^0x[0-9A-F]{8} - KDULGetList$", d.output(), re.M)


def test_clients_queuing_and_taking_at_once_lose_and_repeat_nothing(three_machines):
    """Eight clients on their own connections: four queue numbered operations
    for one entry while four take them; every operation is taken once."""
    import threading
    per_writer = 50
    taken, errors = [], []

    def writer(w):
        try:
            k = Kdul(three_machines)
            for i in range(per_writer):
                assert k.set_operation(1002, 100, struct.pack("<HH", w, i)) == 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader(stop):
        try:
            k = Kdul(three_machines, pipe=True)
            while True:
                code, size, data = k.take(1002)
                if code:
                    taken.append(struct.unpack("<HH", data))
                elif stop.is_set():
                    return
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    stop = threading.Event()
    readers = [threading.Thread(target=reader, args=(stop,)) for _ in range(4)]
    writers = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert not errors
    assert sorted(taken) == [(w, i) for w in range(4) for i in range(per_writer)]
