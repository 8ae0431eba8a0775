"""`submit_run_batch`: checks before anything is written, the batch folder
and its script, the launch and what is left afterwards."""

from __future__ import annotations

import errno
import json
import os
import re
import stat
import subprocess
import types
from datetime import UTC, datetime, timedelta
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import batch_mode_error, make_skill, read_audit, wait_until

EMPTY_ERROR = "submit_run_batch() requires at least one staged case_name."
CASE_SCRIPT = "#!/bin/bash\necho ran >> ran.txt\n"


def _submit_hpc_job(self, *args, **kwargs):
    self.hpc_calls.append((args, kwargs))
    return self.hpc_output


def configured_env(install_agents, work: Path) -> types.SimpleNamespace:
    """Agent "uav" with skill "run-sim" and three cases configured in `work`."""
    work.mkdir()
    skill = make_skill("run-sim", tag="sim", _submit_hpc_job=_submit_hpc_job, hpc_calls=[], hpc_output=None)
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work))
    cases = orv.set_skill_inputs("uav", "run-sim", [{"inputs": {}} for _ in range(3)])["cases"]
    return types.SimpleNamespace(orv=orv, skill=skill, names=[c["case_name"] for c in cases], work=work)


@pytest.fixture
def env(install_agents, tmp_path):
    """configured_env in a working directory whose name holds a single quote."""
    return configured_env(install_agents, tmp_path / "it's work")


def stage(env, *names, script=True):
    for name in names:
        case = env.work / name
        (case / "run_batch_staged.json").write_text("{}\n")
        if script:
            (case / "Allrun.sh").write_text(CASE_SCRIPT)
            (case / "Allrun.sh").chmod(0o755)


def shell_word(path) -> str:
    return "'" + str(path).replace("'", "'\\''") + "'"


def wait_for_lines(path: Path, count: int) -> list[str]:
    """The lines of a file the detached batch writes, once it holds `count`."""
    wait_until(lambda: path.is_file() and len(path.read_text().splitlines()) >= count)
    return path.read_text().splitlines() if path.is_file() else []


@pytest.fixture
def no_programs(tmp_path, monkeypatch):
    """A search path without any program: a local launch fails at once."""
    empty = tmp_path / "no_programs"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


@pytest.mark.parametrize("mode", [None, "", "slurm"])
@pytest.mark.parametrize("names", [[], ["sim_0000"]])
def test_the_run_mode_is_checked_first(env, monkeypatch, mode, names):
    if mode is not None:
        monkeypatch.setenv("ORVANE_RUN_MODE", mode)
    stage(env, "uav_sim_0000")
    with pytest.raises(ValueError) as caught:
        env.orv.submit_run_batch("nobody", "run-sim", names)  # the agent is never resolved
    assert str(caught.value) == batch_mode_error(mode)
    assert not (env.work / "_run_batches").exists()
    assert (env.work / "uav_sim_0000" / "run_batch_staged.json").is_file()


@pytest.mark.parametrize(
    "mode, agent, skill, names, error, message",
    [
        (None, None, "run-sim", [], TypeError, "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        (None, "uav", ["run-sim"], [], TypeError, "Argument 'skill' has incorrect type (expected str, got list)"),
        (
            None,
            "uav",
            "run-sim",
            None,
            TypeError,
            "Argument 'case_names' has incorrect type (expected list, got NoneType)",
        ),
        ("native", "nobody", "run-sim", [], ValueError, EMPTY_ERROR),
        ("native", "nobody", "run-sim", ["sim_0000"], ValueError, "Unknown agent: nobody"),
        ("hpc", "uav", "nope", ["sim_0000"], ValueError, "Unknown skill `nope` for agent `uav`."),
        (
            "docker",
            "uav",
            "run-sim",
            ["sim_0000", "sim_0009"],
            ValueError,
            "Unknown case_name for agent `uav`: uav_sim_0009",
        ),
    ],
)
def test_argument_and_lookup_errors_leave_nothing_behind(env, monkeypatch, mode, agent, skill, names, error, message):
    if mode is not None:
        monkeypatch.setenv("ORVANE_RUN_MODE", mode)
    stage(env, *env.names)
    with pytest.raises(error) as caught:
        env.orv.submit_run_batch(agent, skill, names)
    assert str(caught.value) == message
    assert not (env.work / "_run_batches").exists()
    assert all((env.work / n / "run_batch_staged.json").is_file() for n in env.names)


@pytest.mark.parametrize(
    "broken, error, message",
    [
        (
            "no marker",
            ValueError,
            "Case `uav_sim_0001` is not staged for deferred batch launch. "
            "Call `run` with all intended case names in one `case_names` list.",
        ),
        (
            "no script",
            FileNotFoundError,
            "Case `uav_sim_0001` is missing its staged run script. "
            "Call `run` with all intended case names in one `case_names` list.",
        ),
        (
            "script is a directory",
            FileNotFoundError,
            "Case `uav_sim_0001` is missing its staged run script. "
            "Call `run` with all intended case names in one `case_names` list.",
        ),
        (
            "marker is a directory",
            ValueError,
            "Case `uav_sim_0001` is not staged for deferred batch launch. "
            "Call `run` with all intended case names in one `case_names` list.",
        ),
    ],
)
def test_an_unstaged_case_stops_the_launch_before_anything_is_written(env, monkeypatch, broken, error, message):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    a, b, c = env.names
    stage(env, a, c)
    if broken == "no script":
        stage(env, b, script=False)
    elif broken == "script is a directory":
        stage(env, b, script=False)
        (env.work / b / "Allrun.sh").mkdir()
    elif broken == "marker is a directory":
        stage(env, b)
        (env.work / b / "run_batch_staged.json").unlink()
        (env.work / b / "run_batch_staged.json").mkdir()
    with pytest.raises(error) as caught:
        env.orv.submit_run_batch("uav", "run-sim", [a, "sim_0001", c])  # short name: the message shows the full one
    assert str(caught.value) == message
    assert not (env.work / "_run_batches").exists()
    assert (env.work / a / "run_batch_staged.json").is_file()
    assert (env.work / c / "run_batch_staged.json").is_file()
    assert env.skill.case_dir == str(env.work / b)


def twice_and_once_script(folder: Path, twice: Path, once: Path) -> str:
    """The batch script of [twice, once, twice]."""
    pending, started = shell_word(folder / "batch_pending.json"), shell_word(folder / "batch_started.json")
    progress, progress_tmp = shell_word(folder / "batch_progress"), shell_word(folder / ".batch_progress.tmp")
    ended, ended_tmp = shell_word(folder / "batch_ended"), shell_word(folder / ".batch_ended.tmp")
    run = "run_case {} || batch_status=1".format
    begun = f"printf '%s\\n' {{}} > {progress_tmp} && mv -f -- {progress_tmp} {progress}".format
    return "\n".join(
        [
            "#!/bin/bash",
            "set -e",
            f"mv -f -- {pending} {started} 2>/dev/null || {{ [ -e {pending} ] && exit 1; exit 0; }}",
            "batch_status=0",
            # A signal that ends the batch is recorded with Slurm's reason,
            # passed on to its group and the running case waited for ...
            "case_pid=",
            "slurm_reason() {",
            "    case ${SLURM_JOB_ID-} in '' | *[!0-9]*) return 0 ;; esac",
            f'    reason=$(tail -c 65536 -- {shell_word(folder)}/"slurm-$SLURM_JOB_ID.out" 2>/dev/null '
            "| grep -ao '\\*\\*\\* JOB .* \\*\\*\\*' | tail -n 1) || :",
            '    if [ -n "$reason" ]; then printf \': %s\' "$reason"; '
            "else printf ', Slurm job %s' \"$SLURM_JOB_ID\"; fi",
            "}",
            "ended() {",
            "    trap '' HUP INT TERM",
            f"    {{ printf 'SIG%s' \"$1\"; slurm_reason; printf '\\n'; }} > {ended_tmp} "
            f"&& mv -f -- {ended_tmp} {ended} || :",
            '    [ -z "$case_pid" ] || kill -s "$1" "$case_pid" 2>/dev/null || :',
            '    [ -z "$case_pid" ] || wait "$case_pid" || :',
            '    exit "$2"',
            "}",
            "trap 'ended HUP 129' HUP",
            "trap 'ended INT 130' INT",
            "trap 'ended TERM 143' TERM",
            # ... which runs in the background, so that the trap runs at once.
            "run_case() {",
            "    ( cd \"$1\" && exec bash -lc './Allrun.sh' ) &",
            "    case_pid=$!",
            '    wait "$case_pid" && case_status=0 || case_status=$?',
            "    case_pid=",
            '    return "$case_status"',
            "}",
            # Each run's place is recorded as it begins ...
            f"{begun(0)} || :",
            run(shell_word(twice)),
            f"{begun(1)} || :",
            run(shell_word(once)),
            # ... and the case listed twice begins its last run without the
            # marker of the first.
            f"rm -f -- {shell_word(twice / 'run_finished.pid')} && {begun(2)} || batch_status=1",
            run(shell_word(twice)),
            'exit "$batch_status"',
            "",
        ]
    )


def test_native_launch_writes_the_batch_script_and_runs_it(env, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", " Native ")
    a, b, _ = env.names
    stage(env, a, b)
    audit_before = (env.work / "agent_workflow.json").read_bytes()
    started = datetime.now(UTC).replace(microsecond=0)

    record = env.orv.submit_run_batch("uav", "run-sim", ["sim_0000", b, a])

    assert list(record) == ["agent", "skill", "case_names", "batch_name", "submit_output"]
    assert record["agent"] == "uav" and record["skill"] == "run-sim"
    assert record["case_names"] == [a, b, a]
    assert record["submit_output"] == "Native batch launcher started successfully."
    match = re.fullmatch(r"uav_run_sim_(\d{8}T\d{6}Z)", record["batch_name"])
    assert match
    stamp = datetime.strptime(match.group(1), "%Y%m%dT%H%M%SZ").replace(tzinfo=UTC)
    assert started <= stamp <= datetime.now(UTC)

    batches = env.work / "_run_batches"
    assert os.listdir(batches) == [record["batch_name"]]
    folder = batches / record["batch_name"]
    script = folder / "Allrun.sh"
    assert stat.S_IMODE(script.stat().st_mode) == 0o755
    assert script.read_text(encoding="utf-8") == twice_and_once_script(folder, env.work / a, env.work / b)

    for name in (a, b):
        assert not (env.work / name / "run_batch_staged.json").exists()
    assert env.skill.case_dir == str(env.work / a)
    # The cases were staged by hand, so no run record names the batch.
    assert (env.work / "agent_workflow.json").read_bytes() == audit_before
    assert env.skill.hpc_calls == []
    # The batch really runs, once it has taken its launch record: the case
    # listed twice runs twice.
    assert wait_for_lines(env.work / a / "ran.txt", 2) == ["ran", "ran"]
    assert wait_for_lines(env.work / b / "ran.txt", 1) == ["ran"]
    assert sorted(p.name for p in folder.iterdir()) == [
        "Allrun.sh",
        "batch_process.json",
        "batch_progress",
        "batch_started.json",
    ]
    process = json.loads((folder / "batch_process.json").read_text())
    assert list(process) == ["host", "boot_id", "pgid", "leader_start_ticks", "pid_namespace", "time_namespace"]
    assert isinstance(process["pgid"], int) and isinstance(process["leader_start_ticks"], int)
    assert (process["pid_namespace"], process["time_namespace"]) == (
        os.readlink("/proc/self/ns/pid"),
        os.readlink("/proc/self/ns/time"),
    )
    assert (folder / "batch_progress").read_text() == "2\n"
    assert [case["case_name"] for case in json.loads((folder / "batch_started.json").read_text())["cases"]] == [a, b, a]

    with pytest.raises(ValueError, match="is not staged for deferred batch launch"):
        env.orv.submit_run_batch("uav", "run-sim", [a])


@pytest.mark.parametrize("output", ["Submitted batch job 12", {"job": 12}, 12, None])
def test_hpc_launch_hands_the_batch_folder_to_the_scheduler(env, monkeypatch, no_programs, output):
    monkeypatch.setenv("ORVANE_RUN_MODE", "HPC")
    env.skill.hpc_output = output
    a, b, c = env.names
    stage(env, a, b)
    record = env.orv.submit_run_batch("uav", "run-sim", [b, a])
    folder = env.work / "_run_batches" / record["batch_name"]
    assert env.skill.hpc_calls == [((), {"job_dir": str(folder)})]
    assert record["submit_output"] is output
    assert (folder / "Allrun.sh").is_file()
    assert record["case_names"] == [b, a]
    assert env.skill.case_dir == str(env.work / a)
    assert not any((env.work / n / "run_batch_staged.json").exists() for n in (a, b))
    # Nothing was started locally: with no program to find, a start would
    # have failed the call (see the test below).


def test_a_local_launch_that_cannot_start_fails_and_keeps_the_markers(env, monkeypatch, no_programs):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    a, b, _ = env.names
    stage(env, a, b)
    with pytest.raises(FileNotFoundError) as caught:
        env.orv.submit_run_batch("uav", "run-sim", [a, b])
    assert (caught.value.errno, caught.value.filename) == (errno.ENOENT, "bash")
    assert all((env.work / n / "run_batch_staged.json").is_file() for n in (a, b))


def test_a_failing_scheduler_submission_keeps_the_markers(env, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")

    def refuse(self, job_dir):
        raise RuntimeError("sbatch: queue closed")

    env.skill._submit_hpc_job = types.MethodType(refuse, env.skill)
    a, b, _ = env.names
    stage(env, a, b)
    with pytest.raises(RuntimeError, match="^sbatch: queue closed$"):
        env.orv.submit_run_batch("uav", "run-sim", [a, b])
    (folder,) = (env.work / "_run_batches").iterdir()
    assert (folder / "Allrun.sh").is_file()
    assert all((env.work / n / "run_batch_staged.json").is_file() for n in (a, b))


def stamp_folders(env, seconds) -> list[Path]:
    """Batch folders of the pair for the UTC seconds `seconds` from now."""
    now = datetime.now(UTC)
    return [
        env.work / "_run_batches" / f"uav_run_sim_{(now + timedelta(seconds=s)).strftime('%Y%m%dT%H%M%SZ')}"
        for s in seconds
    ]


def test_a_launch_whose_folder_name_is_taken_gets_one_of_its_own_in_the_same_second(env, monkeypatch):
    """Two launches in one second (or a resume in the second of a launch a
    stopped process left) each get a folder of their own: the stamp with a
    numbered suffix, which sorts after the folders made before it."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    a, b, _ = env.names
    stage(env, a, b)
    taken = stamp_folders(env, (0, 1))
    for folder in taken:
        folder.mkdir(parents=True)
        (folder / "Allrun.sh").write_text("#!/bin/bash\n")
    taken.append(taken[0].with_name(taken[0].name + "_002"))
    taken[-1].mkdir()

    record = env.orv.submit_run_batch("uav", "run-sim", [a, b])
    folder = env.work / "_run_batches" / record["batch_name"]
    assert folder not in taken
    assert re.fullmatch(r"uav_run_sim_\d{8}T\d{6}Z(_\d{3})?", folder.name)
    # In the first second: past the names it finds taken; in a later one, past all of them.
    assert folder.name in (taken[0].name + "_003", taken[1].name + "_002") or folder.name > taken[1].name
    assert (folder / "Allrun.sh").is_file() and (folder / "batch_pending.json").is_file()
    assert env.skill.hpc_calls == [((), {"job_dir": str(folder)})]
    assert all(folder.name > other.name for other in taken if other.name[:28] == folder.name[:28])


def test_many_launches_of_one_pair_in_one_second_each_get_a_folder_in_the_order_made(env, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    env.skill.hpc_output = "Submitted batch job 3"
    a, b, _ = env.names
    names = []
    for _ in range(12):
        stage(env, a, b)
        names.append(env.orv.submit_run_batch("uav", "run-sim", [a, b])["batch_name"])
    assert len(set(names)) == 12 and names == sorted(names)
    assert sorted(path.name for path in (env.work / "_run_batches").iterdir()) == names


def test_the_batch_script_goes_on_past_failing_and_missing_cases(env, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")  # the fake scheduler starts nothing: run the script here
    a, b, c = env.names
    stage(env, a, b, c)
    (env.work / a / "Allrun.sh").write_text(CASE_SCRIPT + "exit 4\n")
    record = env.orv.submit_run_batch("uav", "run-sim", [a, b, c])
    folder = env.work / "_run_batches" / record["batch_name"]
    for path in (env.work / b).iterdir():
        path.unlink()
    (env.work / b).rmdir()

    finished = subprocess.run(["bash", "./Allrun.sh"], cwd=folder, capture_output=True, timeout=30)

    assert finished.returncode != 0
    assert (env.work / a / "ran.txt").read_text() == "ran\n"
    assert (env.work / c / "ran.txt").read_text() == "ran\n"
    # Its progress names the last case it began.
    assert sorted(p.name for p in folder.iterdir()) == ["Allrun.sh", "batch_progress", "batch_started.json"]
    assert (folder / "batch_progress").read_text() == "2\n"


# -- what a later launch finds of a launch a stopped process left --------------


def staged_by_orvane(env, *names):
    """Staged as a multi-case `run` stages them: files, and the run record."""
    stage(env, *names)
    for name in names:
        env.orv._bind_existing_case_dir("uav", env.skill, name)
        env.orv._record_workflow_phase("uav", "run-sim", env.skill, "run", {"status": "staged"})


def launched_and_stopped(env, names, markers_removed: int = 0) -> Path:
    """Launches `names` to the fake scheduler (which starts nothing) and stops
    the call once the submission is made and `markers_removed` staging markers
    are gone, as a process killed there would. Returns the batch folder."""
    binds_after_submit, submitted_before = [], len(env.skill.hpc_calls)

    def bind(self, case_dir):
        if len(self.hpc_calls) > submitted_before:
            binds_after_submit.append(case_dir)
            if len(binds_after_submit) > markers_removed:
                raise RuntimeError("stopped")
        type(self).bind_case_dir(self, case_dir)

    env.skill.bind_case_dir = types.MethodType(bind, env.skill)
    try:
        with pytest.raises(RuntimeError, match="^stopped$"):
            env.orv.submit_run_batch("uav", "run-sim", names)
    finally:
        del env.skill.bind_case_dir
    ((_, submitted),) = env.skill.hpc_calls[submitted_before:]
    return Path(submitted["job_dir"])


def run_batch_script(folder: Path, **env: str) -> int:
    """Runs a batch folder's script as the scheduler would, with `env` added."""
    return subprocess.run(
        ["bash", "./Allrun.sh"], cwd=folder, capture_output=True, timeout=30, env={**os.environ, **env}
    ).returncode


def states(orv, names) -> list[str]:
    answered = orv._launch_states("uav", "run-sim", names)
    return [answered[name]["state"] for name in names]


def ran(env, names) -> list[list[str]]:
    return [
        (env.work / n / "ran.txt").read_text().splitlines() if (env.work / n / "ran.txt").exists() else []
        for n in names
    ]


@pytest.mark.parametrize("spelling", ["same", "through a link"])
@pytest.mark.parametrize("started", [False, True])
def test_a_later_launch_gives_up_a_batch_not_yet_started_and_refuses_one_that_started(
    env, monkeypatch, started, spelling
):
    """The stopped launch's job still queued, or started, when another launch
    of its cases comes: each case runs once."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    a, b, c = env.names
    staged_by_orvane(env, a, b, c)
    folder = launched_and_stopped(env, [a, "sim_0001", c])
    assert sorted(p.name for p in folder.iterdir()) == ["Allrun.sh", "batch_pending.json"]
    assert {read_audit(env.work)["cases"][n]["phases"]["run"]["batch_name"] for n in (a, b, c)} == {folder.name}
    if started:
        assert run_batch_script(folder) == 0  # the job ran before the next launch looked

    # A restarted server may reach the same working directory by another path.
    later = env.orv
    if spelling == "through a link":
        link = env.work.parent / "link to work"
        link.symlink_to(env.work)
        later = orvane_module.Orvane(str(link))
    # Nothing tells whether the queued job is gone: it may start until a
    # launch of its cases gives it up, so a launch of them is what they
    # need; one that started runs them.
    assert states(later, [a, b, c]) == ["in_flight" if started else "batch_not_handed_over"] * 3
    record = "batch_started.json" if started else "batch_pending.json"
    progress = ["batch_progress"] if started else []  # the place of each case it began
    assert sorted(p.name for p in folder.iterdir()) == ["Allrun.sh", *progress, record]
    if started:
        with pytest.raises(RuntimeError, match="while a launch of each is still in flight"):
            later.submit_run_batch("uav", "run-sim", [a, b, c])
    else:
        again = later.submit_run_batch("uav", "run-sim", [a, b, c])
        assert sorted(p.name for p in folder.iterdir()) == ["Allrun.sh", "batch_abandoned.json"]
        assert run_batch_script(env.work / "_run_batches" / again["batch_name"]) == 0
        assert run_batch_script(folder) == 0  # the old job starts late and runs nothing
    assert ran(env, [a, b, c]) == [["ran"]] * 3


@pytest.mark.parametrize(
    "marker",
    [b'{"script": "Allrun.sh", "staged_at": "2024-05-01T10:00:00+00:00"}\n', b"[1, 2]\n", b"\xff\xfe", b""],
    ids=["object", "list", "no-utf-8", "empty"],
)
def test_the_launch_record_names_the_cases_and_the_markers_stay_the_skills(env, monkeypatch, marker):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    a, b, _ = env.names
    staged_by_orvane(env, a, b)
    for name in (a, b):
        (env.work / name / "run_batch_staged.json").write_bytes(marker)
    folder = launched_and_stopped(env, [b, a, b])
    assert [(env.work / name / "run_batch_staged.json").read_bytes() for name in (a, b)] == [marker, marker]
    assert json.loads((folder / "batch_pending.json").read_text()) == {
        "cases": [{"case_name": b}, {"case_name": a}, {"case_name": b}]
    }


@pytest.mark.parametrize("started", [False, True])
def test_a_later_launch_over_the_file_system_mounted_again_recognises_its_batch(
    install_agents, coarse_filesystem, monkeypatch, started
):
    """The stopped launch's job still queued, or started, when the working
    directory comes back under another device number: the cases run once."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    env = configured_env(install_agents, coarse_filesystem.mount_point / "work")
    staged_by_orvane(env, *env.names)
    folder = launched_and_stopped(env, env.names)
    device = os.stat(env.work).st_dev
    coarse_filesystem.remount_elsewhere()
    assert os.stat(env.work).st_dev != device
    if started:
        assert run_batch_script(folder) == 0

    later = orvane_module.Orvane(str(env.work))  # the restarted server
    assert states(later, env.names) == ["in_flight" if started else "batch_not_handed_over"] * len(env.names)
    if not started:
        # Launched again, as the resume goes on to do; the old job starts late.
        again = later.submit_run_batch("uav", "run-sim", env.names)
        assert sorted(p.name for p in folder.iterdir()) == ["Allrun.sh", "batch_abandoned.json"]
        assert run_batch_script(env.work / "_run_batches" / again["batch_name"]) == 0
        assert run_batch_script(folder) == 0
    assert ran(env, env.names) == [["ran"]] * len(env.names)


@pytest.mark.parametrize(
    "record, restart_count, runs",
    [("started", None, 1), ("started", "0", 1), ("started", "1", 1), ("abandoned", "1", 0)],
)
def test_a_batch_script_started_again_never_runs_its_cases_again(env, monkeypatch, record, restart_count, runs):
    """A job started again (as Slurm starts a requeued one: from its start,
    SLURM_RESTART_COUNT set, the launch record taken by the first start)
    runs none of its cases: a later launch of them may be running."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    a, b, _ = env.names
    staged_by_orvane(env, a, b)
    folder = launched_and_stopped(env, [a, b])
    if record == "started":
        assert run_batch_script(folder) == 0
    else:
        env.orv.submit_run_batch("uav", "run-sim", [a, b])  # gives the stopped launch's batch up

    requeued = {} if restart_count is None else {"SLURM_RESTART_COUNT": restart_count}
    assert run_batch_script(folder, **requeued) == 0
    assert ran(env, [a, b]) == [["ran"] * runs] * 2
    progress = ["batch_progress"] if record == "started" else []  # from its first start
    assert sorted(p.name for p in folder.iterdir()) == ["Allrun.sh", *progress, f"batch_{record}.json"]


def test_the_batch_record_decides_whatever_markers_a_stopped_launch_removed(env, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    a, b, c = env.names
    staged_by_orvane(env, a, b, c)
    folder = launched_and_stopped(env, [a, b, c], markers_removed=1)
    assert [(env.work / n / "run_batch_staged.json").is_file() for n in (a, b, c)] == [False, True, True]
    assert states(env.orv, [a, b, c]) == ["batch_not_handed_over"] * 3
    assert run_batch_script(folder) == 0  # the queued job starts
    assert states(env.orv, [a, b, c]) == ["in_flight"] * 3


def test_a_batch_of_an_earlier_staging_of_the_same_cases_does_not_count(env, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    a, b, _ = env.names
    staged_by_orvane(env, a, b)
    earlier = launched_and_stopped(env, [a, b])
    assert run_batch_script(earlier) == 0
    assert states(env.orv, [a, b]) == ["in_flight"] * 2

    for name in (a, b):
        (env.work / name / "run_finished.pid").write_text("1\n")  # the earlier runs ended
    staged_by_orvane(env, a, b)  # staged again: a new launch of each, with no batch yet
    assert states(env.orv, [a, b]) == ["not_launched"] * 2
    later = launched_and_stopped(env, [a, b])
    assert states(env.orv, [a, b]) == ["batch_not_handed_over"] * 2
    assert (earlier / "batch_started.json").is_file() and (later / "batch_pending.json").is_file()


@pytest.mark.parametrize("case_names, error", [([None], TypeError), ([7], TypeError)])
def test_launch_states_take_case_names_as_text(env, case_names, error):
    with pytest.raises(error):
        env.orv._launch_states("uav", "run-sim", case_names)
    assert env.orv._launch_states("uav", "run-sim", ["sim_0009", "uav_sim_0009"]) == {
        "uav_sim_0009": {"state": "not_launched", "launched": False, "run_status": None}
    }
