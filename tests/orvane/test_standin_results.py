"""The stand-in skills' results are finite numbers for every value their
checks accept, and an advanced parameter the analysis computes with fails
the analysis, in its words, when it lies outside its range."""

from __future__ import annotations

import json
import math
import os
import tempfile
from pathlib import Path
from typing import Any

import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from scipy.integrate import quad

from tests.helpers import finished_case
from veldra_airfoil import AirfoilAgent
from veldra_airfoil.compute import generate_mesh, run_simulation
from veldra_base import CaseError
from veldra_wing import WingAgent
from veldra_wing.compute import estimate_lift, generate_geometry

MESH, CFD, GEOMETRY, LIFT = "generate-cfd-mesh", "run-cfd-simulation", "generate-wing-geometry", "estimate-wing-lift"


def numbers(value: Any) -> list[float]:
    """Every number in a JSON document."""
    if isinstance(value, dict):
        return [number for item in value.values() for number in numbers(item)]
    if isinstance(value, list):
        return [number for item in value for number in numbers(item)]
    return [value] if isinstance(value, (int, float)) and not isinstance(value, bool) else []


def assert_finite(case_dir: Path, files: list[str], *metrics: dict[str, Any]) -> None:
    docs = [json.loads((case_dir / name).read_text(encoding="utf-8")) for name in files]
    found = [number for doc in (*docs, *metrics) for number in numbers(doc)]
    assert found and all(math.isfinite(number) for number in found), (docs, metrics)


def parameters(**values: Any) -> dict[str, dict[str, Any]]:
    return {name: {"value": value} for name, value in values.items()}


NACA = st.builds(lambda m, p, t: f"{m}{p if m else 0}{t:02d}", st.integers(0, 9), st.integers(1, 9), st.integers(1, 99))
LENGTH = st.floats(1e-6, 1e6)
ANGLE = st.floats(-90, 90)


@given(
    naca=NACA,
    n_points=st.integers(5, 300),
    chord=LENGTH,
    alpha=ANGLE,
    reynolds=st.floats(0, 1e10, exclude_min=True),
    growth_rate=st.floats(1, 10, exclude_min=True),
    correction=st.floats(0, 2, exclude_min=True),
)
@example(
    naca="9999",
    n_points=100_000,
    chord=1e-6,
    alpha=-90.0,
    reynolds=1e10,
    growth_rate=math.nextafter(1, 2),
    correction=2.0,
)
@example(naca="9901", n_points=5, chord=1e6, alpha=90.0, reynolds=5e-324, growth_rate=10.0, correction=5e-324)
def test_the_airfoil_results_are_finite(naca, n_points, chord, alpha, reynolds, growth_rate, correction):
    agent = AirfoilAgent()
    mesh, cfd = agent.get_skill(MESH), agent.get_skill(CFD)
    mesh_inputs = {"naca": naca, "n_points": n_points, "chord": chord}
    cfd_inputs = {"naca": naca, "chord": chord, "alpha_deg": alpha, "reynolds": reynolds}
    assert mesh.check_inputs(mesh_inputs) == [] and cfd.check_inputs(cfd_inputs) == []
    with tempfile.TemporaryDirectory() as case:
        case_dir = Path(case)
        generate_mesh(case_dir, mesh_inputs, {"growth_rate": growth_rate})
        run_simulation(case_dir, cfd_inputs, {"lift_slope_correction": correction})
        mesh.bind_case_dir(case_dir)
        cfd.bind_case_dir(case_dir)
        cfd.set_inputs(cfd_inputs)
        assert_finite(
            case_dir, ["mesh/mesh_info.json", "results/forces.json"], mesh.compute_metrics(), cfd.compute_metrics()
        )


@given(
    span=LENGTH,
    root_chord=LENGTH,
    tip_chord=LENGTH,
    sweep=st.floats(-80, 80, exclude_min=True, exclude_max=True),
    efficiency=st.floats(0.1, 1),
    planform_efficiency=st.floats(0.1, 1),
    alpha=ANGLE,
    density=st.floats(0, 10, exclude_min=True),
    speed=st.floats(0, 1000, exclude_min=True),
)
@example(
    span=1e-6,
    root_chord=1e6,
    tip_chord=1e6,
    sweep=0.0,
    efficiency=0.1,
    planform_efficiency=0.1,
    alpha=1e-300,
    density=10.0,
    speed=1000.0,
)
@example(
    span=1e6,
    root_chord=1e-6,
    tip_chord=1e-6,
    sweep=0.0,
    efficiency=1.0,
    planform_efficiency=1.0,
    alpha=90.0,
    density=10.0,
    speed=1000.0,
)
def test_the_wing_results_are_finite(
    span, root_chord, tip_chord, sweep, efficiency, planform_efficiency, alpha, density, speed
):
    agent = WingAgent()
    geometry, lift = agent.get_skill(GEOMETRY), agent.get_skill(LIFT)
    geometry_inputs = {"span": span, "root_chord": root_chord, "tip_chord": tip_chord, "sweep_deg": sweep}
    lift_inputs = {"span": span, "oswald_efficiency": efficiency, "alpha_deg": alpha}
    assert geometry.check_inputs(geometry_inputs) == [] and lift.check_inputs(lift_inputs) == []
    with tempfile.TemporaryDirectory() as case:
        case_dir = Path(case)
        generate_geometry(case_dir, geometry_inputs, {})
        estimate_lift(case_dir, lift_inputs, {})
        geometry.bind_case_dir(case_dir)
        geometry.adv_params = parameters(oswald_efficiency=planform_efficiency)
        lift.bind_case_dir(case_dir)
        lift.adv_params = parameters(air_density=density, reference_speed=speed)
        assert_finite(case_dir, ["geometry.json", "lift.json"], geometry.compute_metrics(), lift.compute_metrics())


def thin_airfoil_theory(m: float, p: float) -> tuple[float, float]:
    """Zero-lift angle (rad) and quarter-chord moment coefficient of the
    NACA 4-digit camber line (maximum camber m at p), by numerical
    integration of the Glauert integrals of its slope."""

    def slope(theta: float) -> float:
        x = (1 - math.cos(theta)) / 2
        return 2 * m / p**2 * (p - x) if x < p else 2 * m / (1 - p) ** 2 * (p - x)

    theta_p = math.acos(1 - 2 * p)

    def integral(weight) -> float:
        return sum(
            quad(lambda theta: slope(theta) * weight(theta), start, end, epsabs=1e-13)[0]
            for start, end in ((0, theta_p), (theta_p, math.pi))
        )

    alpha_l0 = -integral(lambda theta: math.cos(theta) - 1) / math.pi
    a1, a2 = (2 / math.pi * integral(lambda theta, n=n: math.cos(n * theta)) for n in (1, 2))
    return alpha_l0, math.pi / 4 * (a2 - a1)


def section_results(case_dir: Path, naca: str, alpha_deg: float) -> dict[str, Any]:
    generate_mesh(case_dir, {"naca": naca, "n_points": 201, "chord": 1.5}, {})
    run_simulation(case_dir, {"naca": naca, "chord": 1.5, "alpha_deg": alpha_deg, "reynolds": 1e6}, {})
    return json.loads((case_dir / "results" / "forces.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("naca", ["2412", "4415", "6309", "1808"])
@pytest.mark.parametrize("alpha_deg", [0.0, 4.0])
def test_a_cambered_section_has_the_lift_and_moment_of_thin_airfoil_theory(tmp_path, naca, alpha_deg):
    alpha_l0, cm_c4 = thin_airfoil_theory(int(naca[0]) / 100, int(naca[1]) / 10)
    forces = section_results(tmp_path, naca, alpha_deg)
    assert forces["cl"] == pytest.approx(2 * math.pi * (math.radians(alpha_deg) - alpha_l0), rel=0.005)
    assert forces["cm_c4"] == pytest.approx(cm_c4, rel=0.005)
    assert forces["alpha_l0_deg"] == pytest.approx(math.degrees(alpha_l0), rel=0.005)


@pytest.mark.parametrize(("meshed", "source"), [(None, "input `naca`"), ("2012", "mesh/mesh_info.json")])
def test_a_section_the_theory_cannot_take_is_refused_by_where_it_came_from(tmp_path, meshed, source):
    """The section is the mesh info's where it names one (the input must
    agree with it), else the input's (which the skill's own check passes
    first, when run as a case)."""
    generate_mesh(tmp_path, {"naca": "2412", "n_points": 21, "chord": 1.0}, {})
    info = tmp_path / "mesh" / "mesh_info.json"
    info.write_text(json.dumps({"naca": meshed}))
    section = meshed or "2012"
    with pytest.raises(CaseError) as raised:
        run_simulation(tmp_path, {"naca": section, "chord": 1.0, "alpha_deg": 2.0, "reynolds": 1e6}, {})
    assert str(raised.value) == f"{source}: NACA code `{section}` has camber but no camber position"


@pytest.mark.parametrize("naca", ["0012", "0006", "2412"])
def test_the_lift_slope_is_two_pi(tmp_path, naca):
    lift = {alpha: section_results(tmp_path, naca, alpha) for alpha in (-3.0, 0.0, 5.0)}
    assert lift[5.0]["cl"] - lift[-3.0]["cl"] == pytest.approx(2 * math.pi * math.radians(8.0), rel=1e-12)
    if naca.startswith("00"):
        assert lift[0.0]["cl"] == lift[0.0]["cm_c4"] == lift[0.0]["alpha_l0_deg"] == 0.0


@pytest.mark.parametrize(
    ("skill", "overrides", "note"),
    [
        (GEOMETRY, {"oswald_efficiency": 0.0}, "oswald_efficiency must be from 0.1 to 1, got 0.0"),
        (GEOMETRY, {"oswald_efficiency": 1e-320}, "oswald_efficiency must be from 0.1 to 1, got 1e-320"),
        (LIFT, {"reference_speed": 1e200}, "reference_speed must be above 0 and at most 1000 m/s, got 1e+200"),
        (LIFT, {"air_density": -1.0}, "air_density must be above 0 and at most 10 kg/m^3, got -1.0"),
        (LIFT, {"air_density": 10**308}, f"air_density must be above 0 and at most 10 kg/m^3, got {10**308}"),
        (
            LIFT,
            {"initialize_from": "wing_lift_0042", "air_density": 0.0},
            "air_density must be above 0 and at most 10 kg/m^3, got 0.0",
        ),
        # As the build refuses an int parameter that is no whole number.
        (LIFT, {"report_precision": 2.5}, "report_precision must be a whole number from 0 to 15, got 2.5"),
        (GEOMETRY, {"report_precision": -3}, "report_precision must be a whole number from 0 to 15, got -3"),
        (LIFT, {"report_precision": 16}, "report_precision must be a whole number from 0 to 15, got 16"),
        (GEOMETRY, {"report_precision": True}, "report_precision must be a whole number from 0 to 15, got True"),
    ],
    ids=[
        "planform-efficiency-0",
        "planform-efficiency-tiny",
        "speed-1e200",
        "density-negative",
        "density-10**308",
        "beside-an-unused-override",
        "precision-2.5",
        "precision-negative",
        "precision-16",
        "precision-true",
    ],
)
def test_the_analysis_refuses_a_parameter_out_of_its_range(orv, fast_monitor, skill, overrides, note):
    name = geometry = finished_case(orv, "wing", GEOMETRY, {"inputs": {}})
    if skill == LIFT:
        name = finished_case(orv, "wing", LIFT, {"inputs": {"alpha_deg": 4.0}, "prereq_case_name": geometry})
    [case] = orv.analyze("wing", skill, [name], overrides)["cases"]
    assert case == {"case_name": name, "review_analyze": {"phase": "review_analyze", "status": "fail", "note": note}}


@pytest.mark.parametrize("source", ["finished", "not run"])
def test_a_warm_start_from_a_case_without_a_solution_starts_cold(orv, work_dir, fast_monitor, source):
    geometry = finished_case(orv, "wing", GEOMETRY, {"inputs": {}})
    case = {"inputs": {"alpha_deg": 4.0}, "prereq_case_name": geometry}
    if source == "finished":
        origin = finished_case(orv, "wing", LIFT, case)
    else:
        origin = orv.set_skill_inputs("wing", LIFT, [case])["cases"][0]["case_name"]
    name = orv.set_skill_inputs("wing", LIFT, [case])["cases"][0]["case_name"]
    orv.set_skill_advanced_parameters("wing", LIFT, [{"case_name": name, "updates": {"initialize_from": origin}}])
    orv.run("wing", LIFT, [name])
    [review] = orv.monitor_run("wing", LIFT, [name])["cases"]
    solution = json.loads((work_dir / name / "lift.json").read_text(encoding="utf-8"))
    note = f"Lift estimate written to {name}/lift.json"
    if source == "finished":
        assert review["monitor_run"]["note"] == note and solution["initialized_from"] == origin
    else:
        cold = f"initialize_from names case {origin}, which has no lift.json; this case started cold."
        assert review["monitor_run"]["note"] == f"{note}. {cold}" and solution["initialized_from"] is None
        assert cold in (work_dir / name / "log_run.txt").read_text(encoding="utf-8")
    assert review["monitor_run"]["status"] == "pass"


@pytest.mark.parametrize(
    ("agent", "skill", "estimate"),
    [(AirfoilAgent, CFD, "thin-airfoil theory"), (WingAgent, LIFT, "the linear lift estimate")],
)
@pytest.mark.parametrize(
    ("alpha", "past"),
    [
        (-89.0, "is below -12"),
        (-12.5, "is below -12"),
        (-12.0, None),
        (0.0, None),
        (12.0, None),
        (12.5, "exceeds 12"),
        (89.0, "exceeds 12"),
    ],
)
def test_the_analysis_warns_past_stall_either_way(agent, skill, estimate, alpha, past):
    status, note = agent().get_skill(skill).assess_metrics({"alpha_deg": alpha, "cl": -9.53, "lift": -135000.0})
    if past is None:
        assert status == "pass"
    else:
        assert (status, note) == ("warning", f"alpha_deg {alpha} {past}: {estimate} is not valid near stall")


def case_files(case_dir: Path) -> dict[str, bytes]:
    return {str(path.relative_to(case_dir)): path.read_bytes() for path in case_dir.rglob("*") if path.is_file()}


OUTSIDE = ["../outside", "/tmp/outside", "..", ".", "wing_lift_0000/../../outside", 5, "\ud800"]


# Values that name no case of the working directory: paths, and a plain
# name no case has.
@pytest.mark.parametrize("origin", [*OUTSIDE, "wing_lift_0042"])
def test_a_warm_start_from_no_case_of_the_working_directory_is_refused_before_the_run(
    orv, work_dir, fast_monitor, origin
):
    outside = work_dir.parent / "outside"
    outside.mkdir()
    (outside / "lift.json").write_text('{"cl": 1.0}')
    geometry = finished_case(orv, "wing", GEOMETRY, {"inputs": {}})
    name = orv.set_skill_inputs("wing", LIFT, [{"inputs": {"alpha_deg": 4.0}, "prereq_case_name": geometry}])["cases"][
        0
    ]["case_name"]
    orv.set_skill_advanced_parameters("wing", LIFT, [{"case_name": name, "updates": {"initialize_from": origin}}])
    before = case_files(work_dir / name)
    with pytest.raises(ValueError) as raised:
        orv.run("wing", LIFT, [name])
    assert str(raised.value) == f"initialize_from must name a case of the working directory, got {origin!r}"
    assert case_files(work_dir / name) == before
    # The run, made anyway, refuses a path as well (it may run where the
    # other cases are out of its sight).
    if origin in OUTSIDE:
        with pytest.raises(CaseError, match="^initialize_from must name a case of the working directory"):
            estimate_lift(
                work_dir / name,
                {"span": 10.0, "oswald_efficiency": 0.85, "alpha_deg": 4.0},
                {"initialize_from": origin},
            )
        assert not (work_dir / name / "lift.json").exists()


def test_a_run_never_writes_through_links_its_prerequisite_case_holds(orv, work_dir, fast_monitor, tmp_path):
    """A finished mesh case whose log and results folder were replaced by
    links to files outside, beside a link where a Slurm job would write its
    output: the CFD case copied from it gets the links, and its run writes
    its own log and results in place of them."""
    outside = tmp_path / "outside"
    (outside / "results").mkdir(parents=True)
    (outside / "log.txt").write_text("not the case's\n")
    (outside / "results" / "forces.json").write_text('{"cl": "not the case\'s"}\n')
    before = {str(path.relative_to(outside)): path.read_bytes() for path in outside.rglob("*") if path.is_file()}
    mesh = work_dir / finished_case(orv, "airfoil", MESH, {"inputs": {}})
    (mesh / "log_run.txt").unlink()
    (mesh / "log_run.txt").symlink_to(outside / "log.txt")
    (mesh / "results").symlink_to(outside / "results", target_is_directory=True)
    (mesh / "slurm-1.out").symlink_to(outside / "log.txt")
    cfd = (
        work_dir
        / orv.set_skill_inputs("airfoil", CFD, [{"inputs": {}, "prereq_case_name": mesh.name}])["cases"][0]["case_name"]
    )
    assert os.readlink(cfd / "results") == str(outside / "results")

    orv.run("airfoil", CFD, [cfd.name])

    assert orv.monitor_run("airfoil", CFD, [cfd.name], wait=True)["cases"][0]["monitor_run"]["status"] == "pass"
    assert {
        str(path.relative_to(outside)): path.read_bytes() for path in outside.rglob("*") if path.is_file()
    } == before
    assert not (cfd / "log_run.txt").is_symlink() and "Allrun.sh started" in (cfd / "log_run.txt").read_text()
    assert not (cfd / "results").is_symlink() and json.loads((cfd / "results" / "forces.json").read_text())["cl"] > 0
    assert not os.path.lexists(cfd / "slurm-1.out")
