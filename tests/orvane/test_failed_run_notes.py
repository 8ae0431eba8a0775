"""A failed run's review names the reason its log gives: the last error its
compute module reported or the last line of an uncaught exception, from the
latest run only; a missing or unreadable log still gives a sensible note,
and a log that is no regular file (a FIFO, a device) is never read."""

from __future__ import annotations

import json
import os
import re
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from tests.helpers import CHILD_SECONDS, case_call_apart, wait_until
from veldra_airfoil import AirfoilAgent
from veldra_base import launch, runlog

MESH, CFD, GEOMETRY, LIFT = "generate-cfd-mesh", "run-cfd-simulation", "generate-wing-geometry", "estimate-wing-lift"
STARTED = "] Allrun.sh started"


def configure(orv, agent, skill, case):
    return orv.set_skill_inputs(agent, skill, [case])["cases"][0]["case_name"]


def finished_geometry(orv):
    name = configure(orv, "wing", GEOMETRY, {"inputs": {}})
    orv.run("wing", GEOMETRY, [name])
    assert orv.monitor_run("wing", GEOMETRY, [name])["cases"][0]["monitor_run"]["status"] == "pass"
    return name


def mesh_growing_by(growth_rate, by_hand=False):
    """A mesh case whose growth rate the run refuses; `by_hand`, written
    into its parameter file as another program would, for a number Orvane
    itself refuses to keep."""

    def prepare(orv, work_dir):
        name = configure(orv, "airfoil", MESH, {"inputs": {"naca": "2412"}})
        if by_hand:
            path = work_dir / name / "advanced_parameters.json"
            document = json.loads(path.read_text())
            document[MESH]["growth_rate"]["value"] = growth_rate
            path.write_text(json.dumps(document, indent=2))
        else:
            orv.set_skill_advanced_parameters(
                "airfoil", MESH, [{"case_name": name, "updates": {"growth_rate": growth_rate}}]
            )
        return name, f"growth_rate must be greater than 1 and at most 10, got {growth_rate!r}"

    return prepare


def lift_slope_corrected_by(correction):
    def prepare(orv, work_dir):
        mesh = configure(orv, "airfoil", MESH, {"inputs": {}})
        orv.run("airfoil", MESH, [mesh])
        assert orv.monitor_run("airfoil", MESH, [mesh])["cases"][0]["monitor_run"]["status"] == "pass"
        name = configure(orv, "airfoil", CFD, {"inputs": {}, "prereq_case_name": mesh})
        orv.set_skill_advanced_parameters(
            "airfoil", CFD, [{"case_name": name, "updates": {"lift_slope_correction": correction}}]
        )
        return name, f"lift_slope_correction must be above 0 and at most 2, got {correction!r}"

    return prepare


def shortened(reason):
    """A reason as the note quotes it: cut to its first 200 characters."""
    return reason if len(reason) <= runlog.MAX_ERROR_CHARS else reason[: runlog.MAX_ERROR_CHARS - 3] + "..."


def geometry_without_span(orv, work_dir):
    """The run dies of an exception no check foresaw."""
    name = configure(orv, "wing", LIFT, {"inputs": {}, "prereq_case_name": finished_geometry(orv)})
    (work_dir / name / "geometry.json").write_text("{}\n")
    return name, "KeyError: 'span'"


@pytest.mark.parametrize(
    ("agent", "skill", "prepare"),
    [
        ("airfoil", MESH, mesh_growing_by(1.0)),
        ("airfoil", MESH, mesh_growing_by(1e308)),
        ("airfoil", MESH, mesh_growing_by(10**400, by_hand=True)),
        ("airfoil", CFD, lift_slope_corrected_by(1e308)),
        ("airfoil", CFD, lift_slope_corrected_by(-1.0)),
        ("wing", LIFT, geometry_without_span),
    ],
    ids=["growth-1", "growth-1e308", "growth-10**400", "lift-slope-1e308", "lift-slope-negative", "exception"],
)
def test_a_failed_run_is_reviewed_with_the_error_of_its_log(orv, work_dir, fast_monitor, agent, skill, prepare):
    name, reason = prepare(orv, work_dir)
    orv.run(agent, skill, [name])
    [case] = orv.monitor_run(agent, skill, [name])["cases"]
    assert case["monitor_run"]["status"] == "fail"
    assert case["monitor_run"]["note"] == f"Run failed: {shortened(reason)} (see {name}/log_run.txt)"
    assert reason in (work_dir / name / "log_run.txt").read_text()


def failing_again(orv, work_dir, name, monkeypatch):
    """The re-run's compute refuses its growth rate."""
    orv.set_skill_advanced_parameters("airfoil", MESH, [{"case_name": name, "updates": {"growth_rate": 1.0}}])
    orv.run("airfoil", MESH, [name])
    return re.escape("Run failed: growth_rate must be greater than 1 and at most 10, got 1.0")


def killed_again(orv, work_dir, name, monkeypatch):
    """The re-run's compute (a `sleep` standing in for it) is killed with
    SIGKILL; the run script is not, and leaves its marker."""
    skill = orv.agents["airfoil"].get_skill(MESH)
    monkeypatch.setattr(
        skill, "build_run_commands", lambda: ["sleep 300", *type(skill).build_run_commands(skill)], raising=False
    )
    orv.run("airfoil", MESH, [name])
    group = json.loads((work_dir / name / "run_job.json").read_text())["pgid"]
    computes = []
    assert wait_until(lambda: computes.extend(group_members(group, "sleep")) or computes)
    os.kill(computes[0], signal.SIGKILL)
    return "Run failed: .*Killed.*sleep 300"


def group_members(group: int, command: str) -> list[int]:
    """The processes of a process group that run `command`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat_line = Path("/proc", pid, "stat").read_text()
        except OSError:
            continue
        name, _, rest = stat_line[stat_line.find("(") + 1 :].rpartition(")")
        if name == command and int(rest.split()[2]) == group:
            found.append(int(pid))
    return found


@pytest.mark.parametrize("rerun", [failing_again, killed_again], ids=["compute fails", "compute killed"])
def test_a_re_run_is_judged_by_its_own_outcome_not_by_the_results_before_it(
    orv, work_dir, fast_monitor, monkeypatch, rerun
):
    name = configure(orv, "airfoil", MESH, {"inputs": {"naca": "2412"}})
    orv.run("airfoil", MESH, [name])
    assert orv.monitor_run("airfoil", MESH, [name])["cases"][0]["monitor_run"]["status"] == "pass"
    reason = rerun(orv, work_dir, name, monkeypatch)
    [case] = orv.monitor_run("airfoil", MESH, [name])["cases"]
    assert case["monitor_run"]["status"] == "fail"
    assert re.fullmatch(reason + re.escape(f" (see {name}/log_run.txt)"), case["monitor_run"]["note"])
    assert not (work_dir / name / "mesh" / "airfoil.dat").exists()


def log(*runs: list[str]) -> str:
    """A log of consecutive runs, each the lines written after its start."""
    return "".join(
        f"[2026-01-01T00:00:0{i}Z{STARTED}\n" + "".join(f"{line}\n" for line in lines) for i, lines in enumerate(runs)
    )


TRACEBACK = [
    "Traceback (most recent call last):",
    '  File "compute.py", line 3, in <module>',
    "    run()",
    "    ~~~^^",
    "ZeroDivisionError: float division by zero",
]


@pytest.mark.parametrize(
    ("text", "reason"),
    [
        (log([f"{MESH}: error: NACA code `24x2` is not a 4-digit code"]), "NACA code `24x2` is not a 4-digit code"),
        (log(TRACEBACK), "ZeroDivisionError: float division by zero"),
        # Of a chained exception, the one that ended the run.
        (
            log(
                [
                    "Traceback (most recent call last):",
                    "  x",
                    "KeyError: 'a'",
                    "",
                    "During handling of the above exception, another exception occurred:",
                    "",
                    *TRACEBACK,
                ]
            ),
            "ZeroDivisionError: float division by zero",
        ),
        (log([f"{MESH}: error: first", "warning: something", f"{MESH}: error: second"]), "second"),
        # An earlier run's error (or a prerequisite's, whose log the case copied) is not this run's.
        (log([f"{MESH}: error: old reason"], [f"{MESH}: error: new reason"]), "new reason"),
        (
            log(TRACEBACK, ["Allrun.sh: docker run failed with status 125; see the message above."]),
            "Allrun.sh: docker run failed with status 125; see the message above.",
        ),
        # No error reported: the last line that is not the module's own report.
        (
            log(["docker: Error response from daemon: no such image", f"{MESH}: wrote mesh/airfoil.dat"]),
            "docker: Error response from daemon: no such image",
        ),
        # Nor the run script's word on what the commands left running, which it ended.
        (
            log(
                ["solver crashed", f"{launch.ENDING_TAG}4242 (`sleep`), which its commands left running: SIGTERM sent"]
            ),
            "solver crashed",
        ),
        (log([f"{MESH}: wrote mesh/airfoil.dat"]), None),
        (log([]), None),
        ("", None),
        (log([f"{MESH}: error: " + "x" * 500]), "x" * 197 + "..."),
    ],
)
def test_the_reason_is_the_last_error_of_the_latest_run(text, reason):
    assert runlog.last_error(text, MESH, STARTED, launch.ENDING_TAG) == reason


@pytest.fixture
def finished_mesh_case(tmp_path):
    """The mesh skill bound to a case whose run ended without its outputs."""
    skill = AirfoilAgent().get_skill(MESH)
    (tmp_path / "case_info.json").write_text(json.dumps({"inputs": {}}))
    (tmp_path / "run_finished.pid").write_text("1\n")
    skill.bind_case_dir(tmp_path)
    return skill


@pytest.mark.parametrize(
    ("make_log", "note"),
    [
        (None, "Run failed: mesh/airfoil.dat was not written, and the run left no log_run.txt"),
        (
            lambda path: path.symlink_to(path.name),
            "Run failed: mesh/airfoil.dat was not written; log_run.txt cannot be "
            "read (Too many levels of symbolic links)",
        ),
        (lambda path: path.write_text(log([])), "Run failed: mesh/airfoil.dat was not written (see log_run.txt)"),
        (
            lambda path: path.write_bytes(b"x" * runlog.TAIL_BYTES + log([f"{MESH}: error: \xff"]).encode("latin-1")),
            "Run failed: \ufffd (see log_run.txt)",
        ),
    ],
)
def test_the_note_says_what_the_log_allows(finished_mesh_case, make_log, note):
    if make_log is not None:
        make_log(finished_mesh_case._case_path("log_run.txt"))
    assert finished_mesh_case.review_run() == {"status": "fail", "note": note}


# The review of one mesh case, as a child process runs it.
REVIEW = """
import json, resource, sys
from veldra_airfoil import AirfoilAgent
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
skill = AirfoilAgent().get_skill("generate-cfd-mesh")
skill.bind_case_dir(sys.argv[1])
print(json.dumps(getattr(skill, sys.argv[2])()))
"""
# What a child needs only to run brenvik's modules under the sanitizer,
# which a limit on its address space would not let start.
SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def review_apart(case_dir, review="review_run"):
    """The review in a child process with a deadline and 1 GiB of address
    space, so that a review that blocks or reads without end fails the test
    instead of hanging the suite or filling the memory."""
    env = {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}
    try:
        done = subprocess.run(
            [sys.executable, "-c", REVIEW, str(case_dir), review],
            env=env,
            capture_output=True,
            text=True,
            timeout=CHILD_SECONDS,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the review did not answer within {CHILD_SECONDS} s")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def make_socket(path):
    os.mknod(path, 0o600 | stat.S_IFSOCK)


@pytest.mark.parametrize(
    ("make_log", "kind"),
    [
        (os.mkfifo, "a FIFO"),
        (lambda path: path.symlink_to("/dev/zero"), "a character device"),
        (lambda path: path.mkdir(), "a directory"),
        (make_socket, "a socket"),
    ],
    ids=["fifo", "dev-zero", "directory", "socket"],
)
def test_a_log_that_is_no_regular_file_is_never_read(finished_mesh_case, make_log, kind):
    make_log(finished_mesh_case._case_path("log_run.txt"))
    assert review_apart(finished_mesh_case.case_dir) == {
        "status": "fail",
        "note": f"Run failed: mesh/airfoil.dat was not written; log_run.txt is not a regular file ({kind})",
    }


@pytest.mark.parametrize(
    "make_analysis",
    [
        os.mkfifo,
        lambda path: path.symlink_to("/dev/zero"),
        lambda path: path.write_text('{"skill": "generate-cfd-mesh", "metrics": {}, "pad": "' + "x" * (1 << 21) + '"}'),
    ],
    ids=["fifo", "dev-zero", "oversized"],
)
def test_an_analysis_file_that_is_no_analysis_is_never_read_whole(finished_mesh_case, make_analysis):
    path = finished_mesh_case._case_path("analysis.json")
    make_analysis(path)
    assert review_apart(finished_mesh_case.case_dir, "review_analyze") == {
        "status": "fail",
        "note": f"No analysis results in {path}",
        "metrics": {},
        "outputs": [],
    }


def test_monitor_run_answers_for_a_run_whose_log_became_a_fifo(orv, work_dir):
    name, _ = mesh_growing_by(1.0)(orv, work_dir)
    orv.run("airfoil", MESH, [name])
    case_dir = work_dir / name
    assert wait_until(lambda: (case_dir / "run_finished.pid").exists())
    (case_dir / "log_run.txt").unlink()
    os.mkfifo(case_dir / "log_run.txt")
    case = case_call_apart(work_dir, "monitor_run", "airfoil", MESH, name, CHILD_SECONDS)
    assert case["monitor_run"]["status"] == "fail"
    assert case["monitor_run"]["note"] == (
        f"Run failed: mesh/airfoil.dat was not written; {name}/log_run.txt is not a regular file (a FIFO)"
    )
