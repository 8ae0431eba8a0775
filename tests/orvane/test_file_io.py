"""File I/O through the shared OS helpers: their failures reach the host as
its own OSError subclasses, a per-case one becomes that case's fail entry,
and copying a prerequisite case lets other host threads run."""

from __future__ import annotations

import errno
import json
import os
import textwrap
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import AUDIT_LOCK, configured_cases, make_skill, run_python
from tests.travenor import quick_agent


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

# In a child whose first read of the held file waits until the file's
# release exists (BRENVIK_HOLD_READ_PATH): only another thread of the child
# can release it, so the copy ends without its time running out only when
# that thread ran while the copy read.
_COPY_WHILE_HELD = textwrap.dedent(
    """
    import json, os, sys, threading, time
    import brenvik.orvane as orvane_module
    from tests.travenor import quick_agent

    quick_agent.install()
    work, prereq_name, held = sys.argv[1:4]
    orv = orvane_module.Orvane(work)

    def release():
        while not os.path.exists(held + ".held"):
            time.sleep(0.005)
        open(held + ".released", "w").close()

    releaser = threading.Thread(target=release, daemon=True)
    releaser.start()
    result = orv.set_skill_inputs(quick_agent.AGENT, quick_agent.SOLVE,
                                  [{"inputs": {}, "prereq_case_name": prereq_name}])
    print(json.dumps(result["cases"][0]["case_name"]))
    """
)


def test_another_thread_runs_while_a_large_prerequisite_case_is_copied(monkeypatch, work_dir, fault_injection):
    quick_agent.install_for_test(monkeypatch)
    orv = orvane_module.Orvane(str(work_dir))
    prereq = work_dir / quick_agent.configure(orv, 1)[0]
    block = b"\x5a" * (1 << 20)
    for index in range(32):  # 32 MiB in all
        (prereq / f"field_{index:02d}.dat").write_bytes(block)
    held = prereq / "field_31.dat"

    completed = run_python(
        "-c",
        _COPY_WHILE_HELD,
        str(work_dir),
        prereq.name,
        str(held),
        env={"LD_PRELOAD": fault_injection, "BRENVIK_HOLD_READ_PATH": str(held)},
    )

    assert completed.returncode == 0, completed.stderr
    copied = work_dir / json.loads(completed.stdout)
    assert held.with_name(held.name + ".held").exists()
    assert held.with_name(held.name + ".released").exists()
    assert not held.with_name(held.name + ".timed-out").exists()
    assert all((copied / f"field_{i:02d}.dat").read_bytes() == block for i in range(32))
