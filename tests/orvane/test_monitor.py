"""`monitor_run`: the wait budget, the status and note rules, recording,
per-case failures and interrupts."""

from __future__ import annotations

import copy
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import (
    PROMPT_SECONDS,
    configured_cases,
    make_skill,
    recorded_phases,
    sleeping_in_the_kernel,
    wait_until,
)

# A wait no test lets run its course: longer than any deadline a test sets,
# so that a call that ends sooner than this ended by what the test is about.
LONG_WAIT = 10 * PROMPT_SECONDS

PRESENT = "The detached run completion marker was already present."
DETECTED = "The detached run completion marker was detected."


def not_finished(budget: str) -> str:
    return (
        f"The run did not finish within {budget} seconds. "
        "It may still be staged, queued, or running. Call monitor_run again later."
    )


def _review_run(self):
    self.reviews.append({"case": os.path.basename(self.case_dir), "inputs": dict(self.inputs)})
    review = self.review
    if isinstance(review, BaseException):
        raise review
    if callable(review):
        return review(self)
    return copy.deepcopy(review)


@pytest.fixture
def env(install_agents, work_dir):
    """Agent "uav" with skill "sim" (its review is `skill.review`) and three
    configured cases with the inputs tag A, B and C."""
    skill = make_skill(
        "sim",
        tag="sim",
        inputs={"tag": {"type": "str", "default": "-"}},
        review_run=_review_run,
        reviews=[],
        review={"status": "pass"},
    )
    return configured_cases(install_agents, work_dir, skill, [{"tag": t} for t in "ABC"])


def finish(env, name):
    (env.work / name / "run_finished.pid").write_text("1\n")


@pytest.mark.parametrize(
    "marker, review, status, note",
    [
        (True, {"status": "pass", "note": "all good"}, "pass", "all good"),
        (True, {"status": "warning"}, "warning", PRESENT),
        (True, {"note": "no status"}, "fail", "no status"),
        (True, {}, "fail", PRESENT),
        (True, {"status": "converged"}, "converged", PRESENT),
        (True, {"status": "pass", "note": None}, "pass", None),
        (True, {"status": "running", "note": "still iterating"}, "timeout", "still iterating"),
        (True, {"status": "staged"}, "timeout", PRESENT),
        (True, lambda s: {"status": "pass", "note": f"see {s.case_dir}/out.dat"}, "pass", "see uav_sim_0001/out.dat"),
        (False, {"status": "pass", "note": "all good"}, "timeout", not_finished("0.0")),
        (False, {"status": "running", "note": "iter 5", "progress": {"iteration": 5}}, "timeout", not_finished("0.0")),
        (False, {}, "timeout", not_finished("0.0")),
    ],
)
def test_status_and_note_rules(env, marker, review, status, note):
    name = env.names[1]
    if marker:
        finish(env, name)
    env.skill.review = review
    result = env.orv.monitor_run("uav", "sim", ["sim_0001"], wait=False, timeout=120)

    expected = {"phase": "monitor_run", "status": status, "note": note}
    reviewed = review(env.skill) if callable(review) else review
    if "progress" in reviewed:
        expected["progress"] = reviewed["progress"]
    assert result == {"agent": "uav", "skill": "sim", "cases": [{"case_name": name, "monitor_run": expected}]}
    assert list(result["cases"][0]["monitor_run"]) == list(expected)
    recorded = recorded_phases(env.work, name)
    assert recorded["monitor_run"]["status"] == status
    assert recorded["monitor_run"].get("note") == note
    assert "review_run" in recorded
    assert env.skill.reviews == [{"case": name, "inputs": {"tag": "B"}}]


def test_the_recorded_review_has_its_note_made_case_relative(env):
    name = env.names[0]
    env.skill.review = lambda s: {"status": "running", "note": f"tail {s.case_dir}/log_solver.txt", "progress": 0.4}
    entry = env.orv.monitor_run("uav", "sim", [name], wait=False)["cases"][0]
    assert entry["monitor_run"] == {
        "phase": "monitor_run",
        "status": "timeout",
        "note": not_finished("0.0"),
        "progress": 0.4,
    }
    review = recorded_phases(env.work, name)["review_run"]
    assert review["status"] == "running"
    assert review["latest_return"] == {"note": f"tail {name}/log_solver.txt", "progress": 0.4}


@pytest.mark.parametrize(
    "wait, timeout, default, budget",
    [
        (False, None, 300.0, "0.0"),
        (0, 120, 300.0, "0.0"),
        ("", 120, 300.0, "0.0"),
        (True, 0, 300.0, "0.0"),
        (True, -5, 300.0, "0.0"),
        (True, float("nan"), 300.0, "0.0"),
        ("yes", "0.25", 300.0, "0.25"),
        (True, 0.3, 300.0, "0.3"),
        (True, 5e-05, 300.0, "5e-05"),
        (True, None, 0.2, "0.2"),
    ],
)
def test_wait_budget(env, monkeypatch, wait, timeout, default, budget):
    # A poll interval far past the budget: a wait must still end at its deadline.
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", LONG_WAIT)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", default)
    env.skill.review = {"status": "running"}
    started = time.monotonic()
    entry = env.orv.monitor_run("uav", "sim", [env.names[0]], wait=wait, timeout=timeout)["cases"][0]
    elapsed = time.monotonic() - started
    assert entry["monitor_run"]["note"] == not_finished(budget)
    assert entry["monitor_run"]["status"] == "timeout"
    assert float(budget) - 0.01 <= elapsed < float(budget) + PROMPT_SECONDS


def test_a_present_marker_means_no_wait(env, monkeypatch):
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", LONG_WAIT)
    finish(env, env.names[0])
    started = time.monotonic()
    entry = env.orv.monitor_run("uav", "sim", [env.names[0]])["cases"][0]
    assert time.monotonic() - started < PROMPT_SECONDS
    assert entry["monitor_run"] == {"phase": "monitor_run", "status": "pass", "note": PRESENT}


def test_a_directory_named_like_the_marker_does_not_count(env):
    (env.work / env.names[0] / "run_finished.pid").mkdir()
    entry = env.orv.monitor_run("uav", "sim", [env.names[0]], wait=True, timeout=0)["cases"][0]
    assert entry["monitor_run"]["status"] == "timeout"
    assert entry["monitor_run"]["note"] == not_finished("0.0")


def test_waiting_ends_when_the_marker_appears(env, monkeypatch):
    name = env.names[2]
    waiting = threading.Event()

    class PollInterval:
        """Read by the call as it starts to wait."""

        def __float__(self):
            waiting.set()
            return 0.05

    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", PollInterval())

    def write_marker():
        waiting.wait(timeout=PROMPT_SECONDS)
        finish(env, name)

    # The marker comes from another thread once the call waits: it can only
    # appear while the waiting call has the interpreter lock released.
    writer = threading.Thread(target=write_marker)
    writer.start()
    started = time.monotonic()
    try:
        entry = env.orv.monitor_run("uav", "sim", [name], wait=True, timeout=LONG_WAIT)["cases"][0]
    finally:
        waiting.set()
        writer.join()
    assert time.monotonic() - started < PROMPT_SECONDS
    # Not there at the first look, found by the wait.
    assert entry == {"case_name": name, "monitor_run": {"phase": "monitor_run", "status": "pass", "note": DETECTED}}


def test_a_failing_review_records_both_phases_and_the_next_case_goes_on(env):
    a, b, _ = env.names

    def review(skill):
        if skill.inputs["tag"] == "A":
            raise RuntimeError(f"cannot read {skill.case_dir}/log_run.txt")
        return {"status": "pass", "note": "done"}

    env.skill.review = review
    finish(env, a)
    finish(env, b)
    result = env.orv.monitor_run("uav", "sim", ["sim_0000", "sim_0001"], wait=False)
    assert result["cases"] == [
        {
            "case_name": "sim_0000",
            "monitor_run": {"phase": "monitor_run", "status": "fail", "note": f"cannot read {a}/log_run.txt"},
        },
        {"case_name": b, "monitor_run": {"phase": "monitor_run", "status": "pass", "note": "done"}},
    ]
    recorded = recorded_phases(env.work, a)
    assert recorded["review_run"]["status"] == "fail"
    assert recorded["review_run"]["latest_return"] == {"note": f"cannot read {a}/log_run.txt"}
    assert (recorded["monitor_run"]["status"], recorded["monitor_run"]["note"]) == (
        "fail",
        f"cannot read {a}/log_run.txt",
    )


def test_each_case_is_reviewed_with_its_own_inputs_and_an_unknown_one_fails_alone(env):
    a, b, c = env.names
    for name in env.names:
        finish(env, name)
    result = env.orv.monitor_run("uav", "sim", [c, "sim_0042", 7, "sim_0000"], wait=True, timeout=5)
    assert [entry["case_name"] for entry in result["cases"]] == [c, "sim_0042", 7, a]
    assert result["cases"][1]["monitor_run"] == {
        "phase": "monitor_run",
        "status": "fail",
        "note": "Unknown case_name for agent `uav`: uav_sim_0042",
    }
    assert result["cases"][2]["monitor_run"] == {
        "phase": "monitor_run",
        "status": "fail",
        "note": "Argument 'case_name' has incorrect type (expected str, got int)",
    }
    assert [e["monitor_run"]["status"] for e in (result["cases"][0], result["cases"][3])] == ["pass", "pass"]
    assert env.skill.reviews == [{"case": c, "inputs": {"tag": "C"}}, {"case": a, "inputs": {"tag": "A"}}]
    assert "monitor_run" not in recorded_phases(env.work, b)
    assert env.skill.case_dir == str(env.work / a)


@pytest.mark.parametrize("review", [None, ["pass"], "pass"])
def test_a_review_that_is_not_a_dictionary_fails_the_case_unrecorded(env, review):
    name = env.names[0]
    finish(env, name)
    env.skill.review = lambda s: review
    entry = env.orv.monitor_run("uav", "sim", [name], wait=False)["cases"][0]
    assert entry["case_name"] == name
    assert entry["monitor_run"]["status"] == "fail"
    assert isinstance(entry["monitor_run"]["note"], str) and entry["monitor_run"]["note"]
    assert set(recorded_phases(env.work, name)) == {"set_skill_inputs"}


def test_an_unconvertible_timeout_fails_the_case_unrecorded(env):
    entry = env.orv.monitor_run("uav", "sim", [env.names[0]], wait=True, timeout="abc")["cases"][0]
    assert entry["case_name"] == env.names[0]
    assert entry["monitor_run"]["status"] == "fail"
    assert set(recorded_phases(env.work, env.names[0])) == {"set_skill_inputs"}
    assert env.skill.reviews == []


def test_a_skill_never_bound_reports_unknown_names_unchanged(install_agents, work_dir):
    skill = make_skill("sim", tag="sim", review_run=_review_run, reviews=[], review={"status": "pass"})
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    result = orv.monitor_run("uav", "sim", ["sim_0000", "uav_x"], wait=False)
    assert result == {
        "agent": "uav",
        "skill": "sim",
        "cases": [
            {
                "case_name": "sim_0000",
                "monitor_run": {
                    "phase": "monitor_run",
                    "status": "fail",
                    "note": "Unknown case_name for agent `uav`: uav_sim_0000",
                },
            },
            {
                "case_name": "uav_x",
                "monitor_run": {
                    "phase": "monitor_run",
                    "status": "fail",
                    "note": "Unknown case_name for agent `uav`: uav_x",
                },
            },
        ],
    }


@pytest.mark.parametrize(
    "agent, skill, names, error, message",
    [
        (None, "sim", [], TypeError, "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        ("uav", None, [], TypeError, "Argument 'skill' has incorrect type (expected str, got NoneType)"),
        ("uav", "sim", "uav_sim_0000", TypeError, "Argument 'case_names' has incorrect type (expected list, got str)"),
        ("nobody", "sim", ["sim_0000"], ValueError, "Unknown agent: nobody"),
        ("uav", "nope", [], ValueError, "Unknown skill `nope` for agent `uav`."),
    ],
)
def test_call_errors(env, agent, skill, names, error, message):
    before = (env.work / "agent_workflow.json").read_bytes()
    with pytest.raises(error) as caught:
        env.orv.monitor_run(agent, skill, names, wait=False)
    assert str(caught.value) == message
    assert (env.work / "agent_workflow.json").read_bytes() == before


def test_empty_list(env):
    assert env.orv.monitor_run("uav", "sim", []) == {"agent": "uav", "skill": "sim", "cases": []}


def test_an_interrupt_ends_a_long_wait_promptly(tmp_path):
    script = tmp_path / "waiting_monitor.py"
    script.write_text(
        textwrap.dedent(
            """
            import sys
            import brenvik.orvane as orvane

            class PollInterval:
                # Read by the call as it starts to wait.
                def __float__(self):
                    print("waiting", flush=True)
                    return 600.0

            orvane.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = PollInterval()
            orv = orvane.Orvane(sys.argv[1])
            cases = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {}}])["cases"]
            try:
                orv.monitor_run("airfoil", "generate-cfd-mesh", [cases[0]["case_name"]], wait=True, timeout=600)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
                sys.exit(3)
            print("returned", flush=True)
            """
        )
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}
    process = subprocess.Popen(
        [sys.executable, str(script), str(tmp_path / "work")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert process.stdout.readline().strip() == "waiting"
        process.send_signal(signal.SIGINT)
        # Far less than the wait the script asks for: only the interrupt ends it this soon.
        out, err = process.communicate(timeout=PROMPT_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 3, err
    assert out.strip() == "interrupted"
    assert not Path(tmp_path / "work" / "airfoil_mesh_0000" / "run_finished.pid").exists()


class Interrupted(BaseException):
    """Raised by the test's signal handler, as KeyboardInterrupt would be."""


def test_an_interrupt_taken_by_another_thread_ends_the_wait_within_a_slice(env, monkeypatch):
    started = threading.Event()

    class PollInterval:
        # Read by the call as it starts to wait.
        def __float__(self):
            started.set()
            return LONG_WAIT

    def raise_interrupted(signum, frame):
        raise Interrupted

    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", PollInterval())
    waiting_thread = threading.get_native_id()
    sent: list[float] = []

    def interrupt_from_this_thread():
        started.wait(PROMPT_SECONDS)
        assert wait_until(lambda: sleeping_in_the_kernel(waiting_thread), interval=0.002)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    other = threading.Thread(target=interrupt_from_this_thread)
    try:
        other.start()
        with pytest.raises(Interrupted):
            env.orv.monitor_run("uav", "sim", [env.names[0]], wait=True, timeout=2 * LONG_WAIT)
        ended = time.monotonic()
    finally:
        other.join()
        signal.signal(signal.SIGUSR1, previous)
    assert ended - sent[0] < PROMPT_SECONDS
