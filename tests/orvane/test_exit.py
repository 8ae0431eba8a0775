"""A program whose main thread exits while daemon threads are inside calls
(configuring and running cases, waiting monitors, waiting for a shared
instance's turn) ends with its own exit status, without an abort or a
crash, and leaves the working directory as a kill would: every answered
call recorded, the audit file whole, at most one unrecorded case directory
per thread cut short, and the next Orvane works over it. So does one whose
daemon thread is in a finalizer that dropping an instance runs. The exiting
thread's own calls, made while the interpreter finalizes, still complete."""

from __future__ import annotations

import os
import textwrap

import pytest

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import read_audit, run_python

TRIALS = 5


def exit_inside_calls(root, mode: str, threads: int, shared: bool, status: int) -> list[str]:
    """Runs the exiting program of tests/faults/workers.py over root/work;
    checks how it ended and returns what it acknowledged."""
    work = root / "work"
    work.mkdir(parents=True)
    acknowledgements = root / "acknowledgements"
    done = run_python(
        "-m",
        "tests.faults.workers",
        "exit",
        mode,
        str(work),
        str(acknowledgements),
        str(threads),
        "shared" if shared else "own",
        str(status),
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (status, "")
    # A line cut short was never complete, hence never acknowledged.
    return acknowledgements.read_text().split("\n")[:-1]


def assert_left_as_by_a_kill(work, acknowledged: list[str], threads: int) -> None:
    cases = read_audit(work)["cases"]
    for line in acknowledged:
        kind, case = line.split()
        assert "set_skill_inputs" in cases[case]["phases"]
        if kind == "ran":
            assert cases[case]["phases"]["run"]["commands"] == ["Allrun.sh"]
    unrecorded = [name for name in os.listdir(work) if name.startswith(f"{workers.AGENT}_") and name not in cases]
    assert len(unrecorded) <= threads, unrecorded
    # The next Orvane works, and its first save sweeps the temporary files left.
    case = workers.configure(orvane_module.Orvane(str(work)), "after the exit")
    assert case in read_audit(work)["cases"]
    assert not [name for name in os.listdir(work) if ".tmp-" in name]


@pytest.mark.parametrize(
    "mode, threads, shared, status",
    [
        ("loop", 1, False, 0),
        ("loop", 1, False, 3),
        ("loop", 4, False, 0),
        ("loop", 4, True, 0),
        ("monitor", 4, False, 0),
        ("monitor", 4, True, 3),
    ],
)
def test_an_exit_with_threads_inside_calls_ends_with_its_status(light_agent, tmp_path, mode, threads, shared, status):
    for trial in range(TRIALS):
        root = tmp_path / str(trial)
        acknowledged = exit_inside_calls(root, mode, threads, shared, status)
        assert len(acknowledged) >= (1 if mode == "monitor" and shared else threads * (2 if mode == "loop" else 1))
        assert_left_as_by_a_kill(root / "work", acknowledged, threads)


CALL_WHILE_FINALIZING = textwrap.dedent(
    """
    import gc, sys
    import brenvik.orvane as orvane_module
    from tests.faults import workers

    class ConfiguresWhenCollected:
        # In a reference cycle: collected by the exit's own collection, the
        # interpreter finalizing, in the exiting thread.
        def __init__(self, orv, marker):
            self.orv, self.marker, self.cycle = orv, marker, self

        def __del__(self):
            case = workers.configure(self.orv, "collected")
            with open(self.marker, "w") as marker:
                marker.write(case)

    workers.install()
    orv = orvane_module.Orvane(sys.argv[1])
    workers.configure(orv, "first")  # what the calls import is imported now
    gc.set_threshold(1_000_000)  # no collection before the exit's
    ConfiguresWhenCollected(orv, sys.argv[2])
    sys.exit(0)
    """
)


def finalizer_says(tmp_path, program: str, *arguments: str) -> str:
    """Runs `program` over tmp_path/work; checks that it exited cleanly and
    returns what its finalizer wrote."""
    work, marker = tmp_path / "work", tmp_path / "finalizer"
    work.mkdir()
    done = run_python("-c", program, str(work), str(marker), *arguments, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    return marker.read_text()


def test_a_call_of_the_exiting_thread_itself_completes(tmp_path):
    assert finalizer_says(tmp_path, CALL_WHILE_FINALIZING) in read_audit(tmp_path / "work")["cases"]


CALL_ON_AN_INSTANCE_ANOTHER_THREAD_IS_INSIDE = textwrap.dedent(
    """
    import gc, os, sys, threading
    import brenvik.orvane as orvane_module
    from tests.faults import workers

    class AsksWhenCollected:
        def __init__(self, orv, marker):
            self.orv, self.marker, self.cycle = orv, marker, self

        def __del__(self):
            try:
                eval(sys.argv[3], {"orv": self.orv})
                answer = "answered"
            except RuntimeError as error:
                answer = str(error)
            with open(self.marker, "w") as marker:
                marker.write(answer)

    workers.install()
    orv = orvane_module.Orvane(sys.argv[1])
    case = workers.configure(orv, "waits")
    waiting = threading.Semaphore(0)
    orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = workers.PollInterval(waiting)
    orvane_module.WAIT_FOR_RUN_TIMEOUT_SECONDS = 3600.0
    threading.Thread(target=orv.monitor_run, args=(workers.AGENT, workers.SKILL, [case]), daemon=True).start()
    waiting.acquire()  # the monitor waits, inside its call
    gc.set_threshold(1_000_000)
    AsksWhenCollected(orv, sys.argv[2])
    sys.exit(0)
    """
)


# A call of its own, and the check a Travenor pass makes on its Orvane.
@pytest.mark.parametrize(
    "call, caller, instance",
    [
        ("orv.get_skills()", "Orvane.get_skills", "this Orvane"),
        ("orv._check_call('Travenor.execute')", "Travenor.execute", "its Orvane"),
    ],
)
def test_a_call_while_finalizing_on_an_instance_another_thread_is_inside_is_refused(tmp_path, call, caller, instance):
    assert finalizer_says(tmp_path, CALL_ON_AN_INSTANCE_ANOTHER_THREAD_IS_INSIDE, call) == (
        f"{caller} waits for the call under way on {instance} in another thread, a call that never finishes: the "
        "interpreter is finalizing and stops that thread for good as soon as it wants the interpreter lock back, "
        "so this one is refused."
    )


# What a daemon thread drops as the main thread exits, each by its own
# road into a finalizer that lets the interpreter lock go and wants it back
# as the interpreter finalizes: an Orvane (its skill's own __del__), a
# Travenor holding the last reference to its Orvane, a Travenor holding a
# value in its workflows, a Travenor attribute's value replaced, and the
# launcher Orvane hands a skill's run, kept by the skill past the run.
DROP_WHILE_EXITING = textwrap.dedent(
    """
    import sys, threading, time
    import brenvik.orvane as orvane_module
    import brenvik.travenor as travenor_module
    from tests.faults import workers

    reached = threading.Semaphore(0)
    kept = []

    def sleep_for_good():
        reached.release()
        while True:
            time.sleep(0.001)  # the interpreter lock let go and taken back

    class SleepsWhenDropped:
        def __del__(self):
            sleep_for_good()

    class Skill(workers.LightSkill):
        sleeps_when_dropped = False

        def __del__(self):
            if self.sleeps_when_dropped:
                sleep_for_good()

        def run(self):
            kept.append(self._execute_commands)
            return super().run()

    class Agent(workers.LightAgent):
        skill_classes = (Skill,)

    def skill_of(orv):
        return orv.agents[workers.AGENT].get_skill(workers.SKILL)

    def orvane(work):
        held = [orvane_module.Orvane(work)]
        skill_of(held[0]).sleeps_when_dropped = True
        return held.clear

    def travenor_over_its_orvane(work):
        orv = orvane_module.Orvane(work)
        skill_of(orv).sleeps_when_dropped = True
        held = [travenor_module.Travenor(orv, work)]
        return held.clear

    def travenor_with_a_workflow(work):
        kept.append(orvane_module.Orvane(work))
        held = [travenor_module.Travenor(kept[0], work)]
        held[0].workflows["dropped"] = SleepsWhenDropped()
        return held.clear

    def travenor_attribute_replaced(work):
        engine = travenor_module.Travenor(orvane_module.Orvane(work), work)
        kept.append(engine)
        engine.active_workflow_id = SleepsWhenDropped()
        return lambda: setattr(engine, "active_workflow_id", None)

    def launcher_kept_by_a_skill(work):
        orv = orvane_module.Orvane(work)
        skill = skill_of(orv)
        skill._execute_commands = SleepsWhenDropped()
        orv.run(workers.AGENT, workers.SKILL, [workers.configure(orv, "keeps its launcher")])
        held = [kept.pop()]
        del skill._execute_commands  # the launcher kept holds the last reference
        kept.append(orv)
        return held.clear

    workers.install(Agent)
    drop = globals()[sys.argv[2]](sys.argv[1])
    threading.Thread(target=drop, daemon=True).start()
    reached.acquire()
    sys.exit(0)
    """
)


@pytest.mark.parametrize(
    "dropped",
    [
        "orvane",
        "travenor_over_its_orvane",
        "travenor_with_a_workflow",
        "travenor_attribute_replaced",
        "launcher_kept_by_a_skill",
    ],
)
def test_an_exit_while_a_thread_drops_an_instance_ends_with_its_status(tmp_path, dropped):
    for trial in range(TRIALS):
        work = tmp_path / str(trial)
        work.mkdir()
        done = run_python("-c", DROP_WHILE_EXITING, str(work), dropped, timeout=60)
        assert (done.returncode, done.stderr) == (0, ""), trial
