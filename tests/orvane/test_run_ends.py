"""A run ends when every process it started has ended: its script leaves
the completion marker only once what its commands left running is gone (a
grandchild in its process group, a background child of the script in its
group or in a session of its own, and for a case of a batch a forked
subshell or a helper with an environment of its own too), killing after a
short grace what ignores SIGTERM, said in the run's log and, while the run
waits for it, in the monitor's answer. So no later launch of the case runs
beside a leftover of it, nor is judged by a file it writes late, and a
case a batch lists twice is judged by its last run. A launch whose
launcher died before it recorded the launch is adopted only on evidence of
its own job, never judged by the marker and files of the launch before.
And a job runs its case at most once. Where the answers are followed, as
an agent would, to a verdict that is the run's own, the run lock each run
holds shows no two runs of a case at once."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from tests.helpers import (
    PROMPT_SECONDS,
    REPO_ROOT,
    RUN_SECONDS,
    lock_is_free,
    recorded_phases,
    runs_at_once,
    wait_until,
)
from tests.orvane.following_runs import (
    CRASH_NOTE,
    CRASHES,
    chosen_commands,
    followed_to_own_verdicts,
    launched,
    verdicts,
)
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import (
    LOST_LAUNCH_NOTE,
    lost_block,
    passes_after_runs,
    preload_library,
)
from tests.travenor.quick_agent import configure
from veldra_base import claims, launch

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE

# A command whose own process ends at once, leaving behind in the run's
# process group a grandchild (outside the script's own children) that holds
# `left.lock` and would rewrite the result a while later.
LEAVES_A_GRANDCHILD = (
    'bash -c \'(flock left.lock bash -c "echo > left.lock.taken; sleep 30"; echo late > '
    + quick_agent.RESULT
    + ") & until [ -e left.lock.taken ]; do sleep 0.05; done'"
)


@pytest.fixture
def orv(quick_native_orv):
    return quick_native_orv


@pytest.fixture
def commands(orv, monkeypatch) -> list[str]:
    return chosen_commands(orv, monkeypatch)


@pytest.fixture
def leaves_a_grandchild(commands):
    """The shape runs leave a grandchild behind, and hold their case's run lock."""
    commands[:] = [LEAVES_A_GRANDCHILD, quick_agent.RUN_COMMAND]


@pytest.mark.usefixtures("leaves_a_grandchild")
def test_the_marker_comes_once_nothing_the_run_started_is_left(orv, work_dir):
    [name] = configure(orv, 1)
    case = work_dir / name
    orv.run(AGENT, SHAPE, [name])
    assert wait_until((case / "run_finished.pid").exists, RUN_SECONDS)
    # The grandchild held its lock until it ended; it is gone, unheard.
    assert (case / "left.lock.taken").exists()
    assert lock_is_free(case / "left.lock")
    assert (case / quick_agent.RESULT).read_text() == "{}\n"
    [answer] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert answer["monitor_run"]["status"] == "pass"

    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 2)
    assert runs_at_once(case) == 0


@pytest.fixture(scope="module")
def kill_library(tmp_path_factory) -> str:
    return preload_library("kill_in_launch.c", tmp_path_factory.mktemp("kill"))


@pytest.mark.usefixtures("leaves_a_grandchild")
def test_a_launch_whose_launcher_died_before_its_skill_ran_is_never_judged_by_the_run_before(
    orv, work_dir, kill_library
):
    """Launch 2's launcher is killed at the first removal of the marker, just
    after it recorded its intent: the marker and files there are launch 1's,
    so launch 2 did not go through; it is neither adopted nor passed."""
    [name] = configure(orv, 1)
    case = work_dir / name
    orv.run(AGENT, SHAPE, [name])
    assert wait_until((case / "run_finished.pid").exists, RUN_SECONDS)

    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), kill_library]))
    env = launcher_env(
        work_dir,
        LD_PRELOAD=preload,
        BRENVIK_KILL_ARM="agent_launches.lock",
        BRENVIK_KILL_MATCH="unlink:run_finished.pid",
        BRENVIK_KILL_AT="1",
        BRENVIK_KILL_WHEN="before",
    )
    killed = subprocess.run(
        launcher_command(work_dir, [name]),
        cwd=REPO_ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=PROMPT_SECONDS,
    )
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert recorded_phases(work_dir, name)["run"]["launching"] == 2
    assert (case / "run_finished.pid").exists()

    [answer] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert answer["monitor_run"] == lost_block(LOST_LAUNCH_NOTE)
    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 2)
    assert recorded_phases(work_dir, name)["run"]["launch"] == 3
    assert runs_at_once(case) == 0


@pytest.mark.parametrize("restart_count", [None, "1"], ids=["started again", "started again as requeued"])
def test_a_case_job_started_again_never_runs_its_case_again(tmp_path, restart_count):
    """A case's own Slurm job runs with its launch's claim, which its first
    start takes: started again (as Slurm starts a requeued job, with
    SLURM_RESTART_COUNT set), it ends at once without running the case or
    leaving a marker, since a later launch of the case may be running."""
    case = tmp_path / "case"
    case.mkdir()
    token = claims.new_token()
    launch.write_run_script(case, ["echo ran >> runs.log"], claim=token)
    claims.open_claim(case, token)
    assert subprocess.run(["bash", str(case / launch.RUN_SCRIPT)], timeout=PROMPT_SECONDS).returncode == 0
    assert (case / "runs.log").read_text() == "ran\n"
    (case / launch.FINISHED_MARKER).unlink()
    again = {**os.environ, **({"SLURM_RESTART_COUNT": restart_count} if restart_count else {})}
    assert subprocess.run(["bash", str(case / launch.RUN_SCRIPT)], env=again, timeout=PROMPT_SECONDS).returncode == 0
    assert (case / "runs.log").read_text() == "ran\n"
    assert not (case / launch.FINISHED_MARKER).exists()


# Left running by a command line, each holding its case's run lock (the
# lock's descriptor is inherited) for as long as it lives.
CHILDREN = {
    "a background child": "sleep 3600 &",
    "a child in a session of its own": "setsid sleep 3600 &",
}
# Left running where no variable of the run reaches them: a subshell of the
# script forked twice, which /proc shows with the script's first
# environment, and which would rewrite the result once its read ends (it
# never does); a helper started with an environment of its own.
STRAYS = {
    "a forked subshell": (
        f"rm -f stray.fifo; mkfifo stray.fifo; ( ( read -r line <> stray.fifo; echo late > {quick_agent.RESULT} ) & )"
    ),
    "a helper with an environment of its own": "bash -c 'env -i sleep 3600 &'",
}
# Leftovers that ignore SIGTERM: one in the run's process group, and a
# background child of the script itself; once it runs `sleep`, its id is in
# left.pid.
IGNORES_SIGTERM = {
    "in the run's process group": (
        'bash -c \'(trap "" TERM; exec sleep 3600) & '
        'until [ "$(cat /proc/$!/comm)" = sleep ]; do sleep 0.01; done; echo $! > left.pid\''
    ),
    "a child of the script": (
        "bash -c 'trap \"\" TERM; exec sleep 3600' & "
        'until [ "$(cat /proc/$!/comm)" = sleep ]; do sleep 0.01; done; echo $! > left.pid'
    ),
}


@pytest.mark.parametrize("child", CHILDREN.values(), ids=CHILDREN)
@pytest.mark.parametrize("count", [1, 2], ids=["a run", "a batch"])
def test_a_child_the_commands_left_in_the_background_is_ended(orv, work_dir, commands, count, child):
    names = configure(orv, count)
    launched(orv, names, [child, quick_agent.RUN_COMMAND], commands)
    followed_to_own_verdicts(orv, work_dir, names, commands)


@pytest.mark.parametrize("stray", STRAYS.values(), ids=STRAYS)
def test_what_a_batch_case_left_outside_its_variables_is_ended_before_its_marker(orv, work_dir, commands, stray):
    """Every case of the batch leaves the stray, the last too; each case's
    marker comes once its stray is gone (its run lock free), and no stray
    keeps the batch, whose script has ended, going."""
    names = configure(orv, 2)
    launched(orv, names, [stray, quick_agent.RUN_COMMAND], commands)
    for name in names:
        assert wait_until((work_dir / name / launch.FINISHED_MARKER).exists, RUN_SECONDS)
        assert lock_is_free(work_dir / name / "run.lock"), f"{name}'s marker came while its stray ran"
    followed_to_own_verdicts(orv, work_dir, names, commands)


def endings(case: Path) -> list[str]:
    """What the run's log says it ended, past the line's tag."""
    text = (case / launch.RUN_LOG).read_text()
    return [line[len(launch.ENDING_TAG) :] for line in text.splitlines() if line.startswith(launch.ENDING_TAG)]


def said_of(case: Path, pid: int) -> list[str]:
    """What the run's log says of process `pid`, its time taken away."""
    return [re.sub(r" at \S+$", "", said) for said in endings(case) if said.startswith(f"{pid} ")]


@pytest.mark.parametrize("leftover", IGNORES_SIGTERM.values(), ids=IGNORES_SIGTERM)
@pytest.mark.parametrize("count", [1, 2], ids=["a run", "a batch"])
def test_a_leftover_that_ignores_sigterm_is_killed_and_named_in_the_log(orv, work_dir, commands, count, leftover):
    names = configure(orv, count)
    launched(orv, names, [leftover, quick_agent.RUN_COMMAND], commands)
    assert {name: block["status"] for name, block in verdicts(orv, names).items()} == dict.fromkeys(names, "pass")
    for name in names:
        pid = int((work_dir / name / "left.pid").read_text())
        assert said_of(work_dir / name, pid) == [
            f"{pid} (`sleep`), which its commands left running: SIGTERM sent",
            f"{pid} (`sleep`), which did not end within {launch.LEFTOVER_GRACE_SECONDS} s of SIGTERM: SIGKILL sent",
        ]
    launched(orv, names, [leftover, *CRASHES], commands)
    answers = verdicts(orv, names)
    # The crash is the run's own reason, not what its script said it ended
    # (nor the shell's word on the job it killed).
    assert {name: answers[name]["note"] for name in names} == {name: CRASH_NOTE.format(name) for name in names}
    assert [runs_at_once(work_dir / name) for name in names] == [0] * len(names)


# A leftover that, asked to end, stops the run's script instead, which then
# waits, and says so in asked.txt; its id is in left.pid. It lives on (for
# an hour at most) while the script ends the sleeps it waits for.
STOPS_THE_SCRIPT_WHEN_ASKED_TO_END = (
    'bash -c \'trap "kill -STOP $1; : > asked.txt" TERM; echo $$ > left.pid; '
    "until [ $SECONDS -ge 3600 ]; do sleep 3600 & wait; done' leftover $$ &"
)


def test_while_the_run_waits_for_a_leftover_the_answer_names_it(orv, work_dir, commands):
    """Once the run's script has asked the leftover to end, the run waits
    (its script stopped by the leftover): the monitor's answer names it;
    resumed, the script kills it, and the run passes."""
    [name] = configure(orv, 1)
    case = work_dir / name
    launched(orv, [name], [STOPS_THE_SCRIPT_WHEN_ASKED_TO_END, quick_agent.RUN_COMMAND], commands)
    script = json.loads((case / "run_job.json").read_text())["pgid"]
    try:
        assert wait_until((case / "asked.txt").exists, RUN_SECONDS)
        pid = int((case / "left.pid").read_text())
        [answer] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
        assert answer["monitor_run"]["status"] == "timeout"
        # It names every process it still waits for, the leftover among them
        # (the sleep that the leftover waited for may still be ending).
        waiting_for = answer["monitor_run"]["progress"]["waiting_for"]
        named = rf"process {pid} \(`bash`\), which its commands left running: SIGTERM sent at \S+Z"
        assert any(re.fullmatch(named, each) for each in waiting_for.split("; ")), waiting_for
    finally:
        os.kill(script, signal.SIGCONT)
    assert verdicts(orv, [name])[name]["status"] == "pass"
    assert said_of(case, pid)[-1].endswith("SIGKILL sent")
    assert runs_at_once(case) == 0


# The second run of a case ends its solver with a crash, writing nothing:
# the count of its runs is kept in its directory.
CRASHES_AT_ITS_SECOND_RUN = [
    "runs=$(cat runs.count 2>/dev/null || echo 0)",
    "echo $((runs + 1)) > runs.count",
    "if [ \"$runs\" -ge 1 ]; then echo 'solver crashed'; exit 7; fi",
    quick_agent.RUN_COMMAND,
]


def test_a_case_a_batch_lists_twice_is_judged_by_its_last_run(orv, work_dir, commands):
    """[c0, c1, c0]: c0's first run passed, its last crashed and wrote
    nothing, so c0 fails with the crash's note; launched again on its own,
    it passes. No two runs of a case ran at once."""
    c0, c1 = configure(orv, 2)
    launched(orv, [c0, c1, c0], CRASHES_AT_ITS_SECOND_RUN, commands)
    answers = verdicts(orv, [c0, c1])
    assert (work_dir / c0 / "runs.count").read_text() == "2\n"
    assert (answers[c0]["status"], answers[c0]["note"]) == ("fail", CRASH_NOTE.format(c0))
    assert answers[c1]["status"] == "pass"

    launched(orv, [c0], [quick_agent.RUN_COMMAND], commands)
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, c0, 3)
    assert [runs_at_once(work_dir / name) for name in (c0, c1)] == [0, 0]


# Runs that wrote their result, then did not end well: a command after it
# failed, was no command a shell can read, or was killed.
ENDED_BADLY_AFTER_THE_RESULT = {
    "a command that fails": ([quick_agent.RUN_COMMAND, "echo 'solver diverged'", "exit 3"], 3, "solver diverged"),
    "a syntax error": ([quick_agent.RUN_COMMAND, "bash -c 'if then'"], 2, r".*syntax error.*|.*`if then'"),
    "a command killed": ([quick_agent.RUN_COMMAND, "bash -c 'kill -KILL $$'"], 137, r".*Killed.*"),
}


@pytest.mark.parametrize("count", [1, 2], ids=["a run", "a batch"])
@pytest.mark.parametrize(
    "lines, status, reason", ENDED_BADLY_AFTER_THE_RESULT.values(), ids=ENDED_BADLY_AFTER_THE_RESULT
)
def test_a_run_that_ended_badly_after_writing_its_result_fails_with_its_status(
    orv, work_dir, commands, count, lines, status, reason
):
    """Its result is there, but the run did not end well: it fails, its note
    names its exit status and its log; launched again, the run that goes
    well passes."""
    names = configure(orv, count)
    launched(orv, names, lines, commands)
    answers = verdicts(orv, names)
    for name in names:
        assert (work_dir / name / quick_agent.RESULT).is_file()
        assert answers[name]["status"] == "fail"
        note = rf"Run failed: (?:{reason}) \(exit status {status}; see {re.escape(name)}/log_run\.txt\)"
        assert re.fullmatch(note, answers[name]["note"]), answers[name]["note"]
    launched(orv, names, [quick_agent.RUN_COMMAND], commands)
    assert {name: block["status"] for name, block in verdicts(orv, names).items()} == dict.fromkeys(names, "pass")
    assert [runs_at_once(work_dir / name) for name in names] == [0] * len(names)
