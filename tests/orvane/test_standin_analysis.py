"""The stand-ins' analysis over real runs: it replaces whatever stands at
analysis.json without opening it, records the parameter values it used,
and names in the note the one-call overrides it does not use."""

from __future__ import annotations

import json
import os

import pytest

from tests.helpers import case_call_apart, finished_case

MESH, CFD, GEOMETRY, LIFT = "generate-cfd-mesh", "run-cfd-simulation", "generate-wing-geometry", "estimate-wing-lift"
# Only tells a hang from a slow machine.
CHILD_SECONDS = 120


def analysis(work_dir, name):
    return json.loads((work_dir / name / "analysis.json").read_text(encoding="utf-8"))


@pytest.fixture
def cfd_case(orv, fast_monitor):
    mesh = finished_case(orv, "airfoil", MESH, {"inputs": {"naca": "2412"}})
    return finished_case(orv, "airfoil", CFD, {"inputs": {"alpha_deg": 3.0}, "prereq_case_name": mesh})


@pytest.fixture
def lift_case(orv, fast_monitor):
    geometry = finished_case(orv, "wing", GEOMETRY, {"inputs": {}})
    return finished_case(orv, "wing", LIFT, {"inputs": {"alpha_deg": 4.0}, "prereq_case_name": geometry})


def analyze_apart(work_dir, skill, name):
    return case_call_apart(work_dir, "analyze", "airfoil", skill, name, CHILD_SECONDS)["review_analyze"]


@pytest.mark.parametrize("make_entry", [os.mkfifo, lambda path: path.symlink_to("/dev/zero")], ids=["fifo", "dev-zero"])
def test_an_odd_entry_at_the_analysis_file_is_replaced_by_the_analysis(orv, work_dir, cfd_case, make_entry):
    expected = orv.analyze("airfoil", CFD, [cfd_case])["cases"][0]["review_analyze"]
    path = work_dir / cfd_case / "analysis.json"
    path.unlink()
    make_entry(path)
    assert analyze_apart(work_dir, CFD, cfd_case) == expected
    assert path.is_file() and not path.is_symlink()
    assert analysis(work_dir, cfd_case)["metrics"] == expected["metrics"]
    assert [entry.name for entry in path.parent.iterdir() if ".tmp-" in entry.name] == []


def test_a_directory_at_the_analysis_file_fails_the_analysis_and_stays(work_dir, cfd_case):
    path = work_dir / cfd_case / "analysis.json"
    path.mkdir()
    assert analyze_apart(work_dir, CFD, cfd_case) == {
        "phase": "review_analyze",
        "status": "fail",
        "note": f"[Errno 21] Is a directory: '{cfd_case}/analysis.json'",
    }
    assert path.is_dir() and list(path.iterdir()) == []
    assert [entry.name for entry in path.parent.iterdir() if ".tmp-" in entry.name] == []


UNUSED = "; the analysis did not use the override"


@pytest.mark.parametrize(
    ("overrides", "unused", "suffix"),
    [
        (None, [], ""),
        ({"lift_slope_correction": 5.0}, ["lift_slope_correction"], f"{UNUSED} lift_slope_correction"),
        ({"lift_slope_correction": 1.0}, [], ""),
        (
            {"report_precision": 2, "lift_slope_correction": 0.5, "solver_name": "panel"},
            ["solver_name", "lift_slope_correction"],
            f"{UNUSED}s solver_name, lift_slope_correction",
        ),
    ],
    ids=["none", "run-parameter", "the-case's-own-value", "several"],
)
def test_the_note_names_the_overrides_the_analysis_does_not_use(orv, work_dir, cfd_case, overrides, unused, suffix):
    review = orv.analyze("airfoil", CFD, [cfd_case], overrides)["cases"][0]["review_analyze"]
    precision = (overrides or {}).get("report_precision", 4)
    metrics = review["metrics"]
    assert review["status"] == "pass"
    assert review["note"] == (
        f"Lift per unit span {metrics['lift_per_span']} N/m at {metrics['velocity']} m/s (CL {metrics['cl']})" + suffix
    )
    # The lift is the run's, whatever the overrides.
    forces = json.loads((work_dir / cfd_case / "results" / "forces.json").read_text())
    assert metrics["cl"] == round(forces["cl"], precision)
    recorded = analysis(work_dir, cfd_case)
    assert recorded["used_parameters"] == {"report_precision": precision}
    assert recorded["unused_overrides"] == unused
    assert orv.review_analyze("airfoil", CFD, cfd_case)["review_analyze"]["note"] == review["note"]


def test_the_analysis_file_shows_the_density_that_gave_the_lift(orv, work_dir, lift_case):
    geometry = json.loads((work_dir / lift_case / "geometry.json").read_text())
    cl = json.loads((work_dir / lift_case / "lift.json").read_text())["cl"]
    for overrides, density, speed in [
        (None, 1.225, 50.0),
        ({"air_density": 0.9}, 0.9, 50.0),
        ({"reference_speed": 70, "air_density": 1.1}, 1.1, 70.0),
    ]:
        [case] = orv.analyze("wing", LIFT, [lift_case], overrides)["cases"]
        recorded = analysis(work_dir, lift_case)
        assert recorded["used_parameters"] == {"air_density": density, "reference_speed": speed, "report_precision": 4}
        assert recorded["unused_overrides"] == []
        lift = round(0.5 * density * speed**2 * geometry["area"] * cl, 4)
        assert recorded["metrics"]["lift"] == case["review_analyze"]["metrics"]["lift"] == lift
        assert case["review_analyze"]["note"] == f"Wing lift {lift} N at {speed} m/s (CL {round(cl, 4)})"
