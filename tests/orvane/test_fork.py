"""A forked child and the instance it inherits: the audit file's lock ends
with the call that took it, whatever copies of its descriptor a fork made,
and every lock dies with its holder, also while a child forked meanwhile (by
another thread: multiprocessing forks by default) lives on, the stand-in
launcher's own lock of the audit file included; a call on an
inherited instance fails at once with what to do instead of waiting for a
call lock held by a thread the child does not have."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import (
    AUDIT_LOCK,
    CHILD_SECONDS,
    REPO_ROOT,
    RUN_SECONDS,
    InsideACall,
    child_lives,
    in_forked_child,
    lock_is_free,
    make_skill,
    read_audit,
    run_python,
)
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import LOST_LAUNCH_NOTE, answered_at_once, lost_block, passes_after_runs

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


# In a child process with the injected faults of tests/faults: one
# configuration during whose audit rename a child is forked, then `after`.
def _forked_under_the_lock(after: str) -> str:
    return f"""
import os, sys
import brenvik.orvane as orvane_module
from tests.faults import workers

workers.install()
work = sys.argv[1]
orv = orvane_module.Orvane(work)
workers.configure(orv, "first")
os.environ["BRENVIK_FORK_AT_RENAME"] = os.path.join(work, "agent_workflow.json")
workers.configure(orv, "forked under the lock")
{after}"""


def test_the_audit_lock_ends_with_its_call_though_a_forked_child_holds_its_descriptor(work_dir, fault_injection):
    """The child lives as long as this process; whether the lock file can be
    locked anew once the call is over."""
    script = _forked_under_the_lock(
        "from tests.helpers import lock_is_free\nprint(lock_is_free(os.path.join(work, 'agent_workflow.json.lock')))"
    )
    completed = run_python("-c", script, str(work_dir), env={"LD_PRELOAD": fault_injection})
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["True"]
    assert len(read_audit(work_dir)["cases"]) == 2


def test_the_audit_lock_dies_with_its_holder_though_a_forked_child_lives_on(
    light_agent, work_dir, fault_injection, outliving_child
):
    """The holder is killed under the lock, right after the fork (as another
    thread of it might fork), and the child lives on: every call in the
    working directory would otherwise wait for that child."""
    killed = run_python(
        "-c",
        _forked_under_the_lock(""),
        str(work_dir),
        env={"LD_PRELOAD": fault_injection, "BRENVIK_FORKED_OUTLIVES": str(outliving_child)},
    )
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert child_lives(outliving_child)
    assert lock_is_free(work_dir / "agent_workflow.json.lock")
    # The configuration killed under the lock recorded nothing; its directory
    # is passed over.
    assert workers.configure(orvane_module.Orvane(str(work_dir)), "after") == "uav_light_0002"
    assert list(read_audit(work_dir)["cases"]) == ["uav_light_0000", "uav_light_0002"]


# A stand-in launcher recording its commands in the audit file, held inside
# the file's lock while another thread starts a long-lived child the way
# multiprocessing does by default (a fork). The child prints its own pid
# once it runs its target: after every after-fork hook of the child, the
# stand-in's letting go of the launcher's locks among them.
_LAUNCHER_FORKING_UNDER_ITS_LOCK = """
import multiprocessing, os, sys, threading, time
from pathlib import Path
from veldra_base import launch

work = Path(sys.argv[1])
os.environ["ORVANE_WORKFLOW_FILE"] = str(work / "agent_workflow.json")
inside = threading.Event()

def held(path, text, mode=None):
    inside.set()
    time.sleep(600)

def live_on():
    print(os.getpid(), flush=True)
    time.sleep(600)

def fork_a_child():
    inside.wait()
    multiprocessing.get_context("fork").Process(target=live_on, daemon=False).start()

launch.replace_text = held
threading.Thread(target=fork_a_child, daemon=True).start()
launch.record_phase_commands(work / "case_0000", "run", ["Allrun.sh"])
"""


def test_the_stand_in_launchers_audit_lock_dies_with_it_though_a_child_it_forked_lives_on(work_dir):
    (work_dir / "agent_workflow.json").write_text('{"cases": {"case_0000": {}}}')
    launcher = subprocess.Popen(
        [sys.executable, "-c", _LAUNCHER_FORKING_UNDER_ITS_LOCK, str(work_dir)],
        cwd=REPO_ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    child = None
    try:
        child = int(launcher.stdout.readline())
        launcher.kill()
        launcher.wait(timeout=CHILD_SECONDS)
        assert lock_is_free(work_dir / AUDIT_LOCK)
        assert Path(f"/proc/{child}").exists()  # the child lives on
    finally:
        launcher.kill()
        if child is not None:
            os.kill(child, signal.SIGKILL)
        # The child's end of the launcher's pipes closes once it is gone.
        launcher.communicate(timeout=CHILD_SECONDS)


def blocking_skill(holder: dict, blocks_on: str):
    """A skill whose binding to the case named `blocks_on` waits inside the
    call for the test."""

    def bind_case_dir(self, case_dir):
        self.case_dir = None if case_dir is None else os.path.abspath(case_dir)
        if case_dir is not None and os.path.basename(case_dir) == blocks_on and "inside" in holder:
            holder["inside"].wait_in_skill()

    return make_skill("blocking", tag="b", bind_case_dir=bind_case_dir)


def test_a_call_on_an_inherited_instance_fails_at_once_in_the_child(install_agents, work_dir):
    holder: dict = {}
    install_agents(("uav", [blocking_skill(holder, "uav_b_0000")]))
    orv = orvane_module.Orvane(str(work_dir))
    holder["inside"] = InsideACall(lambda: orv.set_skill_inputs("uav", "blocking", [{"inputs": {}}]))
    with holder["inside"] as inside:
        answer, status = in_forked_child(lambda: repr(orv.get_skills()))
    assert "error" not in inside.outcome, inside.outcome
    assert status == 1, answer
    assert answer.startswith("RuntimeError: Orvane.get_skills was called in process ")
    assert f"but this Orvane was constructed in process {os.getpid()}" in answer
    assert answer.endswith("Construct a new Orvane in the child.")
    # A new instance in the child works from the files.
    answer, status = in_forked_child(lambda: " ".join(orvane_module.Orvane(str(work_dir)).case_dirs))
    assert (answer, status) == (str(work_dir / "uav_b_0000"), 0)


def test_a_child_forked_while_another_thread_sweeps_gets_an_orvane_that_works(light_agent, work_dir):
    """Every replacement of a file takes a process-wide registry for a
    moment, from whatever thread it runs in; a fork at that moment must not
    leave the child that registry locked by a thread the child does not
    have."""
    orv = orvane_module.Orvane(str(work_dir))
    first = workers.configure(orv, "parent")
    # Held well past the fork, which comes at once: on the old code the
    # child always inherited the registry locked.
    orvane_module._hold_sweep_registry(1.0)
    answer, status = in_forked_child(lambda: workers.configure(orvane_module.Orvane(str(work_dir)), "child"))
    assert (answer, status) == ("uav_light_0001", 0)
    # The parent's instance goes on past the child's case.
    assert workers.configure(orv, "parent again") == "uav_light_0002"
    assert list(read_audit(work_dir)["cases"]) == [first, "uav_light_0001", "uav_light_0002"]


def test_a_case_whose_launcher_died_beside_a_forked_child_is_launchable_at_once(monkeypatch, work_dir, outliving_child):
    """The same of a case's launch lock: the launcher is killed inside the
    skill's launcher, once another thread of it forked a child that lives on;
    the case is answered at once and launched again."""
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    orv = orvane_module.Orvane(str(work_dir))
    [name] = quick_agent.configure(orv, 1)
    killed = subprocess.run(
        launcher_command(work_dir, [name], f"forks-then-killed-inside:{outliving_child}"),
        cwd=REPO_ROOT,
        env=launcher_env(work_dir),
        capture_output=True,
        text=True,
        timeout=RUN_SECONDS,
    )
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert child_lives(outliving_child)
    assert orv._launch_states(AGENT, SHAPE, [name])[name]["state"] == "launch_not_through"
    assert answered_at_once(orv, AGENT, SHAPE, [name]) == [lost_block(LOST_LAUNCH_NOTE, progress={"state": "waiting"})]
    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1)
    assert child_lives(outliving_child)
