"""The argument checks of every bound operation: each str, dict and list
argument is tested for its exact type, left to right, before anything else
happens, with the one message; other arguments take any value."""

from __future__ import annotations

import os

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import TextSubclass

# Each type by its initial, to keep the tables below one line a row.
S, D, L, I, ANY = "str", "dict", "list", "int", None  # noqa: E741
GOOD = {S: "x", D: {}, L: [], I: 1}


class _Dict(dict):
    pass


class _List(list):
    pass


BAD = {
    S: [(3, "int"), (None, "NoneType"), (TextSubclass("x"), "TextSubclass")],
    D: [([], "list"), (None, "NoneType"), (_Dict(), "_Dict")],
    L: [((), "tuple"), (None, "NoneType"), (_List(), "_List")],
    I: [(True, "bool"), (None, "NoneType"), (5.0, "float")],
}

AGENT_SKILL = [("agent", S), ("skill", S)]

METHODS = {
    "_get_agent_skill_objs": AGENT_SKILL,
    "get_skill_input_info": AGENT_SKILL,
    "_skill_context_file": AGENT_SKILL + [("context_dir", S)],
    "has_skill_context": AGENT_SKILL + [("context_dir", S)],
    "_load_skill_context": AGENT_SKILL + [("context_dir", S)],
    "get_pre_context": AGENT_SKILL,
    "get_post_context": AGENT_SKILL,
    "get_skill_advanced_parameters": AGENT_SKILL,
    "_save_workflow": [("workflow", D)],
    "_ensure_workflow_case": [("workflow", D)] + AGENT_SKILL + [("skill_obj", ANY), ("case_dir", S), ("inputs", ANY)],
    "_record_workflow_case": AGENT_SKILL + [("skill_obj", ANY), ("case_dir", S), ("inputs", ANY)],
    "_record_workflow_phase": AGENT_SKILL + [("skill_obj", ANY), ("phase", S), ("result", D)],
    "_load_case_inputs_from_workflow": [("case_name", S)],
    "get_prerequisite_case_state": [("prereq_case_name", S)],
    "_format_case_note": [("note", ANY), ("case_dir", S)],
    "_format_case_result_notes": [("result", ANY), ("case_dir", S)],
    "set_skill_inputs": AGENT_SKILL + [("cases", L)],
    "_set_skill_inputs_one_case": AGENT_SKILL + [("skill_obj", ANY), ("case", D)],
    "_write_case_info": AGENT_SKILL + [("case_dir", S), ("inputs", D), ("prereq_case_name", ANY)],
    "_resolve_skill_inputs": [("agent_obj", ANY), ("skill_obj", ANY), ("inputs", D), ("pending_prereq_inputs", ANY)],
    "_lookup_prereq_advanced_value": [("skill_obj", ANY), ("param_name", S)],
    "_set_case_dir": [("agent", S), ("skill_obj", ANY), ("prereq_case_name", ANY)],
    "_allocate_case_dir": [("final_case_name", S)],
    "_match_case_dir_for_prereq_skill": [("agent_obj", ANY), ("prereq_skill", S), ("prereq_case_name", ANY)],
    "_bind_existing_case_dir": [("agent", S), ("skill_obj", ANY), ("case_name", S)],
    "_materialize_case_advanced_parameters": [("case_dir", S)],
    "set_skill_advanced_parameters": AGENT_SKILL + [("cases", L)],
    "_set_skill_advanced_parameters_one_case": AGENT_SKILL + [("skill_obj", ANY), ("case", D)],
    "run": AGENT_SKILL + [("case_names", L)],
    "_run_one_case": AGENT_SKILL + [("skill_obj", ANY), ("case_name", S), ("submit", ANY)],
    "submit_run_batch": AGENT_SKILL + [("case_names", L)],
    "monitor_run": AGENT_SKILL + [("case_names", L), ("wait", ANY), ("timeout", ANY)],
    "_monitor_one_case": AGENT_SKILL + [("skill_obj", ANY), ("case_name", S), ("wait", ANY), ("timeout", ANY)],
    "analyze": AGENT_SKILL + [("case_names", L), ("analysis_parameters", ANY)],
    "_analyze_one_case": AGENT_SKILL + [("skill_obj", ANY), ("case_name", S), ("analysis_parameters", ANY)],
    "review_analyze": AGENT_SKILL + [("case_name", ANY)],
    "generate_lhs_samples": [("parameter_bounds", D), ("n_samples", I)],
    "set_custom_vsp_design_vars": [("design_var_info", D)],
    "build_mcp_input_error": [
        ("tool_name", S),
        ("error_scope", S),
        ("problems", L),
        ("correct_format", ANY),
        ("required_action", ANY),
    ],
    "build_skill_selection_error": AGENT_SKILL,
    "validate_set_skill_inputs_structure": [("validation_input", D)],
    "validate_set_skill_inputs": [("validation_input", D)],
    "validate_set_skill_advanced_parameters": [("validation_input", D)],
    "validate_case_names": AGENT_SKILL + [("case_names", ANY)],
    "_configured_case_names": AGENT_SKILL,
    "build_case_names_input_error": [("tool_name", S)] + AGENT_SKILL + [("case_names", ANY), ("problems", L)],
    "validate_analysis_parameters": AGENT_SKILL + [("case_names", L), ("analysis_parameters", ANY)],
    "validate_inputs": [("tool_name", S)]
    + [
        (name, ANY)
        for name in (
            "agent",
            "skill",
            "cases",
            "case_names",
            "parameter_bounds",
            "n_samples",
            "pending_prereq_inputs",
            "analysis_parameters",
        )
    ]
    + [("cases_key", S), ("first_case_index", I)],
    "validate_workflow": [("operation", S)]
    + AGENT_SKILL
    + [("cases", ANY), ("case_names", ANY), ("enforce_metadata_reads", ANY)],
    "_build_workflow_phase_error_response": [("tool_name", S)]
    + AGENT_SKILL
    + [("case_name", S), ("required_phase", S)],
}
FUNCTIONS = {"_resolve_skill_advanced_parameter_block": [("advanced_parameters", D), ("skill_name", S)]}


def _cases():
    """One case per checked argument; the wrong values take turns (another
    type, null, a subclass)."""
    turn = 0
    for table, owner in ((METHODS, "orv"), (FUNCTIONS, "module")):
        for operation, parameters in table.items():
            for index, (name, kind) in enumerate(parameters):
                if kind is ANY:
                    continue
                value, type_name = BAD[kind][turn % 3]
                turn += 1
                yield pytest.param(
                    owner, operation, parameters, index, value, type_name, id=f"{operation}-{name}-{type_name}"
                )


def _message(name, kind, type_name):
    return f"Argument '{name}' has incorrect type (expected {kind}, got {type_name})"


@pytest.mark.parametrize("keywords", [False, True], ids=["positional", "keywords"])
@pytest.mark.parametrize("owner, operation, parameters, index, value, type_name", list(_cases()))
def test_the_first_argument_of_a_wrong_type_is_named_before_anything_happens(
    orv, work_dir, owner, operation, parameters, index, value, type_name, keywords
):
    # Everything before the tested argument is of its type; everything from
    # it on is wrong, so only the leftmost check may speak.
    arguments = []
    for position, (name, kind) in enumerate(parameters):
        if kind is ANY:
            arguments.append((name, None))
        elif position < index:
            arguments.append((name, GOOD[kind]))
        else:
            arguments.append((name, value if position == index else BAD[kind][0][0]))
    target = getattr(orv if owner == "orv" else orvane_module, operation)
    before = sorted(os.listdir(work_dir))
    with pytest.raises(TypeError) as caught:
        if keywords:
            target(**dict(arguments))
        else:
            target(*(argument for _, argument in arguments))
    name, kind = parameters[index]
    assert str(caught.value) == _message(name, kind, type_name)
    assert sorted(os.listdir(work_dir)) == before


@pytest.mark.parametrize("value, type_name", BAD[S])
def test_the_constructor_checks_work_dir(tmp_path, monkeypatch, value, type_name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as caught:
        orvane_module.Orvane(value)
    assert str(caught.value) == _message("work_dir", S, type_name)
    assert list(tmp_path.iterdir()) == []
