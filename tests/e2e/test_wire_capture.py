"""What the daemon puts on the wire dissects cleanly in Wireshark's DCE/RPC
dissector: binds with refused contexts, calls of the three interfaces, a
fault, fragmented requests and replies."""
import shutil
import signal
import subprocess
import time

import pytest

from rpcclient import ENUM, NDR, NDR64, VTKRS11, RawClient, NdrWriter
from test_kdul_rpc import Kdul, kdul_image

pytestmark = pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is not installed")


def start_capture(port, path):
    tshark = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", "tcp port %d" % port, "-w", str(path)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = b""
    while b"Capturing on" not in line:
        line = tshark.stderr.readline()
        if not line:
            pytest.skip("tshark cannot capture here")
    time.sleep(1)  # the capture opens the interface after that line
    return tshark


def test_daemon_traffic_dissects_cleanly(daemon_factory, tmp_path):
    d = daemon_factory()
    (d.data_dir / "kdul.dat").write_bytes(kdul_image([("alice", "WS-A", [(21, b"x" * 3000)])]))
    d.start()
    capture = tmp_path / "daemon.pcapng"
    tshark = start_capture(d.port, capture)
    try:
        k = Kdul(d)
        k.get_list(0)
        k.get_list(68)
        k.set_operation(1001, 22, b"y" * 1000)
        k.peek(1001, 1)
        k.take(1001)
        Kdul(d, VTKRS11).get_list(10000)
        with RawClient(port=d.port) as c:
            c.bind([(0, ENUM, [NDR64, NDR]), (1, VTKRS11, [NDR64])])
            c.call(4, NdrWriter().long(1).ptr(True).long(3).ptr(True).conformant(b"abc").b)
            c.request(99, b"")                                   # unknown opnum: a fault
            c.request(3, NdrWriter().ptr(True).long(7).b, fragment=2)
        time.sleep(0.5)  # let the last packets reach the capture
    finally:
        tshark.send_signal(signal.SIGINT)
        tshark.wait(timeout=30)
    decode = ["tshark", "-r", str(capture), "-d", "tcp.port==%d,dcerpc" % d.port]
    malformed = subprocess.run(decode + ["-Y", "_ws.malformed || _ws.expert.severity >= error"],
                               capture_output=True, text=True, timeout=60)
    assert malformed.returncode == 0, malformed.stderr
    assert malformed.stdout == ""
    frames = subprocess.run(decode + ["-Y", "dcerpc"], capture_output=True, text=True, timeout=60)
    for kind in ("Bind_ack", "Request", "Response", "Fault"):
        assert kind in frames.stdout
