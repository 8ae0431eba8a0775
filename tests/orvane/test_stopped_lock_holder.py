"""A process stopped while it holds the audit file's lock (Ctrl-Z, a
debugger) never holds every call in the working directory: a call waits for
the lock a bounded time, then fails with a RuntimeError that names the
holder and says it is stopped, having changed nothing; once the holder is
resumed, the same call goes through, and following the answers ends in
`pass`. Holders and takers are Orvane and the stand-ins' launcher, each in
a process of its own: the holder is stopped inside its rewrite of the file
(tests/faults/fault_injection.c), where it holds the lock. A holder that
runs, only paused for moments now and then (a sampling profiler, a debugger
that attaches), is never called stopped: the call waits for it."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import anyio
import pytest

import brenvik.orvane as orvane_module
from tests.helpers import AUDIT_LOCK, PROMPT_SECONDS, REPO_ROOT, audit_bytes, run_python, wait_until
from tests.orvane.test_killed_launcher import install_quick
from tests.server.helpers import call, expect_ok, stdio_server
from tests.travenor import quick_agent
from tests.travenor.helpers import wait_for_runs
from tests.travenor.quick_agent import configure
from veldra_base import locks

# One rewrite of the audit file in a process of its own, as Orvane makes one
# (a monitor of a finished case records its verdict) or as the stand-ins'
# launcher does (it records a run's commands); it prints what it got, or
# the RuntimeError it raised.
REWRITE = """
import json, sys
from pathlib import Path
work, name, writer = sys.argv[1:4]
try:
    if writer == "Orvane":
        from tests.travenor import quick_agent
        quick_agent.install()
        import brenvik.orvane as orvane_module
        [case] = orvane_module.Orvane(work).monitor_run("quick", "shape", [name], wait=False)["cases"]
        answer = case["monitor_run"]["status"]
    else:
        from veldra_base import launch
        answer = launch.record_phase_commands(Path(work) / name, "run", ["Allrun.sh"])
    print(json.dumps({"answer": answer}))
except RuntimeError as error:
    print(json.dumps({"error": type(error).__name__, "message": str(error)}))
"""
# Each writer, with the RuntimeError it raises for a lock it cannot take.
WRITERS = {"Orvane": "RuntimeError", "the stand-ins' launcher": "LockHeld"}


@pytest.fixture
def finished(monkeypatch, work_dir) -> str:
    """A case of the quick agent whose run has ended, not monitored yet."""
    install_quick(monkeypatch)
    [name] = configure(orvane_module.Orvane(str(work_dir)), 1)
    orvane_module.Orvane(str(work_dir)).run(quick_agent.AGENT, quick_agent.SHAPE, [name])
    wait_for_runs(work_dir, [name])
    return name


def environment(work_dir: Path) -> dict[str, str]:
    return {"ORVANE_WORKFLOW_FILE": str(work_dir / "agent_workflow.json"), "ORVANE_RUN_MODE": "native"}


def rewrite(work_dir: Path, name: str, writer: str) -> dict:
    """The rewrite made now, in a process of its own: a call held for good
    fails the test at the deadline."""
    done = run_python("-c", REWRITE, str(work_dir), name, writer, env=environment(work_dir), timeout=PROMPT_SECONDS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def state_of(pid: int) -> str:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rfind(")") + 1 :].split()[0]


@pytest.fixture
def stopped_holder(work_dir, fault_injection):
    """stopped_holder(name, writer): a process of `writer` stopped inside its
    rewrite of the audit file, holding its lock; resumed and waited for at
    the end."""
    holders = []

    def start(name: str, writer: str) -> subprocess.Popen:
        env = {
            **os.environ,
            **environment(work_dir),
            "LD_PRELOAD": fault_injection,
            "BRENVIK_STOP_AT_RENAME": str(work_dir / "agent_workflow.json"),
        }
        holder = subprocess.Popen(
            [sys.executable, "-c", REWRITE, str(work_dir), name, writer],
            cwd=REPO_ROOT,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        holders.append(holder)
        assert wait_until(lambda: holder.poll() is not None or state_of(holder.pid) == "T"), "it never stopped"
        assert holder.poll() is None, holder.communicate()
        return holder

    yield start
    for holder in holders:
        if holder.poll() is None:
            holder.send_signal(signal.SIGCONT)
            holder.communicate(timeout=PROMPT_SECONDS)


@pytest.mark.parametrize("taker", WRITERS)
@pytest.mark.parametrize("holder_kind", WRITERS)
def test_a_stopped_holder_of_the_audit_lock_is_named_and_no_call_waits_for_it(
    work_dir, finished, stopped_holder, holder_kind, taker
):
    holder = stopped_holder(finished, holder_kind)
    audit, revision = audit_bytes(work_dir), (work_dir / AUDIT_LOCK).read_bytes()

    refused = rewrite(work_dir, finished, taker)
    assert refused["error"] == WRITERS[taker], refused
    assert refused["message"].startswith(f"Another process holds the lock {work_dir / AUDIT_LOCK}")
    assert f"process {holder.pid} (`python" in refused["message"]
    assert (
        f", which is stopped (by a signal such as SIGSTOP or Ctrl-Z, or by a debugger). Resume it (`kill -CONT "
        f"{holder.pid}`, or `fg` in its shell) or end it" in refused["message"]
    )
    assert (audit_bytes(work_dir), (work_dir / AUDIT_LOCK).read_bytes()) == (audit, revision)

    holder.send_signal(signal.SIGCONT)
    said, _ = holder.communicate(timeout=PROMPT_SECONDS)
    assert "answer" in json.loads(said)
    assert rewrite(work_dir, finished, taker) == {"answer": "pass" if taker == "Orvane" else True}
    assert rewrite(work_dir, finished, "Orvane") == {"answer": "pass"}


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.mark.anyio
async def test_the_server_answers_a_call_a_stopped_holder_refused_and_serves_on(work_dir, finished, stopped_holder):
    holder = stopped_holder(finished, "the stand-ins' launcher")
    audit = audit_bytes(work_dir)
    arguments = {"parameter_bounds": {"size": [1.0, 2.0]}, "n_samples": 3}
    async with stdio_server(work_dir) as client:
        with anyio.fail_after(PROMPT_SECONDS):
            is_error, reply = await call(client, "generate_lhs_samples", arguments)
        assert is_error
        assert reply.startswith(f"RuntimeError: Another process holds the lock {work_dir / AUDIT_LOCK}")
        assert f"process {holder.pid} (`python" in reply and "which is stopped" in reply
        assert audit_bytes(work_dir) == audit and not list(work_dir.glob("lhs_samples_*"))

        holder.send_signal(signal.SIGCONT)
        holder.communicate(timeout=PROMPT_SECONDS)
        reply = await expect_ok(client, "generate_lhs_samples", arguments)
        assert len(reply["samples"]) == 3


# A holder of the audit file's lock that lets go once its stdin ends.
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""
# The holder is paused this long in every PAUSE_PERIOD, as a sampling
# profiler pauses what it samples, and lets go after HOLD_SECONDS: well past
# the stopped patience (5 s), over which a waiter looks at it some fifty
# times, a fifth of them finding it stopped.
PAUSE_SECONDS = 0.02
PAUSE_PERIOD = 0.1
HOLD_SECONDS = 9.0


def launcher_take(lock: Path) -> bool:
    fd = locks.open_lock_file(str(lock))
    try:
        locks.lock_exclusive(fd, str(lock), "the test's call could not be made")
        return True
    finally:
        locks.close_lock_file(fd)


TAKERS = {
    "Orvane": lambda work_dir: orvane_module.Orvane(str(work_dir)).generate_lhs_samples({"x": [0.0, 1.0]}, 2),
    "the stand-ins' launcher": lambda work_dir: launcher_take(work_dir / AUDIT_LOCK),
}


@pytest.fixture
def paused_holder(work_dir):
    """A process that holds the audit file's lock, paused for moments by a
    thread of the test's until the fixture's `let_go()`, which resumes it
    and has it let go."""
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(work_dir / AUDIT_LOCK)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert holder.stdout.readline() == "held\n"
    done = threading.Event()

    def pause() -> None:
        while not done.is_set():
            holder.send_signal(signal.SIGSTOP)
            time.sleep(PAUSE_SECONDS)
            holder.send_signal(signal.SIGCONT)
            done.wait(PAUSE_PERIOD - PAUSE_SECONDS)

    pauser = threading.Thread(target=pause, daemon=True)
    pauser.start()

    def let_go() -> None:
        done.set()
        pauser.join()
        holder.send_signal(signal.SIGCONT)
        holder.stdin.close()
        assert holder.wait(PROMPT_SECONDS) == 0

    yield let_go
    if holder.poll() is None:
        done.set()
        pauser.join()
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("taker", TAKERS)
def test_a_holder_paused_for_moments_is_waited_for_not_called_stopped(work_dir, paused_holder, taker):
    outcome = {}

    def take() -> None:
        try:
            outcome["answer"] = TAKERS[taker](work_dir)
        except Exception as error:
            outcome["error"] = f"{type(error).__name__}: {error}"

    taking = threading.Thread(target=take)
    taking.start()
    taking.join(HOLD_SECONDS)
    # Held all along, the call still waits: it did not give up.
    assert taking.is_alive(), f"the call gave up while its holder ran: {outcome}"
    paused_holder()
    taking.join(PROMPT_SECONDS)
    assert not taking.is_alive() and "answer" in outcome, outcome
