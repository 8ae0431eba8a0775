"""One durable commit per call, seen through the flushes and renames a child
process makes (tests/faults/fault_injection.c traces them): every file a
call writes is flushed before the audit record that names it is renamed in,
each file once, and the working directory once, after that rename; a long
audit document is streamed into its temporary file, and a write that fails
there leaves the file as it was."""

from __future__ import annotations

import errno
import json
import os
import textwrap
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import read_audit, run_python

MESH = "generate-cfd-mesh"

# The stand-in airfoil agent: a mesh case gets packaged assets and a
# case-local advanced-parameter file besides case_info.json.
_TRACED_CALLS = textwrap.dedent(
    """
    import os, sys
    import brenvik.orvane as orvane_module

    work, log, call = sys.argv[1:4]
    orv = orvane_module.Orvane(work)
    case = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {"naca": "2412"}}])["cases"][0]
    if call == "parameters":
        os.environ["BRENVIK_TRACE_SYNC"] = log
        orv.set_skill_advanced_parameters(
            "airfoil", "generate-cfd-mesh", [{"case_name": case["case_name"], "updates": {"growth_rate": 1.3}}])
    elif call == "several":
        os.environ["BRENVIK_TRACE_SYNC"] = log
        cases = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {"naca": "0012"}}] * 3)["cases"]
        case = {"case_name": " ".join(case["case_name"] for case in cases)}
    else:
        os.environ["BRENVIK_TRACE_SYNC"] = log
        case = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {"naca": "0012"}}])["cases"][0]
    print(case["case_name"])
    """
)


def traced(work_dir: Path, tmp_path: Path, fault_injection: str, call: str) -> tuple[str, list[list[str]]]:
    log = tmp_path / "trace.log"
    completed = run_python("-c", _TRACED_CALLS, str(work_dir), str(log), call, env={"LD_PRELOAD": fault_injection})
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.strip(), [line.split(" ") for line in log.read_text().splitlines()]


def test_a_configuration_is_one_commit_with_its_record_last(work_dir, tmp_path, fault_injection):
    name, events = traced(work_dir, tmp_path, fault_injection, "configure")
    case, audit = work_dir / name, str(work_dir / "agent_workflow.json")
    record = next(i for i, event in enumerate(events) if event[0] == "rename" and event[2] == audit)
    audit_temporary = events[record][1]

    flushed_before = [event[1] for event in events[:record] if event[0] == "fsync"]
    case_files = [str(case / "advanced_parameters.json"), str(case / "case_info.json")]
    # The case's files, its directory and the new audit text: each flushed
    # once, all before the record names the case.
    assert sorted(flushed_before) == sorted([*case_files, str(case), audit_temporary])
    # Nothing names the new directory yet: its files took their names first.
    renamed_before = [event[2] for event in events[:record] if event[0] == "rename"]
    assert sorted(renamed_before) == sorted(case_files)
    assert max(i for i, event in enumerate(events) if event[0] == "rename" and event[2] in case_files) < min(
        i for i, event in enumerate(events) if event[0] == "fsync"
    )
    # The working directory once, after the rename.
    assert events[record + 1 :] == [["fsync", str(work_dir)]]
    assert read_audit(work_dir)["cases"][name]["phases"]["set_skill_inputs"]["status"] == "pass"


def test_a_configuration_of_several_cases_is_one_commit_with_its_record_last(work_dir, tmp_path, fault_injection):
    names, events = traced(work_dir, tmp_path, fault_injection, "several")
    audit = str(work_dir / "agent_workflow.json")
    records = [i for i, event in enumerate(events) if event[0] == "rename" and event[2] == audit]
    assert len(records) == 1
    flushed_before = {event[1] for event in events[: records[0]] if event[0] == "fsync"}
    for name in names.split():
        case = work_dir / name
        assert {str(case), str(case / "advanced_parameters.json"), str(case / "case_info.json")} <= flushed_before
    assert events[records[0] + 1 :] == [["fsync", str(work_dir)]]
    assert list(read_audit(work_dir)["cases"])[-3:] == names.split()


def test_a_parameter_update_lands_in_the_file_before_its_record(work_dir, tmp_path, fault_injection):
    name, events = traced(work_dir, tmp_path, fault_injection, "parameters")
    case, audit = work_dir / name, work_dir / "agent_workflow.json"
    parameters = case / "advanced_parameters.json"
    kinds = [event[0] for event in events]
    assert kinds == ["fsync", "fsync", "rename", "fsync", "rename", "fsync"]
    # Both new texts flushed first; then the case's file renamed and made
    # durable before the record of its new value is renamed in.
    assert sorted(event[1] for event in events[:2]) == sorted([events[2][1], events[4][1]])
    assert events[2][2:] == [str(parameters)] and events[3] == ["fsync", str(case)]
    assert events[4][2:] == [str(audit)] and events[5] == ["fsync", str(work_dir)]
    assert json.loads(parameters.read_text())[MESH]["growth_rate"]["value"] == 1.3
    assert read_audit(work_dir)["cases"][name]["changed_advanced_parameters"] == {"growth_rate": 1.3}


def large_document(orv, cases: int = 3000) -> dict:
    document = orv._load_workflow()
    for index in range(cases):
        document["cases"][f"c{index:05d}"] = {"inputs": {"label": "x" * 600, "value": index / 7}, "phases": {}}
    return document


@pytest.mark.parametrize("cases", [3, 3000], ids=["short", "long"])
def test_a_saved_document_is_the_hosts_text(orv, audit_path, cases):
    document = large_document(orv, cases)
    orv._save_workflow(document)
    assert audit_path.read_text(encoding="utf-8") == json.dumps(document, indent=2)
    assert [name for name in os.listdir(audit_path.parent) if ".tmp-" in name] == []


def test_a_value_that_fails_late_in_a_long_document_leaves_the_file(orv, audit_path):
    orv._save_workflow(large_document(orv, 3))
    before = audit_path.read_bytes()
    document = large_document(orv, 3000)
    document["utilities"]["last"] = {object()}
    with pytest.raises(TypeError):
        orv._save_workflow(document)
    assert audit_path.read_bytes() == before
    assert [name for name in os.listdir(audit_path.parent) if ".tmp-" in name] == []


_SAVE_ON_A_FULL_DISK = textwrap.dedent(
    """
    import json, sys
    import brenvik.orvane as orvane_module

    orv = orvane_module.Orvane(sys.argv[1])
    document = orv._load_workflow()
    for index in range(int(sys.argv[2])):
        document["cases"][f"c{index:05d}"] = {"inputs": {"label": "x" * 600}, "phases": {}}
    try:
        orv._save_workflow(document)
    except OSError as error:
        print(json.dumps({"errno": error.errno, "filename": error.filename}))
    else:
        print(json.dumps(None))
    """
)


@pytest.mark.parametrize("cases", [3, 3000], ids=["short", "long"])
def test_a_full_disk_while_streaming_leaves_the_file(orv, work_dir, audit_path, fault_injection, cases):
    """The short text is written by the calling thread, the long one (several
    megabytes) by the writer thread; the failure is reported either way."""
    orv._save_workflow(large_document(orv, 2))
    before = audit_path.read_bytes()
    completed = run_python(
        "-c",
        _SAVE_ON_A_FULL_DISK,
        str(work_dir),
        str(cases),
        env={"LD_PRELOAD": fault_injection, "BRENVIK_FAULT_TEMPORARY_FULL": "1000"},
    )
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == {"errno": errno.ENOSPC, "filename": str(audit_path)}
    assert audit_path.read_bytes() == before
    assert [name for name in os.listdir(work_dir) if ".tmp-" in name] == []
    assert orvane_module.Orvane(str(work_dir))._load_workflow()["cases"].keys() == {"c00000", "c00001"}


# In a child process with the injected faults of tests/faults: a commit that
# gathers 150 files of one directory (settled 64 at a time, as a call over
# many cases settles its files: directory flushes 1 and 2, then 3 and 4 for
# the last 22 and their commit) with its `at`-th directory flush failing,
# going on past a settle that fails.
_GATHERED_COMMIT = """
import json, os, sys
import brenvik.orvane as orvane_module

folder, log, at = sys.argv[1:4]
os.environ["BRENVIK_TRACE_SYNC"] = log
os.environ["BRENVIK_FAULT_DIRECTORY_FSYNC_AT"] = at
print(json.dumps(orvane_module._commit_files([os.path.join(folder, f"{i:03d}.json") for i in range(150)], "new")))
"""


@pytest.mark.parametrize("at", [1, 2], ids=["first settle", "second settle"])
def test_a_failed_settle_renames_no_file_twice(tmp_path, fault_injection, at):
    folder, log = tmp_path / "files", tmp_path / "trace.log"
    folder.mkdir()
    completed = run_python("-c", _GATHERED_COMMIT, str(folder), str(log), str(at), env={"LD_PRELOAD": fault_injection})
    assert completed.returncode == 0, completed.stderr
    # The injected failure alone: nothing met a file renamed away already.
    assert json.loads(completed.stdout) == [f"EIO {folder}"]
    renamed = [line.split(" ")[1] for line in log.read_text().splitlines() if line.startswith("rename ")]
    assert len(renamed) == len(set(renamed))
    # Each target once: the files of the failed settle stay renamed in, and
    # the one whose absorbing the failure refused is left out.
    targets = sorted(name for name in os.listdir(folder) if not name.startswith("."))
    assert len(targets) == 149 and all((folder / name).read_text() == "new" for name in targets)
