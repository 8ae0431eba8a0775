"""Values and names no caller should send, handled as the host would:
containers changed during a call, nesting the host's json cannot write and
read back, names the file system cannot carry."""

from __future__ import annotations

import json
import os
import textwrap

import pytest

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import AUDIT_LOCK, make_skill, read_audit, run_python

# -- a caller's list changed during the call -------------------------------------------------


class EmptiesTheCases(dict):
    """A nested input whose items() empties the `cases` list of the call
    that carries it, which holds the only references to the case dicts."""

    cases: list

    def items(self):
        self.cases.clear()
        return super().items()


def test_a_case_list_emptied_during_the_call_ends_the_call(light_agent, work_dir):
    orv = orvane_module.Orvane(str(work_dir))
    trap = EmptiesTheCases(k="v")
    cases = [{"inputs": {"label": "first", "trap": trap}}, {"inputs": {"label": "second"}}]
    trap.cases = cases

    result = orv.set_skill_inputs(workers.AGENT, workers.SKILL, cases)

    # As `for case in cases` would: the case in hand completes, the emptied
    # list ends the loop.
    assert [case["inputs"]["label"] for case in result["cases"]] == ["first"]
    assert cases == []
    assert list(read_audit(work_dir)["cases"]) == [result["cases"][0]["case_name"]]


# -- nesting ------------------------------------------------------------------------------------


def nested(depth):
    value = "leaf"
    for _ in range(depth):
        value = [value]
    return value


_RESTART = textwrap.dedent(
    """
    import sys
    import brenvik.orvane as orvane_module
    from tests.faults import workers

    workers.install()
    print(sorted(orvane_module.Orvane(sys.argv[1]).case_dirs))
    """
)


def test_inputs_nested_deeper_than_the_host_can_read_back_are_refused_before_anything_is_written(light_agent, work_dir):
    orv = orvane_module.Orvane(str(work_dir))
    # Deep, but within what the host's json writes and reads back.
    deep = orv.set_skill_inputs(workers.AGENT, workers.SKILL, [{"inputs": {"label": "deep", "n": nested(600)}}])
    accepted = deep["cases"][0]["case_name"]
    before = sorted(os.listdir(work_dir))

    with pytest.raises(RecursionError) as caught:
        orv.set_skill_inputs(workers.AGENT, workers.SKILL, [{"inputs": {"label": "deeper", "n": nested(1100)}}])
    assert "nested deeper than" in str(caught.value)
    assert sorted(os.listdir(work_dir)) == before == sorted([accepted, "agent_workflow.json", AUDIT_LOCK])

    # The stand-in launcher's own rewrite of the audit file still works ...
    orv.run(workers.AGENT, workers.SKILL, [accepted])
    assert read_audit(work_dir)["cases"][accepted]["phases"]["run"]["commands"] == ["Allrun.sh"]
    # ... and so does a restart in a fresh process.
    completed = run_python("-c", _RESTART, str(work_dir))
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == repr([str(work_dir / accepted)])


# -- names the file system cannot carry ----------------------------------------------------------

LONE = "\ud800"


def test_an_entry_named_with_a_lone_surrogate_is_skipped_at_restart(light_agent, work_dir, audit_path):
    orv = orvane_module.Orvane(str(work_dir))
    kept = workers.configure(orv, "kept")
    document = json.loads(audit_path.read_text(encoding="utf-8"))
    document["cases"][f"uav_light_{LONE}"] = dict(document["cases"][kept])
    audit_path.write_text(json.dumps(document, indent=2), encoding="utf-8")  # "\ud800": valid JSON

    restarted = orvane_module.Orvane(str(work_dir))
    assert list(restarted.case_dirs) == [str(work_dir / kept)]


NAME_OPERATIONS = {
    "run": lambda orv, name: orv.run(workers.AGENT, workers.SKILL, [name]),
    "submit_run_batch": lambda orv, name: orv.submit_run_batch(workers.AGENT, workers.SKILL, [name]),
    "review_analyze": lambda orv, name: orv.review_analyze(workers.AGENT, workers.SKILL, name),
    "set_skill_advanced_parameters": lambda orv, name: orv.set_skill_advanced_parameters(
        workers.AGENT, workers.SKILL, [{"case_name": name, "updates": {}}]
    ),
}


@pytest.mark.parametrize("operation", sorted(NAME_OPERATIONS))
def test_a_case_name_with_a_lone_surrogate_is_an_unknown_case(light_agent, work_dir, monkeypatch, operation):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    orv = orvane_module.Orvane(str(work_dir))
    name = f"uav_light_{LONE}"
    with pytest.raises(ValueError) as caught:
        NAME_OPERATIONS[operation](orv, name)
    assert str(caught.value) == f"Unknown case_name for agent `uav`: {name}"


@pytest.mark.parametrize("tag", [f"tag{LONE}", "tag\x00"], ids=["lone-surrogate", "nul"])
def test_a_case_tag_the_file_system_cannot_carry_is_refused(install_agents, work_dir, tag):
    install_agents(("uav", [make_skill("odd", tag=tag)]))
    orv = orvane_module.Orvane(str(work_dir))
    with pytest.raises(ValueError) as caught:
        orv.set_skill_inputs("uav", "odd", [{"inputs": {}}])
    assert str(caught.value) == (
        f"Case tag `{tag}` of skill `odd` for agent `uav` does not make a plain directory name: `uav_{tag}`."
    )
    assert os.listdir(work_dir) == []


def test_a_nul_byte_in_the_working_directory_is_refused_before_anything_is_created(tmp_path):
    with pytest.raises(ValueError) as caught:
        orvane_module.Orvane(str(tmp_path / "made\x00") + "/wd")
    with pytest.raises(ValueError) as host:
        os.makedirs(str(tmp_path / "made\x00") + "/wd")
    assert str(caught.value) == str(host.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []
