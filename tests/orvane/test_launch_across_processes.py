"""One launch per case across processes: of two launches of a case made at
the same moment by two processes, each with its own Orvane over the working
directory, exactly one launches and the other meets the in-flight refusal;
overlapping batches never wait for each other for good; a process never
gives up a batch another is still launching; and a launcher killed part-way
never leaves a case refused."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import (
    OTHER_NAMESPACE_WHY,
    PROMPT_SECONDS,
    REPO_ROOT,
    RUN_SECONDS,
    HeldRuns,
    in_flight_refusal,
    raised_refusal,
    recorded_phases,
    wait_until,
    waits_for_a_holder,
)
from tests.orvane.launcher import launcher_command, launcher_env
from tests.server.held_server import HOLD
from tests.travenor import quick_agent
from tests.travenor.helpers import launches, passes_after_runs, wait_for_runs
from tests.travenor.quick_agent import configure

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


@pytest.fixture
def cases(work_dir, monkeypatch):
    """Three shape cases configured by this process."""
    quick_agent.install_for_test(monkeypatch)
    return configure(orvane_module.Orvane(str(work_dir)), 3)


def launcher_process(work_dir: Path, names: list[str], held: HeldRuns, how: str = "") -> subprocess.Popen:
    """tests/orvane/launcher.py over the working directory, with the quick
    agent whose shape runs are held."""
    return subprocess.Popen(
        launcher_command(work_dir, names, how),
        cwd=REPO_ROOT,
        env=launcher_env(work_dir, **held.env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def start_launcher(work_dir: Path, names: list[str], held: HeldRuns, how: str) -> subprocess.Popen:
    """A launcher held back as `how` says ("at-go:<file>", "after-pending"),
    once it is ready."""
    process = launcher_process(work_dir, names, held, how)
    assert process.stdout.readline() == "ready\n"
    return process


def answers(processes) -> list[dict]:
    found = []
    for process in processes:
        out, err = process.communicate(timeout=PROMPT_SECONDS)
        assert process.returncode == 0, err
        found.append(json.loads(out))
    return found


def answer(process: subprocess.Popen) -> dict:
    return answers([process])[0]


def cases_outcome(found: dict) -> dict:
    """What became of a launcher's cases: its answer but for the batch's name."""
    return {key: value for key, value in found.items() if key != "batch_name"}


def refused(names: list[str]) -> str:
    return raised_refusal(in_flight_refusal(AGENT, SHAPE, names))


# Two calls made at once; the lists of case names are given as indices into
# the configured cases.
def test_a_run_whose_launcher_was_killed_after_it_started_it_is_adopted_and_ends(
    cases, work_dir, held_runs, monkeypatch
):
    """Killed after the skill started the run, before Orvane recorded it: the
    case is in flight while the run goes, its monitor records the launch the
    launcher could not, and the run's end is the case's end, never a launch
    that seems not to have gone through."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    a = cases[0]
    killed = launcher_process(work_dir, [a], held_runs, "killed-after-start")
    killed.communicate(timeout=PROMPT_SECONDS)
    assert killed.returncode == -signal.SIGKILL
    orv = orvane_module.Orvane(str(work_dir))
    assert orv._launch_states(AGENT, SHAPE, [a])[a]["state"] == "adoptable"
    [case] = orv.monitor_run(AGENT, SHAPE, [a], wait=False)["cases"]
    assert case["monitor_run"]["status"] == "timeout"
    run = recorded_phases(work_dir, a)["run"]
    assert (run["status"], run["launch"], "launching" in run) == ("running", 1, False)
    held_runs.release()
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, a, 1)


RACES = {
    "one case twice": ([0], [0]),
    "a case against a batch that holds it": ([0], [0, 1]),
    "overlapping batches in opposite orders": ([0, 1], [1, 0]),
    "overlapping batches that share one case": ([0, 1], [2, 1]),
}


@pytest.mark.parametrize("race", RACES.values(), ids=RACES.keys())
def test_of_two_processes_launching_a_case_at_once_exactly_one_launches_it(cases, work_dir, tmp_path, held_runs, race):
    go = tmp_path / "go"
    lists = [[cases[index] for index in listed] for listed in race]
    processes = [start_launcher(work_dir, names, held_runs, f"at-go:{go}") for names in lists]
    go.touch()
    first, second = answers(processes)
    # Whichever took the locks first launched all its cases; the other was
    # refused the ones they share, and launched nothing.
    launched, refusal = (first, second) if "launched" in first else (second, first)
    assert "launched" in launched and "refused" in refusal, (first, second)
    won = lists[[first, second].index(launched)]
    lost = lists[[first, second].index(refusal)]
    shared = [name for name in dict.fromkeys(lost) if name in won]
    assert refusal["refused"] == refused(shared)
    held_runs.release()
    wait_for_runs(work_dir, won)
    assert {name: launches(work_dir, name) for name in cases} == {name: int(name in won) for name in cases}


def test_a_process_never_gives_up_a_batch_another_is_still_launching(cases, work_dir, tmp_path, held_runs):
    """The second process asks as soon as the first's batch record appears,
    while the first is still launching: it waits for that launch, then finds
    the case in flight; the batch runs every case."""
    go = tmp_path / "go"
    a, b, _ = cases
    batch = start_launcher(work_dir, [a, b], held_runs, f"at-go:{go}")
    single = start_launcher(work_dir, [a], held_runs, "after-pending")
    go.touch()
    first, second = map(cases_outcome, answers([batch, single]))
    assert first == {"launched": [a, b]} and second == {"refused": refused([a])}
    (folder,) = (work_dir / "_run_batches").iterdir()
    held_runs.release()
    wait_for_runs(work_dir, [a, b])
    assert (folder / "batch_started.json").is_file() and not (folder / "batch_abandoned.json").exists()
    assert (launches(work_dir, a), launches(work_dir, b)) == (1, 1)


@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
def test_a_launcher_killed_part_way_never_leaves_a_case_refused(cases, work_dir, held_runs, count):
    names = cases[:count]
    killed = launcher_process(work_dir, names, held_runs, "killed-inside")
    killed.communicate(timeout=PROMPT_SECONDS)
    assert killed.returncode == -signal.SIGKILL
    # No lock of the killed launcher is waited for: the next launch goes on at once.
    assert cases_outcome(answer(launcher_process(work_dir, names, held_runs))) == {"launched": names}
    held_runs.release()
    wait_for_runs(work_dir, names)
    assert [launches(work_dir, name) for name in names] == [1] * count


# Launchers in namespaces of their own, as a container that shares the
# working directory runs one: its pid namespace (whose processes end with
# its first one, which then waits for the run), or its time namespace (its
# clocks 100000 s ahead of the host's).
NAMESPACES = {
    "pid": ["unshare", "--pid", "--fork", "--mount-proc"],
    "time": ["unshare", "--time", "--boottime", "100000"],
}
STAYS_FOR_THE_RUN = '"$@"; for _ in $(seq 2400); do [ ! -e "$MARKER" ] || break; sleep 0.05; done'


@pytest.mark.parametrize("kind", NAMESPACES)
def test_a_run_launched_in_other_namespaces_is_never_launched_beside_itself(
    cases, work_dir, held_runs, monkeypatch, kind
):
    """Its process ids and start times belong to namespaces this process
    does not read them in: nothing here can tell it gone, so its case stays
    in flight until it ends, and the answers say why."""
    namespaces = NAMESPACES[kind]
    if subprocess.run([*namespaces, "true"], capture_output=True).returncode != 0:
        pytest.skip(f"`{' '.join(namespaces)}` is not allowed here")
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    a = cases[0]
    env = launcher_env(work_dir, MARKER=str(work_dir / a / "run_finished.pid"), **held_runs.env)
    inside = subprocess.Popen(
        [*namespaces, "bash", "-c", STAYS_FOR_THE_RUN, "bash", *launcher_command(work_dir, [a])],
        cwd=REPO_ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert json.loads(inside.stdout.readline()) == {"launched": [a], "batch_name": None}
        orv = orvane_module.Orvane(str(work_dir))
        assert orv._launch_states(AGENT, SHAPE, [a])[a]["state"] == "in_flight"
        with pytest.raises(RuntimeError) as caught:
            orv.run(AGENT, SHAPE, [a])
        why = OTHER_NAMESPACE_WHY.format(kind)
        assert str(caught.value) == raised_refusal(in_flight_refusal(AGENT, SHAPE, [a], unknown=[a], why=why))
        [case] = orv.monitor_run(AGENT, SHAPE, [a], wait=False)["cases"]
        assert case["monitor_run"]["status"] == "timeout"
    finally:
        held_runs.release()
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, a, 1)
    _, err = inside.communicate(timeout=RUN_SECONDS)
    assert inside.returncode == 0, err


def stopped(process: subprocess.Popen) -> bool:
    stat = Path(f"/proc/{process.pid}/stat").read_text()
    return stat[stat.rfind(")") + 2] == "T"


def test_a_launcher_stopped_inside_its_launch_holds_another_launch_only_briefly(cases, work_dir, held_runs):
    """A launcher stopped (a debugger, a suspended machine) while it holds a
    case's lock: another launch of the case does not wait for it, but is
    refused at once as one of a case in flight; the stopped one goes on
    once it is let go, and the case runs once."""
    a = cases[0]
    first = launcher_process(work_dir, [a], held_runs, "stopped-inside")
    try:
        assert wait_until(lambda: stopped(first), PROMPT_SECONDS)
        assert answer(launcher_process(work_dir, [a], held_runs)) == {"refused": refused([a])}
    finally:
        first.send_signal(signal.SIGCONT)
    assert answer(first) == {"launched": [a], "batch_name": None}
    held_runs.release()
    wait_for_runs(work_dir, [a])
    assert launches(work_dir, a) == 1


def test_no_verdict_for_a_case_while_another_process_is_launching_it(cases, work_dir, held_runs, tmp_path, monkeypatch):
    """The batch [x, a, y, a] stops at y (held), a's first run ended. While
    another process's launch of a holds a's lock (its engine slow to answer),
    the monitor gives a no verdict from the first run's marker: the batch's
    last run of a is still to come, and nothing may launch a beside it."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    x, a, y = cases
    orv = orvane_module.Orvane(str(work_dir))
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(
        skill,
        "build_run_commands",
        raising=False,
        value=lambda: [*([HOLD] if skill.inputs["size"] == 2.0 else []), quick_agent.RUN_COMMAND],
    )
    orv.run(AGENT, SHAPE, [x, a, y, a])
    try:
        assert wait_until(
            lambda: (work_dir / a / "run_finished.pid").exists() and launches(work_dir, y) == 1, RUN_SECONDS
        )
        gate = tmp_path / "probe-may-answer"
        other = launcher_process(work_dir, [a], held_runs, f"slow-probe:{gate}")
        assert wait_until(gate.with_name(gate.name + ".asked").exists, PROMPT_SECONDS)
        [case] = orv.monitor_run(AGENT, SHAPE, [a], wait=False)["cases"]
        assert case["monitor_run"]["status"] == "timeout"
        gate.touch()
        assert answer(other) == {"refused": refused([a])}
        [case] = orv.monitor_run(AGENT, SHAPE, [a], wait=False)["cases"]
        assert case["monitor_run"]["status"] == "timeout"
        with pytest.raises(RuntimeError, match="while a launch of each is still in flight"):
            orv.run(AGENT, SHAPE, [a])
    finally:
        held_runs.release()
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, a, 2)
    assert [launches(work_dir, name) for name in (x, a, y)] == [1, 2, 1]


def test_whether_a_case_was_launched_waits_for_a_launch_of_it_another_process_is_making(
    cases, work_dir, held_runs, tmp_path
):
    """The question a workflow's run step asks before it launches: a launch
    another process is making may yet fail, so the answer waits for it, and
    a case whose launch failed is one the step must launch itself."""
    a = cases[0]
    gate = tmp_path / "launcher-may-fail"
    other = launcher_process(work_dir, [a], held_runs, f"fails-inside:{gate}")
    assert wait_until(gate.with_name(gate.name + ".asked").exists, PROMPT_SECONDS)
    orv = orvane_module.Orvane(str(work_dir))
    answered = []
    asking = threading.Thread(target=lambda: answered.append(orv._launch_states(AGENT, SHAPE, [a])))
    asking.start()
    # The other launch fails while the question waits for it.
    assert waits_for_a_holder(asking), answered
    gate.touch()
    asking.join(PROMPT_SECONDS)
    other.communicate(timeout=PROMPT_SECONDS)
    assert answered == [{a: {"state": "launch_failed", "launched": False, "run_status": "fail"}}]


# Processes that each launch five batches of two cases of their own at once.
BATCHES = """
import json, sys
from tests.travenor import quick_agent
quick_agent.install()
import brenvik.orvane as orvane_module
work, pairs = sys.argv[1], json.loads(sys.argv[2])
orv = orvane_module.Orvane(work)
print(json.dumps([orv.run("quick", "shape", pair)["batch_name"] for pair in pairs]), flush=True)
"""


@pytest.mark.parametrize("processes", [2, 4])
def test_batches_launched_at_once_from_several_processes_each_get_a_folder(cases, work_dir, processes):
    names = configure(orvane_module.Orvane(str(work_dir)), 10 * processes)
    # Each process launches five pairs of its own, all at once.
    launchers = [
        subprocess.Popen(
            [
                sys.executable,
                "-c",
                BATCHES,
                str(work_dir),
                json.dumps([names[10 * process + 2 * pair : 10 * process + 2 * pair + 2] for pair in range(5)]),
            ],
            cwd=REPO_ROOT,
            env=launcher_env(work_dir),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for process in range(processes)
    ]
    made = [name for batch_names in answers(launchers) for name in batch_names]
    assert len(set(made)) == 5 * processes
    assert sorted(path.name for path in (work_dir / "_run_batches").iterdir()) == sorted(made)
    wait_for_runs(work_dir, names)
    assert all(launches(work_dir, name) == 1 for name in names)
