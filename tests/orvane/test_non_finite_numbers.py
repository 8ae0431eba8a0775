"""A NaN or an infinity in what Orvane would save (a case's inputs, the new
values of advanced parameters, the overrides of an analysis) is refused by
the member that holds it, before anything changes: by the validation of the
call as a recovery response, and by the operation itself, called without
it, as an error. So is an integer past the range of a double, which a
reader takes for an infinity; one within it is kept exactly. No file of the
system can hold such a number, and a plug-in's own is recorded as null, as
the answers carry it."""

from __future__ import annotations

import json
import math
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import brenvik.base.lhs as LHS
import brenvik.orvane as orvane_module
from tests.helpers import audit_bytes, make_skill, read_audit
from tests.server.helpers import strict_json
from veldra_base import CaseError, launch, write_json

MESH = "generate-cfd-mesh"


class HiddenInfinity(float):
    """An infinity whose comparisons deny it: the host's json would write it
    as `inf`, which no reader takes."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return False

    __hash__ = float.__hash__


class Count(int):
    """An int subclass: taken by its value."""


def non_finite(shown):
    return f"must be a finite number, but received {shown}"


def past_a_double(shown):
    return (
        "must be a number within the range of a double (at most 1.7976931348623157e+308 in magnitude), but "
        f"received {shown}"
    )


LARGEST_INT = int(sys.float_info.max)
# The infinities and NaN a caller can hand over, the integers a reader takes
# for one, and how a problem words them.
NUMBERS = [
    (math.inf, non_finite("float: inf")),
    (-math.inf, non_finite("float: -inf")),
    (math.nan, non_finite("float: nan")),
    (HiddenInfinity(math.inf), non_finite("HiddenInfinity: inf")),
    (LARGEST_INT + 1, past_a_double(f"int: {LARGEST_INT + 1}")),
    (-2 * 10**308, past_a_double(f"int: -2{'0' * 308}")),
    (Count(10**400), past_a_double(f"Count: 1{'0' * 400}")),
    (10**5000, past_a_double("int: <int too large to print>")),
]
NUMBER_IDS = ["inf", "-inf", "nan", "hidden-inf", "largest-int+1", "-2e308", "int-subclass", "5001-digits"]


@pytest.fixture
def plain_skill(install_agents, work_dir):
    """Agent "uav" with a skill that takes any number: only Orvane judges."""
    skill = make_skill(
        "sample",
        inputs={"x": {"type": "float", "default": 1.0}, "rows": {"type": "list[list[float]]", "default": [[0.0]]}},
    )
    install_agents(("uav", [skill]))
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def mesh_case(orv):
    """One configured mesh case of the stand-in airfoil agent."""
    name = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}}])["cases"][0]["case_name"]
    return orv, name


def directory_state(work_dir):
    """Every file under the working directory with its bytes."""
    return {
        str(path.relative_to(work_dir)): path.read_bytes() if path.is_file() else None
        for path in sorted(work_dir.rglob("*"))
    }


INPUTS = [
    *[({"x": number}, f"`cases[1].inputs.x` {problem}") for number, problem in NUMBERS],
    (
        {"rows": [[1.0, 2.0], [3.0, math.nan]]},
        "`cases[1].inputs.rows[1][1]` must be a finite number, but received float: nan",
    ),
    ({"rows": [[1.0], [3.0, -(10**400)]]}, f"`cases[1].inputs.rows[1][1]` {past_a_double(f'int: -1{0:0400d}')}"),
]
INPUT_IDS = [*NUMBER_IDS, "nested", "nested-int"]


@pytest.mark.parametrize(("inputs", "problem"), INPUTS, ids=INPUT_IDS)
def test_inputs_are_refused_by_their_member(plain_skill, work_dir, inputs, problem):
    cases = [{"inputs": {"x": 2.5}}, {"inputs": inputs}]
    before = directory_state(work_dir)
    answer = plain_skill.validate_inputs("set_skill_inputs", "uav", "sample", cases)
    assert (answer["status"], answer["error_scope"]) == ("input_error", "cases[]")
    assert answer["message"] == f"Invalid `cases[]`: {problem}."
    with pytest.raises(ValueError) as caught:
        plain_skill.set_skill_inputs("uav", "sample", cases)
    assert str(caught.value) == problem
    # Not even the first case, which holds none, is configured.
    assert directory_state(work_dir) == before and plain_skill.case_dirs == {}


class ReversedItems(dict):
    """Inputs the caller's own items() answers for: read once, as the call
    reads its case."""

    reads = 0

    def items(self):
        ReversedItems.reads += 1
        return list(reversed(list(super().items())))


def test_inputs_read_through_the_callers_code_are_refused_as_their_case_is_read(plain_skill, work_dir):
    ReversedItems.reads = 0
    cases = [{"inputs": {"x": 2.5}}, {"inputs": ReversedItems(x=math.nan, rows=[[1.0]])}]
    with pytest.raises(ValueError) as caught:
        plain_skill.set_skill_inputs("uav", "sample", cases)
    assert str(caught.value) == "`cases[1].inputs.x` must be a finite number, but received float: nan"
    assert ReversedItems.reads == 1
    # As with any fault of a case, those before it are configured; nothing
    # is made for it.
    assert [path.name for path in work_dir.glob("uav_*")] == ["uav_case_0000"]
    assert list(read_audit(work_dir)["cases"]) == ["uav_case_0000"]


@pytest.mark.parametrize(("number", "problem"), NUMBERS, ids=NUMBER_IDS)
def test_advanced_values_are_refused_by_their_member(mesh_case, work_dir, number, problem):
    orv, name = mesh_case
    cases = [{"case_name": name, "updates": {"report_precision": 3, "growth_rate": number}}]
    problem = f"`cases[0].updates.growth_rate` {problem}"
    before = directory_state(work_dir)
    answer = orv.validate_inputs("set_skill_advanced_parameters", "airfoil", MESH, cases)
    assert (answer["status"], answer["error_scope"]) == ("input_error", "cases[]")
    assert answer["message"] == f"Invalid `cases[]`: {problem}."
    with pytest.raises(ValueError) as caught:
        orv.set_skill_advanced_parameters("airfoil", MESH, cases)
    assert str(caught.value) == problem
    assert directory_state(work_dir) == before


@pytest.mark.parametrize(("number", "problem"), NUMBERS, ids=NUMBER_IDS)
def test_analysis_overrides_are_refused_by_their_member(mesh_case, work_dir, number, problem):
    orv, name = mesh_case
    overrides = {"report_precision": 2, "growth_rate": number}
    problem = f"`analysis_parameters.growth_rate` {problem}"
    before = directory_state(work_dir)
    answer = orv.validate_inputs("analyze", "airfoil", MESH, case_names=[name], analysis_parameters=overrides)
    assert (answer["status"], answer["error_scope"]) == ("input_error", "analysis_parameters")
    assert problem in answer["message"]
    with pytest.raises(ValueError) as caught:
        orv.analyze("airfoil", MESH, [name], overrides)
    assert str(caught.value) == problem
    assert directory_state(work_dir) == before


class ReversedList(list):
    """A list the host's json reads through its own __iter__."""

    def __iter__(self):
        return reversed(list(list.__iter__(self)))


def where_the_hosts_json_meets_one(value):
    """The member holding the first NaN, infinity or integer past a double in
    the order the host's json.dumps(value, indent=2) writes the value, found in
    the text it writes (which carries NaN and the infinities as tokens)."""

    def found(node, path):
        if (
            isinstance(node, float)
            and not math.isfinite(node)
            or (type(node) is int and abs(node) > sys.float_info.max)
        ):
            return path
        members = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        for key, inner in members:
            place = found(inner, f"{path}[{key}]" if isinstance(node, list) else f"{path}.{key}")
            if place is not None:
                return place
        return None

    return found(json.loads(json.dumps(value, indent=2)), "")


def nested_values():
    leaves = st.one_of(
        st.integers(-10, 10),
        st.floats(allow_nan=False, allow_infinity=False),
        st.text("ab", max_size=2),
        st.none(),
        st.sampled_from([math.nan, math.inf, -math.inf, LARGEST_INT + 1]),
    )
    # Text keys of letters only: none reads back as an integer key's text.
    keys = st.one_of(st.text("ab", max_size=2), st.integers(-3, 3))
    return st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.lists(inner, max_size=3),
            st.lists(inner, max_size=3).map(ReversedList),
            st.dictionaries(keys, inner, max_size=3),
            st.dictionaries(keys, inner, max_size=3).map(ReversedItems),
        ),
        max_leaves=12,
    )


@given(value=nested_values())
def test_the_member_named_is_the_one_the_hosts_json_meets_first(mesh_case, value):
    orv, name = mesh_case
    answer = orv.validate_inputs(
        "analyze", "airfoil", MESH, case_names=[name], analysis_parameters={"growth_rate": value}
    )
    place = where_the_hosts_json_meets_one(value)
    if place is None:
        assert answer is None
    else:
        assert answer["message"].startswith(f"Invalid `analysis_parameters`: `analysis_parameters.growth_rate{place}` ")


@pytest.mark.parametrize("number", [1.7976931348623157e308, LARGEST_INT, -LARGEST_INT, 2**1023 + 1])
def test_a_large_finite_number_is_kept_as_it_is(mesh_case, work_dir, number):
    orv, name = mesh_case
    cases = [{"case_name": name, "updates": {"growth_rate": number}}]
    assert orv.validate_inputs("set_skill_advanced_parameters", "airfoil", MESH, cases) is None
    orv.set_skill_advanced_parameters("airfoil", MESH, cases)
    stored = json.loads((work_dir / name / "advanced_parameters.json").read_text())
    assert repr(stored[MESH]["growth_rate"]["value"]) == repr(number)


def test_a_plug_ins_non_finite_return_is_recorded_as_null(mesh_case, work_dir):
    orv, name = mesh_case
    mesh = orv.agents["airfoil"].get_skill(MESH)
    orv._record_workflow_phase(
        "airfoil",
        MESH,
        mesh,
        "review_analyze",
        {"status": "pass", "metrics": {"cl": math.nan, "cd": [0.5, -math.inf], "n": [LARGEST_INT, LARGEST_INT + 1]}},
    )
    recorded = strict_json(audit_bytes(work_dir))["cases"][name]["phases"]["review_analyze"]
    assert recorded["latest_return"] == {"metrics": {"cl": None, "cd": [0.5, None], "n": [LARGEST_INT, None]}}
    assert read_audit(work_dir)["cases"][name]["phases"]["review_analyze"]["status"] == "pass"


@pytest.mark.parametrize(("number", "problem"), NUMBERS, ids=NUMBER_IDS)
def test_the_audit_file_never_takes_a_non_finite_number(orv, work_dir, number, problem):
    orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}}])
    before = directory_state(work_dir)
    document = orv._load_workflow()
    document["cases"]["airfoil_mesh_0000"]["inputs"]["chord"] = number
    with pytest.raises(ValueError) as caught:
        orv._save_workflow(document)
    shown = problem.split(": ", 1)[1]
    if isinstance(number, float):
        assert str(caught.value) == f"Out of range float values are not JSON compliant: {shown}"
    else:
        assert str(caught.value) == (
            f"Integers past the range of a double are refused, as a reader takes them for an infinity: {shown}"
        )
    assert directory_state(work_dir) == before


def test_an_audit_file_an_older_writer_left_with_nan_is_named_and_kept_as_it_is(orv, work_dir):
    orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}}])
    audit = work_dir / "agent_workflow.json"
    audit.write_text(audit.read_text().replace('"chord": 1.0', '"chord": NaN'))
    before = directory_state(work_dir)
    with pytest.raises(ValueError) as caught:
        orvane_module.Orvane(str(work_dir)).set_skill_inputs("airfoil", MESH, [{"inputs": {}}])
    assert str(caught.value) == (
        "Workflow audit document: `cases.airfoil_mesh_0000.inputs.chord` must be a finite "
        "number, but received float: nan."
    )
    assert directory_state(work_dir) == before


# The stand-ins' own files are strict JSON too.


def test_a_stand_in_result_that_holds_nan_fails_its_case_and_writes_nothing(tmp_path):
    target = tmp_path / "forces.json"
    with pytest.raises(CaseError) as caught:
        write_json(target, {"cl": 0.5, "cm": [math.nan]})
    assert str(caught.value) == "cannot write forces.json: Out of range float values are not JSON compliant: nan"
    assert not target.exists()
    write_json(target, {"cl": 1.7976931348623157e308})
    assert strict_json(target.read_bytes()) == {"cl": 1.7976931348623157e308}


def test_a_launcher_leaves_an_audit_file_holding_nan_as_it_is(orv, work_dir, monkeypatch):
    name = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}}])["cases"][0]["case_name"]
    audit = work_dir / "agent_workflow.json"
    audit.write_text(audit.read_text().replace('"chord": 1.0', '"chord": NaN'))
    before = audit.read_bytes()
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", orv.workflow_file)
    assert not launch.record_commands([(work_dir / name, "run", ["Allrun.sh"])])
    assert audit.read_bytes() == before


@pytest.mark.parametrize("bounds", [[-1e308, 1e308], [-1.7976931348623157e308, 1.7976931348623157e308]])
def test_the_sampler_stays_within_a_range_wider_than_a_float_spans(bounds):
    _, rows = LHS.generate_lhs_samples({"x": bounds, "y": [0, 1]}, 50)
    assert all(bounds[0] <= row["x"] <= bounds[1] for row in rows)
    # One sample in each of the 50 strata of the range, as in a narrower one.
    half_width = bounds[1] / 2 - bounds[0] / 2
    strata = sorted(math.floor((row["x"] / 2 - bounds[0] / 2) / half_width * 50) for row in rows)
    assert strata == list(range(50))
