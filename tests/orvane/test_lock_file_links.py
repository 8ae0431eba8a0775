"""A lock file of the working directory is never followed out of it: one that
another process left as a link to a file outside (symbolic or hard), or as a
symbolic link to nothing, refuses the call that would open it, naming it and
saying to remove it, and nothing outside is written or made. Orvane's audit
and launch locks, the server's lock and the stand-ins' launcher alike."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import AUDIT_LOCK, LAUNCH_LOCKS, PROMPT_SECONDS
from tests.server.helpers import SERVER_COMMAND, server_environment
from tests.travenor import quick_agent
from tests.travenor.quick_agent import configure
from veldra_base import locks

SERVER_LOCK = "brenvik-mcp.lock"


def audit_write(work_dir: Path) -> str:
    """An ordinary call that writes the audit file: its error."""
    with pytest.raises(OSError) as refused:
        orvane_module.Orvane(str(work_dir)).generate_lhs_samples({"x": [0.0, 1.0]}, 3)
    return str(refused.value)


def launch(work_dir: Path) -> str:
    """A launch of a configured case: its error."""
    orv = orvane_module.Orvane(str(work_dir))
    [name] = configure(orv, 1)
    with pytest.raises(OSError) as refused:
        orv.run(quick_agent.AGENT, quick_agent.SHAPE, [name])
    return str(refused.value)


def server_start(work_dir: Path) -> str:
    """A server's start over the directory: what it says as it exits."""
    started = subprocess.run(
        [SERVER_COMMAND, "--work-dir", str(work_dir)],
        env=server_environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=PROMPT_SECONDS,
    )
    assert started.returncode == 1, started.stderr
    return started.stderr


def launcher_record(work_dir: Path) -> str:
    """The stand-ins' launcher opening the audit file's lock: its error."""
    with pytest.raises(OSError) as refused:
        locks.open_lock_file(str(work_dir / AUDIT_LOCK))
    return str(refused.value)


# Each opener: the lock file it opens, the call, and the way out it names.
OPENERS: dict[str, tuple[str, Callable[[Path], str], str]] = {
    "Orvane's audit write": (AUDIT_LOCK, audit_write, "the next call makes it anew), then make the call again."),
    "Orvane's launch": (LAUNCH_LOCKS, launch, "the next call makes it anew), then make the call again."),
    "the server's start": (SERVER_LOCK, server_start, "the server makes it anew), then start the server again"),
    "the stand-ins' launcher": (AUDIT_LOCK, launcher_record, "the next call makes it anew), then try again."),
}

# Each way a lock file can lead outside: what it is made, and what it says
# it is.
LINKS: dict[str, tuple[Callable[[Path, Path], None], str]] = {
    "a symbolic link to a file outside": (lambda lock, victim: lock.symlink_to(victim), "is a symbolic link"),
    "a symbolic link to nothing": (
        lambda lock, victim: lock.symlink_to(victim.with_name("absent")),
        "is a symbolic link",
    ),
    "a hard link to a file outside": (lambda lock, victim: os.link(victim, lock), "has other names (hard links)"),
}


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("opener", OPENERS)
def test_a_lock_file_that_leads_outside_is_refused_and_nothing_outside_is_touched(
    monkeypatch, tmp_path, work_dir, opener, link
):
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "victim"
    victim.write_text("precious\n")
    before = victim.stat()
    lock_name, open_it, way_out = OPENERS[opener]
    make, what = LINKS[link]
    make(work_dir / lock_name, victim)

    said = open_it(work_dir)

    assert f"{work_dir / lock_name} {what}" in said, said
    assert f"Remove it ({way_out}" in said, said
    assert victim.read_text() == "precious\n"
    assert victim.stat().st_mtime_ns == before.st_mtime_ns
    assert sorted(path.name for path in outside.iterdir()) == ["victim"]
