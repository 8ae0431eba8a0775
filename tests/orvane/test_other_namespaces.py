"""A run launched from another pid or time namespace on this host (a
container that shares the working directory: a Kubernetes pod's containers
share a host name and boot id, not a pid namespace) is never taken for lost
here: the process ids and start times its record names belong to the
launcher's namespaces, which this process cannot read, so the run is one
nothing here can tell gone, and is never launched beside itself; nor is one
whose launcher died there before it recorded the launch, nor one launched
where /proc shows another pid namespace than the launcher's own."""

from __future__ import annotations

import contextlib
import json
import os
import shlex
import shutil
import signal
import subprocess

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import (
    OTHER_NAMESPACE_WHY,
    PROMPT_SECONDS,
    REPO_ROOT,
    RUN_SECONDS,
    in_flight_refusal,
    raised_refusal,
    runs_at_once,
    wait_until,
)
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import launches, passes_after_runs

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE

# The launcher runs inside; the namespace then lives on, as a container does,
# until the test ends it.
NAMESPACES = {
    "pid": ["unshare", "--pid", "--fork", "--mount-proc"],
    "time": ["unshare", "--time", "--boottime", "100000", "--fork"],
}


@pytest.fixture
def orv(held_quick_agent, work_dir):
    return orvane_module.Orvane(str(work_dir))


def can_unshare(kind: str) -> bool:
    if shutil.which("unshare") is None:
        return False
    return subprocess.run([*NAMESPACES[kind], "true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("kind", NAMESPACES)
def test_a_batch_launched_in_another_namespace_is_in_flight_here_until_it_ends(orv, work_dir, held_quick_agent, kind):
    if not can_unshare(kind):
        pytest.skip(f"no {kind} namespace can be made here (it needs root)")
    names = quick_agent.configure(orv, 2)
    inside = f"{shlex.join(launcher_command(work_dir, names))}; exec sleep {int(RUN_SECONDS)}"
    namespace = subprocess.Popen(
        [*NAMESPACES[kind], "sh", "-c", inside],
        cwd=REPO_ROOT,
        env=launcher_env(work_dir, **held_quick_agent.env),
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        start_new_session=True,
    )
    try:
        assert json.loads(namespace.stdout.readline())["launched"] == names
        states = orv._launch_states(AGENT, SHAPE, names)
        assert [states[name]["state"] for name in names] == ["in_flight", "in_flight"]
        refusal = in_flight_refusal(AGENT, SHAPE, names, unknown=names)
        assert orv.validate_workflow("run", AGENT, SHAPE, case_names=names) == refusal
        with pytest.raises(RuntimeError) as refused:
            orv.run(AGENT, SHAPE, names)
        assert str(refused.value) == raised_refusal(refusal)
        held_quick_agent.release()
        verdicts = orv.monitor_run(AGENT, SHAPE, names, wait=True, timeout=RUN_SECONDS)["cases"]
        assert [case["monitor_run"]["status"] for case in verdicts] == ["pass", "pass"]
        assert [launches(work_dir, name) for name in names] == [1, 1]
    finally:
        os.killpg(namespace.pid, signal.SIGKILL)
        namespace.wait(PROMPT_SECONDS)


# The namespace's first process runs the launcher, then stays until the
# case's run has left its marker, as a container lives on.
STAYS_FOR_THE_RUN = '"$@"; for _ in $(seq 2400); do [ ! -e "$MARKER" ] || break; sleep 0.05; done'


@contextlib.contextmanager
def in_namespace(namespaces: list[str], work_dir, held, name: str, *commands: list[str]):
    """The launcher `commands` run one after another in a new namespace,
    whose first process stays until the case's run has left its marker; the
    runs of the launchers hold their case's run lock. The namespace ends
    with the block."""
    env = launcher_env(work_dir, MARKER=str(work_dir / name / "run_finished.pid"), HOLDING_RUN_LOCKS="1", **held.env)
    script = "".join(f"{shlex.join(command)}; " for command in commands[:-1])
    namespace = subprocess.Popen(
        [*namespaces, "bash", "-c", script + STAYS_FOR_THE_RUN, "bash", *commands[-1]],
        cwd=REPO_ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        yield namespace
    finally:
        os.killpg(namespace.pid, signal.SIGKILL)
        namespace.wait(PROMPT_SECONDS)


@pytest.mark.parametrize("kind", NAMESPACES)
def test_a_launcher_killed_in_another_namespace_after_its_run_began_is_never_launched_beside(
    orv, work_dir, held_quick_agent, kind
):
    """Killed after the skill started the run, before Orvane recorded it:
    from here its job cannot be told, so the launch it marked may be going,
    and is in flight until its run ends."""
    if not can_unshare(kind):
        pytest.skip(f"no {kind} namespace can be made here (it needs root)")
    [name] = quick_agent.configure(orv, 1)
    with in_namespace(
        NAMESPACES[kind], work_dir, held_quick_agent, name, launcher_command(work_dir, [name], "killed-after-start")
    ):
        assert wait_until(lambda: launches(work_dir, name) == 1, PROMPT_SECONDS)
        why = OTHER_NAMESPACE_WHY.format(kind)
        with pytest.raises(RuntimeError) as refused:
            orv.run(AGENT, SHAPE, [name])
        assert str(refused.value) == raised_refusal(in_flight_refusal(AGENT, SHAPE, [name], unknown=[name], why=why))
        [case] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
        assert case["monitor_run"]["status"] == "timeout"
        held_quick_agent.release()
        assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1)
    assert runs_at_once(work_dir / name) == 0


def test_a_run_launched_where_proc_shows_another_pid_namespace_is_never_taken_for_lost(orv, work_dir, held_quick_agent):
    """A pid namespace made without a /proc of its own: its process ids name
    other processes in the /proc it sees, so neither its launcher's record
    nor a second process there can tell the run gone, and the second launch
    is refused."""
    namespaces = ["unshare", "--pid", "--fork"]
    if subprocess.run([*namespaces, "true"], capture_output=True).returncode != 0:
        pytest.skip("no pid namespace can be made here (it needs root)")
    [name] = quick_agent.configure(orv, 1)
    launch = launcher_command(work_dir, [name])
    with in_namespace(namespaces, work_dir, held_quick_agent, name, launch, launch) as namespace:
        first, second = (json.loads(namespace.stdout.readline()) for _ in range(2))
        assert first == {"launched": [name], "batch_name": None}
        why = (
            "it was started where /proc showed another pid namespace than its own, so its process ids were not "
            "read truly"
        )
        assert second == {"refused": raised_refusal(in_flight_refusal(AGENT, SHAPE, [name], unknown=[name], why=why))}
        assert orv._launch_states(AGENT, SHAPE, [name])[name]["state"] == "in_flight"
        held_quick_agent.release()
        assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1)
    assert runs_at_once(work_dir / name) == 0
