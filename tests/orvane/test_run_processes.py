"""What a run started is the run's, told by what the kernel keeps whatever
its processes do: the run's root is their child subreaper, so a process a
command moves to a process group or session of its own, or a daemon that
forks twice, is still ended before the run's marker; the commands' own shell
settings never reach the code that ends the run; and what the run signals is
its own processes alone, by a handle no other process can take over: never
a process that took the id of one that ended, another case's run of its
batch, a pager it was piped into, the process that launched it or a
bystander. Each run holds its case's run lock, so the answers, followed as
an agent would, show no two runs of a case at once."""

from __future__ import annotations

import json
import os
import shlex
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tests.helpers import PROMPT_SECONDS, REPO_ROOT, RUN_SECONDS, lock_is_free, runs_at_once, wait_until
from tests.orvane.following_runs import (
    chosen_commands,
    followed_to_own_verdicts,
    launched,
    verdicts,
)
from tests.orvane.launcher import HOLDING_RUN_LOCKS, RUN_COMMANDS, launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.quick_agent import configure
from veldra_base import launch

# --kill-child: a test that gives up on the namespace ends all that runs in it.
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"]

# A process that says which ending signals reached it, in the file named by
# its argument, and lives on.
RECORDS_SIGNALS = textwrap.dedent(
    """\
    for s in HUP INT TERM; do trap "echo $s >> $1" $s; done
    while :; do sleep 0.05; done
    """
)


@pytest.fixture
def orv(quick_native_orv):
    return quick_native_orv


@pytest.fixture
def commands(orv, monkeypatch) -> list[str]:
    return chosen_commands(orv, monkeypatch)


@pytest.fixture
def own_pid_namespace():
    if subprocess.run([*PID_NAMESPACE, "true"], capture_output=True).returncode != 0:
        pytest.skip("no pid namespace can be made here (it needs root and unshare)")


class Bystander:
    """A process outside every run, in a session of its own, that records
    each ending signal it gets."""

    def __init__(self, directory: Path) -> None:
        self.record = directory / "bystander.signals"
        self.process = subprocess.Popen(["bash", "-c", RECORDS_SIGNALS, "bystander", str(self.record)])

    def untouched(self) -> bool:
        return self.process.poll() is None and not self.record.exists()

    def end(self) -> None:
        self.process.kill()
        self.process.wait()


@pytest.fixture
def bystander(tmp_path):
    watcher = Bystander(tmp_path)
    yield watcher
    watcher.end()


# -- processes in other groups and sessions -------------------------------------------

# Left running by a command line in a process group or session of its own
# (or re-parented twice over), each holding its case's run lock, whose
# descriptor it inherits, for as long as it lives.
DAEMON = "import os, time\nif os.fork() == 0:\n    os.setsid()\n    if os.fork() == 0:\n        time.sleep(600)"
NEW_SESSION = "import subprocess\nsubprocess.Popen(['sleep', '600'], start_new_session=True, pass_fds=(9,))"
ESCAPES = {
    "a background timeout": "( timeout 600 sleep 600 & )",
    "a timeout that leaves a helper": "timeout 600 bash -c 'sleep 600 &'",
    "a job of a shell with job control": "( set -m; sleep 600 & )",
    "a solver's new session": f"{sys.executable} -c {shlex.quote(NEW_SESSION)}",
    "a new session of a subshell": "(setsid sleep 600 &)",
    "a daemon that forks twice": f"{sys.executable} -c {shlex.quote(DAEMON)}",
}


@pytest.mark.parametrize("escape", ESCAPES.values(), ids=ESCAPES)
@pytest.mark.parametrize("count", [1, 2], ids=["a run", "a batch"])
def test_what_a_run_started_is_ended_whatever_its_group_or_session(orv, work_dir, commands, count, escape):
    names = configure(orv, count)
    launched(orv, names, [escape, quick_agent.RUN_COMMAND], commands)
    for name in names:
        assert wait_until((work_dir / name / launch.FINISHED_MARKER).exists, RUN_SECONDS)
        assert lock_is_free(work_dir / name / "run.lock"), f"{name}'s marker came while what it started ran"
    followed_to_own_verdicts(orv, work_dir, names, commands)


def test_a_runs_end_signals_nothing_outside_the_run(orv, work_dir, tmp_path, commands, bystander):
    """Runs that leave every kind of escape end them all, while the process
    that launched them, another run going on and a bystander get nothing."""
    names = configure(orv, 3)
    other = names.pop()
    launched(orv, [other], [f"bash -c {shlex.quote(RECORDS_SIGNALS)} other {tmp_path / 'other.signals'}"], commands)
    launched(orv, names, [*ESCAPES.values(), quick_agent.RUN_COMMAND], commands)
    answers = verdicts(orv, names)
    assert {name: block["status"] for name, block in answers.items()} == dict.fromkeys(names, "pass")
    assert bystander.untouched()
    assert not (tmp_path / "other.signals").exists()
    [still] = orv.monitor_run(quick_agent.AGENT, quick_agent.SHAPE, [other], wait=False)["cases"]
    assert still["monitor_run"]["status"] == "timeout"
    assert [runs_at_once(work_dir / name) for name in names] == [0] * len(names)
    os.killpg(json.loads((work_dir / other / "run_job.json").read_text())["pgid"], signal.SIGKILL)


# -- the commands' shell settings ---------------------------------------------------------

# What the commands may do to the shell they run in (a loop over lines, an
# environment script sourced), before they leave a child running.
SHELL_SETTINGS = {
    "IFS a line feed": "IFS=$'\\n'",
    "IFS a comma": "IFS=,",
    "IFS empty": "IFS=",
    "no pathname expansion": "set -f",
}
# The namespace's first process: it says which ending signals reach it,
# starts a bystander, launches the cases and stays (as the namespace must)
# until their markers are there.
IN_THE_NAMESPACE = textwrap.dedent(
    """\
    for s in HUP INT TERM; do trap "echo $s >> $SIGNALS.launcher" $s; done
    bash -c "$RECORDS" bystander "$SIGNALS.bystander" &
    "$@"
    for marker in $MARKERS; do
        until [ -e "$marker" ]; do sleep 0.05; done
    done
    [ ! -e "$SIGNALS.launcher" ] && [ ! -e "$SIGNALS.bystander" ] && kill -0 $! && echo untouched
    """
)


@pytest.mark.usefixtures("own_pid_namespace")
@pytest.mark.parametrize("setting", SHELL_SETTINGS.values(), ids=SHELL_SETTINGS)
@pytest.mark.parametrize("count", [1, 2], ids=["a run", "a batch"])
def test_what_the_commands_do_to_their_shell_never_reaches_the_runs_end(
    orv, work_dir, tmp_path, commands, count, setting
):
    """Launched in a pid namespace of their own, where nothing outside it
    can be reached whatever the run's end did: the child the commands left
    is ended, the launching process and a bystander get nothing, and the
    runs pass; launched again, a run that crashes fails with its own note."""
    names = configure(orv, count)
    markers = " ".join(shlex.quote(str(work_dir / name / launch.FINISHED_MARKER)) for name in names)
    env = launcher_env(
        work_dir,
        **{RUN_COMMANDS: json.dumps([setting, "sleep 600 &", quick_agent.RUN_COMMAND]), HOLDING_RUN_LOCKS: "1"},
        RECORDS=RECORDS_SIGNALS,
        SIGNALS=str(tmp_path / "signals"),
        MARKERS=markers,
    )
    inside = subprocess.run(
        [*PID_NAMESPACE, "bash", "-c", IN_THE_NAMESPACE, "namespace", *launcher_command(work_dir, names)],
        cwd=REPO_ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=RUN_SECONDS,
    )
    assert inside.stdout.splitlines()[-1:] == ["untouched"], inside.stdout + inside.stderr
    followed_to_own_verdicts(orv, work_dir, names, commands)


# -- signals that reach only the run ---------------------------------------------------------

# In a pid namespace of its own, whose ids it chooses: the run leaves a
# process L (id 1000) that ends by itself 0.3 s after the commands, and 600
# more; a process outside the run then takes L's id, and says which ending
# signals reach it. Listed first among the leftovers, L was the run's when
# its end looked; the process with its id later is not.
TAKES_AN_ID_THAT_ENDED = textwrap.dedent(
    """\
    taker() {
        until [ -e commands.done ]; do sleep 0.01; done
        while [ -e /proc/1000 ]; do :; done
        echo 999 > /proc/sys/kernel/ns_last_pid
        bash -c "$RECORDS" taker taker.signals &
        echo $! > taker.pid
        wait
    }
    taker &
    bash ./Allrun.sh
    until [ -s taker.pid ]; do sleep 0.01; done
    [ "$(cat taker.pid)" = 1000 ] && [ ! -e taker.signals ] && kill -0 1000 && echo untouched
    """
)
ENDS_BY_ITSELF = """\
import os, signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
while not os.path.exists("commands.done"):
    time.sleep(0.01)
time.sleep(0.3)
"""
LEAVES_AN_ID_TO_TAKE = [
    "echo 999 > /proc/sys/kernel/ns_last_pid",
    f"{sys.executable} -c {shlex.quote(ENDS_BY_ITSELF)} &",
    "echo 1999 > /proc/sys/kernel/ns_last_pid",
    "for _ in $(seq 600); do sleep 600 & done",
    ": > commands.done",
]


@pytest.mark.usefixtures("own_pid_namespace")
def test_a_process_that_took_the_id_of_a_leftover_is_never_signalled(tmp_path):
    case = tmp_path / "case"
    case.mkdir()
    launch.write_run_script(case, LEAVES_AN_ID_TO_TAKE)
    inside = subprocess.run(
        [*PID_NAMESPACE, "bash", "-c", TAKES_AN_ID_THAT_ENDED],
        cwd=case,
        env={**os.environ, "RECORDS": RECORDS_SIGNALS},
        capture_output=True,
        text=True,
        timeout=RUN_SECONDS,
    )
    assert inside.stdout.splitlines()[-1:] == ["untouched"], inside.stdout + inside.stderr
    assert (case / launch.FINISHED_MARKER).exists()


# In the case named by its argument only, a solver that says whether an
# ending signal reached it, which takes 3 s; the run's root says its own id
# first.
SOLVER_OF = (
    '[ "${{PWD##*/}}" != {} ] || {{ echo $PPID > root.pid; '
    "bash -c 'trap \"echo TERM > solver.signalled\" TERM; sleep 3 & wait; : > solver.done'; }}"
).format


def test_a_batch_case_ends_only_its_own_processes(orv, work_dir, commands):
    """[a, b]: a's root killed outright, its solver goes on, orphaned; b's
    end neither ends it nor names it; a stays in flight until its solver is
    done, then is lost, and launched again passes."""
    a, b = configure(orv, 2)
    launched(orv, [a, b], [SOLVER_OF(a), quick_agent.RUN_COMMAND], commands)
    root_pid = work_dir / a / "root.pid"
    # Its line whole: the shell creates the file before echo writes it.
    assert wait_until(lambda: root_pid.exists() and root_pid.read_text().endswith("\n"), RUN_SECONDS)
    os.kill(int(root_pid.read_text()), signal.SIGKILL)
    assert wait_until((work_dir / a / "solver.done").exists, RUN_SECONDS)
    assert not (work_dir / a / "solver.signalled").exists()
    assert wait_until((work_dir / b / launch.FINISHED_MARKER).exists, RUN_SECONDS)
    assert launch.ENDING_TAG not in (work_dir / b / launch.RUN_LOG).read_text()
    answers = verdicts(orv, [a, b])
    assert (answers[a]["status"], answers[b]["status"]) == ("fail", "pass")
    launched(orv, [a], [quick_agent.RUN_COMMAND], commands)
    assert verdicts(orv, [a])[a]["status"] == "pass"
    assert [runs_at_once(work_dir / name) for name in (a, b)] == [0, 0]


# A pager that says whether an ending signal reached it, and stays until
# the run it reads has left its marker.
PAGER = 'trap "echo TERM > pager.signalled" TERM; cat > /dev/null; until [ -e run_finished.pid ]; do sleep 0.05; done'


def test_a_run_piped_into_a_pager_by_hand_leaves_the_pager_alone(tmp_path):
    case = tmp_path / "case"
    case.mkdir()
    launch.write_run_script(case, ["sleep 600 &", "echo done"])
    by_hand = subprocess.run(
        ["bash", "-c", f"set -m; ./{launch.RUN_SCRIPT} | bash -c {shlex.quote(PAGER)}"],
        cwd=case,
        capture_output=True,
        text=True,
        timeout=RUN_SECONDS,
    )
    assert by_hand.returncode == 0, by_hand.stderr
    assert not (case / "pager.signalled").exists()
    assert launch.ENDING_TAG in (case / launch.RUN_LOG).read_text()


# -- the grace a leftover gets, and Slurm's reason ---------------------------------------

# A leftover that winds down for a second once asked to end, then says so;
# and one that ignores SIGTERM, and says when it got it. Each says when it
# is ready to be asked.
WINDS_DOWN = """\
import signal, sys, time
def wind_down(*_):
    time.sleep(1)
    open("wound.down", "w").close()
    sys.exit(0)
signal.signal(signal.SIGTERM, wind_down)
open("ready.winds", "w").close()
time.sleep(600)
"""
IGNORES_SIGTERM = """\
import signal, time
signal.signal(signal.SIGTERM, lambda *_: open("asked.at", "w").write(repr(time.time())))
open("ready.ignores", "w").close()
while True:
    time.sleep(1)
"""


def test_a_leftover_has_its_grace_to_wind_down_before_it_is_killed(tmp_path, monkeypatch):
    monkeypatch.setattr(launch, "LEFTOVER_GRACE_SECONDS", 3)
    case = tmp_path / "case"
    case.mkdir()
    leftovers = [f"{sys.executable} -c {shlex.quote(code)} &" for code in (WINDS_DOWN, IGNORES_SIGTERM)]
    ready = "until [ -e ready.winds ] && [ -e ready.ignores ]; do sleep 0.01; done"
    launch.write_run_script(case, [*leftovers, ready])
    assert subprocess.run(["bash", str(case / launch.RUN_SCRIPT)], timeout=RUN_SECONDS).returncode == 0
    assert (case / "wound.down").exists()
    # What ignored SIGTERM was killed no sooner than the grace after it: the
    # time it noted comes a moment after the signal, which a busy machine
    # can make long; a kill without the grace comes within a second of it.
    asked = float((case / "asked.at").read_text())
    assert (case / launch.FINISHED_MARKER).stat().st_mtime - asked >= 2
    killed = [line for line in (case / launch.RUN_LOG).read_text().splitlines() if "SIGKILL" in line]
    assert len(killed) == 1 and "within 3 s of SIGTERM" in killed[0]


def test_a_native_run_inside_a_users_slurm_job_names_no_reason_of_slurms(tmp_path, monkeypatch):
    """Started from within a Slurm job of the user's own (SLURM_JOB_ID set),
    a native run ended by a signal says so, and names no reason of that
    job's output file: it is no job of this launch."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    case = tmp_path / "case"
    case.mkdir()
    (tmp_path / "slurm-42.out").write_text("*** JOB 42 ON node1 CANCELLED AT 2026-01-01T00:00:00 ***\n")
    # The command says it has started itself: a signal sent to the group
    # before then would reach its shell alone.
    launch.write_run_script(case, ["sh -c ': > started; exec sleep 600'"])
    env = {**os.environ, "SLURM_JOB_ID": "42", "SLURM_SUBMIT_DIR": str(tmp_path)}
    run = subprocess.Popen(["bash", str(case / launch.RUN_SCRIPT)], env=env, start_new_session=True)
    assert wait_until((case / "started").exists, PROMPT_SECONDS)
    # As Slurm, a shutdown or a kill of the run's group does.
    os.killpg(run.pid, signal.SIGTERM)
    assert run.wait(timeout=RUN_SECONDS) == 128 + signal.SIGTERM
    said = [line for line in (case / launch.RUN_LOG).read_text().splitlines() if "ended by" in line]
    assert said == ["Allrun.sh: ended by SIGTERM"]
