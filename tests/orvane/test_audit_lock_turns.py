"""A call waits its turn for the audit file's lock: writers that block for
it and take it back to back, as the lock protocol for other writers does,
never keep it from a call of Orvane's or of the stand-ins' launcher, which
gets it among them within a few turns rather than being refused. And a
launch whose records the lock refuses (its holder stopped) is answered as a
launch that failed, with the refusal, not as one whose launcher stopped;
following the answers, it runs again and passes."""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from tests.helpers import AUDIT_LOCK, PROMPT_SECONDS, RUN_SECONDS, holding_run_lock, runs_at_once, wait_until
from tests.orvane.test_stopped_lock_holder import state_of
from tests.travenor import quick_agent
from tests.travenor.quick_agent import configure
from veldra_base import launch

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE

# A writer as the lock protocol for other writers has it: it blocks for the
# lock, holds it a while (a rewrite of a large file), lets it go and, after
# a moment's other work, asks again; it says each hold in its log, until the
# stop file is there.
WRITER = """
import fcntl, os, sys, time
lock, log, stop = sys.argv[1:4]
fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
while not os.path.exists(stop):
    fcntl.flock(fd, fcntl.LOCK_EX)
    with open(log, "a") as said:
        said.write("held\\n")
    time.sleep(0.2)
    fcntl.flock(fd, fcntl.LOCK_UN)
    time.sleep(0.02)
"""
# How many holds of the writers a call may wait for: a call in turn gets the
# lock at one of the first few (each release wakes it with the writer that
# waits beside it, and either may win: losing 20 in a row is one chance in a
# million), one that polls hardly ever.
TURNS = 20


@pytest.fixture
def orv(quick_native_orv):
    return quick_native_orv


@pytest.fixture
def busy_lock(work_dir, tmp_path):
    """busy_lock(): two writers start taking the audit file's lock in turn,
    back to back; the number of holds they have made so far, as a function."""
    log, stop = tmp_path / "holds.log", tmp_path / "stop"
    writers = []

    def holds() -> int:
        return len(log.read_text().splitlines()) if log.exists() else 0

    def start():
        for _ in range(2):
            writers.append(
                subprocess.Popen([sys.executable, "-c", WRITER, str(work_dir / AUDIT_LOCK), str(log), str(stop)])
            )
        assert wait_until(lambda: holds() >= 3), "the writers never took the lock"
        return holds

    yield start
    stop.touch()
    for writer in writers:
        writer.wait(PROMPT_SECONDS)


CALLS = {
    "Orvane": lambda orv, case: orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {"size": 9.0}}]),
    "the stand-ins' launcher": lambda orv, case: launch.record_phase_commands(case, "run", ["Allrun.sh"]),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_a_call_takes_the_lock_in_turn_among_writers_that_block(orv, work_dir, busy_lock, call):
    """The call, made in a thread, gets the lock before the writers have
    taken it TURNS times more: one that does not fails the test then, while
    it still waits."""
    [name] = configure(orv, 1)
    audit = (work_dir / "agent_workflow.json").read_text()
    holds = busy_lock()
    before = holds()
    made = threading.Thread(target=call, args=(orv, work_dir / name))
    made.start()
    assert wait_until(lambda: not made.is_alive() or holds() - before > TURNS, RUN_SECONDS)
    assert not made.is_alive(), f"the writers took the lock {holds() - before} times while the call waited"
    made.join()
    assert (work_dir / "agent_workflow.json").read_text() != audit


# Takes the audit file's lock and stops, holding it, until it is resumed.
STOPPED_HOLDER = """
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
os.kill(os.getpid(), signal.SIGSTOP)
"""
# The refusal as the answer names it, its paths made relative to the working
# directory as in every note.
FAILED_LAUNCH = (
    "The last launch of this run failed, and no run of it is going. Call `run` again once what it reported is "
    f"mended: Another process holds the lock {AUDIT_LOCK}, so the run's commands could not be recorded in the "
    "audit file: process {} (`python"
)


@pytest.fixture
def stopped_while_staging(orv, work_dir, monkeypatch):
    """The shape runs hold their case's run lock; while the next launch
    builds its cases' commands, a process takes the audit file's lock and
    stops. The holders made, to resume."""
    holders = []
    skill = orv.agents[AGENT].get_skill(SHAPE)

    def commands() -> list[str]:
        if not holders:
            holder = subprocess.Popen([sys.executable, "-c", STOPPED_HOLDER, str(work_dir / AUDIT_LOCK)])
            holders.append(holder)
            assert wait_until(lambda: state_of(holder.pid) == "T"), "the holder never stopped"
        return holding_run_lock([quick_agent.RUN_COMMAND])

    monkeypatch.setattr(skill, "build_run_commands", raising=False, value=commands)
    yield holders
    for holder in holders:
        holder.send_signal(signal.SIGCONT)
        holder.wait(PROMPT_SECONDS)


@pytest.mark.parametrize("count", [1, 2], ids=["a run", "a batch"])
def test_a_launch_refused_for_the_lock_is_answered_as_a_launch_that_failed(orv, work_dir, stopped_while_staging, count):
    names = configure(orv, count)
    with pytest.raises(RuntimeError) as refused:
        orv.run(AGENT, SHAPE, names)
    [holder] = stopped_while_staging
    assert str(refused.value).startswith(f"Another process holds the lock {work_dir / AUDIT_LOCK}")
    assert f"process {holder.pid} (`python" in str(refused.value) and "which is stopped" in str(refused.value)
    holder.send_signal(signal.SIGCONT)
    holder.wait(PROMPT_SECONDS)

    answers = orv.monitor_run(AGENT, SHAPE, names, wait=False)["cases"]
    for case in answers:
        block = case["monitor_run"]
        assert (block["status"], block["error_code"]) == ("fail", "launch_failed"), block
        assert block["note"].startswith(FAILED_LAUNCH.format(holder.pid)), block
        assert "which is stopped" in block["note"]

    orv.run(AGENT, SHAPE, names)
    verdicts = orv.monitor_run(AGENT, SHAPE, names, wait=True, timeout=RUN_SECONDS)["cases"]
    assert [case["monitor_run"]["status"] for case in verdicts] == ["pass"] * count
    assert [runs_at_once(work_dir / name) for name in names] == [0] * count
    # The next launch took the failure of the one before away.
    assert not any(Path(work_dir, name, "run_launch_failed.json").exists() for name in names)
