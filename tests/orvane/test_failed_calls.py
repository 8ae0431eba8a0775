"""What a failed call leaves behind: an operation that will record refuses,
before any side effect, an audit file it could not save into; a failed
configuration removes the case directory it created, and only that."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

from tests.helpers import LAUNCH_LOCKS, read_audit

MESH = "generate-cfd-mesh"
REFUSED = "^Workflow case `x` must be an object.$"


def tree(root: Path) -> dict[str, bytes | None]:
    """Every entry under `root` with the bytes of each file, but the launch
    locks' file, which holds nothing."""
    found = {}
    for directory, names, files in os.walk(root):
        for name in names:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            if name == LAUNCH_LOCKS:
                continue
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = Path(path).read_bytes()
    return found


def hand_edit(audit_path: Path, change) -> None:
    document = json.loads(audit_path.read_text(encoding="utf-8"))
    change(document)
    audit_path.write_text(json.dumps(document, indent=2), encoding="utf-8")


@pytest.fixture
def mesh_case(orv):
    return orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}])["cases"][0]["case_name"]


OPERATIONS = {
    "configure": lambda orv, case: orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "4412"}}]),
    "run": lambda orv, case: orv.run("airfoil", MESH, [case]),
    "advanced-parameters": lambda orv, case: orv.set_skill_advanced_parameters(
        "airfoil", MESH, [{"case_name": case, "updates": {"report_precision": 6}}]
    ),
    "review-analysis": lambda orv, case: orv.review_analyze("airfoil", MESH, case),
}


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_an_audit_file_the_save_would_refuse_is_refused_before_any_side_effect(
    orv, work_dir, audit_path, mesh_case, operation
):
    hand_edit(audit_path, lambda document: document["cases"].__setitem__("x", []))
    before = tree(work_dir)
    with pytest.raises(ValueError, match=REFUSED):
        OPERATIONS[operation](orv, mesh_case)
    # Nothing launched, created or written.
    assert tree(work_dir) == before


class Interrupted(BaseException):
    """An interrupt raised by the skill in the middle of a configuration."""


def refuse_later_saves(orv, skill, audit_path):
    original = type(skill).bind_case_dir

    def bind_case_dir(case_dir):
        original(skill, case_dir)
        hand_edit(audit_path, lambda document: document["cases"].__setitem__("x", []))

    skill.bind_case_dir = bind_case_dir
    return ValueError


def interrupt_after_creation(orv, skill, audit_path):
    def bind_case_dir(case_dir):
        raise Interrupted

    skill.bind_case_dir = bind_case_dir
    return Interrupted


def lose_the_assets(orv, skill, audit_path):
    skill.get_asset_package = lambda: "no_such_asset_package_for_brenvik_tests"
    return ModuleNotFoundError


@pytest.mark.parametrize("failure", [refuse_later_saves, interrupt_after_creation, lose_the_assets])
def test_a_failed_configuration_removes_the_case_directory_it_created(orv, work_dir, audit_path, mesh_case, failure):
    skill = orv.agents["airfoil"].get_skill(MESH)
    first = str(work_dir / mesh_case)
    before = tree(work_dir)
    error = failure(orv, skill, audit_path)

    with pytest.raises(error):
        orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "4412"}}])

    if failure is refuse_later_saves:
        before["agent_workflow.json"] = audit_path.read_bytes()  # the hand edit is not ours to undo
    assert tree(work_dir) == before
    assert list(orv.case_dirs) == [first]
    assert skill.case_dir == first
    assert list(read_audit(work_dir)["cases"])[:1] == [mesh_case]
