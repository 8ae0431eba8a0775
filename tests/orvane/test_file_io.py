"""File I/O through the shared OS helpers: their failures reach the host as
its own OSError subclasses, a per-case one becomes that case's fail entry,
and copying a prerequisite case lets other host threads run."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import AUDIT_LOCK, configured_cases, make_skill


def _error_form(error: OSError) -> tuple:
    return type(error), error.errno, error.strerror, error.filename, error.filename2, str(error)


def _raised(call) -> OSError:
    with pytest.raises(OSError) as caught:
        call()
    return caught.value


def _vanished_work_dir(tmp_path, name):
    work = tmp_path / name
    work.mkdir()
    orv = orvane_module.Orvane(str(work))
    for entry in work.iterdir():
        entry.unlink()
    work.rmdir()
    return orv, work


@pytest.mark.parametrize("name", ["work", os.fsdecode(b"work-\xff")], ids=["plain", "undecodable-byte"])
def test_a_missing_directory_is_the_hosts_file_not_found_error(tmp_path, name):
    orv, work = _vanished_work_dir(tmp_path, name)
    ours = _raised(lambda: orv._allocate_case_dir("uav_sim"))
    host = _raised(lambda: os.listdir(str(work)))
    assert _error_form(ours) == _error_form(host)
    assert type(ours) is FileNotFoundError and ours.errno == errno.ENOENT


def test_a_file_in_place_of_the_working_directory_is_the_hosts_file_exists_error(tmp_path):
    occupied = tmp_path / "occupied"
    occupied.write_text("not a directory")
    ours = _raised(lambda: orvane_module.Orvane(str(occupied)))
    host = _raised(lambda: os.mkdir(str(occupied)))
    assert _error_form(ours) == _error_form(host)
    assert type(ours) is FileExistsError


def test_an_os_error_of_one_case_becomes_its_fail_entry(install_agents, work_dir):
    def review_run(self):
        # The audit file turns into a directory: recording this review fails.
        audit = Path(os.environ["ORVANE_WORKFLOW_FILE"])
        audit.unlink()
        audit.mkdir()
        return {"status": "pass"}

    env = configured_cases(install_agents, work_dir, make_skill("sim", tag="sim", review_run=review_run), [{}])
    (work_dir / env.names[0] / "run_finished.pid").write_text("1\n")

    result = env.orv.monitor_run("uav", "sim", env.names, wait=False)

    note = "[Errno 21] Is a directory: 'agent_workflow.json'"
    assert result["cases"] == [
        {"case_name": env.names[0], "monitor_run": {"phase": "monitor_run", "status": "fail", "note": note}}
    ]
    # The failed replacement left no temporary file behind.
    assert sorted(p.name for p in work_dir.iterdir()) == ["agent_workflow.json", AUDIT_LOCK, env.names[0]]


# -- the copy of a prerequisite case runs without the interpreter lock ------------------------

PAYLOAD = b"written by another thread while the copy ran"
GATE_WAIT = 10.0


def _release_gate_later(fifo: Path, seconds: float) -> subprocess.Popen:
    """A process that, should the test's own thread never get to run,
    releases the copy blocked on the gate, so a failure cannot hang."""
    code = (
        "import os, sys, time\n"
        f"time.sleep({seconds})\n"
        "try:\n"
        "    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)\n"
        "except OSError:\n"
        "    sys.exit(0)\n"
        "os.write(fd, b'released by the watchdog')\n"
        "os.close(fd)\n"
    )
    return subprocess.Popen([sys.executable, "-c", code, str(fifo)])


def test_another_thread_runs_while_a_large_prerequisite_case_is_copied(install_agents, work_dir):
    install_agents(("uav", [make_skill("base", tag="base"), make_skill("dep", prereq="base", tag="dep")]))
    orv = orvane_module.Orvane(str(work_dir))
    prereq_name = orv.set_skill_inputs("uav", "base", [{"inputs": {}}])["cases"][0]["case_name"]
    prereq = work_dir / prereq_name
    block = b"\x5a" * (1 << 20)
    for index in range(32):  # 32 MiB in all
        (prereq / f"field_{index:02d}.dat").write_bytes(block)
    # The copy reads this pipe like any file and cannot finish before
    # another thread has written into it.
    gate = prereq / "gate.fifo"
    os.mkfifo(gate)

    wrote = threading.Event()

    def write_into_the_gate():
        deadline = time.monotonic() + GATE_WAIT
        while time.monotonic() < deadline:
            try:
                fd = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)  # fails until the copy opens it
            except OSError as error:
                assert error.errno == errno.ENXIO
                time.sleep(0.005)
                continue
            os.write(fd, PAYLOAD)
            os.close(fd)
            wrote.set()
            return

    writer = threading.Thread(target=write_into_the_gate)
    watchdog = _release_gate_later(gate, GATE_WAIT + 5)
    try:
        writer.start()
        result = orv.set_skill_inputs("uav", "dep", [{"inputs": {}, "prereq_case_name": prereq_name}])
    finally:
        writer.join()
        watchdog.kill()
        watchdog.wait()

    copied = work_dir / result["cases"][0]["case_name"]
    assert wrote.is_set()
    assert (copied / "gate.fifo").read_bytes() == PAYLOAD
    assert all((copied / f"field_{i:02d}.dat").stat().st_size == len(block) for i in range(32))
