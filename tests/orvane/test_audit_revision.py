"""Another writer's rewrite of the audit file is seen whatever the file's
identity says. On a file system with 1-second timestamps, two rewrites of
equal size within one second can leave a file with the inode, size and
times of the one an instance read (the second rewrite's temporary file
takes the inode the first one freed); the revision every writer advances in
the lock file still tells."""

from __future__ import annotations

import os

import pytest

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import AUDIT_LOCK, read_audit
from tests.loop_filesystem import within_one_second

MESH = "generate-cfd-mesh"


def identity(path) -> tuple:
    info = os.stat(path)
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


def require_repeated_identity(path, seen: tuple) -> None:
    """What these tests are about: the file another writer left has the very
    identity of the one the instance read. Where the file system gave it
    another (no inode reused), the identity alone tells, and the test shows
    nothing."""
    if identity(path) != seen:
        pytest.skip(
            f"the rewrites left {path.name} with another identity than the one read ({identity(path)} "
            f"against {seen}): this file system did not repeat it"
        )


def launcher_rewrite(work, case: str, command: str):
    from veldra_base import launch

    def rewrite() -> None:
        os.environ["ORVANE_WORKFLOW_FILE"] = str(work / "agent_workflow.json")
        assert launch.record_commands([(work / case, "run", [command])])

    return rewrite


def test_a_launchers_rewrites_within_one_second_survive_the_instances_next_record(
    light_agent, coarse_filesystem, monkeypatch
):
    work = coarse_filesystem.mount_point
    orv = orvane_module.Orvane(str(work))
    first = workers.configure(orv, "first")
    audit = work / "agent_workflow.json"
    assert identity(audit)[3] % 1_000_000_000 == 0, "the file system keeps sub-second timestamps"
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", str(audit))
    seen = {}

    def read_by_the_instance() -> None:
        orv._load_workflow()
        seen["identity"] = identity(audit)

    within_one_second(
        [
            launcher_rewrite(work, first, "a.sh"),
            read_by_the_instance,
            launcher_rewrite(work, first, "b.sh"),
            launcher_rewrite(work, first, "c.sh"),
        ]
    )
    require_repeated_identity(audit, seen["identity"])
    second = workers.configure(orv, "second")

    cases = read_audit(work)["cases"]
    assert cases[first]["phases"]["run"] == {"commands": ["c.sh"]}
    assert list(cases) == [first, second]
    assert orv._load_workflow() == read_audit(work)


def test_another_instances_updates_within_one_second_survive_the_instances_next_record(coarse_filesystem):
    work = coarse_filesystem.mount_point
    orv = orvane_module.Orvane(str(work))
    (case,) = [
        entry["case_name"] for entry in orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}])["cases"]
    ]
    other = orvane_module.Orvane(str(work))

    def update(value: int):
        return lambda: other.set_skill_advanced_parameters(
            "airfoil", MESH, [{"case_name": case, "updates": {"report_precision": value}}]
        )

    audit = work / "agent_workflow.json"
    seen = {}

    def read_by_the_instance() -> None:
        orv._load_workflow()
        seen["identity"] = identity(audit)

    within_one_second([update(7), read_by_the_instance, update(8), update(9)])
    require_repeated_identity(audit, seen["identity"])
    orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "4412"}}])

    assert read_audit(work)["cases"][case]["changed_advanced_parameters"] == {"report_precision": 9}


def test_every_rewrite_advances_the_revision_in_the_lock_file(light_agent, work_dir, monkeypatch):
    from veldra_base import launch

    lock = work_dir / AUDIT_LOCK
    orv = orvane_module.Orvane(str(work_dir))
    first = workers.configure(orv, "first")
    revisions = [int(lock.read_text())]
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", orv.workflow_file)
    assert launch.record_commands([(work_dir / first, "run", ["a.sh"])])
    revisions.append(int(lock.read_text()))
    orv._save_workflow(orv._load_workflow())
    revisions.append(int(lock.read_text()))
    workers.configure(orv, "second")
    revisions.append(int(lock.read_text()))
    assert revisions == sorted(set(revisions)) and revisions[0] > 0
    assert lock.read_text().endswith("\n")


@pytest.mark.parametrize("content", [b"", b"garbage\n", b"12x\n", b"9" * 40 + b"\n", b"\n"])
def test_a_lock_file_of_any_content_is_taken_and_advanced(light_agent, work_dir, content):
    """Whatever the lock file holds (an older version's empty file, a
    damaged one), the next writer replaces it with a revision of its own,
    and an instance that read the file before sees it changed."""
    lock = work_dir / AUDIT_LOCK
    orv = orvane_module.Orvane(str(work_dir))
    first = workers.configure(orv, "first")
    lock.write_bytes(content)
    workers.configure(orvane_module.Orvane(str(work_dir)), "other")
    assert lock.read_bytes() != content and lock.read_bytes().rstrip(b"\n").isdigit()
    workers.configure(orv, "third")
    assert len(read_audit(work_dir)["cases"]) == 3 and first in read_audit(work_dir)["cases"]
