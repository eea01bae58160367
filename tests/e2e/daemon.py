"""End-to-end harness: runs the built vtkusers daemon in a folder of its own.

A Daemon copies the program into a temporary data folder, writes its
settings.reg there (with a free "RPCPort"), gives it its own runtime
directory and event file, listens on a notification socket of its own (the
systemd protocol) and, when asked, on the debug trace socket. Tests read the
status records, the events and the trace lines it collected.

Environment: VTKUSERS_BIN names the program (default
<repo>/build/src/service/vtkusers), VTKUSERS_CTL the vtkusersctl tool (default
<repo>/build/tools/vtkusersctl/vtkusersctl).
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Mapping

REPO = Path(__file__).resolve().parents[2]
PRODUCT_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorlane Tamix\VTK Keltran Dovrist for Windows NT"
MAKER_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorlane Tamix"

SERVICE_STOPPED = 1
SERVICE_START_PENDING = 2
SERVICE_STOP_PENDING = 3
SERVICE_RUNNING = 4

START_TIMEOUT = 20.0
STOP_TIMEOUT = 20.0


def daemon_binary() -> Path:
    return Path(os.environ.get("VTKUSERS_BIN", REPO / "build" / "src" / "service" / "vtkusers"))


def ctl_binary() -> Path:
    return Path(os.environ.get("VTKUSERS_CTL",
                               REPO / "build" / "tools" / "vtkusersctl" / "vtkusersctl"))


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nobody holds right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass(frozen=True)
class StatusRecord:
    """One status report: the seven fields of the service status record."""
    service_type: int
    state: int
    controls: int
    win32_exit_code: int
    specific_exit_code: int
    checkpoint: int
    wait_hint: int
    message: Mapping[str, str]  # every assignment of the notification

    @classmethod
    def parse(cls, message: Mapping[str, str]) -> "StatusRecord":
        fields = [int(v) for v in message["VTK_STATUS"].split(",")]
        if len(fields) != 7:
            raise ValueError(f"VTK_STATUS with {len(fields)} fields: {message}")
        return cls(*fields, message=dict(message))

    def short(self) -> tuple[int, int, int, int]:
        """(state, controls accepted, checkpoint, wait hint)."""
        return (self.state, self.controls, self.checkpoint, self.wait_hint)


@dataclass(frozen=True)
class Event:
    """One line of the event file: the event type and its insertion strings."""
    type: str
    strings: tuple[str, ...]

    @property
    def message(self) -> str:
        return self.strings[-1] if self.strings else ""


def _unescape(text: str) -> str:
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append({"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}.get(nxt, "\\" + nxt))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_event_file(path: Path) -> list[Event]:
    if not path.exists():
        return []
    events = []
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        if not line:
            continue
        parts = line.split("\t")
        events.append(Event(parts[0], tuple(_unescape(p) for p in parts[1:])))
    return events


def reg_value(value) -> str:
    """A value as a .reg file writes it: text, dword: or hex:."""
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return f"dword:{value & 0xFFFFFFFF:08x}"
    if isinstance(value, (bytes, bytearray)):
        return "hex:" + ",".join(f"{b:02x}" for b in value)
    text = str(value).replace("\\", "\\\\").replace('"', '\\"')
    return f'"{text}"'


class _DatagramCollector:
    """Binds a Unix datagram socket and keeps every datagram it receives."""

    def __init__(self, path: Path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.1)
        self.items: list[bytes] = []
        self.cond = threading.Condition()
        self._markers_seen = 0
        self._closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._closed:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            with self.cond:
                if data == self._MARKER:
                    self._markers_seen += 1
                else:
                    self.items.append(data)
                self.cond.notify_all()

    _MARKER = b"\0vtk-e2e-drain\0"

    def drain(self, timeout: float = 5.0) -> None:
        """Returns once every datagram sent before the call is collected: a
        marker sent to the socket comes out after all of them."""
        with self.cond:
            target = self._markers_seen + 1
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(self._MARKER, str(self.path))
        deadline = time.monotonic() + timeout
        with self.cond:
            while self._markers_seen < target and time.monotonic() < deadline:
                self.cond.wait(0.2)

    def snapshot(self) -> list[bytes]:
        with self.cond:
            return list(self.items)

    def wait_for(self, predicate: Callable[[list[bytes]], bool], timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.items):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))
            return True

    def close(self):
        self._closed = True
        self._thread.join(timeout=2)
        self.sock.close()
        try:
            self.path.unlink()
        except FileNotFoundError:
            pass


class DaemonError(AssertionError):
    pass


class Daemon:
    """One vtkusers process in a data folder and runtime directory of its own.

    product / maker: values to add under the product or maker key
    (str -> text, int -> dword:, bytes -> hex:); "RPCPort" defaults to a free
    port. settings_text: raw .reg lines appended to the file. env: extra
    environment. trace: bind the debug trace socket before the start.
    """

    def __init__(self, workdir: Path, *, product: Mapping[str, object] | None = None,
                 maker: Mapping[str, object] | None = None, settings_text: str = "",
                 env: Mapping[str, str] | None = None, trace: bool = False,
                 args: Iterable[str] = (), runtime_dir: Path | None = None,
                 binary: Path | None = None):
        self.workdir = Path(workdir)
        self.data_dir = self.workdir / "data"
        self.data_dir.mkdir(parents=True, exist_ok=True)
        # Socket paths must stay short (108 bytes): these live under /tmp.
        self._short = Path(tempfile.mkdtemp(prefix="vtk-e2e-"))
        self.runtime_dir = Path(runtime_dir) if runtime_dir else self._short / "run"
        if runtime_dir is None:
            self.runtime_dir.mkdir(parents=True, exist_ok=True)
        self.event_file = self.workdir / "events.log"
        self.output_file = self.workdir / "output.log"
        self.settings_file = self.data_dir / "settings.reg"
        self.args = list(args)

        source = Path(binary) if binary else daemon_binary()
        if not source.exists():
            raise DaemonError(f"no vtkusers program at {source} (build it, or set VTKUSERS_BIN)")
        self.program = self.data_dir / "vtkusers"
        shutil.copy2(source, self.program)

        product = dict(product or {})
        if "RPCPort" not in product:
            product["RPCPort"] = str(free_port())
        self.port = int(str(product["RPCPort"])) if str(product["RPCPort"]).isdigit() else None
        self.write_settings(product, dict(maker or {}), settings_text)

        self._notify = _DatagramCollector(self._short / "notify")
        self._trace = None
        if trace:
            (self.runtime_dir / "mailslot").mkdir(parents=True, exist_ok=True)
            self._trace = _DatagramCollector(self.runtime_dir / "mailslot" / "VTKDebugMailSlot")

        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("NOTIFY_SOCKET", "RUNTIME_DIRECTORY", "LISTEN_FDS", "LISTEN_PID")}
        self.env.update({
            "VTKUSERS_SETTINGS": str(self.settings_file),
            "VTKUSERS_RUNTIME_DIR": str(self.runtime_dir),
            "VTKUSERS_EVENTLOG": str(self.event_file),
            "VTKUSERS_EPM_PORT": "0",
            "VTKUSERS_RPC_BIND": "127.0.0.1",
            "NOTIFY_SOCKET": str(self._notify.path),
        })
        self.env.update(env or {})
        self.proc: subprocess.Popen | None = None
        self.returncode: int | None = None

    # -- settings ---------------------------------------------------------

    def write_settings(self, product: Mapping[str, object], maker: Mapping[str, object],
                       settings_text: str = "") -> None:
        lines = ["REGEDIT4", "", f"[{MAKER_KEY}]"]
        lines += [f'"{k}"={reg_value(v)}' for k, v in maker.items()]
        lines += ["", f"[{PRODUCT_KEY}]"]
        lines += [f'"{k}"={reg_value(v)}' for k, v in product.items()]
        lines += ["", settings_text, ""]
        self.settings_file.write_text("\r\n".join(lines), encoding="utf-8")

    # -- process ------------------------------------------------------------

    def start(self, wait: str | None = "started", timeout: float = START_TIMEOUT) -> "Daemon":
        """Starts the program. wait: "started" (the start routine's running
        report, after listening began), "running" (the first running report)
        or None (return at once)."""
        out = open(self.output_file, "ab")
        self.proc = subprocess.Popen([str(self.program), *self.args], cwd=self.data_dir,
                                     env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        out.close()
        if wait is not None:
            need = 2 if wait == "started" else 1
            ok = self.wait_for_records(
                lambda rs: sum(r.state == SERVICE_RUNNING for r in rs) >= need
                or self.proc.poll() is not None, timeout)
            if self.proc.poll() is not None or not ok:
                self.kill()
                raise DaemonError(f"vtkusers did not reach the running state\n{self.describe()}")
        return self

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def send(self, sig: int) -> None:
        assert self.proc is not None
        self.proc.send_signal(sig)

    def wait_exit(self, timeout: float = STOP_TIMEOUT) -> int | None:
        """The exit code, or None when the process still runs after timeout."""
        if self.proc is None:
            return self.returncode
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._drain()
        return self.returncode

    def _drain(self) -> None:
        self._notify.drain()
        if self._trace:
            self._trace.drain()

    def stop(self, sig: int = signal.SIGTERM, timeout: float = STOP_TIMEOUT,
             check: bool = True) -> int | None:
        """Sends the stop signal and waits for the end; with check, the last
        report must be SERVICE_STOPPED and the exit code 0. A process that
        does not end in time is killed (and the check fails)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.send(sig)
        code = self.wait_exit(timeout)
        if code is None:
            self.kill()
            raise DaemonError(f"vtkusers did not stop within {timeout} s\n{self.describe()}")
        if check:
            records = self.status_records()
            if not records or records[-1].state != SERVICE_STOPPED:
                raise DaemonError(f"no stopped report at the end\n{self.describe()}")
            if code != 0:
                raise DaemonError(f"exit code {code}\n{self.describe()}")
        return code

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.returncode = self.proc.wait()
            self._drain()

    def close(self) -> None:
        self.kill()
        self._notify.close()
        if self._trace:
            self._trace.close()
        shutil.rmtree(self._short, ignore_errors=True)

    # -- what the daemon reported --------------------------------------------

    def notifications(self) -> list[dict[str, str]]:
        """Every notification, as its assignments."""
        out = []
        for data in self._notify.snapshot():
            msg = {}
            for line in data.decode("utf-8", "replace").split("\n"):
                if "=" in line:
                    k, v = line.split("=", 1)
                    msg[k] = v
            out.append(msg)
        return out

    def status_records(self) -> list[StatusRecord]:
        return [StatusRecord.parse(m) for m in self.notifications() if "VTK_STATUS" in m]

    def wait_for_records(self, predicate: Callable[[list[StatusRecord]], bool],
                         timeout: float = START_TIMEOUT) -> bool:
        def check(_items):
            return predicate(self.status_records())
        return self._notify.wait_for(check, timeout)

    def wait_for_state(self, state: int, count: int = 1, timeout: float = START_TIMEOUT) -> bool:
        return self.wait_for_records(lambda rs: sum(r.state == state for r in rs) >= count, timeout)

    def events(self) -> list[Event]:
        return parse_event_file(self.event_file)

    def event_messages(self) -> list[str]:
        return [e.message for e in self.events()]

    def wait_for_event(self, message: str, timeout: float = START_TIMEOUT) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if message in self.event_messages():
                return True
            time.sleep(0.05)
        return False

    def trace_lines(self) -> list[str]:
        if not self._trace:
            raise DaemonError("the daemon was made without trace=True")
        return [d.rstrip(b"\0").decode("latin-1") for d in self._trace.snapshot()]

    def wait_for_trace(self, predicate: Callable[[list[str]], bool],
                       timeout: float = START_TIMEOUT) -> bool:
        if not self._trace:
            raise DaemonError("the daemon was made without trace=True")
        return self._trace.wait_for(lambda _: predicate(self.trace_lines()), timeout)

    def output(self) -> str:
        return self.output_file.read_text(errors="replace") if self.output_file.exists() else ""

    def describe(self) -> str:
        records = "\n".join(f"  {r.short()} exit={r.win32_exit_code}" for r in self.status_records())
        events = "\n".join(f"  {e.type}: {' | '.join(e.strings)}" for e in self.events())
        return (f"exit code: {self.proc.poll() if self.proc else None}\n"
                f"status records:\n{records}\nevents:\n{events}\noutput:\n{self.output()}")
