"""A case run under Slurm is told going or over from all that Slurm says of
its job, against a scripted Slurm (tests/scripted_engines.py), whatever the
user's settings for Slurm's clients and whatever sbatch answered: a job
Slurm ended because its node stopped answering, or forgot while its node
does not answer, holds its case until the node answers again (in any
Slurm version's words) and Slurm has stopped it there, KillWait as Slurm
tells it; a batch's job is found
by its folder's name; an id Slurm gave to another job since never stands
for the case's; a comment the site's job_submit plugin rewrites never has
a running job taken for over; and Slurm's reason reaches the answer: why a
job waits, why one ended before its run began, why a run or its batch's job
was ended. Each time, following the answers ends in a pass, each case run
once per launch that the answers asked for."""

from __future__ import annotations

import json
import os
import re
import signal
import time

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import RUN_SECONDS, holding_run_lock, runs_at_once, wait_until
from tests.scripted_engines import ScriptedSlurm, answers, in_use
from tests.scripted_engines_cli import runs
from tests.travenor import quick_agent
from tests.travenor.helpers import LOST_NOTE, launches
from veldra_base.engines import EngineError
from veldra_base.node_failures import STOP_MARGIN_SECONDS

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
TIMED_OUT = "Batch job submission failed: Socket timed out on send/recv operation"


@pytest.fixture
def slurm(tmp_path, monkeypatch):
    cluster = ScriptedSlurm(tmp_path)
    in_use(cluster, monkeypatch, "hpc")
    yield cluster
    cluster.stop()


@pytest.fixture
def orv(work_dir, held_quick_agent, slurm, monkeypatch):
    """The held quick agent, its runs submitted to the scripted Slurm."""
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", RUN_SECONDS)
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def counted_runs(orv, monkeypatch):
    """Each shape run holds its case's run lock while it goes: a run begun
    beside another of its case is counted (runs_at_once)."""
    skill = orv.agents[AGENT].get_skill(SHAPE)
    commands = type(skill).build_run_commands
    monkeypatch.setattr(skill, "build_run_commands", lambda: holding_run_lock(commands(skill)), raising=False)


def statuses(orv, names: list[str], wait: bool = False) -> list[str]:
    return [status for status, _ in answers(orv, names, wait)]


def followed_to_pass(orv, names: list[str]) -> list[list[str]]:
    """The answers followed: a case answered `fail` is launched again, at
    most twice; the statuses on the way."""
    seen = []
    for _ in range(3):
        found = statuses(orv, names, wait=True)
        seen.append(found)
        assert set(found) <= {"pass", "fail"}, seen
        failed = [name for name, status in zip(names, found) if status == "fail"]
        if not failed:
            return seen
        orv.run(AGENT, SHAPE, failed)
    raise AssertionError(f"no pass after two launches: {seen}")


def job_record(job_dir) -> dict:
    return json.loads((job_dir / "run_job.json").read_text())


def refused_as_in_flight(orv, names: list[str]) -> None:
    with pytest.raises(RuntimeError, match="still in flight"):
        orv.run(AGENT, SHAPE, names)


# -- the user's settings for squeue ---------------------------------------------------

SQUEUE_SETTINGS = {
    "states": ("SQUEUE_STATES", "PENDING"),
    "users": ("SQUEUE_USERS", "someone-else"),
    "partition": ("SQUEUE_PARTITION", "elsewhere"),
}


@pytest.mark.parametrize("setting, value", SQUEUE_SETTINGS.values(), ids=SQUEUE_SETTINGS.keys())
def test_the_users_squeue_settings_never_hide_a_running_job(orv, work_dir, held_runs, monkeypatch, setting, value):
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)
    monkeypatch.setenv(setting, value)  # as a user's shell profile sets it

    assert statuses(orv, [name]) == ["timeout"]
    refused_as_in_flight(orv, [name])
    held_runs.release()
    assert followed_to_pass(orv, [name]) == [["pass"]]
    assert launches(work_dir, name) == 1


def test_a_queued_job_is_not_given_up_whatever_the_users_squeue_states(orv, work_dir, slurm, monkeypatch):
    slurm.submitting(run=False)
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    [job] = slurm.jobs()
    slurm.set_job(job["id"], state="PENDING")
    monkeypatch.setenv("SQUEUE_STATES", "RUNNING")

    assert statuses(orv, [name]) == ["timeout"]
    assert [path.suffix for path in (work_dir / name).glob("run_claim_*")] == [".pending"]  # still the job's to take


# -- a node that stopped answering --------------------------------------------------------


# How `scontrol show node` shows a node that does not answer, and the same
# node once it answers again: by Slurm's version, and where an administrator
# has still to resume a node that registered again (ReturnToService=0).
NODE_STATES = {
    "21.08 on": ("DOWN+NOT_RESPONDING", "IDLE"),
    "up to 20.11": ("DOWN*", "IDLE"),
    "up to 20.11, not set down yet": ("IDLE*", "IDLE"),
    "21.08 on, not resumed": ("DOWN+NOT_RESPONDING", "DOWN"),
    "up to 20.11, not resumed": ("DOWN*", "DOWN"),
    "up to 20.11, drained": ("DRAINED*", "DRAINED"),
}
HELD_UNTIL_NODE_ANSWERS = "the run may go on there until node1 answers again: start its slurmd again, or reboot it"


@pytest.mark.parametrize("not_answering, answering", NODE_STATES.values(), ids=NODE_STATES.keys())
def test_a_job_ended_while_its_node_did_not_answer_holds_its_case_until_slurm_has_stopped_it_there(
    orv, work_dir, slurm, held_runs, counted_runs, monkeypatch, not_answering, answering
):
    """slurmd of the job's node stopped answering: Slurm ended the job
    (NODE_FAIL) while its run goes on there, unseen, also once the
    controller has forgotten the job. The node answers again, and Slurm
    stops what is left: only KillWait and a margin later is the run lost."""
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)
    [job] = slurm.jobs()
    slurm.set_node("node1", not_answering)
    slurm.set_job(job["id"], state="NODE_FAIL")

    [(status, note)] = answers(orv, [name])
    assert status == "timeout"
    assert f"Slurm ended its job {job['id']} as its node node1 stopped answering (NODE_FAIL)" in note
    assert HELD_UNTIL_NODE_ANSWERS in note and "`scontrol show node node1`" in note
    refused_as_in_flight(orv, [name])
    slurm.forget(job["id"])  # the controller no longer lists a job that ended a while ago
    assert statuses(orv, [name]) == ["timeout"]

    followed_to_pass_once_node_answers(orv, work_dir, slurm, held_runs, monkeypatch, [name], answering)


def followed_to_pass_once_node_answers(orv, work_dir, slurm, held_runs, monkeypatch, names, answering="IDLE"):
    """node1 answers again, in the state `answering`, and Slurm stops what is
    left of the job: the cases are held for KillWait (1 s) and the margin,
    then lost, and following the answers passes them, never two runs of a
    case at once."""
    monkeypatch.setattr("veldra_base.node_failures.STOP_MARGIN_SECONDS", 0.5)
    slurm.set_node("node1", answering)
    slurm.kill(slurm.jobs()[0]["id"])
    [(status, note), *_] = answers(orv, names)
    assert (status, "node1 answers again" in note, "slurmd" in note) == ("timeout", True, False), note
    assert answers(orv, names, wait=True) == [("fail", LOST_NOTE)] * len(names)
    held_runs.release()
    assert followed_to_pass(orv, names) == [["fail"] * len(names), ["pass"] * len(names)]
    assert [launches(work_dir, name) for name in names] == [2] + [1] * (len(names) - 1)
    assert [runs_at_once(work_dir / name) for name in names] == [0] * len(names)


# How a node failure went by unseen while Slurm still listed the job.
UNSEEN = {"nobody looked": False, "scontrol failed at every look": True}


@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
@pytest.mark.parametrize("scontrol_failed", UNSEEN.values(), ids=UNSEEN.keys())
def test_a_node_failure_no_look_saw_holds_its_case_once_the_controller_has_forgotten_the_job(
    orv, work_dir, slurm, held_runs, counted_runs, monkeypatch, count, scontrol_failed
):
    """The job's node stopped answering and Slurm ended the job NODE_FAIL,
    and then forgot it (MinJobAge), before any look could tell: the node the
    run kept where it started still holds the case until it answers again
    and Slurm has stopped the run there."""
    names = quick_agent.configure(orv, count)
    orv.run(AGENT, SHAPE, names)
    assert wait_until(lambda: launches(work_dir, names[0]) == 1, RUN_SECONDS)
    [job] = slurm.jobs()
    slurm.set_node("node1", "DOWN*")
    slurm.set_job(job["id"], state="NODE_FAIL")
    if scontrol_failed:
        slurm.scontrol_failing("node", "config")
        [(status, note), *_] = answers(orv, names)
        assert (status, "cannot be told: `scontrol` failed" in note) == ("timeout", True), note
        slurm.scontrol_failing()
    slurm.forget(job["id"])

    [(status, note), *_] = answers(orv, names)
    assert status == "timeout"
    assert HELD_UNTIL_NODE_ANSWERS in note and job["id"] in note
    refused_as_in_flight(orv, names)
    followed_to_pass_once_node_answers(orv, work_dir, slurm, held_runs, monkeypatch, names)


def test_a_job_ended_on_a_node_scontrol_does_not_know_holds_its_case_saying_why(orv, work_dir, slurm, held_runs):
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)
    [job] = slurm.jobs()
    slurm.set_job(job["id"], state="NODE_FAIL", nodes="node9")

    [(status, note)] = answers(orv, [name])
    assert status == "timeout"
    assert (
        f"Slurm ended its job {job['id']} as its node node9 stopped answering (NODE_FAIL), and whether it answers "
        "again cannot be told: `scontrol` failed: Node node9 not found"
    ) in note
    refused_as_in_flight(orv, [name])


# The back_at a damaged note may hold: none a look can have seen.
NODE_BACK_DEADLINE_SECONDS = 30.0
DAMAGED_BACK_AT = {"true": "true", "NaN": "NaN", "infinity": "Infinity", "far ahead": "1e300"}


@pytest.mark.parametrize("back_at", DAMAGED_BACK_AT.values(), ids=DAMAGED_BACK_AT.keys())
def test_a_damaged_note_of_a_node_failure_neither_cuts_the_wait_short_nor_holds_for_ever(
    orv, work_dir, slurm, held_runs, monkeypatch, back_at
):
    """The node of a job Slurm ended NODE_FAIL answers again, and the note of
    when it was first seen so holds no time a look can have seen: the case
    is held for KillWait and a margin from the next look, then lost."""
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)
    [job] = slurm.jobs()
    slurm.set_job(job["id"], state="NODE_FAIL")
    slurm.kill(job["id"])  # Slurm stops what is left of the job once the node answers
    note = {"slurm_job_id": job["id"], "token": job["comment"], "nodes": "node1", "back_at": "BACK_AT"}
    (work_dir / name / "run_node_failure.json").write_text(json.dumps(note).replace('"BACK_AT"', back_at))
    monkeypatch.setattr("veldra_base.node_failures.STOP_MARGIN_SECONDS", 0.5)

    [(status, note)] = answers(orv, [name])
    assert (status, "node1 answers again" in note) == ("timeout", True)
    # KillWait (1 s) and the margin from that look; the deadline only tells a hang.
    assert wait_until(lambda: answers(orv, [name]) == [("fail", LOST_NOTE)], NODE_BACK_DEADLINE_SECONDS)
    held_runs.release()
    assert followed_to_pass(orv, [name]) == [["fail"], ["pass"]]
    assert launches(work_dir, name) == 2


# The cluster's KillWait; how long before now the node of a job Slurm ended
# NODE_FAIL was first seen answering again (KillWait and the margin not
# passed since, though the margin alone has; both passed), and the answer.
KILL_WAIT_SECONDS = 120
NODE_BACK_AGO = {
    "KillWait not passed": (
        STOP_MARGIN_SECONDS + KILL_WAIT_SECONDS / 2,
        ("timeout", f"stops what is left of the job there within {KILL_WAIT_SECONDS} s"),
    ),
    "KillWait and the margin passed": (STOP_MARGIN_SECONDS + KILL_WAIT_SECONDS * 1.5, ("fail", LOST_NOTE)),
}


@pytest.mark.parametrize("ago, answer", NODE_BACK_AGO.values(), ids=NODE_BACK_AGO.keys())
def test_a_node_failure_holds_its_case_for_killwait_and_the_margin_after_its_node_answers(
    orv, work_dir, slurm, held_runs, ago, answer
):
    """Slurm gives what is left of the job KillWait after its SIGTERM: the
    case is held until KillWait and the margin have passed since its node
    was first seen answering again, then lost."""
    name, job = ended_node_fail_under_killwait(orv, work_dir, slurm)
    slurm.kill(job["id"])
    node_back_ago(work_dir / name, job, ago)

    [(status, note)] = answers(orv, [name])
    assert (status, answer[1] in note) == (answer[0], True), note


def ended_node_fail_under_killwait(orv, work_dir, slurm) -> tuple[str, dict]:
    """A case launched on a cluster of KillWait KILL_WAIT_SECONDS, whose job
    Slurm ended NODE_FAIL once its run had started: its name and job."""
    slurm.set_kill_wait(KILL_WAIT_SECONDS)
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)
    [job] = slurm.jobs()
    slurm.set_job(job["id"], state="NODE_FAIL")
    return name, job


def node_back_ago(case_dir, job: dict, seconds: float) -> None:
    """The note of a look that found node1, of `job` ended NODE_FAIL,
    answering again `seconds` ago."""
    note = {"slurm_job_id": job["id"], "token": job["comment"], "nodes": "node1", "back_at": time.time() - seconds}
    (case_dir / "run_node_failure.json").write_text(json.dumps(note))


def test_a_killwait_slurm_does_not_tell_holds_the_case_until_it_can_be_read(
    orv, work_dir, slurm, held_runs, counted_runs
):
    """The node of a job Slurm ended NODE_FAIL answered again longer ago than
    a KillWait of Slurm's default and the margin, but the cluster's KillWait
    is longer and `scontrol show config` fails: the case is held, saying
    why, until KillWait can be read and has passed."""
    name, job = ended_node_fail_under_killwait(orv, work_dir, slurm)
    node_back_ago(work_dir / name, job, 30 + STOP_MARGIN_SECONDS + 5)
    slurm.scontrol_failing("config")

    [(status, note)] = answers(orv, [name])
    assert status == "timeout"
    assert (
        "node1 answers again, and how long Slurm gives what is left of the job there to stop (its KillWait) cannot "
        "be told: `scontrol` failed: slurm_load_ctl_conf error: Unable to contact slurm controller"
    ) in note
    refused_as_in_flight(orv, [name])
    slurm.scontrol_failing()
    [(status, note)] = answers(orv, [name])
    assert (status, f"within {KILL_WAIT_SECONDS} s" in note) == ("timeout", True), note

    slurm.kill(job["id"])  # SIGKILL, KillWait after the SIGTERM
    node_back_ago(work_dir / name, job, KILL_WAIT_SECONDS + STOP_MARGIN_SECONDS + 1)  # the clock moves on
    assert answers(orv, [name]) == [("fail", LOST_NOTE)]
    held_runs.release()
    assert followed_to_pass(orv, [name]) == [["fail"], ["pass"]]
    assert (launches(work_dir, name), runs_at_once(work_dir / name)) == (2, 0)


# -- what sbatch answered ----------------------------------------------------------------

SBATCH_ANSWERS = {
    "its id on a cluster": ({}, {"SLURM_CLUSTERS": "brenvik"}),
    "its id, then a failure": ({"wait_for": "batch_started.json", "then_fail": "Unable to reach the database"}, {}),
    "nothing in time, the batch begun": (
        {"wait_for": "batch_started.json", "print_id": False, "then_fail": TIMED_OUT},
        {},
    ),
}


@pytest.mark.parametrize("answer, settings", SBATCH_ANSWERS.values(), ids=SBATCH_ANSWERS.keys())
def test_a_batch_job_is_found_by_its_folder_whatever_sbatch_answered(
    orv, work_dir, slurm, held_runs, monkeypatch, answer, settings
):
    """The batch job, killed outright while it runs its first case, is over,
    and its cases are lost: never "cannot be told" for ever."""
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    if "wait_for" in answer:
        answer = {**answer, "wait_for": f"{work_dir}/_run_batches/*/{answer['wait_for']}"}
    slurm.submitting(run=True, **answer)
    names = quick_agent.configure(orv, 2)
    if "then_fail" in answer:
        with pytest.raises(EngineError, match=re.escape(answer["then_fail"])):
            orv.run(AGENT, SHAPE, names)
    else:
        assert orv.run(AGENT, SHAPE, names)["submit_output"] == "Submitted batch job 1000 on cluster brenvik"
    assert wait_until(lambda: launches(work_dir, names[0]) == 1, RUN_SECONDS)
    assert statuses(orv, names) == ["timeout", "timeout"]

    slurm.kill("1000")
    assert answers(orv, names) == [("fail", LOST_NOTE)] * 2
    slurm.submitting(run=True)
    held_runs.release()
    assert followed_to_pass(orv, names) == [["fail", "fail"], ["pass", "pass"]]
    assert [launches(work_dir, name) for name in names] == [2, 1]


def test_an_sbatch_that_failed_after_it_printed_the_id_says_slurm_took_the_job(orv, work_dir, slurm, held_runs):
    slurm.submitting(run=False, then_fail="Unable to reach the database")
    [name] = quick_agent.configure(orv, 1)
    case = work_dir / name
    with pytest.raises(EngineError) as failed:
        orv.run(AGENT, SHAPE, [name])
    assert str(failed.value) == (
        f"Slurm took the job {case}/Allrun.sh as job 1000, but sbatch then failed (sbatch: error: Unable to reach "
        "the database); the job ends without running, so the case can be launched again at once."
    )
    assert job_record(case)["slurm_job_id"] == "1000"

    slurm.submitting(run=True)
    held_runs.release()
    orv.run(AGENT, SHAPE, [name])
    assert followed_to_pass(orv, [name]) == [["pass"]]
    assert launches(work_dir, name) == 1


# -- a job id given again ------------------------------------------------------------------


def test_an_id_slurm_gave_to_another_job_since_never_holds_a_lost_case(orv, work_dir, slurm, held_runs):
    """The case's job is killed outright; the controller restarts without its
    state and gives the same id to another case's job, which runs."""
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, RUN_SECONDS)
    slurm.kill("1000")
    slurm.forget("1000")
    slurm.add_job(id="1000", name="shape_0007", comment="0123456789abcdef", user="someone", partition="main")

    assert answers(orv, [name]) == [("fail", LOST_NOTE)]
    held_runs.release()
    assert followed_to_pass(orv, [name]) == [["fail"], ["pass"]]
    assert launches(work_dir, name) == 2


# -- a damaged job record ------------------------------------------------------------------

DAMAGED_JOB_IDS = {"a word": "1000x", "other jobs' ids": "1001,1002", "200 kB": "1" * 200_000}


@pytest.mark.parametrize("damaged", DAMAGED_JOB_IDS.values(), ids=DAMAGED_JOB_IDS.keys())
def test_a_damaged_job_id_holds_its_own_case_and_leaves_every_other_told(orv, work_dir, held_runs, damaged):
    """The job record lies in the case directory, which the job's commands
    may write: an id in no job id's form never has the case's running job
    taken for over, nor the case asked together with it cannot be told. The
    run's own marker still ends it."""
    names = quick_agent.configure(orv, 2)
    for name in names:
        orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: [launches(work_dir, name) for name in names] == [1, 1], RUN_SECONDS)
    damaged_case = work_dir / names[0]
    record = job_record(damaged_case)
    (damaged_case / "run_job.json").write_text(json.dumps({**record, "slurm_job_id": damaged}))

    (damaged_status, damaged_note), other_answer = answers(orv, names)
    assert (damaged_status, "its slurm_job_id is no Slurm job id" in damaged_note) == ("timeout", True)
    assert "writes that file into its case directory" in damaged_note  # the way out
    assert other_answer == answers(orv, names[1:])[0]  # as it is answered on its own
    assert other_answer[0] == "timeout" and "cannot be told" not in other_answer[1]
    refused_as_in_flight(orv, names[:1])
    held_runs.release()
    assert followed_to_pass(orv, names) == [["pass", "pass"]]
    assert [launches(work_dir, name) for name in names] == [1, 1]


# -- why Slurm ended a run ---------------------------------------------------------------

# What slurmstepd writes into the job's output file before it signals the job.
SLURM_REASONS = {
    "time limit": "*** JOB 1000 ON node1 CANCELLED AT 2026-01-01T00:00:00 DUE TO TIME LIMIT ***",
    "cancelled": "*** JOB 1000 ON node1 CANCELLED AT 2026-01-01T00:00:00 ***",
    "no reason given": None,
}


@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
@pytest.mark.parametrize("reason", SLURM_REASONS.values(), ids=SLURM_REASONS.keys())
def test_a_run_slurm_ended_says_why(orv, work_dir, slurm, held_runs, count, reason):
    names = quick_agent.configure(orv, count)
    run = orv.run(AGENT, SHAPE, names)
    assert wait_until(lambda: launches(work_dir, names[0]) == 1 and held_runs.held() == 1, RUN_SECONDS)
    job_dir = work_dir / "_run_batches" / run["batch_name"] if count > 1 else work_dir / names[0]
    if reason is not None:
        with open(job_dir / "slurm-1000.out", "a") as output:
            output.write(f"slurmstepd-node1: error: {reason}\n")
    os.killpg(slurm.job("1000")["pid"], signal.SIGTERM)  # as slurmstepd signals the job's processes

    [(status, note), *_] = answers(orv, names, wait=True)
    said = reason or f"Slurm job 1000; see {job_dir.relative_to(work_dir)}/slurm-1000.out for what Slurm said"
    assert (status, note) == ("fail", f"Run failed: Allrun.sh: ended by SIGTERM: {said} (see {names[0]}/log_run.txt)")
    held_runs.release()
    assert followed_to_pass(orv, names)[-1] == ["pass"] * count
    assert launches(work_dir, names[0]) == 2


# -- a comment the site rewrites -------------------------------------------------------

# What the site's job_submit plugin writes as a job's comment, how the job
# is submitted (how many cases, what sbatch answers), and what the answer
# says while it runs.
REWRITES = {
    "prefixed, one case": ("proj=aero;{comment}", 1, {}, None),
    "prefixed, a batch": ("proj=aero;{comment}", 2, {}, None),
    "prefixed, a batch sbatch told no id of": (
        "proj=aero;{comment}",
        2,
        {"wait_for": "batch_started.json", "print_id": False, "then_fail": TIMED_OUT},
        None,
    ),
    "replaced, one case": ("proj=aero", 1, {}, "Slurm lists its job 1000 with the comment `proj=aero`"),
    "replaced, a batch": ("proj=aero", 2, {}, "Slurm lists its job 1000 with the comment `proj=aero`"),
}


@pytest.mark.parametrize("rewrite, count, answer, said", REWRITES.values(), ids=REWRITES.keys())
def test_a_job_whose_comment_the_site_rewrites_is_never_taken_for_over(
    orv, work_dir, slurm, held_runs, counted_runs, rewrite, count, answer, said
):
    """The comment still holds the launch's token: the job is the case's;
    rewritten beyond it, a job listed by the record's id and name cannot be
    told, naming the comment. Never lost while it runs, never run twice."""
    slurm.rewriting_comments(rewrite)
    if "wait_for" in answer:
        answer = {**answer, "wait_for": f"{work_dir}/_run_batches/*/{answer['wait_for']}"}
    slurm.submitting(run=True, **answer)
    names = quick_agent.configure(orv, count)
    if "then_fail" in answer:
        with pytest.raises(EngineError):
            orv.run(AGENT, SHAPE, names)
    else:
        orv.run(AGENT, SHAPE, names)
    assert wait_until(lambda: launches(work_dir, names[0]) == 1, RUN_SECONDS)
    assert slurm.job("1000")["comment"].startswith("proj=aero")

    found = answers(orv, names)
    assert [status for status, _ in found] == ["timeout"] * count, found
    assert all(said in note for _, note in found) if said else not any("cannot be told" in n for _, n in found)
    refused_as_in_flight(orv, names)
    held_runs.release()
    assert followed_to_pass(orv, names) == [["pass"] * count]
    assert [launches(work_dir, name) for name in names] == [1] * count
    assert [runs_at_once(work_dir / name) for name in names] == [0] * count


# -- Slurm's reason -------------------------------------------------------------------------

PENDING_REASONS = ["JobHeldUser", "AssocGrpCPUMinutesLimit", "QOSMaxJobsPerUserLimit"]


@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
@pytest.mark.parametrize("reason", PENDING_REASONS)
def test_a_job_kept_pending_is_answered_with_slurms_reason(
    orv, work_dir, slurm, held_runs, counted_runs, count, reason
):
    """The job waits for good: every answer names why, the case is held; the
    user cancels it, and its cases are launched again."""
    slurm.submitting(run=False)
    names = quick_agent.configure(orv, count)
    orv.run(AGENT, SHAPE, names)
    slurm.set_job("1000", state="PENDING", reason=reason)

    found = answers(orv, names)
    assert found == [("timeout", found[0][1])] * count
    assert found[0][1].endswith(f"Call monitor_run again later. Slurm keeps its job 1000 pending: {reason}.")
    refused_as_in_flight(orv, names)
    slurm.set_job("1000", state="CANCELLED")  # scancel, as the reason leads the user to
    assert answers(orv, names) == [("fail", LOST_NOTE)] * count
    slurm.submitting(run=True)
    held_runs.release()
    assert followed_to_pass(orv, names) == [["fail"] * count, ["pass"] * count]
    assert [launches(work_dir, name) for name in names] == [1] * count
    assert [runs_at_once(work_dir / name) for name in names] == [0] * count


# Slurm's state and exit code for a job that ended before its run script
# began, what it wrote into the job's output file, and how many cases.
LAUNCH_FAILURES = {
    "boot failed, one case": ("BOOT_FAIL", "0:0", None, 1),
    "boot failed, a batch": ("BOOT_FAIL", "0:0", None, 2),
    "failed, working directory unseen": (
        "FAILED",
        "1:0",
        "slurmstepd: error: couldn't chdir to `{case}': No such file or directory: going to /tmp instead",
        1,
    ),
}


@pytest.mark.parametrize("state, exit_code, output, count", LAUNCH_FAILURES.values(), ids=LAUNCH_FAILURES.keys())
def test_a_job_that_failed_at_launch_is_answered_with_what_slurm_says(
    orv, work_dir, slurm, held_runs, counted_runs, state, exit_code, output, count
):
    slurm.submitting(launch_fails=state, exit_code=exit_code)
    names = quick_agent.configure(orv, count)
    run = orv.run(AGENT, SHAPE, names)
    job_dir = work_dir / "_run_batches" / run["batch_name"] if count > 1 else work_dir / names[0]
    if output is not None:
        (job_dir / "slurm-1000.out").write_text(output.format(case=job_dir) + "\n")

    where = f"; see {job_dir.name}/slurm-1000.out" if output else ", and left no output file"
    told = (
        f"The run ended without leaving `run_finished.pid`: Slurm ended its job 1000 {state} (exit code {exit_code}) "
        f"before its run script began{where}."
    )
    assert answers(orv, names, wait=True) == [("fail", told)] * count
    slurm.submitting(run=True)  # the site mended
    held_runs.release()
    assert followed_to_pass(orv, names) == [["fail"] * count, ["pass"] * count]
    assert [launches(work_dir, name) for name in names] == [1] * count
    assert [runs_at_once(work_dir / name) for name in names] == [0] * count


@pytest.mark.parametrize("reason", SLURM_REASONS.values(), ids=SLURM_REASONS.keys())
def test_a_batch_job_ended_by_a_signal_lets_its_running_case_say_why_and_its_others_too(
    orv, work_dir, slurm, held_runs, counted_runs, reason
):
    """slurmstepd signals the job's processes (its time limit, scancel,
    preemption), and kills what is left of the job once the script has
    ended: the script passes the signal on to the running case's root and
    waits for it, which says why it ended; the cases it never began say
    that the batch's job ended before their turn, and why."""
    names = quick_agent.configure(orv, 3)
    run = orv.run(AGENT, SHAPE, names)
    assert wait_until(lambda: launches(work_dir, names[0]) == 1 and held_runs.held() == 1, RUN_SECONDS)
    folder = work_dir / "_run_batches" / run["batch_name"]
    if reason is not None:
        with open(folder / "slurm-1000.out", "a") as output:
            output.write(f"slurmstepd-node1: error: {reason}\n")
    job = slurm.job("1000")
    os.killpg(job["pid"], signal.SIGTERM)
    assert wait_until(lambda: not runs(job), RUN_SECONDS)
    slurm.kill("1000")  # what is left of the job, once its script has ended

    said = reason or f"Slurm job 1000; see {folder.relative_to(work_dir)}/slurm-1000.out for what Slurm said"
    ended = f": {reason}" if reason else ", Slurm job 1000"
    never_begun = f"The run never began: its batch's job ended before its turn (SIGTERM{ended})."
    assert answers(orv, names, wait=True) == [
        ("fail", f"Run failed: Allrun.sh: ended by SIGTERM: {said} (see {names[0]}/log_run.txt)"),
        ("fail", never_begun),
        ("fail", never_begun),
    ]
    held_runs.release()
    assert followed_to_pass(orv, names)[-1] == ["pass"] * 3
    assert [launches(work_dir, name) for name in names] == [2, 1, 1]
    assert [runs_at_once(work_dir / name) for name in names] == [0] * 3
