"""Fixtures of the end-to-end tests: daemons started in folders of their own
and stopped (with their stopped report and exit code checked) at the end."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from daemon import Daemon  # noqa: E402


@pytest.fixture
def daemon_factory(tmp_path):
    """make(**options) -> a Daemon not yet started (see Daemon for the options).
    Every daemon still running at the end of the test is stopped with SIGTERM
    and must report stopped and exit 0."""
    made = []

    def make(**options):
        d = Daemon(tmp_path / f"d{len(made)}", **options)
        made.append(d)
        return d

    yield make
    errors = []
    for d in made:
        try:
            if d.running():
                d.stop()
        except AssertionError as e:
            errors.append(str(e))
        finally:
            d.close()
    if errors:
        pytest.fail("\n\n".join(errors))


@pytest.fixture
def daemon(daemon_factory):
    """A daemon on defaults, started and running."""
    return daemon_factory().start()
