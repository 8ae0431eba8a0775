"""A CFD case configured without validation (the Python API's
set_skill_inputs) is still held against its mesh case by its run: a section
or a chord other than the mesh's fails the run, with its reason in the log
and in the review's note, and writes no forces."""

from __future__ import annotations

import pytest

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
NACA_4412 = "naca 4412 differs from the mesh's naca 2412"
CHORD_HALF = "chord 0.5 differs from the mesh's chord 1.0"


def run_reviewed(orv, skill, case):
    name = orv.set_skill_inputs("airfoil", skill, [case])["cases"][0]["case_name"]
    orv.run("airfoil", skill, [name])
    [reviewed] = orv.monitor_run("airfoil", skill, [name])["cases"]
    return name, reviewed["monitor_run"]


@pytest.mark.parametrize(
    ("inputs", "reason"),
    [
        ({"naca": "4412"}, NACA_4412),
        ({"chord": 0.5}, CHORD_HALF),
        ({"naca": " 4412", "chord": 0.5}, f"{NACA_4412}; {CHORD_HALF}"),
        # The mesh's own section and chord, written otherwise.
        ({"naca": " 2412 ", "chord": 1}, None),
    ],
    ids=["naca", "chord", "both", "agreeing"],
)
def test_a_cfd_run_fails_on_a_section_or_chord_other_than_its_meshs(orv, work_dir, fast_monitor, inputs, reason):
    mesh, review = run_reviewed(orv, MESH, {"inputs": {"naca": "2412", "chord": 1.0}})
    assert review["status"] == "pass"
    name, review = run_reviewed(orv, CFD, {"inputs": {"alpha_deg": 4.0, **inputs}, "prereq_case_name": mesh})
    forces = work_dir / name / "results" / "forces.json"
    run_log = (work_dir / name / "log_run.txt").read_text(encoding="utf-8")
    if reason is None:
        assert review["status"] == "pass" and review["note"] == f"Forces written to {name}/results/forces.json"
        assert forces.is_file() and "warning" not in run_log
    else:
        assert review["status"] == "fail" and review["note"] == f"Run failed: {reason} (see {name}/log_run.txt)"
        assert f"{CFD}: error: {reason}\n" in run_log and not forces.exists()
