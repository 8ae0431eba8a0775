"""validate_workflow: the metadata-read gates and the lifecycle order of every
named case, as the audit file records it, with the exact recovery answers."""

from __future__ import annotations

import pytest

from tests.orvane.validation.helpers import (
    AIRFOIL,
    CFD,
    EARLY,
    LATE,
    MESH,
    assert_response_layout,
    configure,
    phase,
    record_phases,
)

CASE = "airfoil_mesh_0000"
PREREQ = "airfoil_mesh_0003"


def missing_phase(tool, required, case=CASE, skill=MESH):
    arguments = {"agent": AIRFOIL, "skill": skill, "case_names": [case]}
    if required == "monitor_run":
        arguments["wait"] = True
    # The code says which phase comes first, for the two an analysis needs.
    code = {"run": "case_not_run", "monitor_run": "run_not_judged"}.get(required)
    return {
        "status": "workflow_order_error",
        **({"error_code": code} if code else {}),
        "error_scope": "case_names",
        "message": f"Cannot call `{tool}` for case `{case}` before `{required}`.",
        "required_action": f"Call `{required}` for agent `airfoil` and skill `{skill}` using exact case name "
        f"`{case}`, then call `{tool}` again.",
        "next_tool_call": {"tool": required, "arguments": arguments},
    }


def failed_monitor(case=CASE):
    return {
        "status": "workflow_order_error",
        "error_code": "run_failed",
        "error_scope": "case_names",
        "message": f"Cannot call `analyze` for case `{case}` because `monitor_run` returned `fail`.",
        "required_action": "Resolve the reported run failure, rerun the exact case, and wait for `monitor_run` to "
        "return `pass` or `warning` before calling `analyze`.",
    }


def unconfigured(operation, case=CASE):
    return {
        "status": "workflow_order_error",
        "error_scope": "cases[]" if operation == "set_skill_advanced_parameters" else "case_names",
        "message": f"Cannot call `{operation}` for case `{case}` before `set_skill_inputs` has completed.",
        "required_action": "Call `set_skill_inputs` successfully for agent `airfoil` and skill `generate-cfd-mesh` "
        f"first. Then call `{operation}` using the exact `case_name` returned by that successful "
        "configuration.",
    }


INPUT_INFO_READ = {
    "status": "workflow_order_error",
    "error_scope": "input_info",
    "message": "Cannot call `set_skill_inputs` for agent `airfoil` and skill `run-cfd-simulation` before "
    "`get_skill_input_info` has been called.",
    "required_action": "Call `get_skill_input_info`, use its returned `input_info` to build `cases`, then retry "
    "`set_skill_inputs`.",
    "next_tool_call": {"tool": "get_skill_input_info", "arguments": {"agent": AIRFOIL, "skill": CFD}},
}

ADVANCED_READ = {
    "status": "workflow_order_error",
    "error_scope": "advanced_parameters",
    "message": "Cannot call `set_skill_advanced_parameters` for agent `airfoil` and skill `generate-cfd-mesh` before "
    "`get_skill_advanced_parameters` has been called.",
    "required_action": "Call `get_skill_advanced_parameters`, use its returned `advanced_parameters` to build "
    "`updates`, then retry `set_skill_advanced_parameters`.",
    "next_tool_call": {"tool": "get_skill_advanced_parameters", "arguments": {"agent": AIRFOIL, "skill": MESH}},
}

NOT_RUN_ACTION = (
    f"Prerequisite case `{PREREQ}` is configured but has not run. Call `run` for agent `airfoil` and "
    "skill `generate-cfd-mesh` using that exact case name, then call `monitor_run` until it returns "
    "`pass` or `warning`. Only then retry `set_skill_inputs` for the downstream skill."
)
RUNNING_ACTION = (
    f"Prerequisite case `{PREREQ}` is still running or awaiting completion. Call `monitor_run` for "
    "agent `airfoil` and skill `generate-cfd-mesh` using that exact case name. Retry "
    "`set_skill_inputs` only after it returns `pass` or `warning`."
)
FAILED_ACTION = (
    f"Prerequisite case `{PREREQ}` failed. Resolve its failure, rerun and successfully monitor that "
    "exact prerequisite case before retrying `set_skill_inputs` for the downstream skill."
)


def not_ready(state, action, next_call):
    response = {
        "status": "prerequisite_not_ready",
        "error_scope": "prerequisite",
        "message": "Prerequisite skill `generate-cfd-mesh` for downstream skill `run-cfd-simulation` is not ready.",
        "prerequisite": {"agent": AIRFOIL, "skill": MESH, "case_name": PREREQ, "state": state},
        "required_action": action,
    }
    if next_call is not None:
        response["next_tool_call"] = next_call
    return response


def prereq_call(tool, **extra):
    return {"tool": tool, "arguments": {"agent": AIRFOIL, "skill": MESH, "case_names": [PREREQ], **extra}}


def dependent(orv, *names, enforce=False):
    cases = [{"inputs": {}, "prereq_case_name": name} for name in names]
    return orv.validate_workflow("set_skill_inputs", AIRFOIL, CFD, cases=cases, enforce_metadata_reads=enforce)


# ---- set_skill_inputs: the input-information gate, then the prerequisite gate


def test_input_information_gate(orv, work_dir):
    answer = dependent(orv, PREREQ, enforce=True)
    assert answer == INPUT_INFO_READ
    assert_response_layout(answer)
    # Pre-context reads gate nothing; a read of the prerequisite's own input
    # information does not open the dependent skill's gate.
    orv.get_skill_input_info(AIRFOIL, MESH)
    assert dependent(orv, PREREQ, enforce=True) == INPUT_INFO_READ
    orv.get_skill_input_info(AIRFOIL, CFD)
    assert dependent(orv, PREREQ, enforce=True)["status"] == "prerequisite_not_ready"


@pytest.mark.parametrize("enforce", [False, None, 0, ""])
def test_false_values_skip_the_gates(orv, enforce):
    assert dependent(orv, PREREQ, enforce=enforce)["status"] == "prerequisite_not_ready"


def test_the_gates_are_on_by_default(orv):
    assert orv.validate_workflow("set_skill_inputs", AIRFOIL, CFD, [{"prereq_case_name": PREREQ}]) == INPUT_INFO_READ
    assert orv.validate_workflow("set_skill_advanced_parameters", AIRFOIL, MESH, [{"case_name": CASE}]) == ADVANCED_READ


@pytest.mark.parametrize(
    ("phases", "state", "action", "next_call"),
    [
        (None, "configured_not_run", NOT_RUN_ACTION, prereq_call("run")),
        ({"set_skill_inputs": phase("pass")}, "configured_not_run", NOT_RUN_ACTION, prereq_call("run")),
        # Staged for a batch no record names as launched: nothing runs it.
        ({"run": phase("staged", launch=1)}, "configured_not_run", NOT_RUN_ACTION, prereq_call("run")),
        # Staged by a version that named no batches: its batch may run it.
        ({"run": phase("staged")}, "running", RUNNING_ACTION, prereq_call("monitor_run", wait=True)),
        ({"run": phase("submitted")}, "running", RUNNING_ACTION, prereq_call("monitor_run", wait=True)),
        (
            {"run": phase("running"), "monitor_run": phase("timeout", LATE)},
            "running",
            RUNNING_ACTION,
            prereq_call("monitor_run", wait=True),
        ),
        ({"run": phase("running"), "monitor_run": phase("fail", LATE)}, "failed", FAILED_ACTION, None),
        # A re-run after the verdict: the old verdict neither passes nor fails it.
        (
            {"monitor_run": phase("pass", launch=1), "run": phase("running", launch=2)},
            "running",
            RUNNING_ACTION,
            prereq_call("monitor_run", wait=True),
        ),
    ],
)
def test_prerequisite_not_ready(orv, work_dir, phases, state, action, next_call):
    if phases is not None:
        record_phases(work_dir, PREREQ, phases)
    answer = dependent(orv, PREREQ)
    assert answer == not_ready(state, action, next_call)
    assert_response_layout(answer)


def test_ready_prerequisites_pass_and_the_first_unready_one_answers(orv, work_dir):
    record_phases(work_dir, "airfoil_mesh_0001", {"run": phase("running"), "monitor_run": phase("warning", LATE)})
    record_phases(work_dir, "airfoil_mesh_0002", {"monitor_run": phase("pass")})
    assert dependent(orv, "airfoil_mesh_0001", "airfoil_mesh_0002") is None
    answer = dependent(orv, "airfoil_mesh_0001", PREREQ, "airfoil_mesh_0009")
    assert answer["prerequisite"]["case_name"] == PREREQ
    assert dependent(orv) is None


def test_a_skill_without_prerequisite_reads_no_audit_file(orv, audit_path):
    audit_path.write_text("[1]", encoding="utf-8")  # any read of it fails
    orv.get_skill_input_info(AIRFOIL, MESH)
    assert orv.validate_workflow("set_skill_inputs", AIRFOIL, MESH, cases=[{"prereq_case_name": 3}]) is None
    assert orv.validate_workflow("set_skill_inputs", AIRFOIL, MESH) is None


# ---- set_skill_advanced_parameters and run: the configuration gate


def test_advanced_parameter_gate(orv, work_dir):
    record_phases(work_dir, CASE, {"set_skill_inputs": phase("pass")})
    cases = [{"case_name": CASE, "updates": {}}]
    answer = orv.validate_workflow("set_skill_advanced_parameters", AIRFOIL, MESH, cases=cases)
    assert answer == ADVANCED_READ
    assert_response_layout(answer)
    orv.get_skill_advanced_parameters(AIRFOIL, MESH)
    assert orv.validate_workflow("set_skill_advanced_parameters", AIRFOIL, MESH, cases=cases) is None


@pytest.mark.parametrize("status", ["warning", "fail", None, "PASS"])
@pytest.mark.parametrize("operation", ["set_skill_advanced_parameters", "run"])
def test_configuration_gate_refuses_all_but_pass(orv, work_dir, operation, status):
    record_phases(work_dir, CASE, {"set_skill_inputs": phase(status), "run": phase("running")})
    answer = orv.validate_workflow(
        operation, AIRFOIL, MESH, cases=[{"case_name": CASE}], case_names=[CASE], enforce_metadata_reads=False
    )
    assert answer == unconfigured(operation)
    assert_response_layout(answer)


def test_configuration_gate_walks_names_in_order(orv, work_dir):
    (first, second) = configure(orv, AIRFOIL, MESH, {"inputs": {}}, {"inputs": {}})
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[first, second]) is None
    # A run already recorded does not refuse a new run.
    record_phases(work_dir, first, {"set_skill_inputs": phase("pass"), "run": phase("fail")})
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[first, "mesh_0001", "nope"]) == unconfigured(
        "run", "mesh_0001"
    )
    cases = [{"case_name": second}, {"case_name": "nope"}]
    assert orv.validate_workflow(
        "set_skill_advanced_parameters", AIRFOIL, MESH, cases=cases, enforce_metadata_reads=False
    ) == unconfigured("set_skill_advanced_parameters", "nope")
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[]) is None


def test_without_an_audit_file_every_named_case_is_refused(orv):
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[CASE]) == unconfigured("run")
    assert orv.validate_workflow("monitor_run", AIRFOIL, MESH, case_names=[CASE]) == missing_phase("monitor_run", "run")
    assert orv.validate_workflow("analyze", AIRFOIL, MESH, case_names=[CASE]) == missing_phase("analyze", "run")
    orv.get_skill_advanced_parameters(AIRFOIL, MESH)
    assert orv.validate_workflow(
        "set_skill_advanced_parameters", AIRFOIL, MESH, cases=[{"case_name": CASE}]
    ) == unconfigured("set_skill_advanced_parameters")


# ---- monitor_run and analyze: the phase gate


@pytest.mark.parametrize(
    ("phases", "monitor_answer", "analyze_answer"),
    [
        ({}, missing_phase("monitor_run", "run"), missing_phase("analyze", "run")),
        ({"monitor_run": phase("pass")}, missing_phase("monitor_run", "run"), missing_phase("analyze", "run")),
        ({"run": phase("staged")}, None, missing_phase("analyze", "monitor_run")),
        ({"run": phase("fail")}, None, missing_phase("analyze", "monitor_run")),
        (
            {"run": phase("running"), "monitor_run": phase("timeout", LATE)},
            None,
            missing_phase("analyze", "monitor_run"),
        ),
        ({"run": phase("running"), "monitor_run": phase("pass", LATE)}, None, None),
        ({"run": phase("running"), "monitor_run": phase("warning", LATE)}, None, None),
        ({"run": phase("running"), "monitor_run": phase("fail", LATE)}, None, failed_monitor()),
        ({"run": phase("running"), "monitor_run": phase("bogus", LATE)}, None, failed_monitor()),
        # A verdict on the launch the run records stands, whatever the clocks said.
        ({"run": phase("running", LATE, 2), "monitor_run": phase("pass", EARLY, 2)}, None, None),
        # A run launched after the verdict makes it stale: the re-run case is
        # neither analyzable on its old pass nor blocked by its old failure,
        # also when the clock that recorded the re-run was behind.
        (
            {"monitor_run": phase("pass", EARLY, 1), "run": phase("running", LATE, 2)},
            None,
            missing_phase("analyze", "monitor_run"),
        ),
        (
            {"monitor_run": phase("pass", LATE, 1), "run": phase("running", EARLY, 2)},
            None,
            missing_phase("analyze", "monitor_run"),
        ),
        (
            {"monitor_run": phase("fail", EARLY, 1), "run": phase("submitted", LATE, 2)},
            None,
            missing_phase("analyze", "monitor_run"),
        ),
    ],
)
def test_phase_gate(orv, work_dir, phases, monitor_answer, analyze_answer):
    record_phases(work_dir, CASE, phases)
    for operation, expected in (("monitor_run", monitor_answer), ("analyze", analyze_answer)):
        answer = orv.validate_workflow(operation, AIRFOIL, MESH, case_names=[CASE])
        assert answer == expected
        if answer is not None:
            assert_response_layout(answer)


def test_stale_verdicts_through_real_recordings(orv, work_dir):
    from tests.helpers import make_skill

    skill = make_skill(MESH)
    skill.case_dir = str(work_dir / CASE)
    steps = [
        ("set_skill_inputs", {}, missing_phase("analyze", "run")),
        ("run", {"status": "running"}, missing_phase("analyze", "monitor_run")),
        ("monitor_run", {"status": "pass"}, None),
        ("run", {"status": "running"}, missing_phase("analyze", "monitor_run")),
        ("monitor_run", {"status": "fail"}, failed_monitor()),
        ("run", {"status": "submitted"}, missing_phase("analyze", "monitor_run")),
        ("monitor_run", {"status": "warning"}, None),
    ]
    for phase_name, result, expected in steps:
        orv._record_workflow_phase(AIRFOIL, MESH, skill, phase_name, result)
        assert orv.validate_workflow("analyze", AIRFOIL, MESH, case_names=[CASE]) == expected, (phase_name, result)


def test_the_first_case_that_fails_answers(orv, work_dir):
    record_phases(work_dir, "airfoil_mesh_0001", {"run": phase("running"), "monitor_run": phase("pass", LATE)})
    record_phases(work_dir, "airfoil_mesh_0002", {"run": phase("running")})
    names = ["airfoil_mesh_0001", "airfoil_mesh_0002", "airfoil_mesh_0009"]
    assert orv.validate_workflow("analyze", AIRFOIL, MESH, case_names=names) == missing_phase(
        "analyze", "monitor_run", "airfoil_mesh_0002"
    )
    assert orv.validate_workflow("monitor_run", AIRFOIL, MESH, case_names=names) == missing_phase(
        "monitor_run", "run", "airfoil_mesh_0009"
    )
    assert orv.validate_workflow("analyze", AIRFOIL, MESH, case_names=[]) is None


@pytest.mark.parametrize("phase_name", ["run", "monitor_run", "review_analyze"])
def test_the_phase_builder_adds_wait_only_for_monitor_run(orv, phase_name):
    answer = orv._build_workflow_phase_error_response("analyze", AIRFOIL, MESH, CASE, phase_name)
    assert answer == missing_phase("analyze", phase_name)
    assert list(answer["next_tool_call"]["arguments"]) == (
        ["agent", "skill", "case_names", "wait"] if phase_name == "monitor_run" else ["agent", "skill", "case_names"]
    )


# ---- what callers must never pass


@pytest.mark.parametrize("operation", ["review_analyze", "Run", "run ", ""])
def test_unsupported_operations(orv, operation):
    with pytest.raises(ValueError) as error:
        orv.validate_workflow(operation, AIRFOIL, MESH, case_names=[CASE])
    assert str(error.value) == f"Unsupported workflow validation operation `{operation}`."


@pytest.mark.parametrize(
    ("operation", "skill", "arguments", "error", "message"),
    [
        (
            "set_skill_inputs",
            CFD,
            {"cases": None},
            TypeError,
            "Argument 'cases' has incorrect type (expected list, got NoneType)",
        ),
        ("set_skill_inputs", CFD, {"cases": [{"inputs": {}}]}, KeyError, "'prereq_case_name'"),
        (
            "set_skill_inputs",
            CFD,
            {"cases": [{"prereq_case_name": 5}]},
            TypeError,
            "Argument 'prereq_case_name' has incorrect type (expected str, got int)",
        ),
        (
            "set_skill_inputs",
            CFD,
            {"cases": [5]},
            TypeError,
            "Argument 'case' has incorrect type (expected dict, got int)",
        ),
        ("set_skill_advanced_parameters", MESH, {"cases": [{"case_name": "x"}, {}]}, KeyError, "'case_name'"),
        (
            "set_skill_advanced_parameters",
            MESH,
            {"cases": None},
            TypeError,
            "Argument 'cases' has incorrect type (expected list, got NoneType)",
        ),
        (
            "run",
            MESH,
            {"case_names": None},
            TypeError,
            "Argument 'case_names' has incorrect type (expected list, got NoneType)",
        ),
        (
            "monitor_run",
            MESH,
            {"case_names": "abc"},
            TypeError,
            "Argument 'case_names' has incorrect type (expected list, got str)",
        ),
        (
            "analyze",
            MESH,
            {"case_names": [5]},
            TypeError,
            "Argument 'case_name' has incorrect type (expected str, got int)",
        ),
    ],
)
def test_broken_preconditions_fail_plainly(orv, operation, skill, arguments, error, message):
    with pytest.raises(error) as caught:
        orv.validate_workflow(operation, AIRFOIL, skill, enforce_metadata_reads=False, **arguments)
    assert str(caught.value) == message


def test_a_name_that_is_no_text_is_simply_not_configured(orv):
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[[1]]) == unconfigured("run", "[1]")


@pytest.mark.parametrize(
    ("document", "message"),
    [
        ('{"cases": []}', "Workflow audit document `cases` must be an object."),
        ('{"cases": {"airfoil_mesh_0000": 1}}', "Workflow case `airfoil_mesh_0000` must be an object."),
        (
            '{"cases": {"airfoil_mesh_0000": {"phases": []}}}',
            "Workflow case `airfoil_mesh_0000` phases must be an object.",
        ),
        ('{"cases": {"airfoil_mesh_0000": {"phases": {"run": "x"}}}}', "Workflow phase `run` must be an object."),
    ],
)
def test_an_audit_document_of_another_shape_is_not_judged(orv, audit_path, document, message):
    audit_path.write_text(document, encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        orv.validate_workflow("analyze", AIRFOIL, MESH, case_names=[CASE])
    assert str(caught.value) == message


def test_validation_changes_nothing(orv, work_dir, audit_path):
    record_phases(work_dir, CASE, {"set_skill_inputs": phase("pass")})
    before = audit_path.read_bytes()
    reads = set(orv.skill_input_info_reads), set(orv.skill_advanced_parameter_reads)
    for operation in ("set_skill_inputs", "set_skill_advanced_parameters", "run", "monitor_run", "analyze"):
        orv.validate_workflow(
            operation, AIRFOIL, CFD, cases=[{"case_name": CASE, "prereq_case_name": CASE}], case_names=[CASE]
        )
    assert audit_path.read_bytes() == before
    assert (set(orv.skill_input_info_reads), set(orv.skill_advanced_parameter_reads)) == reads
