"""What one request may ask of Orvane: every count and size past its limit is
refused before anything is created, naming the argument and the limit, and
a caller's value quoted in an answer comes back shortened past
MAX_QUOTED_LENGTH characters, never whole."""

from __future__ import annotations

import importlib
import json
import time

import openvsp
import pytest

import brenvik.orvane as orvane_module
from tests.helpers import PROMPT_SECONDS, make_skill, read_audit

# Imported once here, as a serving process would have it after its first
# call: the timings below are the refusals' own.
importlib.import_module("brenvik.base.lhs")

MESH = "generate-cfd-mesh"
BOUNDS = {"x": [0.0, 1.0], "y": [-1.0, 1.0]}
LIMITS = {
    "MAX_CASES": 10000,
    "MAX_PARAMETERS": 1000,
    "MAX_CASE_INPUT_BYTES": 256 * 1024 * 1024,
    "MAX_ADVANCED_TEXT_LENGTH": 4096,
    "MAX_LHS_SAMPLES": 100000,
    "MAX_LHS_VALUES": 1000000,
    "MAX_LHS_NAME_LENGTH": 256,
    "MAX_LHS_SET_BYTES": 4 * 1024 * 1024,
    "MAX_VSP_COMPONENTS": 1000,
    "MAX_VSP_DESIGN_SECTIONS": 1000,
    "MAX_PROBLEMS": 1000,
    "MAX_QUOTED_LENGTH": 1000,
}


def test_the_limits_are_module_constants():
    assert {name: getattr(orvane_module, name) for name in LIMITS} == LIMITS


def lhs_refusal(problem: str) -> dict:
    return {
        "status": "input_error",
        "error_scope": "parameter_bounds",
        "message": f"Invalid `parameter_bounds`: {problem}.",
        "required_action": "Correct `parameter_bounds`, then call `generate_lhs_samples` again.",
    }


SAMPLES_PROBLEM = "`n_samples` must be at most 100000 (MAX_LHS_SAMPLES)"
VALUES_PROBLEM = "`n_samples` times the number of parameters must be at most 1000000 (MAX_LHS_VALUES)"


def set_problem(most: int) -> str:
    return (
        f"`n_samples` must be at most {most} for these parameters, so that the sample set stays within 4194304 "
        "bytes as compact JSON (MAX_LHS_SET_BYTES)"
    )


# The request of 2.7 KB that once made a reply of 569 MB: ten names of the
# longest length, as many rows as a set may hold.
LONG_NAMES = {f"{index}".ljust(256, "n"): [0, 1] for index in range(10)}


@pytest.mark.parametrize(
    ("bounds", "n_samples", "problem"),
    [
        (BOUNDS, 10**8, SAMPLES_PROBLEM),
        (BOUNDS, 2**63, SAMPLES_PROBLEM),
        (BOUNDS, 10**400, SAMPLES_PROBLEM),
        ({f"p{index}": [0, 1] for index in range(11)}, 100000, VALUES_PROBLEM),
        (
            {f"p{index}": [0, 1] for index in range(1001)},
            1,
            "`parameter_bounds` must hold at most 1000 parameters (MAX_PARAMETERS)",
        ),
        (
            {"x" * 257: [0, 1]},
            1,
            "every key in `parameter_bounds` must be at most 256 characters long (MAX_LHS_NAME_LENGTH)",
        ),
        # A row holds every name, as its JSON writes it, and a number of up to 24 characters.
        (LONG_NAMES, 100000, set_problem(1474)),
        ({f"p{index}": [0, 1] for index in range(10)}, 100000, set_problem(13885)),
        ({"\U0001d4c1" * 256: [0, 1], "x": [0, 1]}, 100000, set_problem(1338)),
    ],
    ids=[
        "1e8-samples",
        "2**63-samples",
        "huge-samples",
        "values",
        "parameters",
        "name-length",
        "set-bytes",
        "short-names",
        "escaped-names",
    ],
)
def test_a_sample_set_past_a_limit_is_refused_before_anything_is_made(orv, work_dir, bounds, n_samples, problem):
    started = time.monotonic()
    assert orv.validate_inputs("generate_lhs_samples", parameter_bounds=bounds, n_samples=n_samples) == lhs_refusal(
        problem
    )
    with pytest.raises(ValueError) as refused:
        orv.generate_lhs_samples(bounds, n_samples)
    assert str(refused.value) == f"Invalid `parameter_bounds`: {problem}."
    assert time.monotonic() - started < PROMPT_SECONDS
    assert sorted(path.name for path in work_dir.iterdir()) == []


class Lying(int):
    """An int whose own comparisons, products and index tell of another value."""

    greater, product = False, 0

    def __gt__(self, other):
        return self.greater

    def __lt__(self, other):
        return not self.greater

    def __mul__(self, other):
        return self.product

    __rmul__ = __mul__

    def __index__(self):
        return self.product


class Understated(Lying):
    greater, product = False, 0


class Overstated(Lying):
    greater, product = True, 10**9


@pytest.mark.parametrize(
    ("bounds", "n_samples", "problems"),
    [
        (BOUNDS, Understated(10**8), [SAMPLES_PROBLEM]),
        ({f"p{index}": [0, 1] for index in range(11)}, Understated(100000), [VALUES_PROBLEM]),
        (BOUNDS, Overstated(0), ["`n_samples` must be an integer greater than zero"]),
        (BOUNDS, Overstated(3), []),
        ({"x": [0, Understated(1)], "y": [Understated(-1), 0.5]}, 1, []),
        (
            {"x": [0, Overstated(0)], "y": [Overstated(1), 0.5]},
            1,
            [
                "`parameter_bounds.x` must have an upper bound greater than its lower bound",
                "`parameter_bounds.y` must have an upper bound greater than its lower bound",
            ],
        ),
    ],
    ids=["samples", "values", "zero-samples", "valid-samples", "valid-bounds", "crossed-bounds"],
)
def test_an_int_subclass_is_judged_by_its_value(orv, bounds, n_samples, problems):
    """Counts and bounds are held as json writes them, whatever the
    subclass's own comparisons and products claim."""
    assert orv.validate_lhs_input(bounds, n_samples) == problems


def test_a_sample_set_at_the_limits_is_drawn(orv, work_dir):
    assert orv.validate_lhs_input({"x": [0, 1]}, 100000) == []
    assert orv.validate_lhs_input(LONG_NAMES, 1474) == []
    assert orv.validate_lhs_input({f"p{index}": [0, 1] for index in range(10)}, 13885) == []
    assert orv.validate_lhs_input({"x" * 256: [0, 1]}, 1) == []
    result = orv.generate_lhs_samples({"x" * 256: [0, 1]}, 3)
    assert result["sample_name"] == "lhs_samples_0000" and len(result["samples"]) == 3
    # The refused calls took no number.
    with pytest.raises(ValueError):
        orv.generate_lhs_samples(BOUNDS, 10**8)
    assert orv.generate_lhs_samples(BOUNDS, 1)["sample_name"] == "lhs_samples_0001"
    assert list(read_audit(work_dir)["utilities"]) == ["lhs_samples_0000", "lhs_samples_0001"]


def case(inputs: dict | None = None) -> dict:
    return {"inputs": inputs if inputs is not None else {"naca": "0012"}}


def too_many(count: int, make) -> list:
    return [make(index) for index in range(count)]


@pytest.fixture
def configured(orv):
    """One configured mesh case of the airfoil agent, its metadata read."""
    orv.get_skill_input_info("airfoil", MESH)
    orv.get_skill_advanced_parameters("airfoil", MESH)
    return orv.set_skill_inputs("airfoil", MESH, [case()])["cases"][0]["case_name"]


def test_lists_and_mappings_past_their_limits_are_refused(orv, configured):
    """(tool, arguments) -> (error_scope, message) for each limit of the
    lifecycle tools' validation, each refused before any element is judged."""
    many_inputs = {f"input_{index}": 1 for index in range(1001)}
    many_updates = {f"parameter_{index}": 1 for index in range(1001)}
    table = [
        (
            "set_skill_inputs",
            {"cases": too_many(10001, lambda index: case())},
            "cases",
            "Invalid `cases`: must hold at most 10000 case dictionaries (MAX_CASES).",
        ),
        (
            "set_skill_inputs",
            {"cases": [case(many_inputs)]},
            "cases[]",
            "Invalid `cases[]`: `cases[0].inputs` must hold at most 1000 entries (MAX_PARAMETERS).",
        ),
        (
            "set_skill_advanced_parameters",
            {"cases": too_many(10001, lambda index: {"case_name": configured, "updates": {"growth_rate": 1.1}})},
            "cases[]",
            "Invalid `cases[]`: `cases` must hold at most 10000 case dictionaries (MAX_CASES).",
        ),
        (
            "set_skill_advanced_parameters",
            {"cases": [{"case_name": configured, "updates": many_updates}]},
            "cases[]",
            "Invalid `cases[]`: `cases[0].updates` must hold at most 1000 entries (MAX_PARAMETERS).",
        ),
        (
            "run",
            {"case_names": [configured] * 10001},
            "case_names",
            "Invalid `case_names`: `case_names` must hold at most 10000 case names (MAX_CASES).",
        ),
        (
            "analyze",
            {"case_names": [configured], "analysis_parameters": many_updates},
            "analysis_parameters",
            "Invalid `analysis_parameters`: must hold at most 1000 entries (MAX_PARAMETERS).",
        ),
    ]
    for tool, arguments, scope, message in table:
        started = time.monotonic()
        refusal = orv.validate_inputs(tool, "airfoil", MESH, **arguments)
        assert time.monotonic() - started < PROMPT_SECONDS, tool
        assert (refusal["status"], refusal["error_scope"], refusal["message"]) == ("input_error", scope, message)


NOTE = "further problems are not listed: one answer lists at most 1000 (MAX_PROBLEMS)"


def test_faults_that_multiply_are_listed_up_to_the_problem_limit(orv, configured):
    unknown = {f"p{index:04d}": 1 for index in range(1000)}
    started = time.monotonic()
    refusal = orv.validate_inputs(
        "analyze", "airfoil", MESH, case_names=[configured] * 10000, analysis_parameters=unknown
    )
    assert time.monotonic() - started < PROMPT_SECONDS
    problems = refusal["message"].removeprefix("Invalid `analysis_parameters`: ").removesuffix(".").split("; ")
    assert len(problems) == 1001 and problems[-1] == NOTE
    assert problems[0] == f"`analysis_parameters.p0000` is not an advanced parameter for case `{configured}`"

    cases = [case({f"x{index}": 1 for index in range(600)}) for _ in range(3)]
    listed = orv.validate_set_skill_inputs({"agent": "airfoil", "skill": MESH, "cases": cases})
    assert len(listed) == 1001 and listed[-1] == NOTE
    assert listed[600].startswith("`cases[1].inputs.x0` is not a valid input for agent `airfoil`")
    # At the limit the list is whole, with no note.
    cases = [case({f"x{index}": 1 for index in range(500)}) for _ in range(2)]
    listed = orv.validate_set_skill_inputs({"agent": "airfoil", "skill": MESH, "cases": cases})
    assert len(listed) == 1000 and NOTE not in listed


def test_lists_at_their_limits_are_judged_element_by_element(orv, configured):
    assert orv.validate_inputs("run", "airfoil", MESH, case_names=[configured] * 10000) is None
    assert orv.validate_set_skill_inputs({"agent": "airfoil", "skill": MESH, "cases": [case()] * 10001}) == [
        "`cases` must hold at most 10000 case dictionaries (MAX_CASES)"
    ]


HUGE = "n" * 10**8
SHORT = "n" * 1000 + "... (100000000 characters)"


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda orv: orv.get_skill_input_info(HUGE, MESH), f"Unknown agent: {SHORT}"),
        (lambda orv: orv.validate_inputs(HUGE), f"Unsupported input validation tool `{SHORT}`."),
        (
            lambda orv: orv.validate_workflow(HUGE, "airfoil", MESH),
            f"Unsupported workflow validation operation `{SHORT}`.",
        ),
    ],
    ids=["unknown-agent", "unknown-tool", "unknown-operation"],
)
def test_a_huge_name_is_quoted_shortened_in_errors(orv, call, message):
    with pytest.raises(ValueError) as raised:
        call(orv)
    assert str(raised.value) == message


def test_a_huge_name_is_quoted_shortened_in_responses(orv, configured):
    answer = orv.build_skill_selection_error(HUGE, MESH)
    assert answer["message"].startswith(f"Agent `{SHORT}` is not registered.")
    problems = orv.validate_case_names("airfoil", MESH, [HUGE])
    assert problems == [
        f"`case_names[0]` refers to unknown case `{SHORT}`; use the exact `case_name` returned by `set_skill_inputs`"
    ]
    inputs = orv.validate_set_skill_inputs({"agent": "airfoil", "skill": MESH, "cases": [case({HUGE: 1})]})
    assert len(inputs) == 1 and inputs[0].startswith(f"`cases[0].inputs.{SHORT}`")


@pytest.mark.parametrize("length", [0, 1, 999, 1000])
def test_a_value_within_the_cap_is_quoted_exactly(length):
    assert orvane_module.shortened_text("a" * length) == "a" * length


def test_a_value_past_the_cap_keeps_its_head_and_its_length():
    assert orvane_module.shortened_text("ab" * 1000) == "ab" * 500 + "... (2000 characters)"
    assert orvane_module.shortened_text(["x" * 2000]) == "['" + "x" * 998 + "... (2004 characters)"


def test_a_limit_that_is_no_int_is_refused():
    with pytest.raises(TypeError, match=r"^Argument 'limit' has incorrect type \(expected int, got str\)$"):
        orvane_module.shortened_text("text", "5")


@pytest.mark.parametrize("limit", [None, 50])
def test_a_value_the_host_cannot_print_is_named_by_its_type_whatever_the_limit(limit):
    nested: list = []
    for _ in range(100_000):
        nested = [nested]
    assert orvane_module.shortened_text(nested, limit) == "<list nested too deeply to print>"
    assert orvane_module.shortened_text(10**5000, limit) == "<int too large to print>"


@pytest.fixture
def vsp_model(work_dir):
    def write(*geoms: tuple[str, int]) -> None:
        text = json.dumps({"geoms": [{"name": name, "num_xsec": count} for name, count in geoms]})
        (work_dir / "aircraft.vsp3").write_text(text)

    yield write
    openvsp.ClearVSPModel()


@pytest.mark.parametrize(
    ("count", "message"),
    [
        (
            10**12,
            "OpenVSP component `Main_Wing` claims 1000000000000 cross sections, more than aircraft.vsp3 "
            "(61 bytes) can hold.",
        ),
        (
            10**30,
            "OpenVSP component `Main_Wing` claims 1000000000000000000000000000000 cross sections, more than "
            "aircraft.vsp3 (79 bytes) can hold.",
        ),
    ],
)
def test_a_model_claiming_more_cross_sections_than_its_file_holds_is_refused(orv, work_dir, vsp_model, count, message):
    vsp_model(("Main_Wing", count))
    (work_dir / "vsp_design_vars.json").write_text("{}")
    started = time.monotonic()
    with pytest.raises(RuntimeError) as refused:
        orv.set_custom_vsp_design_vars({"Main_Wing": ["twist"]})
    assert time.monotonic() - started < PROMPT_SECONDS
    assert str(refused.value) == message
    assert (work_dir / "vsp_design_vars.json").read_text() == "{}"
    assert openvsp.FindGeoms() == []


def test_design_sections_and_components_past_their_limits_are_refused(orv, work_dir, vsp_model):
    # A file large enough to hold the claim, yet past the section limit.
    vsp_model(("Main_Wing", 1002), ("Filler", 0))
    (work_dir / "aircraft.vsp3").write_text((work_dir / "aircraft.vsp3").read_text() + " " * 2000)
    with pytest.raises(RuntimeError) as refused:
        orv.set_custom_vsp_design_vars({"Main_Wing": ["twist"]})
    assert str(refused.value) == (
        "OpenVSP component `Main_Wing` has 1001 design sections; at most 1000 are supported (MAX_VSP_DESIGN_SECTIONS)."
    )
    with pytest.raises(ValueError) as refused:
        orv.set_custom_vsp_design_vars({f"Wing_{index}": [] for index in range(1001)})
    assert str(refused.value) == "`design_var_info` must hold at most 1000 components (MAX_VSP_COMPONENTS)."
    with pytest.raises(ValueError) as refused:
        orv.set_custom_vsp_design_vars({HUGE: []})
    assert str(refused.value) == f"Could not identify `{SHORT}` as a Wing or Tail component from its VSP name."
    assert not (work_dir / "vsp_design_vars.json").exists()


def test_the_most_design_sections_and_a_long_request_list_are_served(orv, work_dir, vsp_model):
    vsp_model(("Main_Wing", 1001))
    (work_dir / "aircraft.vsp3").write_text((work_dir / "aircraft.vsp3").read_text() + " " * 1000)
    orv.set_custom_vsp_design_vars({"Main_Wing": ["twist"]})
    once = (work_dir / "vsp_design_vars.json").read_bytes()
    started = time.monotonic()
    orv.set_custom_vsp_design_vars({"Main_Wing": ["twist"] * 100000})
    assert time.monotonic() - started < PROMPT_SECONDS
    assert (work_dir / "vsp_design_vars.json").read_bytes() == once
    assert list(json.loads(once)["Main_Wing"])[-1] == "XSec_1000"


@pytest.mark.parametrize("length", [5000, 10**6])
def test_a_skills_refusal_of_a_huge_value_keeps_its_reason_and_says_the_values_length(orv, length):
    refused = orv.validate_set_skill_inputs(
        {"agent": "airfoil", "skill": MESH, "cases": [{"inputs": {"naca": "0" * length}}]}
    )
    assert refused == [
        f"`cases[0].inputs`: input `naca`: NACA code `{'0' * 1000}... ({length} characters)` is not a 4-digit code"
    ]


def test_a_skills_refusal_that_quotes_values_whole_is_cut_only_past_eight_quoted_values(install_agents, work_dir):
    """A skill's problem text is a message of its own, which may quote a few
    values: it keeps its reason up to eight times MAX_QUOTED_LENGTH."""
    quoting = make_skill(
        "survey",
        inputs={"code": {"type": "str"}},
        check_input_values=lambda self, inputs: [f"code `{inputs['code']}` is not known"],
    )
    install_agents(("uav", [quoting]))
    orv = orvane_module.Orvane(str(work_dir))
    for length, quoted in (
        (7000, f"code `{'c' * 7000}` is not known"),
        (10**5, f"code `{'c' * 7994}... ({10**5 + 20} characters)"),
    ):
        refused = orv.validate_set_skill_inputs(
            {"agent": "uav", "skill": "survey", "cases": [{"inputs": {"code": "c" * length}}]}
        )
        assert refused == [f"`cases[0].inputs`: {quoted}"]
