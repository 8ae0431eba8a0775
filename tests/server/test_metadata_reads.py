"""The metadata reads as the agent meets them: a read of a pair that is not
registered names what to choose from, and a build refused for a read it
demands names every read it still needs."""

from __future__ import annotations

import json
import re

import pytest

from brenvik.mcp_server import Backend
from tests.server.helpers import CFD, MESH, call, expect_ok, in_process, read_for_build

pytestmark = pytest.mark.anyio

READS = ("get_skill_input_info", "get_pre_context", "get_skill_advanced_parameters", "get_post_context")
WING_SKILLS = ["generate-wing-geometry", "estimate-wing-lift"]


@pytest.mark.parametrize("tool", READS)
@pytest.mark.parametrize(
    ("agent", "skill", "answer"),
    [
        (
            "wings",
            "estimate-wing-lift",
            {"error": "ValueError: Unknown agent: wings", "valid_agents": ["airfoil", "wing"]},
        ),
        (
            "wing",
            "estimate-lift",
            {"error": "ValueError: Unknown skill `estimate-lift` for agent `wing`.", "valid_skills": WING_SKILLS},
        ),
    ],
)
async def test_a_read_of_an_unregistered_pair_names_what_to_choose_from(backend, tool, agent, skill, answer):
    async with in_process(backend) as client:
        assert await call(client, tool, {"agent": agent, "skill": skill}) == (True, answer)
    assert backend.orvane.skill_input_info_reads == set() and backend.orvane.pre_context_reads == set()


def test_the_callers_mistake_is_not_logged_as_a_server_error(raw_server, tmp_path):
    answer = raw_server.call_tool(3, "get_skill_input_info", {"agent": "wings", "skill": MESH})
    assert answer["result"]["isError"]
    assert json.loads(answer["result"]["content"][0]["text"])["valid_agents"] == ["airfoil", "wing"]
    assert raw_server.close() == 0
    log = (tmp_path / "server.log").read_text()
    assert "Traceback" not in log and "ERROR" not in log


ADVANCED = {
    "prereq_cases": [{"inputs": {"naca": "2412"}, "advanced_parameters": {"growth_rate": 1.3}}],
    "cases": [{"inputs": {"alpha_deg": 2.0}, "advanced_parameters": {"lift_slope_correction": 0.9}}],
}
BUILD = {"scenario": "single-skill-with-prereq-single-run", "agent": "airfoil", "skill": CFD, "payload": ADVANCED}


async def test_a_build_after_a_restart_names_every_read_it_still_needs(work_dir, fast_monitor):
    async with in_process(Backend(str(work_dir))) as client:
        await read_for_build(client, "airfoil", CFD)
        await expect_ok(client, "get_skill_advanced_parameters", {"agent": "airfoil", "skill": CFD})
        assert (await expect_ok(client, "verify_workflow", BUILD))["status"] == "workflow_built"

    # The reads are remembered per server process: the restarted one asks
    # for each again, and its refusal lists them all in the order it asks.
    async with in_process(Backend(str(work_dir))) as client:
        is_error, refusal = await call(client, "verify_workflow", BUILD)
        assert is_error and refusal["status"] == "workflow_order_error"
        pair = {"agent": "airfoil"}
        assert refusal["missing_reads"] == [
            {"tool": "get_pre_context", "arguments": {**pair, "skill": MESH}},
            # Its answer carries the prerequisite's input information, and
            # the server records that read too.
            {"tool": "get_skill_input_info", "arguments": {**pair, "skill": CFD}},
            {"tool": "get_skill_advanced_parameters", "arguments": {**pair, "skill": MESH}},
            {"tool": "get_skill_advanced_parameters", "arguments": {**pair, "skill": CFD}},
        ]
        assert refusal["next_tool_call"] == refusal["missing_reads"][0]
        for read in refusal["missing_reads"]:
            await expect_ok(client, read["tool"], read["arguments"])
        assert (await expect_ok(client, "verify_workflow", BUILD))["status"] == "workflow_built"


async def test_a_refusal_for_anything_but_a_read_lists_no_reads(backend):
    async with in_process(backend) as client:
        await read_for_build(client, "airfoil", MESH)
        is_error, refusal = await call(client, "verify_workflow", {**BUILD, "skill": MESH, "payload": {"cases": []}})
    assert is_error and "missing_reads" not in refusal


PREREQ_SCENARIOS = ("single-skill-with-prereq-single-run", "single-skill-with-prereq-multi-run")


@pytest.mark.parametrize("scenario", PREREQ_SCENARIOS)
async def test_the_notes_ask_for_the_one_input_information_read_the_build_needs(backend, scenario):
    """Both scenarios of a skill with a prerequisite agree: one read of the
    selected skill's input information, which carries the prerequisite's,
    and no separate read of the prerequisite's."""
    payload = {
        "prereq_cases": [{"inputs": {"naca": "2412"}}],
        "cases": [{"inputs": {"alpha_deg": angle}} for angle in (2.0, 4.0)],
    }
    if scenario == "single-skill-with-prereq-single-run":
        payload["cases"] = payload["cases"][:1]
    async with in_process(backend) as client:
        notes = (await expect_ok(client, "get_scenario_payload_info", {"scenario": scenario}))["payload_notes"]
        reads = [note for note in notes if "`get_skill_input_info`" in note]
        assert reads and all("for the selected skill" in note and "BOTH" not in note for note in reads), reads
        await expect_ok(client, "get_pre_context", {"agent": "airfoil", "skill": MESH})
        await expect_ok(client, "get_skill_input_info", {"agent": "airfoil", "skill": CFD})
        built = await expect_ok(client, "verify_workflow", {**BUILD, "scenario": scenario, "payload": payload})
    assert built["status"] == "workflow_built"


async def test_the_plain_scenario_refusal_names_calls_the_tools_take(backend):
    async with in_process(backend) as client:
        is_error, refusal = await call(
            client, "verify_workflow", {**BUILD, "scenario": "single-skill-multi-run", "payload": {"cases": []}}
        )
        assert is_error and refusal["status"] == "scenario_error"
        named = re.match(
            r"Call `get_skill_input_info` again for agent `([^`]*)` and selected skill `([^`]*)`\.",
            refusal["required_action"],
        )
        assert named, refusal["required_action"]
        info = await expect_ok(client, "get_skill_input_info", {"agent": named[1], "skill": named[2]})
        assert info["prereq_input_info"]
        scenario = refusal["required_scenario"]
        assert f"with scenario `{scenario}`" in refusal["required_action"]
        assert (await expect_ok(client, "get_scenario_payload_info", {"scenario": scenario}))["scenario"] == scenario
