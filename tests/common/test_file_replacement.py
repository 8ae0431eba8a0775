"""The crash-safe replacement behind every JSON file the system rewrites,
seen through the audit file: temporary names that cannot collide, leftovers
of killed writers swept, and the directory flush reported when it fails."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import textwrap

import brenvik.orvane as orvane_module
from tests.helpers import read_audit, run_python

TEMPORARY_PREFIX = ".agent_workflow.json.tmp-"


def temporaries(directory) -> list[str]:
    return sorted(name for name in os.listdir(directory) if name.startswith(TEMPORARY_PREFIX))


def save_one_case(orv, name="c1"):
    document = orv._load_workflow()
    document["cases"][name] = {"phases": {}}
    orv._save_workflow(document)


# A restarted server with the PID of an earlier one (PID 1 in a container,
# or after wrap-around) finds that one's temporary files.
_SAME_PID_RESTART = textwrap.dedent(
    """
    import os, sys
    import brenvik.orvane as orvane_module

    work = sys.argv[1]
    for counter in range(20):
        path = os.path.join(work, f".agent_workflow.json.tmp-{os.getpid()}-{counter}")
        with open(path, "w") as handle:
            handle.write("left by an earlier process of the same id")
    orv = orvane_module.Orvane(work)
    document = orv._load_workflow()
    document["cases"]["c1"] = {"phases": {}}
    orv._save_workflow(document)
    """
)


def test_leftovers_of_a_process_with_the_same_id_do_not_collide(work_dir):
    completed = run_python("-c", _SAME_PID_RESTART, str(work_dir))
    assert completed.returncode == 0, completed.stderr
    assert list(read_audit(work_dir)["cases"]) == ["c1"]
    assert temporaries(work_dir) == []


def test_a_save_sweeps_leftovers_that_no_live_writer_holds(orv, work_dir):
    abandoned = [work_dir / f"{TEMPORARY_PREFIX}{index:016x}" for index in range(3)]
    for path in abandoned:
        path.write_text("x" * 1000)
    in_use = work_dir / f"{TEMPORARY_PREFIX}{'f' * 16}"
    in_use.write_text("a writer is still at it")
    other_target = work_dir / ".case_info.json.tmp-0000000000000000"
    other_target.write_text("belongs to another file's writer")

    holder = os.open(in_use, os.O_RDONLY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        save_one_case(orv)
        assert temporaries(work_dir) == [in_use.name]
        assert other_target.exists()
    finally:
        os.close(holder)
    save_one_case(orv, "c2")
    assert temporaries(work_dir) == []
    assert list(read_audit(work_dir)["cases"]) == ["c1", "c2"]


_SAVE_WITH_FAILING_DIRECTORY_FSYNC = textwrap.dedent(
    """
    import json, sys
    import brenvik.orvane as orvane_module

    orv = orvane_module.Orvane(sys.argv[1])
    document = orv._load_workflow()
    document["cases"]["c1"] = {"phases": {}}
    try:
        orv._save_workflow(document)
    except OSError as error:
        print(json.dumps({"type": type(error).__name__, "errno": error.errno, "filename": error.filename}))
    else:
        print(json.dumps(None))
    """
)


def test_a_failed_directory_flush_after_the_rename_is_reported(work_dir, fault_injection):
    completed = run_python(
        "-c",
        _SAVE_WITH_FAILING_DIRECTORY_FSYNC,
        str(work_dir),
        env={"LD_PRELOAD": fault_injection, "BRENVIK_FAULT_DIRECTORY_FSYNC": "1"},
    )
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == {"type": "OSError", "errno": errno.EIO, "filename": str(work_dir)}
    # The rename itself happened; only its durability is in doubt.
    assert list(read_audit(work_dir)["cases"]) == ["c1"]
    assert temporaries(work_dir) == []
    assert orvane_module.Orvane(str(work_dir))._load_workflow()["cases"] == {"c1": {"phases": {}}}
