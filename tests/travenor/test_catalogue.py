"""The scenario catalogue: summaries and payload details against golden files
written from the catalogue's own texts (key order, int and float kinds and
every text), the unknown-scenario answer, and answers that are copies."""

from __future__ import annotations

import json

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import golden, json_text

SCENARIO_NAMES = [
    "reanalyze-completed-case",
    "single-skill-single-run",
    "single-skill-multi-run",
    "single-skill-with-prereq-single-run",
    "single-skill-with-prereq-multi-run",
]


@pytest.fixture
def bare_engine(tmp_path):
    """The catalogue never touches Orvane or a file."""
    return travenor_module.Travenor(object(), str(tmp_path / "absent"))


def test_summaries_match_the_golden_file(bare_engine):
    summaries = bare_engine.get_scenario_summaries()
    assert json_text(summaries) == golden("scenario_summaries.golden.json")
    assert [list(item) for item in summaries] == [["scenario", "when_to_use"]] * 5


@pytest.mark.parametrize("scenario", SCENARIO_NAMES)
def test_payload_info_matches_the_golden_file(bare_engine, scenario):
    expected = json.loads(golden("scenario_payload_info.golden.json"))[scenario]
    info = bare_engine.get_scenario_payload_info(scenario)
    # The text comparison also holds key order and 1.0 against 1.
    assert json_text(info) == json_text(expected)
    assert list(info) == ["scenario", "payload_example", "payload_format", "payload_notes"]


def test_payload_info_details(bare_engine):
    multi = bare_engine.get_scenario_payload_info("single-skill-multi-run")
    assert len(multi["payload_notes"]) == 8
    assert multi["payload_notes"][0] == travenor_module.EXAMPLE_VALUES_NOTE
    cases = multi["payload_example"]["cases"]
    assert [type(case["inputs"]["span"]) for case in cases] == [float, float]
    assert type(cases[1]["advanced_parameters"]["n_boundary_layers"]) is int
    assert cases[0]["advanced_parameters"] == {}
    prereq_multi = bare_engine.get_scenario_payload_info("single-skill-with-prereq-multi-run")
    assert len(prereq_multi["payload_notes"]) == 10
    assert prereq_multi["payload_notes"][7] == (
        "Do NOT set `initialize_from` yourself: the workflow automatically warm-starts a batch only when every "
        "selected-skill case reuses one prerequisite case."
    )


def test_module_catalogue_holds_the_same_entries(bare_engine):
    for name in SCENARIO_NAMES:
        entry = travenor_module.SCENARIOS[name]
        assert list(entry) == ["when_to_use", "payload_example", "payload_format", "payload_notes"]
        info = bare_engine.get_scenario_payload_info(name)
        assert {key: info[key] for key in list(entry)[1:]} == {key: entry[key] for key in list(entry)[1:]}


@pytest.mark.parametrize(
    "scenario", ["", "single-skill-single-run ", "SINGLE-SKILL-SINGLE-RUN", " reanalyze-completed-case", "x`y"]
)
def test_unknown_scenario_is_answered(bare_engine, scenario):
    assert bare_engine.get_scenario_payload_info(scenario) == {
        "status": "scenario_error",
        "error_scope": "scenario",
        "message": f"Unknown scenario `{scenario}`.",
        "required_action": "Select one scenario name from the `scenarios` list returned by `must_call_first`, then "
        "call this tool again with that exact name.",
        "valid_scenarios": [
            "reanalyze-completed-case",
            "single-skill-multi-run",
            "single-skill-single-run",
            "single-skill-with-prereq-multi-run",
            "single-skill-with-prereq-single-run",
        ],
    }
    assert list(bare_engine.get_scenario_payload_info(scenario))[-1] == "valid_scenarios"


@pytest.mark.parametrize("scenario", [None, 3, b"single-skill-single-run", ["single-skill-single-run"]])
def test_scenario_must_be_text(bare_engine, scenario):
    with pytest.raises(TypeError) as error:
        bare_engine.get_scenario_payload_info(scenario)
    assert str(error.value) == (f"Argument 'scenario' has incorrect type (expected str, got {type(scenario).__name__})")


def test_answers_are_copies(bare_engine):
    first = bare_engine.get_scenario_payload_info("single-skill-with-prereq-single-run")
    first["payload_example"]["cases"][0]["inputs"]["angle_of_attack"] = 99
    first["payload_format"].clear()
    first["payload_notes"].append("extra")
    bare_engine.get_scenario_summaries()[0]["when_to_use"] = "changed"
    again = bare_engine.get_scenario_payload_info("single-skill-with-prereq-single-run")
    assert again["payload_example"]["cases"][0]["inputs"]["angle_of_attack"] == 2.0
    assert again["payload_format"] and len(again["payload_notes"]) == 7
    assert bare_engine.get_scenario_summaries()[0]["when_to_use"] != "changed"
    assert (
        travenor_module.SCENARIOS["single-skill-with-prereq-single-run"]["payload_example"]["cases"][0]["inputs"][
            "angle_of_attack"
        ]
        == 2.0
    )
