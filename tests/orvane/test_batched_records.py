"""Calls over many cases write their records in one commit when they end:
the audit file then holds, case by case and key by key, what one call per
case leaves (the launcher's `commands` first in a run's phase entry); a
case that fails, or an interrupt, keeps the cases before it recorded; a
commit that fails leaves nothing half done."""

from __future__ import annotations

import errno
import json
import os
import random
import re
import sys
import tempfile
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import brenvik.orvane as orvane_module
from tests.helpers import (
    audit_bytes,
    audit_parses,
    configured_cases,
    make_skill,
    read_audit,
    read_json,
    run_python,
    wait_until,
)
from tests.travenor import quick_agent
from tests.travenor.helpers import wait_for_runs

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
STAMP = re.compile(r'"last_recorded_at": "[^"]*"')
BATCH = re.compile(r'"batch_name": "quick_shape_[0-9TZ]*"')


@pytest.fixture
def quick(monkeypatch):
    """The quick agent (one-line runs) as the only installed agent, its runs
    native and watched at a short interval."""
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    monkeypatch.setenv("HOME", os.environ.get("HOME", "/tmp"))


def normalized_audit(work) -> str:
    """The audit file's text with what differs between two working
    directories (their paths, the times of the records and of the batch
    launch) made equal."""
    text = STAMP.sub('"last_recorded_at": "<time>"', audit_bytes(work).decode())
    return BATCH.sub('"batch_name": "<batch>"', text).replace(str(work), "<work>")


def case_by_case(orv, work, sizes: list[float]) -> list[str]:
    """Every lifecycle step with one case per call; a batch's run as run
    stages it, case after case, then launched."""
    names = [
        orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {"size": size}}])["cases"][0]["case_name"] for size in sizes
    ]
    for index, name in enumerate(names):
        orv.set_skill_advanced_parameters(AGENT, SHAPE, [{"case_name": name, "updates": {"report_precision": index}}])
    skill = orv._get_agent_skill_objs(AGENT, SHAPE)[1]
    for name in names:
        orv._run_one_case(AGENT, SHAPE, skill, name, False)
    orv.submit_run_batch(AGENT, SHAPE, names)
    wait_for_runs(work, names)
    for name in names:
        orv.monitor_run(AGENT, SHAPE, [name], wait=False)
    for name in names:
        orv.analyze(AGENT, SHAPE, [name])
    return names


def all_at_once(orv, work, sizes: list[float]) -> list[str]:
    cases = orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {"size": size}} for size in sizes])["cases"]
    names = [case["case_name"] for case in cases]
    orv.set_skill_advanced_parameters(
        AGENT, SHAPE, [{"case_name": name, "updates": {"report_precision": index}} for index, name in enumerate(names)]
    )
    orv.run(AGENT, SHAPE, names)
    wait_for_runs(work, names)
    orv.monitor_run(AGENT, SHAPE, names, wait=False)
    orv.analyze(AGENT, SHAPE, names)
    return names


def test_one_call_over_many_cases_records_what_one_call_per_case_records(quick, tmp_path):
    sizes = [1.0, 2.5, 4.0]
    works = {way: tmp_path / way for way in ("case_by_case", "all_at_once")}
    names = {}
    for way, work in works.items():
        work.mkdir()
        orv = orvane_module.Orvane(str(work))
        names[way] = (case_by_case if way == "case_by_case" else all_at_once)(orv, work, sizes)
        # The instance's workflow cache is the file's document.
        assert json.dumps(orv._load_workflow(), indent=2) == audit_bytes(work).decode()

    assert names["case_by_case"] == names["all_at_once"]
    assert normalized_audit(works["all_at_once"]) == normalized_audit(works["case_by_case"])
    run = read_audit(works["all_at_once"])["cases"][names["all_at_once"][0]]["phases"]["run"]
    assert list(run) == ["commands", "status", "last_recorded_at", "note", "launch", "batch_name"]
    assert run["commands"] == ["Allrun.sh"] and run["status"] == "staged"
    for name in names["all_at_once"]:
        assert read_json(works["all_at_once"] / name / "advanced_parameters.json") == read_json(
            works["case_by_case"] / name / "advanced_parameters.json"
        )


def test_a_case_named_twice_in_one_update_keeps_both_turns(orv, work_dir):
    mesh = "generate-cfd-mesh"
    name = orv.set_skill_inputs("airfoil", mesh, [{"inputs": {"naca": "0012"}}])["cases"][0]["case_name"]
    orv.set_skill_advanced_parameters(
        "airfoil",
        mesh,
        [{"case_name": name, "updates": {"growth_rate": 1.3}}, {"case_name": name, "updates": {"report_precision": 7}}],
    )
    block = read_json(work_dir / name / "advanced_parameters.json")[mesh]
    assert (block["growth_rate"]["value"], block["report_precision"]["value"]) == (1.3, 7)
    assert read_audit(work_dir)["cases"][name]["changed_advanced_parameters"] == {
        "growth_rate": 1.3,
        "report_precision": 7,
    }


@pytest.mark.parametrize("twice", [False, True], ids=["many-cases", "a-case-named-twice"])
def test_a_parameter_update_that_cannot_be_recorded_leaves_every_case_file_as_it_was(orv, work_dir, monkeypatch, twice):
    """Past the files one commit holds, or for a case named twice, earlier
    parameter files are renamed in before the call's record: a call whose
    record then fails puts them back."""
    mesh = "generate-cfd-mesh"
    names = [
        case["case_name"]
        for case in orv.set_skill_inputs("airfoil", mesh, [{"inputs": {"naca": "0012"}}] * 70)["cases"]
    ]
    updates = [{"case_name": name, "updates": {"report_precision": 7}} for name in names]
    if twice:
        updates = [{"case_name": names[0], "updates": {"growth_rate": 1.3}}] + updates
    before = {name: (work_dir / name / "advanced_parameters.json").read_bytes() for name in names}
    skill = orv._get_agent_skill_objs("airfoil", mesh)[1]
    bind = skill.bind_case_dir
    bound = []

    def bind_then_break_the_audit_file(case_dir):
        bound.append(case_dir)
        if len(bound) == len(updates):
            # Another writer leaves a document whose `cases` is no object.
            audit = work_dir / "agent_workflow.json"
            document = read_json(audit)
            document["cases"] = []
            audit.with_suffix(".new").write_text(json.dumps(document, indent=2))
            os.replace(audit.with_suffix(".new"), audit)
        return bind(case_dir)

    monkeypatch.setattr(skill, "bind_case_dir", bind_then_break_the_audit_file)
    with pytest.raises(ValueError, match="`cases` must be an object"):
        orv.set_skill_advanced_parameters("airfoil", mesh, updates)
    assert {name: (work_dir / name / "advanced_parameters.json").read_bytes() for name in names} == before


# -- failures part-way ------------------------------------------------------------------------------


class Interrupted(BaseException):
    """Stands for the host's interrupt: no handler of ordinary errors takes it."""


def test_an_interrupt_while_configuring_keeps_the_cases_before_it(install_agents, work_dir):
    def set_inputs(self, inputs):
        if inputs.get("label") == "stop":
            raise Interrupted
        self.inputs = dict(inputs)

    install_agents(("uav", [make_skill("sim", tag="sim", set_inputs=set_inputs)]))
    orv = orvane_module.Orvane(str(work_dir))
    with pytest.raises(Interrupted):
        orv.set_skill_inputs(
            "uav", "sim", [{"inputs": {"label": "a"}}, {"inputs": {"label": "b"}}, {"inputs": {"label": "stop"}}]
        )
    cases = read_audit(work_dir)["cases"]
    assert list(cases) == ["uav_sim_0000", "uav_sim_0001"]
    assert [entry["inputs"] for entry in cases.values()] == [{"label": "a"}, {"label": "b"}]
    assert sorted(name for name in os.listdir(work_dir) if name.startswith("uav_")) == list(cases)


def test_a_failing_stage_keeps_the_staged_cases_before_it_and_launches_nothing(quick, orv, work_dir, monkeypatch):
    names = [case["case_name"] for case in orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {}}] * 3)["cases"]]

    def build_run_commands(self):
        if self.case_dir.endswith(names[1]):
            raise RuntimeError("no mesh")
        return [quick_agent.RUN_COMMAND]

    monkeypatch.setattr(quick_agent.QuickSkill, "build_run_commands", build_run_commands)
    with pytest.raises(RuntimeError, match="no mesh"):
        orv.run(AGENT, SHAPE, names)
    cases = read_audit(work_dir)["cases"]
    first = cases[names[0]]["phases"]["run"]
    assert (first["commands"], first["status"]) == (["Allrun.sh"], "staged")
    assert cases[names[1]]["phases"]["run"]["status"] == "fail"
    assert "run" not in cases[names[2]]["phases"]
    assert not (work_dir / "_run_batches").exists()


class RecordKeeper:
    """A skill's `deferred_command_records()` manager that notes what its
    `__exit__` receives, and answers that it handled any error."""

    def __init__(self, exits: list) -> None:
        self.exits = exits

    def __enter__(self) -> RecordKeeper:
        return self

    def __exit__(self, *exc_info) -> bool:
        self.exits.append(exc_info)
        return True


@pytest.mark.parametrize("failing", [False, True])
def test_the_skills_record_keeper_closes_as_a_with_statement_would(install_agents, work_dir, monkeypatch, failing):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    exits = []

    def run(self):
        case = Path(self.case_dir)
        if failing and case.name.endswith("_0001"):
            raise RuntimeError("no mesh")
        (case / "run_batch_staged.json").write_text("{}\n")
        (case / "Allrun.sh").write_text("#!/bin/bash\n")

    env = configured_cases(
        install_agents,
        work_dir,
        make_skill(
            "sim",
            tag="sim",
            run=run,
            _submit_hpc_job=lambda self, job_dir: "queued",
            deferred_command_records=lambda self: RecordKeeper(exits),
        ),
        [{}, {}, {}],
    )
    if not failing:
        env.orv.run("uav", "sim", env.names)
        assert exits == [(None, None, None)]
        return
    with pytest.raises(RuntimeError, match="^no mesh$") as caught:
        env.orv.run("uav", "sim", env.names)
    # The error went on, whatever the manager answered.
    ((kind, value, traceback),) = exits
    assert kind is RuntimeError and value is caught.value
    assert isinstance(traceback, types.TracebackType)
    assert not (work_dir / "_run_batches").exists()


def test_a_monitor_interrupted_while_waiting_records_the_cases_it_finished(install_agents, work_dir, monkeypatch):
    env = configured_cases(
        install_agents,
        work_dir,
        make_skill("sim", tag="sim", review_run=lambda self: {"status": "pass", "note": "done"}),
        [{}, {}],
    )
    done, waiting = env.names
    (work_dir / done / "run_finished.pid").write_text("1\n")

    class InterruptingPoll:
        # Read as the call starts to wait for the second case's marker.
        def __float__(self):
            raise Interrupted

    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", InterruptingPoll())
    with pytest.raises(Interrupted):
        env.orv.monitor_run("uav", "sim", env.names, wait=True, timeout=10)
    cases = read_audit(work_dir)["cases"]
    assert cases[done]["phases"]["monitor_run"]["status"] == "pass"
    assert "monitor_run" not in cases[waiting]["phases"]


# A disk that fills once the audit text is written: a case's own files are
# short and fit, the audit file of many cases does not.
_FULL_DISK_CALL = """
import json, sys
import brenvik.orvane as orvane_module
from tests.faults import workers

workers.install()
work, call, names = sys.argv[1], sys.argv[2], sys.argv[3:]
orv = orvane_module.Orvane(work)
skill = orv._get_agent_skill_objs(workers.AGENT, workers.SKILL)[1]
try:
    if call == "configure":
        answer = orv.set_skill_inputs(workers.AGENT, workers.SKILL, [{"inputs": {"label": "x"}}] * 2)
    else:
        answer = orv.monitor_run(workers.AGENT, workers.SKILL, names, wait=False)
except OSError as error:
    answer = {"errno": error.errno}
with open(orv.workflow_file, encoding="utf-8") as audit:
    kept_is_the_file = orv._load_workflow() == json.load(audit)
print(json.dumps({"answer": answer, "bound": skill.case_dir, "kept_is_the_file": kept_is_the_file}))
"""


def call_on_a_full_disk(work_dir, fault_injection, call: str, names: list[str]) -> dict:
    completed = run_python(
        "-c",
        _FULL_DISK_CALL,
        str(work_dir),
        call,
        *names,
        env={"LD_PRELOAD": fault_injection, "BRENVIK_FAULT_TEMPORARY_FULL": "4000"},
    )
    assert completed.returncode == 0, completed.stderr
    result = json.loads(completed.stdout)
    # Nothing the failed commit held lingers in what the instance reads.
    assert result["kept_is_the_file"]
    return result


@pytest.fixture
def many_cases(light_agent, work_dir) -> list[str]:
    from tests.faults import workers

    orv = orvane_module.Orvane(str(work_dir))
    cases = orv.set_skill_inputs(workers.AGENT, workers.SKILL, [{"inputs": {"label": "l" * 80}}] * 20)["cases"]
    return [case["case_name"] for case in cases]


def test_a_configuration_whose_records_cannot_be_written_takes_its_cases_back(
    many_cases, work_dir, audit_path, fault_injection
):
    before = audit_path.read_bytes()
    result = call_on_a_full_disk(work_dir, fault_injection, "configure", [])
    assert result["answer"] == {"errno": 28}
    assert audit_path.read_bytes() == before
    assert sorted(name for name in os.listdir(work_dir) if name.startswith("uav_")) == many_cases
    # Back to the case it was bound to before the call.
    assert result["bound"] == str(work_dir / many_cases[-1])


def test_a_monitor_whose_records_cannot_be_written_fails_each_case(many_cases, work_dir, audit_path, fault_injection):
    before = audit_path.read_bytes()
    names = many_cases[:2]
    result = call_on_a_full_disk(work_dir, fault_injection, "monitor", names)
    assert audit_path.read_bytes() == before
    assert [entry["case_name"] for entry in result["answer"]["cases"]] == names
    for entry in result["answer"]["cases"]:
        block = entry["monitor_run"]
        assert (block["phase"], block["status"]) == ("monitor_run", "fail")
        # Made case-relative, as every failure note is.
        assert block["note"] == "[Errno 28] No space left on device: 'agent_workflow.json'"


# A directory flush that fails once, at its `at`-th call in the call under
# test: a call over many cases makes their files durable as it goes, 64 at a
# time, before the record's commit.
_FAILED_FLUSH_CALL = """
import json, os, sys
import brenvik.orvane as orvane_module

work, call, at, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
mesh = "generate-cfd-mesh"
orv = orvane_module.Orvane(work)
os.environ["BRENVIK_FAULT_DIRECTORY_FSYNC_AT"] = at
try:
    if call == "update":
        orv.set_skill_advanced_parameters(
            "airfoil", mesh, [{"case_name": name, "updates": {"report_precision": 7}} for name in names])
    else:
        orv.set_skill_inputs("airfoil", mesh, [{"inputs": {"naca": "4412"}}] * len(names))
    answer = None
except OSError as error:
    answer = {"errno": error.errno, "notes": getattr(error, "__notes__", [])}
print(json.dumps(answer))
"""


# 140 cases: an update renames 64 parameter files, flushing their 64
# directories, twice as it goes (flushes 1 to 64, 65 to 128), the last 12
# in its commit before the record (129 to 140), then flushes the working
# directory (141) after the record's rename. A configuration's two new
# files a case make its directories durable 32 at a time, the last 12 with
# the record.
@pytest.mark.parametrize(
    "call, at, recorded",
    [
        ("update", 1, False),
        ("update", 64, False),
        ("update", 65, False),
        ("update", 128, False),
        ("update", 129, False),
        ("update", 140, False),
        ("update", 141, True),
        ("configure", 1, False),
        ("configure", 64, False),
        ("configure", 129, False),
        ("configure", 141, True),
    ],
)
def test_a_directory_flush_failing_anywhere_in_a_call_over_many_cases(
    orv, work_dir, audit_path, fault_injection, call, at, recorded
):
    """The call raises the flush's error, with no note of a cleanup that did
    not fail, and the case files and the audit file agree: all of the call
    or none of it."""
    mesh = "generate-cfd-mesh"
    names = [
        case["case_name"]
        for case in orv.set_skill_inputs("airfoil", mesh, [{"inputs": {"naca": "0012"}}] * 140)["cases"]
    ]
    files = [work_dir / name / "advanced_parameters.json" for name in names]
    before = [path.read_bytes() for path in files]
    audit_before = audit_path.read_bytes()

    completed = run_python(
        "-c", _FAILED_FLUSH_CALL, str(work_dir), call, str(at), *names, env={"LD_PRELOAD": fault_injection}
    )
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == {"errno": errno.EIO, "notes": []}

    cases = read_audit(work_dir)["cases"]
    if call == "update":
        assert (audit_path.read_bytes() == audit_before) is not recorded
        assert [path.read_bytes() == old for path, old in zip(files, before)] == [not recorded] * len(names)
        assert [json.loads(path.read_text())[mesh]["report_precision"]["value"] == 7 for path in files] == [
            recorded
        ] * len(names)
        assert [cases[name].get("changed_advanced_parameters") == {"report_precision": 7} for name in names] == [
            recorded
        ] * len(names)
    else:
        on_disk = sorted(name for name in os.listdir(work_dir) if name.startswith("airfoil_mesh_"))
        assert on_disk == sorted(cases)
        assert len(on_disk) == len(names) * (2 if recorded else 1)


# -- the workflow cache is the file's document ---------------------------------------------------------


def rewrite_in_place_keeping_size_and_mtime(path, old: str, new: str) -> None:
    assert len(old) == len(new)
    before = os.stat(path)
    text = path.read_text(encoding="utf-8")
    assert text.count(old) == 1
    with open(path, "r+", encoding="utf-8") as handle:
        handle.write(text.replace(old, new))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(path).st_size == before.st_size


def replace_keeping_size_and_mtime(path, old: str, new: str) -> None:
    assert len(old) == len(new)
    before = os.stat(path)
    other = path.with_name("replacement.json")
    other.write_text(path.read_text(encoding="utf-8").replace(old, new), encoding="utf-8")
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(other, path)


@pytest.mark.parametrize(
    "change", [rewrite_in_place_keeping_size_and_mtime, replace_keeping_size_and_mtime], ids=["in-place", "renamed"]
)
def test_a_file_changed_behind_the_instances_back_is_read_again(light_agent, orv, work_dir, audit_path, change):
    from tests.faults import workers

    first = workers.configure(orv, "one")
    change(audit_path, '"label": "one"', '"label": "two"')
    assert orv._load_workflow()["cases"][first]["inputs"] == {"label": "two"}
    assert orv._load_case_inputs_from_workflow(first) == {"label": "two"}
    # A record keeps what the other writer wrote.
    second = workers.configure(orv, "three")
    cases = read_audit(work_dir)["cases"]
    assert (cases[first]["inputs"], cases[second]["inputs"]) == ({"label": "two"}, {"label": "three"})


def test_what_other_writers_record_survives_the_instances_next_records(light_agent, orv, work_dir, monkeypatch):
    from tests.faults import workers
    from veldra_base import launch

    first = workers.configure(orv, "mine")
    other = workers.configure(orvane_module.Orvane(str(work_dir)), "another instance's")
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", orv.workflow_file)
    assert launch.record_commands([(work_dir / first, "run", ["pre.sh"]), (work_dir / other, "run", ["post.sh"])])
    third = workers.configure(orv, "mine again")
    cases = read_audit(work_dir)["cases"]
    assert list(cases) == [first, other, third]
    assert cases[first]["phases"]["run"] == {"commands": ["pre.sh"]}
    assert cases[other]["phases"]["run"] == {"commands": ["post.sh"]}


def test_what_the_instance_hands_out_is_the_callers_own(install_agents, work_dir, audit_path):
    env = configured_cases(
        install_agents, work_dir, make_skill("sim", tag="sim"), [{"grid": [[1, 2], [3]], "name": "a"}]
    )
    (name,) = env.names
    before = audit_path.read_bytes()
    env.orv._load_workflow()["cases"][name]["inputs"]["grid"][0].append(9)
    env.orv._load_case_inputs_from_workflow(name)["grid"][1].append(9)
    env.skill.inputs["grid"][0].append(9)
    assert env.orv._load_workflow()["cases"][name]["inputs"]["grid"] == [[1, 2], [3]]
    env.orv._record_workflow_phase("uav", "sim", env.skill, "analyze", {"status": "pass"})
    assert read_audit(work_dir)["cases"][name]["inputs"]["grid"] == [[1, 2], [3]]
    assert len(audit_path.read_bytes()) > len(before)


def test_records_over_a_file_only_this_instance_wrote_read_nothing_again(install_agents, work_dir, monkeypatch):
    env = configured_cases(install_agents, work_dir, make_skill("sim", tag="sim", review_run=lambda self: {}), [{}, {}])
    parses = audit_parses(monkeypatch)
    names = [case["case_name"] for case in env.orv.set_skill_inputs("uav", "sim", [{"inputs": {}}] * 3)["cases"]]
    env.orv.monitor_run("uav", "sim", env.names + names, wait=False)
    assert env.orv.validate_workflow("analyze", "uav", "sim", case_names=names) is not None
    assert env.orv._load_case_inputs_from_workflow(names[0]) == {}
    assert parses == []
    # Another writer's change is read, once.
    other = orvane_module.Orvane(str(work_dir)).set_skill_inputs("uav", "sim", [{"inputs": {}}])["cases"][0]
    parses.clear()
    env.orv.monitor_run("uav", "sim", [other["case_name"], names[0]], wait=False)
    assert len(parses) == 1


# -- hostile values: the workflow cache is exactly a parse of the file ----------------------------------

KEYS = st.one_of(st.text(max_size=4), st.integers(-3, 3), st.booleans(), st.none(), st.floats(width=16))
TEXT = st.text(
    alphabet=st.one_of(st.characters(codec="utf-8"), st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF)),
    max_size=4,
)
JSON_LIKE = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), TEXT),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.tuples(inner, inner), st.dictionaries(KEYS, inner, max_size=3)
    ),
    max_leaves=8,
)


def same_plain(left, right) -> bool:
    """Equal as parsed JSON is: the same types at every level, keys in the
    same order, NaN equal to NaN."""
    if type(left) is not type(right):
        return False
    if isinstance(left, dict):
        return list(left) == list(right) and all(same_plain(left[key], right[key]) for key in left)
    if isinstance(left, list):
        return len(left) == len(right) and all(same_plain(a, b) for a, b in zip(left, right))
    if isinstance(left, float):
        return repr(left) == repr(right)
    return left == right


def holds_non_finite(value) -> bool:
    try:
        json.dumps(value, allow_nan=False)
    except ValueError:
        return True
    return False


@given(
    returns=st.lists(
        st.tuples(st.sampled_from(["review_run", "analyze"]), JSON_LIKE, JSON_LIKE), min_size=1, max_size=3
    ),
    inputs=st.dictionaries(KEYS, JSON_LIKE, max_size=3),
    batched=st.booleans(),
)
def test_the_cached_document_is_exactly_what_a_parse_of_the_file_gives(install_agents, returns, inputs, batched):
    reviews = [{"status": "pass", "note": note, "progress": value} for _, note, value in returns]
    skill = make_skill("sim", tag="sim", review_run=lambda self: reviews.pop(0))
    with tempfile.TemporaryDirectory() as work:
        env = configured_cases(install_agents, Path(work), skill, [{}] * len(returns))
        case_dir = os.path.join(work, env.names[0])
        if holds_non_finite(inputs):
            # No file holds a NaN or an infinity: the record is refused whole.
            before = audit_bytes(work)
            with pytest.raises(ValueError, match="^Out of range float values are not JSON compliant: "):
                env.orv._record_workflow_case("uav", "sim", env.skill, case_dir, inputs)
            assert audit_bytes(work) == before
        else:
            env.orv._record_workflow_case("uav", "sim", env.skill, case_dir, inputs)
        if batched:
            env.orv.monitor_run("uav", "sim", env.names, wait=False)
        else:
            for name, (phase, note, value) in zip(env.names, returns):
                env.orv._bind_existing_case_dir("uav", env.skill, name)
                env.orv._record_workflow_phase("uav", "sim", env.skill, phase, {"note": note, "value": value})
        text = audit_bytes(work).decode()
        parsed = json.loads(text)
        # Written in pieces, the entries unchanged since as they were.
        assert text == json.dumps(parsed, indent=2)
        assert same_plain(env.orv._load_workflow(), parsed)
        assert same_plain(
            env.orv._load_case_inputs_from_workflow(env.names[0]), parsed["cases"][env.names[0]]["inputs"]
        )


# Few descriptors to be had: every file of one call held open at once would
# not fit.
_MANY_CASES_FEW_DESCRIPTORS = """
import resource, sys
import brenvik.orvane as orvane_module

resource.setrlimit(resource.RLIMIT_NOFILE, (160, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
orv = orvane_module.Orvane(sys.argv[1])
cases = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {"naca": "0012"}}] * 100)["cases"]
updates = [{"case_name": case["case_name"], "updates": {"growth_rate": 1.25}} for case in cases]
orv.set_skill_advanced_parameters("airfoil", "generate-cfd-mesh", updates)
"""


def test_a_call_over_many_cases_holds_few_files_open(work_dir):
    completed = run_python("-c", _MANY_CASES_FEW_DESCRIPTORS, str(work_dir))
    assert completed.returncode == 0, completed.stderr
    cases = read_audit(work_dir)["cases"]
    assert len(cases) == 100
    for name, entry in cases.items():
        assert entry["changed_advanced_parameters"] == {"growth_rate": 1.25}
        assert (
            read_json(work_dir / name / "advanced_parameters.json")["generate-cfd-mesh"]["growth_rate"]["value"] == 1.25
        )


class OtherQuickAgent(quick_agent.QuickAgent):
    name = "other"


def test_threads_of_one_instance_keep_each_others_records(quick, monkeypatch, tmp_path):
    """One thread configures cases in calls over many cases while another
    runs a case of another agent again and again through the same instance
    (its launcher rewriting the audit file each time); each releases the
    interpreter lock in the middle of its cycles. Every configured case
    reaches the file, and what the instance keeps is what the file holds."""
    sys.modules[quick_agent.PACKAGE].OtherQuickAgent = OtherQuickAgent
    monkeypatch.setattr(
        orvane_module,
        "AGENT_REGISTRY",
        [
            {"name": quick_agent.PACKAGE, "class": "QuickAgent"},
            {"name": quick_agent.PACKAGE, "class": "OtherQuickAgent"},
        ],
    )
    orv = orvane_module.Orvane(str(tmp_path))
    other = orv.set_skill_inputs("other", SHAPE, [{"inputs": {"size": 1.0}}])["cases"][0]["case_name"]
    configured, done, jitter = [], threading.Event(), random.Random(0)

    def configure() -> None:
        try:
            for call in range(120):
                result = orv.set_skill_inputs(
                    AGENT, SHAPE, [{"inputs": {"size": float(call * 10 + index)}} for index in range(5)]
                )
                configured.extend(case["case_name"] for case in result["cases"])
                # Pauses of varied length let the other thread's cycles
                # begin and end at every point of these calls.
                time.sleep(jitter.uniform(0, 0.02))
        finally:
            done.set()

    def run() -> None:
        marker = tmp_path / other / "run_finished.pid"
        while not done.is_set():
            orv.run("other", SHAPE, [other])
            # Launched again only once this run has ended.
            assert wait_until(marker.exists, 60)

    with ThreadPoolExecutor(2) as pool:
        for future in [pool.submit(configure), pool.submit(run)]:
            future.result()
    recorded = read_audit(tmp_path)
    assert len(configured) == 600
    assert [name for name in configured if name not in recorded["cases"]] == []
    assert orv._load_workflow() == recorded
