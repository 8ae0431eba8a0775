"""SIGKILL at random points of a configure-and-run loop: after every kill the
audit file parses and holds every record the killed process was answered
for, the next save leaves no temporary file behind, and a restart works."""

from __future__ import annotations

import json
import os
import random
import signal
import time
import traceback
from typing import NoReturn

import pytest

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import read_audit

TRIALS = 30


# Written by the child before its traceback; no acknowledgement holds it.
ERROR_MARK = b"\0"


def run_until_killed(work_dir, tag: str, rng: random.Random) -> list[str]:
    """Forks a child that configures and runs cases, acknowledging each
    answered call through a pipe; kills it after a random number of
    acknowledgements plus a random moment. Returns what it acknowledged, and
    fails the test when the child ended otherwise than by the kill."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        work_then_exit(work_dir, tag, write_end)
    os.close(write_end)
    received = b""
    wanted = rng.randint(0, 6)
    with os.fdopen(read_end, "rb") as pipe:
        # Only what comes before an error mark counts: a traceback's lines are
        # no acknowledgements.
        while ERROR_MARK not in received and received.count(b"\n") < wanted:
            chunk = pipe.read1(4096)
            if not chunk:  # the child has ended: no acknowledgement is coming
                break
            received += chunk
        # A failing child exits by itself once its traceback is written: a
        # kill then could land first and hide its status.
        if ERROR_MARK not in received:
            time.sleep(rng.uniform(0, 0.01))  # the kill lands anywhere in the next calls
            os.kill(pid, signal.SIGKILL)
        received += pipe.read()
        _, status = os.waitpid(pid, 0)
    acknowledged, _, error = received.partition(ERROR_MARK)
    if error or not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL):
        pytest.fail(
            f"the worker of {tag} ended by itself (status {os.waitstatus_to_exitcode(status)}) after "
            f"{acknowledged.count(b'\n')} acknowledgements, not by the kill:\n"
            f"{error.decode(errors='replace') or 'it wrote no error'}",
            pytrace=False,
        )
    # A line cut short by the kill was never complete, hence never sent.
    return [line for line in acknowledged.decode().split("\n")[:-1]]


def work_then_exit(work_dir, tag: str, pipe_fd: int) -> NoReturn:
    """The forked child's whole life, which never returns into the test
    run: the loop, and its traceback after the acknowledgements if it fails."""
    status = 0
    try:
        workers.loop(str(work_dir), tag, 10_000, acknowledge=lambda line: os.write(pipe_fd, f"{line}\n".encode()))
    except BaseException:
        status = 1
        with open(pipe_fd, "wb", closefd=False) as pipe:
            pipe.write(ERROR_MARK + traceback.format_exc().encode())
    finally:
        os._exit(status)


def test_kills_at_random_points_lose_no_acknowledged_record(light_agent, work_dir, audit_path):
    rng = random.Random(20260508)
    configured, ran = set(), set()
    for trial in range(TRIALS):
        for line in run_until_killed(work_dir, f"k{trial}", rng):
            kind, case = line.split()
            (configured if kind == "configured" else ran).add(case)

        if audit_path.exists():
            cases = json.loads(audit_path.read_text(encoding="utf-8"))["cases"]
        else:
            cases = {}
        assert configured <= set(cases), trial
        assert all("set_skill_inputs" in cases[case]["phases"] for case in configured), trial
        assert all(cases[case]["phases"]["run"]["commands"] == ["Allrun.sh"] for case in ran), trial

        # A restart works, and its first save sweeps what the kill left.
        orv = orvane_module.Orvane(str(work_dir))
        configured.add(workers.configure(orv, f"after kill {trial}"))
        assert not [name for name in os.listdir(work_dir) if ".tmp-" in name], trial

    assert configured <= set(read_audit(work_dir)["cases"])
    assert len(ran) >= TRIALS // 2  # the kills did not all land before the first run


class FixedDraws:
    """Draws that await one acknowledgement and then kill at once."""

    def randint(self, low: int, high: int) -> int:
        return 1

    def uniform(self, low: float, high: float) -> float:
        return low


def test_a_worker_that_fails_early_fails_the_sweep_with_its_error(work_dir, monkeypatch):
    def broken_loop(*args, **kwargs):
        raise ValueError("the worker broke")

    monkeypatch.setattr(workers, "loop", broken_loop)
    with pytest.raises(pytest.fail.Exception) as failure:
        run_until_killed(work_dir, "k0", FixedDraws())
    message = str(failure.value)
    assert message.startswith("the worker of k0 ended by itself (status 1) after 0 acknowledgements, not by the kill:")
    assert 'in broken_loop\n    raise ValueError("the worker broke")\nValueError: the worker broke' in message
