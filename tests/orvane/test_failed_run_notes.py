"""A failed run's review names the reason its log gives: the last error its
compute module reported or the last line of an uncaught exception, from the
latest run only; a missing or unreadable log still gives a sensible note."""

from __future__ import annotations

import json

import pytest

from veldra_airfoil import AirfoilAgent
from veldra_base import runlog

MESH, GEOMETRY, LIFT = "generate-cfd-mesh", "generate-wing-geometry", "estimate-wing-lift"
STARTED = "] Allrun.sh started"


def configure(orv, agent, skill, case):
    return orv.set_skill_inputs(agent, skill, [case])["cases"][0]["case_name"]


def finished_geometry(orv):
    name = configure(orv, "wing", GEOMETRY, {"inputs": {}})
    orv.run("wing", GEOMETRY, [name])
    assert orv.monitor_run("wing", GEOMETRY, [name])["cases"][0]["monitor_run"]["status"] == "pass"
    return name


def cells_that_cannot_grow(orv, work_dir):
    name = configure(orv, "airfoil", MESH, {"inputs": {"naca": "2412"}})
    orv.set_skill_advanced_parameters("airfoil", MESH, [{"case_name": name, "updates": {"growth_rate": 1.0}}])
    return name, "growth_rate must be greater than 1, got 1.0"


def warm_start_from_nowhere(orv, work_dir):
    name = configure(orv, "wing", LIFT, {"inputs": {}, "prereq_case_name": finished_geometry(orv)})
    orv.set_skill_advanced_parameters("wing", LIFT,
                                      [{"case_name": name, "updates": {"initialize_from": "wing_lift_0042"}}])
    return name, "initialize_from names case wing_lift_0042, which has no lift.json yet"


def geometry_without_span(orv, work_dir):
    """The run dies of an exception no check foresaw."""
    name = configure(orv, "wing", LIFT, {"inputs": {}, "prereq_case_name": finished_geometry(orv)})
    (work_dir / name / "geometry.json").write_text("{}\n")
    return name, "KeyError: 'span'"


@pytest.mark.parametrize(
    ("agent", "skill", "prepare"),
    [("airfoil", MESH, cells_that_cannot_grow), ("wing", LIFT, warm_start_from_nowhere),
     ("wing", LIFT, geometry_without_span)],
)
def test_a_failed_run_is_reviewed_with_the_error_of_its_log(orv, work_dir, fast_monitor, agent, skill, prepare):
    name, reason = prepare(orv, work_dir)
    orv.run(agent, skill, [name])
    [case] = orv.monitor_run(agent, skill, [name])["cases"]
    assert case["monitor_run"]["status"] == "fail"
    assert case["monitor_run"]["note"] == f"Run failed: {reason} (see {name}/log_run.txt)"
    assert reason in (work_dir / name / "log_run.txt").read_text()


def log(*runs: list[str]) -> str:
    """A log of consecutive runs, each the lines written after its start."""
    return "".join(f"[2026-01-01T00:00:0{i}Z{STARTED}\n" + "".join(f"{line}\n" for line in lines)
                   for i, lines in enumerate(runs))


TRACEBACK = ["Traceback (most recent call last):", '  File "compute.py", line 3, in <module>',
             "    run()", "    ~~~^^", "ZeroDivisionError: float division by zero"]


@pytest.mark.parametrize(
    ("text", "reason"),
    [
        (log([f"{MESH}: error: NACA code `24x2` is not a 4-digit code"]), "NACA code `24x2` is not a 4-digit code"),
        (log(TRACEBACK), "ZeroDivisionError: float division by zero"),
        # Of a chained exception, the one that ended the run.
        (log(["Traceback (most recent call last):", "  x", "KeyError: 'a'", "",
              "During handling of the above exception, another exception occurred:", "", *TRACEBACK]),
         "ZeroDivisionError: float division by zero"),
        (log([f"{MESH}: error: first", "warning: something", f"{MESH}: error: second"]), "second"),
        # An earlier run's error (or a prerequisite's, whose log the case copied) is not this run's.
        (log([f"{MESH}: error: old reason"], [f"{MESH}: error: new reason"]), "new reason"),
        (log(TRACEBACK, ["Allrun.sh: docker run failed with status 125; see the message above."]),
         "Allrun.sh: docker run failed with status 125; see the message above."),
        # No error reported: the last line that is not the module's own report.
        (log(["docker: Error response from daemon: no such image", f"{MESH}: wrote mesh/airfoil.dat"]),
         "docker: Error response from daemon: no such image"),
        (log([f"{MESH}: wrote mesh/airfoil.dat"]), None),
        (log([]), None),
        ("", None),
        (log([f"{MESH}: error: " + "x" * 500]), "x" * 197 + "..."),
    ],
)
def test_the_reason_is_the_last_error_of_the_latest_run(text, reason):
    assert runlog.last_error(text, MESH, STARTED) == reason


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
        (lambda path: path.mkdir(), "Run failed: mesh/airfoil.dat was not written; log_run.txt cannot be read "
                                    "(Is a directory)"),
        (lambda path: path.write_text(log([])), "Run failed: mesh/airfoil.dat was not written (see log_run.txt)"),
        (lambda path: path.write_bytes(b"x" * runlog.TAIL_BYTES + log([f"{MESH}: error: \xff"]).encode("latin-1")),
         "Run failed: \ufffd (see log_run.txt)"),
    ],
)
def test_the_note_says_what_the_log_allows(finished_mesh_case, make_log, note):
    if make_log is not None:
        make_log(finished_mesh_case._case_path("log_run.txt"))
    assert finished_mesh_case.review_run() == {"status": "fail", "note": note}
