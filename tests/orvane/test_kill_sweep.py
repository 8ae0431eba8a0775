"""SIGKILL at random points of a configure-and-run loop: after every kill the
audit file parses and holds every record the killed process was answered
for, the next save leaves no temporary file behind, and a restart works."""

from __future__ import annotations

import json
import os
import random
import signal
import time

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import read_audit

TRIALS = 30


def run_until_killed(work_dir, tag: str, rng: random.Random) -> list[str]:
    """Forks a child that configures and runs cases, acknowledging each
    answered call through a pipe; kills it after a random number of
    acknowledgements plus a random moment. Returns what it acknowledged."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 1
        try:
            workers.loop(str(work_dir), tag, 10_000, acknowledge=lambda line: os.write(write_end, f"{line}\n".encode()))
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    received = b""
    wanted = rng.randint(0, 6)
    with os.fdopen(read_end, "rb") as pipe:
        while received.count(b"\n") < wanted:
            received += pipe.read1(4096)
        time.sleep(rng.uniform(0, 0.01))  # the kill lands anywhere in the next calls
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        received += pipe.read()
    # A line cut short by the kill was never complete, hence never sent.
    return [line for line in received.decode().split("\n")[:-1]]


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
