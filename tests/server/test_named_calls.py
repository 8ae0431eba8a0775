"""A lifecycle call that an answer names as the way forward is admitted as
the agent's next call, even where the active workflow does not expect it
(or none is active); any other lifecycle call by hand is still refused."""

from __future__ import annotations

import json
import os
import signal
from pathlib import Path
from typing import Any

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import PROMPT_SECONDS, RUN_SECONDS, group_exists, loader_environment, wait_until
from tests.server.helpers import CFD, MESH, call, expect_ok, in_process, read_for_build, runs_finished
from tests.server.raw_server import RawServer
from tests.server.served_process import HELD_SERVER, ServedProcess
from tests.travenor import quick_agent
from tests.travenor.helpers import launches, preload_library

pytestmark = pytest.mark.anyio

GATED = ("set_skill_inputs", "set_skill_advanced_parameters", "run", "monitor_run", "analyze")
THREE_MESH_CASES = {"cases": [{"inputs": {"naca": code, "n_points": 21}} for code in ("0012", "2412", "4412")]}


def build(scenario: str, skill: str, payload: dict[str, Any], agent: str = "airfoil") -> dict[str, Any]:
    return {"scenario": scenario, "agent": agent, "skill": skill, "payload": payload}


def reanalyze(case_names: list[str], agent: str = "airfoil", skill: str = MESH) -> dict[str, Any]:
    return build("reanalyze-completed-case", skill, {"case_names": case_names}, agent)


async def paused_sweep(client) -> list[str]:
    """A three-case mesh sweep submitted as one batch and paused there."""
    await read_for_build(client, "airfoil", MESH)
    built = await expect_ok(client, "verify_workflow", build("single-skill-multi-run", MESH, THREE_MESH_CASES))
    report = await expect_ok(client, "run_workflow", built["run_arguments"])
    assert report["pause_reason"] == "batch_submitted"
    return [case["case_name"] for case in report["cases"]]


async def verified_following_the_answers(client, arguments: dict[str, Any]) -> tuple[dict[str, Any], list[dict]]:
    """verify_workflow as the rules say: a refusal's named call is made
    exactly, then the build is asked again. Returns the build and the calls
    made on the way."""
    made = []
    for _ in range(10):
        is_error, answer = await call(client, "verify_workflow", arguments)
        if not is_error:
            return answer, made
        named = answer.get("next_tool_call")
        assert named is not None and named["tool"] in GATED, answer
        made.append(named)
        await expect_ok(client, named["tool"], named["arguments"])
    raise AssertionError("the build kept naming calls")


async def test_an_aborted_sweeps_cases_are_analysed_by_following_the_answers(backend, work_dir, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    async with in_process(backend) as client:
        sweep = await paused_sweep(client)
        # The user asks for something else first: the paused sweep is aborted.
        other = build("single-skill-single-run", MESH, {"cases": [{"inputs": {"naca": "0015", "n_points": 21}}]})
        assert "was aborted" in (await expect_ok(client, "verify_workflow", other))["note"]
        assert await runs_finished(work_dir)

        built, made = await verified_following_the_answers(client, reanalyze(sweep))
        # One monitor_run over every case that still needs one, not one per case.
        assert [(named["tool"], named["arguments"]["case_names"]) for named in made] == [("monitor_run", sweep)]
        report = await expect_ok(client, "run_workflow", built["run_arguments"])
    assert report["pause_reason"] == "completed"
    assert [(case["case_name"], case["review_analyze"]["status"]) for case in report["cases"]] == [
        (name, "pass") for name in sweep
    ]


# The calls a re-analysis may take, followed as an agent follows the
# answers, whatever the number of its cases.
REANALYSIS_CALLS = 15


async def reanalyzed_following_the_answers(
    client, case_names: list[str], **pair: str
) -> tuple[dict[str, Any], list[dict]]:
    """A re-analysis of `case_names` (of the `agent` and `skill` of `pair`,
    else the mesh skill's) as an agent makes it: each call an answer names,
    then `verify_workflow` again, then the built workflow's run. Returns its
    report and the named calls made, having counted every call."""
    built, made = await verified_following_the_answers(client, reanalyze(case_names, **pair))
    report = await expect_ok(client, "run_workflow", built["run_arguments"])
    calls = 2 * len(made) + 2
    assert calls <= REANALYSIS_CALLS, made
    assert report["pause_reason"] == "completed", report
    assert [(case["case_name"], case["review_analyze"]["status"]) for case in report["cases"]] == [
        (name, "pass") for name in case_names
    ]
    return report, made


def configured_by_a_script(work_dir: Path, count: int) -> tuple[Any, list[str]]:
    """`count` mesh cases a script configured through an Orvane of its own."""
    script = orvane_module.Orvane(str(work_dir))
    cases = script.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012", "n_points": 21}}] * count)
    return script, [case["case_name"] for case in cases["cases"]]


@pytest.mark.parametrize("monitored", [False, True], ids=["never-monitored", "monitored-by-the-script"])
async def test_a_killed_batchs_cases_are_reanalyzed_in_few_calls(backend, work_dir, monkeypatch, monitored):
    """A script's batch of 40 killed once a few of its runs ended: the lost
    runs are run again together, and every case ends analyzed."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    script, names = configured_by_a_script(work_dir, 40)
    batch = script.run("airfoil", MESH, names)["batch_name"]
    assert wait_until(lambda: (work_dir / names[2] / "run_finished.pid").exists(), RUN_SECONDS)
    group = json.loads((work_dir / "_run_batches" / batch / "batch_process.json").read_text())["pgid"]
    os.killpg(group, signal.SIGKILL)
    assert wait_until(lambda: not group_exists(group))
    ended = [name for name in names if (work_dir / name / "run_finished.pid").exists()]
    assert len(ended) < len(names) - 10
    # Once the kill has taken, every case it cut off is lost at once.
    states = script._launch_states("airfoil", MESH, names)
    assert [name for name in names if states[name]["state"] == "lost"] == names[len(ended) :]
    if monitored:
        verdicts = {
            case["case_name"]: case["monitor_run"]["status"]
            for case in script.monitor_run("airfoil", MESH, names, wait=False)["cases"]
        }
        assert [name for name in names if verdicts[name] == "fail"] == names[len(ended) :]

    async with in_process(backend) as client:
        _, made = await reanalyzed_following_the_answers(client, names)
    # One run over every lost case, then one waiting monitor over them and the
    # ended cases never monitored.
    assert made[0] == {
        "tool": "run",
        "arguments": {"agent": "airfoil", "skill": MESH, "case_names": names[len(ended) :]},
    }
    assert [launches(work_dir, name) for name in ended] == [1] * len(ended)
    assert all(launches(work_dir, name) in (1, 2) for name in names)


def kill_runs(work_dir: Path) -> None:
    """Kills every run of `work_dir` that its job record or its batch's
    process record names, and waits until they are gone."""
    records = [*work_dir.glob("*/run_job.json"), *work_dir.glob("_run_batches/*/batch_process.json")]
    groups = [json.loads(record.read_text())["pgid"] for record in records]
    assert groups
    for group in groups:
        os.killpg(group, signal.SIGKILL)
    assert wait_until(lambda: not any(map(group_exists, groups)))


@pytest.fixture(scope="module")
def launch_library(tmp_path_factory) -> str:
    return preload_library("kill_in_launch.c", tmp_path_factory.mktemp("kill"))


# The moments at which the server is killed while the `run` a re-analysis
# named hands its relaunch over, by the server's own calls
# (tests/travenor/kill_in_launch.c): the cases, and where the count starts,
# the calls it counts and whether the first of them kills before or after.
RELAUNCH_CUTS = {
    "the relaunch batch's folder appeared": (3, {"arm": "/_run_batches/", "match": "mkdir", "when": "after"}),
    "the relaunch batch about to start": (3, {"arm": "/_run_batches/", "match": "fork", "when": "before"}),
    "the relaunch batch's process record being written": (
        3,
        {"arm": "/_run_batches/", "match": "rename:batch_process.json", "when": "before"},
    ),
    "a single case's job record being written": (
        1,
        {"arm": "run_job.json", "match": "rename:run_job.json", "when": "before"},
    ),
}


@pytest.mark.parametrize(("count", "cut"), RELAUNCH_CUTS.values(), ids=RELAUNCH_CUTS)
async def test_a_re_analysis_whose_relaunch_a_killed_server_cut_ends(
    held_quick_agent, work_dir, tmp_path, launch_library, count, cut
):
    """The runs of a sweep (or of one case) are killed; a re-analysis of its
    cases names one `run` over them, and the server is SIGKILLed while that
    `run` hands the relaunch over. Restarted, the server's answers, followed
    as an agent follows them, end in a completed re-analysis, each case run
    to its end once."""
    quick = {"agent": quick_agent.AGENT, "skill": quick_agent.SHAPE}
    script = orvane_module.Orvane(str(work_dir))
    names = [
        case["case_name"]
        for case in script.set_skill_inputs(
            quick["agent"], quick["skill"], [{"inputs": {"size": float(size)}} for size in range(1, count + 1)]
        )["cases"]
    ]
    script.run(quick["agent"], quick["skill"], names)
    kill_runs(work_dir)
    held_quick_agent.release()
    started = {name: launches(work_dir, name) for name in names}

    inherited = loader_environment().get("LD_PRELOAD")
    killing = {
        "LD_PRELOAD": " ".join(filter(None, [inherited, launch_library])),
        "BRENVIK_KILL_AT": "1",
        **{f"BRENVIK_KILL_{key.upper()}": value for key, value in cut.items()},
    }
    async with ServedProcess(
        work_dir, tmp_path / "killed.log", command=HELD_SERVER, **held_quick_agent.env, **killing
    ) as server:
        is_error, refused = await call(server, "verify_workflow", reanalyze(names, **quick))
        assert is_error and refused["next_tool_call"] == {"tool": "run", "arguments": {**quick, "case_names": names}}
        await server.send(
            "tools/call", {"name": "run", "arguments": refused["next_tool_call"]["arguments"]}, request=True
        )
        assert await server.exit_status(PROMPT_SECONDS) == -signal.SIGKILL

    async with ServedProcess(
        work_dir, tmp_path / "restarted.log", command=HELD_SERVER, **held_quick_agent.env
    ) as server:
        await reanalyzed_following_the_answers(server, names, **quick)
    assert [launches(work_dir, name) - started[name] for name in names] == [1] * count


async def test_cases_that_never_ran_are_run_together_in_few_calls(backend, work_dir, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    _, names = configured_by_a_script(work_dir, 30)
    async with in_process(backend) as client:
        _, made = await reanalyzed_following_the_answers(client, names)
    assert made[:2] == [
        {"tool": "run", "arguments": {"agent": "airfoil", "skill": MESH, "case_names": names}},
        {"tool": "monitor_run", "arguments": {"agent": "airfoil", "skill": MESH, "case_names": names, "wait": True}},
    ]
    assert [launches(work_dir, name) for name in names] == [1] * len(names)


async def hand_driven(client, named: dict[str, Any], until: str) -> dict[str, Any]:
    """Makes each named step by hand until the step before `until`; returns
    the answer that names `until`."""
    while True:
        answer = await expect_ok(client, named["tool"], named["arguments"])
        named = answer["workflow_step"]["next_tool_call"]
        if named["tool"] == until:
            return answer


# Each row brings the conversation to an answer that names a lifecycle call
# as the way forward and returns that answer; the row's call is then made.
async def a_sweep_paused_and_its_runs_never_monitored(client, backend, work_dir):
    sweep = await paused_sweep(client)
    assert await runs_finished(work_dir)
    # The paused sweep stays active: the refusal names its own expected call
    # (its resume call), not one on its cases of the answer's own making.
    return (await call(client, "verify_workflow", reanalyze(sweep[1:])))[1]


async def a_case_configured_but_never_run(client, backend, work_dir):
    [case] = backend.orvane.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}])["cases"]
    return (await call(client, "verify_workflow", reanalyze([case["case_name"]])))[1]


async def at_the_dependent_step(client, backend) -> dict[str, Any]:
    """A mesh-then-CFD workflow driven by hand through its prerequisite phase:
    the dependent configuration it now expects."""
    await read_for_build(client, "airfoil", CFD)
    payload = {"prereq_cases": [{"inputs": {"naca": "2412", "n_points": 21}}], "cases": [{"inputs": {}}]}
    built = await expect_ok(client, "verify_workflow", build("single-skill-with-prereq-single-run", CFD, payload))
    await hand_driven(client, built["next_tool_call"], until="set_skill_inputs")
    return backend.engine._active_workflow()["expected_tool_call"]


async def a_prerequisite_run_again_meanwhile(client, backend, work_dir):
    dependent = await at_the_dependent_step(client, backend)
    [prereq_case] = {case["prereq_case_name"] for case in dependent["arguments"]["cases"]}
    backend.orvane.run("airfoil", MESH, [prereq_case])
    return (await call(client, "set_skill_inputs", dependent["arguments"]))[1]


async def a_prerequisite_case_that_never_ran(client, backend, work_dir):
    dependent = await at_the_dependent_step(client, backend)
    # The workflow's dependent step names a prerequisite case configured since
    # (as a damaged or hand-edited record would).
    [unrun] = backend.orvane.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}])["cases"]
    for case in dependent["arguments"]["cases"]:
        case["prereq_case_name"] = unrun["case_name"]
    return (await call(client, "set_skill_inputs", dependent["arguments"]))[1]


async def a_step_on_a_case_the_audit_file_lost(client, backend, work_dir):
    """The workflow's run step names a case that the audit file, restored
    from a copy taken before it, and so the restarted Orvane no longer know;
    one other case of the pair is configured."""
    backend.orvane.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}])
    audit = work_dir / "agent_workflow.json"
    copy = audit.read_bytes()
    await read_for_build(client, "airfoil", MESH)
    built = await expect_ok(
        client,
        "verify_workflow",
        build("single-skill-single-run", MESH, {"cases": [{"inputs": {"naca": "2412", "n_points": 21}}]}),
    )
    configured = await expect_ok(client, "set_skill_inputs", built["next_tool_call"]["arguments"])
    run_call = configured["workflow_step"]["next_tool_call"]
    audit.write_bytes(copy)
    for name in run_call["arguments"]["case_names"]:
        del backend.orvane.case_dirs[str(work_dir / name)]
    refusal = (await call(client, "run", run_call["arguments"]))[1]
    # Orvane's case-name recovery: the ready-made call on the one configured case.
    assert (refusal["status"], refusal["next_tool_call"]["arguments"]["case_names"]) == (
        "input_error",
        ["airfoil_mesh_0000"],
    ), refusal
    return refusal


async def a_step_called_with_other_arguments(client, backend, work_dir):
    await read_for_build(client, "airfoil", MESH)
    built = await expect_ok(
        client,
        "verify_workflow",
        build("single-skill-single-run", MESH, {"cases": [{"inputs": {"naca": "2412", "n_points": 21}}]}),
    )
    other = {**built["next_tool_call"]["arguments"], "cases": [{"inputs": {"naca": "0012"}}]}
    return (await call(client, "set_skill_inputs", other))[1]


async def a_batch_launched_by_hand(client, backend, work_dir):
    await read_for_build(client, "airfoil", MESH)
    built = await expect_ok(client, "verify_workflow", build("single-skill-multi-run", MESH, THREE_MESH_CASES))
    answer = await hand_driven(client, built["next_tool_call"], until="run")
    answer = await expect_ok(client, "run", answer["workflow_step"]["next_tool_call"]["arguments"])
    assert await runs_finished(work_dir)
    return answer


NAMED_CALL_ROWS = [
    (a_sweep_paused_and_its_runs_never_monitored, "next_tool_call", "monitor_run"),
    (a_case_configured_but_never_run, "next_tool_call", "run"),
    (a_prerequisite_run_again_meanwhile, "next_tool_call", "monitor_run"),
    (a_prerequisite_case_that_never_ran, "next_tool_call", "run"),
    (a_step_on_a_case_the_audit_file_lost, "next_tool_call", "run"),
    (a_step_called_with_other_arguments, "expected_tool_call", "set_skill_inputs"),
    (a_batch_launched_by_hand, "resume_tool_call", "monitor_run"),
]


@pytest.mark.parametrize(("reach", "key", "tool"), NAMED_CALL_ROWS, ids=[row[0].__name__ for row in NAMED_CALL_ROWS])
async def test_the_call_an_answer_names_is_not_refused(backend, work_dir, monkeypatch, reach, key, tool):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    async with in_process(backend) as client:
        answer = await reach(client, backend, work_dir)
        named = answer.get(key) or answer.get("workflow_step", {}).get(key)
        assert named is not None and named["tool"] == tool, answer
        active_before = backend.engine._active_workflow()
        expected_before = None if active_before is None else dict(active_before["expected_tool_call"])

        is_error, reply = await call(client, named["tool"], named["arguments"])
        assert not is_error, reply
        assert "status" not in reply, reply

        # The same call once more is a call by hand again, not a named one.
        if active_before is None or named != expected_before:
            again = await call(client, named["tool"], named["arguments"])
            assert again[0] and again[1]["status"] == "workflow_step_error", again
    if active_before is not None and named != expected_before:
        # A named call the workflow did not expect leaves its cursor alone.
        assert backend.engine._active_workflow()["expected_tool_call"] == expected_before


async def test_only_the_last_answers_call_is_admitted(backend, work_dir, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    async with in_process(backend) as client:
        refusal = await a_case_configured_but_never_run(client, backend, work_dir)
        named = refusal["next_tool_call"]
        changed = {**named["arguments"], "case_names": ["airfoil_mesh_0001"]}
        await expect_ok(client, "get_skills")
        for arguments in (named["arguments"], changed):
            is_error, reply = await call(client, "run", arguments)
            assert is_error and reply == backend.engine._no_workflow_error("run")
        # A call the server refuses before serving it is a call in between too.
        for between in (("no_such_tool", {}), ("get_skills", {"bogus": 1})):
            assert (await call(client, "verify_workflow", reanalyze(named["arguments"]["case_names"])))[0]
            assert (await call(client, *between))[0]
            is_error, reply = await call(client, "run", named["arguments"])
            assert is_error and reply == backend.engine._no_workflow_error("run")
    assert not list(work_dir.glob("airfoil_mesh_*/Allrun.sh"))


# Requests a client may send between an answer and the call it names, each
# with the error code it is answered with (None: a result).
REQUESTS_BETWEEN = {
    "a call the SDK refuses for its params": (
        {"jsonrpc": "2.0", "id": "between", "method": "tools/call", "params": {"name": 5}},
        -32602,
    ),
    "a call without a tool name": ({"jsonrpc": "2.0", "id": "between", "method": "tools/call", "params": {}}, -32602),
    "a call of an unknown tool": (
        {"jsonrpc": "2.0", "id": "between", "method": "tools/call", "params": {"name": "no_such_tool"}},
        None,
    ),
    "the tool list": ({"jsonrpc": "2.0", "id": "between", "method": "tools/list"}, None),
    "a ping": ({"jsonrpc": "2.0", "id": "between", "method": "ping"}, None),
    "an unknown method": ({"jsonrpc": "2.0", "id": "between", "method": "no/such/method"}, -32601),
    "a request the transport refuses": (b'{"jsonrpc": "2.0", "id": "between", "method": 5}', -32600),
    "a line of no JSON": (b"{not json", -32700),
}


def reply_of(answer: dict[str, Any]) -> tuple[bool, Any]:
    result = answer["result"]
    return result["isError"], json.loads(result["content"][0]["text"])


@pytest.mark.parametrize(("between", "code"), REQUESTS_BETWEEN.values(), ids=REQUESTS_BETWEEN.keys())
def test_any_request_between_uses_up_what_the_answer_named(orv, work_dir, tmp_path, between, code):
    [case] = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "0012"}}])["cases"]
    server = RawServer(work_dir, tmp_path / "server.log")
    try:
        refusal = reply_of(server.call_tool(1, "verify_workflow", reanalyze([case["case_name"]])))[1]
        named = refusal["next_tool_call"]
        assert named["tool"] == "run", refusal

        server.send(between)
        answer = server.receive()
        assert answer.get("error", {}).get("code") == code, answer
        is_error, reply = reply_of(server.call_tool(2, named["tool"], named["arguments"]))
        assert is_error and reply["status"] == "workflow_step_error", reply
        assert not list(work_dir.glob("airfoil_mesh_*/Allrun.sh"))

        # Made at once, the named call is admitted over the wire.
        assert reply_of(server.call_tool(3, "verify_workflow", reanalyze([case["case_name"]])))[1] == refusal
        is_error, reply = reply_of(server.call_tool(4, named["tool"], named["arguments"]))
        assert not is_error, reply
    finally:
        assert server.close() == 0
