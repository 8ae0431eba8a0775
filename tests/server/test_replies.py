"""What the tools answer: the rules and catalogue, the prerequisite's input
information, the build and its refusals as error results, and an exception
inside an operation as an error result after which the server goes on."""

from __future__ import annotations

from pathlib import Path

import pytest

from brenvik.mcp_server import Backend
from brenvik.mcp_server.rules import RULES
from tests.helpers import make_skill
from tests.server.helpers import CFD, MESH, call, expect_ok, in_process, read_for_build

pytestmark = pytest.mark.anyio

ONE_CFD_CASE = {"prereq_cases": [{"inputs": {"naca": "0012"}}], "cases": [{"inputs": {"alpha_deg": 2.0}}]}
ONE_MESH_CASE = {"cases": [{"inputs": {"naca": "2412", "n_points": 41}}]}


async def test_must_call_first_gives_the_rules_the_scenarios_and_the_skills(backend):
    async with in_process(backend) as client:
        reply = await expect_ok(client, "must_call_first")
    assert list(reply) == ["rules", "scenarios", "skills"]
    assert reply["rules"] == list(RULES) and reply["rules"][0].startswith("1. ")
    assert reply["scenarios"] == backend.engine.get_scenario_summaries()
    assert reply["skills"] == backend.orvane.get_skills()


async def test_input_info_of_a_dependent_skill_carries_the_prerequisite_inputs_and_records_both_reads(backend):
    async with in_process(backend) as client:
        reply = await expect_ok(client, "get_skill_input_info", {"agent": "airfoil", "skill": CFD})
        plain = await expect_ok(client, "get_skill_input_info", {"agent": "airfoil", "skill": MESH})
    assert list(reply) == ["agent", "skill", "prereq_skill", "input_info", "prereq_input_info"]
    assert (
        reply["prereq_input_info"]
        == plain["input_info"]
        == backend.orvane.get_skill_input_info("airfoil", MESH)["input_info"]
    )
    assert "prereq_input_info" not in plain
    assert backend.orvane.skill_input_info_reads == {("airfoil", CFD), ("airfoil", MESH)}


async def test_a_caller_who_reads_only_the_selected_skill_is_not_refused(backend):
    """The single-run prerequisite notes forbid a separate read of the
    prerequisite's input information; the answer that carries it counts."""
    arguments = {
        "scenario": "single-skill-with-prereq-single-run",
        "agent": "airfoil",
        "skill": CFD,
        "payload": ONE_CFD_CASE,
    }
    async with in_process(backend) as client:
        await expect_ok(client, "get_skill_input_info", {"agent": "airfoil", "skill": CFD})
        await expect_ok(client, "get_pre_context", {"agent": "airfoil", "skill": MESH})
        built = await expect_ok(client, "verify_workflow", arguments)
    assert built["status"] == "workflow_built"
    assert built["run_arguments"] == {name: arguments[name] for name in ("scenario", "agent", "skill", "payload")}


async def test_refusals_are_error_results_carrying_the_whole_response(backend):
    arguments = {"scenario": "single-skill-single-run", "agent": "airfoil", "skill": MESH, "payload": ONE_MESH_CASE}
    async with in_process(backend) as client:
        is_error, refusal = await call(client, "verify_workflow", arguments)
        assert is_error and refusal["status"] == "workflow_order_error"
        assert refusal["next_tool_call"] == {
            "tool": "get_pre_context",
            "arguments": {"agent": "airfoil", "skill": MESH},
        }

        assert await call(client, "get_scenario_payload_info", {"scenario": "nope"}) == (
            True,
            backend.engine.get_scenario_payload_info("nope"),
        )
        await read_for_build(client, "airfoil", MESH)
        await expect_ok(client, "verify_workflow", arguments)
        changed = {**arguments, "payload": {"cases": [{"inputs": {"naca": "0012"}}]}}
        is_error, review = await call(client, "run_workflow", changed)
    assert is_error and review["status"] == "workflow_review_error"
    assert "run_arguments" not in refusal


async def test_lhs_samples_are_validated_before_they_are_drawn(backend, work_dir):
    async with in_process(backend) as client:
        is_error, refusal = await call(
            client, "generate_lhs_samples", {"parameter_bounds": {"alpha_deg": [4.0, 2.0]}, "n_samples": 3}
        )
        assert is_error and refusal["status"] == "input_error"
        assert not list(work_dir.glob("lhs_samples_*"))
        samples = await expect_ok(
            client, "generate_lhs_samples", {"parameter_bounds": {"alpha_deg": [2.0, 4.0]}, "n_samples": 3}
        )
    assert len(samples["samples"]) == 3


def snapshot(work_dir: Path) -> dict[str, bytes]:
    return {str(path.relative_to(work_dir)): path.read_bytes() for path in work_dir.rglob("*") if path.is_file()}


async def test_an_exception_inside_an_operation_is_an_error_result_and_the_server_goes_on(
    install_agents, work_dir, fast_monitor
):
    failing = {"on": False}

    def check_scenario_cases(self, cases, work_dir):
        if failing["on"]:
            raise RuntimeError("the sweep table of this skill is unreadable")
        return None

    skill = make_skill(
        "sweep", inputs={"span": {"type": "float", "default": 1.0}}, check_scenario_cases=check_scenario_cases
    )
    install_agents(("uav", [skill]))
    arguments = {
        "scenario": "single-skill-single-run",
        "agent": "uav",
        "skill": "sweep",
        "payload": {"cases": [{"inputs": {"span": 2.0}}]},
    }
    async with in_process(Backend(str(work_dir))) as client:
        await expect_ok(client, "get_skill_input_info", {"agent": "uav", "skill": "sweep"})
        await expect_ok(client, "verify_workflow", arguments)
        before = snapshot(work_dir)
        assert "agent_state.json" in before

        failing["on"] = True
        assert await call(client, "verify_workflow", arguments) == (
            True,
            "RuntimeError: the sweep table of this skill is unreadable",
        )
        assert snapshot(work_dir) == before

        failing["on"] = False
        assert (await expect_ok(client, "get_skills"))["skills"][0]["skill"] == "sweep"
        again = await expect_ok(client, "verify_workflow", arguments)
    assert again["status"] == "workflow_built"


@pytest.mark.parametrize(
    ("changes", "differing"),
    [
        ({"payload": {"cases": [{"inputs": {"naca": "0012"}}]}}, ["payload"]),
        ({"skill": CFD}, ["skill"]),
        ({"scenario": "single-skill-multi-run", "agent": "wing"}, ["scenario", "agent"]),
    ],
)
async def test_a_run_refused_by_the_review_names_the_arguments_that_differ(backend, changes, differing):
    arguments = {"scenario": "single-skill-single-run", "agent": "airfoil", "skill": MESH, "payload": ONE_MESH_CASE}
    async with in_process(backend) as client:
        await read_for_build(client, "airfoil", MESH)
        built = await expect_ok(client, "verify_workflow", arguments)
        is_error, review = await call(client, "run_workflow", {**built["run_arguments"], **changes})
    assert is_error and review == {
        **backend.engine.validate_run_arguments(**{**arguments, **changes}),
        "differing_arguments": differing,
    }
