"""Generated payloads: the structure check answers every payload with a
problem list and never raises, and the type match agrees with the written
rule for every value."""

from __future__ import annotations

from hypothesis import given, settings
from hypothesis import strategies as st

from tests.travenor.helpers import INPUT_TYPES

KEYS = [
    "cases",
    "prereq_cases",
    "inputs",
    "advanced_parameters",
    "case_name",
    "prereq_case_name",
    "naca",
    "alpha_deg",
    "growth_rate",
    "skill",
    "case_names",
]
SCENARIOS = [
    "single-skill-single-run",
    "single-skill-multi-run",
    "single-skill-with-prereq-single-run",
    "single-skill-with-prereq-multi-run",
]

scalars = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=5)
keys = st.sampled_from(KEYS) | st.text(max_size=4)
json_values = st.recursive(
    scalars, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(keys, inner, max_size=3), max_leaves=12
)
case = st.dictionaries(keys, json_values, max_size=3) | json_values
payloads = st.dictionaries(keys, st.lists(case, max_size=4) | json_values, max_size=4)

SETTINGS = settings(max_examples=80)


@SETTINGS
@given(scenario=st.sampled_from(SCENARIOS), payload=payloads)
def test_structure_check_always_answers(engine, scenario, payload):
    prereq = "generate-cfd-mesh" if "prereq" in scenario else None
    problems = engine._validate_payload_structure(scenario, payload, "airfoil", "run-cfd-simulation", prereq)
    assert isinstance(problems, list)
    assert all(isinstance(problem, str) and problem and not problem.endswith(".") for problem in problems)
    if not problems:
        assert isinstance(payload["cases"], list) and all(
            isinstance(c, dict) and "inputs" in c for c in payload["cases"]
        )


ADVANCED_TYPES = ["str", "int", "float", "list[str]", "list[float]", "list[list[float]]", "bool", "Float"]


@settings(max_examples=200)
@given(expected_type=st.sampled_from(ADVANCED_TYPES), value=json_values)
def test_type_match_follows_the_written_rule(engine, expected_type, value):
    rule = INPUT_TYPES.get(expected_type) if expected_type != "list[list[float]]" else None
    expected = value is not None and rule is not None and rule(value)
    assert engine._matches_type(expected_type, value) is expected
