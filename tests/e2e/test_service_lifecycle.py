"""The daemon's life as the service manager sees it: status reports with their
checkpoints and hints, the controls, the events, a second instance and the
ways it refuses to start."""

import os
import signal
import subprocess

import pytest

from daemon import (SERVICE_RUNNING, SERVICE_START_PENDING, SERVICE_STOP_PENDING,
                    SERVICE_STOPPED, Daemon, DaemonError, ctl_binary, daemon_binary)


START_RECORDS = [
    (SERVICE_START_PENDING, 0, 1, 3000),
    (SERVICE_START_PENDING, 0, 2, 1000),
    (SERVICE_START_PENDING, 0, 3, 300000),
    (SERVICE_RUNNING, 5, 0, 0),   # the RPC start-up, once the protocols are up
    (SERVICE_RUNNING, 5, 0, 0),   # the start routine, once listening
]

STOP_MESSAGE = "The service has been instructed to close."
SHUTDOWN_MESSAGE = "The service is closing because the machine is shutting down."


def test_start_and_stop_reports_in_order(daemon):
    daemon.stop()
    records = daemon.status_records()
    assert [r.short() for r in records] == START_RECORDS + [
        (SERVICE_STOP_PENDING, 5, 4, 0),
        (SERVICE_STOPPED, 5, 0, 0),
    ]
    assert {r.service_type for r in records} == {0x10}
    assert {r.specific_exit_code for r in records} == {0}
    # What systemd reads from the same messages.
    msgs = [r.message for r in records]
    assert [m.get("EXTEND_TIMEOUT_USEC") for m in msgs[:3]] == ["3000000", "1000000", "300000000"]
    assert msgs[3].get("READY") == "1" and msgs[4].get("READY") == "1"
    assert msgs[5].get("STOPPING") == "1"
    assert all("STATUS" in m for m in msgs)

    messages = daemon.event_messages()
    assert messages[0] == "Service starting"
    assert messages[-1] == "Service closed"
    expected_order = ["Service starting",
                      "Successfully created the server stop event",
                      "Successfully initialized first critical section",
                      "Successfully initialized file locations",
                      "Successfully initialized second critical section",
                      "Service started",
                      STOP_MESSAGE,
                      "Service closed"]
    positions = [messages.index(m) for m in expected_order]
    assert positions == sorted(positions), messages
    assert "RPC listen thread termination timed out" not in messages
    host_errors = {"ReportStatusToSCMgr failed", "SetServiceStatus", "RosnikServer failed to start",
                   "Unable to create hServerStopEvent", "RPC listen thread terminated abnormally",
                   "RPC listen thread termination timed out", "RegisterServiceCtrlHandler failed",
                   "StartServiceCtrlDispatcher failed."}
    assert not [m for m in messages if m in host_errors or m.startswith("Wait failed")]


def test_status_file_follows_the_reports(daemon):
    ctl = ctl_binary()
    if not ctl.exists():
        pytest.skip(f"no vtkusersctl at {ctl}")
    env = dict(os.environ, VTKUSERS_RUNTIME_DIR=str(daemon.runtime_dir))
    running = subprocess.run([str(ctl), "status"], env=env, capture_output=True, text=True)
    assert running.returncode == 0, running.stdout + running.stderr
    assert "CurrentState:            4 (SERVICE_RUNNING)" in running.stdout
    assert "ControlsAccepted:        0x5 (STOP, SHUTDOWN)" in running.stdout
    assert f"Process:                 {daemon.proc.pid} (running)" in running.stdout
    daemon.stop()
    stopped = subprocess.run([str(ctl), "status"], env=env, capture_output=True, text=True)
    assert stopped.returncode == 3
    assert "CurrentState:            1 (SERVICE_STOPPED)" in stopped.stdout


def test_interrogate_resends_running(daemon):
    before = len(daemon.status_records())
    # One at a time: a signal sent while the same one is pending is merged.
    for n in (1, 2):
        daemon.send(signal.SIGUSR1)
        assert daemon.wait_for_records(lambda rs: len(rs) >= before + n)
    assert [r.short() for r in daemon.status_records()[before:]] == [(SERVICE_RUNNING, 5, 0, 0)] * 2
    assert daemon.event_messages().count(STOP_MESSAGE) == 0


@pytest.mark.parametrize("sig,message", [
    (signal.SIGTERM, STOP_MESSAGE),
    (signal.SIGINT, STOP_MESSAGE),
    (signal.SIGPWR, SHUTDOWN_MESSAGE),
])
def test_stop_controls_and_their_messages(daemon, sig, message):
    daemon.stop(sig=sig)
    events = daemon.events()
    control_events = [e for e in events if e.message in (STOP_MESSAGE, SHUTDOWN_MESSAGE)]
    assert [(e.type, e.message) for e in control_events] == [("INFORMATION", message)]
    assert [r.short() for r in daemon.status_records()][-2:] == [
        (SERVICE_STOP_PENDING, 5, 4, 0), (SERVICE_STOPPED, 5, 0, 0)]


def test_second_instance_cannot_start(daemon, daemon_factory):
    # Same runtime directory: the single-instance lock is taken.
    second = daemon_factory(runtime_dir=daemon.runtime_dir)
    second.start(wait=None)
    assert second.wait_exit() == 0
    assert [(e.type, e.message) for e in second.events()] == [
        ("INFORMATION", "Service starting"),
        ("ERROR", "StartServiceCtrlDispatcher failed."),
        ("INFORMATION", "Service closed"),
    ]
    assert second.status_records() == []
    # The first one is untouched and still answers.
    daemon.send(signal.SIGUSR1)
    assert daemon.wait_for_records(lambda rs: len(rs) >= len(START_RECORDS) + 1)
    assert daemon.status_records()[-1].short() == (SERVICE_RUNNING, 5, 0, 0)


def test_stop_during_start_is_delivered_once_running(daemon_factory):
    d = daemon_factory()
    d.start(wait=None)
    assert d.wait_for_state(SERVICE_START_PENDING)
    d.send(signal.SIGTERM)
    assert d.wait_exit() == 0, d.describe()
    assert [r.short() for r in d.status_records()] == START_RECORDS + [
        (SERVICE_STOP_PENDING, 5, 4, 0), (SERVICE_STOPPED, 5, 0, 0)], d.describe()
    messages = d.event_messages()
    assert messages.count(STOP_MESSAGE) == 1
    assert messages.index("Service started") < messages.index(STOP_MESSAGE)


def test_unusable_runtime_directory_is_named(daemon_factory, tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    d = daemon_factory(runtime_dir=blocker / "run")
    d.start(wait=None)
    assert d.wait_exit() == 0
    events = d.events()
    assert [e.message for e in events][0] == "Service starting"
    assert [e.message for e in events][-2:] == ["StartServiceCtrlDispatcher failed.", "Service closed"]
    named = [e for e in events if str(blocker) in e.message]
    assert len(named) == 1 and named[0].type == "ERROR", d.describe()
    assert "Not a directory" in named[0].message
    # systemd hears that the service stopped, with the reason.
    records = d.status_records()
    assert [r.state for r in records] == [SERVICE_STOPPED]
    assert records[0].win32_exit_code != 0


@pytest.mark.parametrize("arg,expected", [("--help", "Usage: vtkusers"), ("--version", "vtkusers ")])
def test_help_and_version_answer_and_exit(tmp_path, arg, expected):
    env = dict(os.environ, VTKUSERS_EVENTLOG=str(tmp_path / "events.log"),
               VTKUSERS_RUNTIME_DIR=str(tmp_path / "run"))
    env.pop("NOTIFY_SOCKET", None)
    done = subprocess.run([str(daemon_binary()), arg], env=env, capture_output=True, text=True,
                          timeout=20)
    assert done.returncode == 0
    assert done.stdout.startswith(expected)
    assert not (tmp_path / "events.log").exists()


def test_other_arguments_are_ignored(daemon_factory):
    d = daemon_factory(args=["--no-such-option", "extra"]).start()
    d.stop()
    assert [r.short() for r in d.status_records()][:5] == START_RECORDS


def test_daemon_is_stopped_by_the_harness_on_a_failed_start(daemon_factory):
    # A program that is not the daemon never reports running: the harness
    # gives up, kills it and says why.
    d = daemon_factory(binary="/bin/true")
    with pytest.raises(DaemonError, match="did not reach the running state"):
        d.start(timeout=5)
    assert not d.running()


def test_service_events_reach_the_trace(daemon_factory):
    import re
    d = daemon_factory(trace=True).start()
    assert d.wait_for_trace(lambda lines: any(l.endswith("- Service started") for l in lines))
    d.stop()
    lines = d.trace_lines()
    pattern = re.compile(r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d tid:\d+ .*- (.*)$")
    messages = [pattern.match(l).group(1) for l in lines if pattern.match(l)]
    for m in ("Successfully initialized first critical section", "Service started", STOP_MESSAGE):
        assert m in messages, lines
    # The event file and the trace tell the same story in the same order.
    host = [m for m in d.event_messages() if m in messages]
    assert [m for m in messages if m in host] == host
