"""The airfoil skills."""

from __future__ import annotations

import math
from typing import Any

from veldra_base import BaseSkill, finite_number, finite_problem, positive_problem

from . import geometry

MESH_FILE = "mesh/airfoil.dat"
MESH_INFO = "mesh/mesh_info.json"
FORCES_FILE = "results/forces.json"
ASSETS = "veldra_airfoil.assets"
COMPUTE = "veldra_airfoil.compute"
AIR_DENSITY = 1.225  # kg/m^3, sea level
AIR_KINEMATIC_VISCOSITY = 1.46e-5  # m^2/s, sea level
STALL_ALPHA_DEG = 12.0
MIN_POINTS = 5
# Chords the points file (8 decimals) and the thin-airfoil sums hold: a
# smaller section rounds away to a line, a far larger one overflows.
MIN_CHORD, MAX_CHORD = 1e-6, 1e6


def naca_problem(inputs: dict[str, Any], name: str) -> str | None:
    if name not in inputs:
        return None
    try:
        geometry.parse_naca4(inputs[name].strip())
    except ValueError as exc:
        return f"input `{name}`: {exc}"
    return None


def chord_problem(inputs: dict[str, Any], name: str) -> str | None:
    if name not in inputs:
        return None
    chord = finite_number(inputs[name])
    if chord is None or not MIN_CHORD <= chord <= MAX_CHORD:
        return f"input `{name}` must be a length from {MIN_CHORD:g} to {MAX_CHORD:g} m, got {inputs[name]!r}"
    return None


def flow_state(reynolds: float, chord: float) -> tuple[float, float]:
    """Free-stream speed (m/s) and dynamic pressure (Pa) of a chord Reynolds
    number in sea-level air; OverflowError when they pass the float range."""
    velocity = reynolds * AIR_KINEMATIC_VISCOSITY / chord
    dynamic_pressure = 0.5 * AIR_DENSITY * velocity**2
    if not math.isfinite(dynamic_pressure):
        raise OverflowError("dynamic pressure out of range")
    return velocity, dynamic_pressure


class GenerateCfdMesh(BaseSkill):
    name = "generate-cfd-mesh"
    description = "Generate the surface mesh of a NACA 4-digit airfoil with cosine spacing."
    case_tag = "mesh"
    asset_package = ASSETS
    compute_module = COMPUTE
    result_files = (MESH_FILE, MESH_INFO)
    result_label = "Mesh"
    input_info = {
        "naca": {"type": "str", "default": "2412", "description": "NACA 4-digit code, e.g. 2412."},
        "n_points": {"type": "int", "default": 81, "description": "Cosine-spaced points per surface."},
        "chord": {"type": "float", "default": 1.0, "description": "Chord length in m."},
    }

    def check_input_values(self, inputs: dict[str, Any]) -> list[str]:
        problems = [naca_problem(inputs, "naca"), chord_problem(inputs, "chord")]
        if "n_points" in inputs and inputs["n_points"] < MIN_POINTS:
            problems.append(f"input `n_points` must be at least {MIN_POINTS}, got {inputs['n_points']}")
        return [problem for problem in problems if problem]

    def compute_metrics(self) -> dict[str, Any]:
        info = self._read_output(MESH_INFO)
        points = geometry.read_points(self._output_path(MESH_FILE))
        digits = int(self._param("report_precision", 4))
        thickness = geometry.max_thickness(points)
        return {
            "naca": info.get("naca"),
            "n_coordinates": len(points),
            "area": round(geometry.shoelace_area(points), digits),
            "max_thickness": round(thickness, digits),
            "thickness_ratio": round(thickness / info["chord"], digits),
        }

    def assess_metrics(self, metrics: dict[str, Any]) -> tuple[str, str]:
        return "pass", (
            f"NACA {metrics.get('naca')}: section area {metrics.get('area')} m^2, "
            f"max thickness {metrics.get('max_thickness')} m"
        )


class RunCfdSimulation(BaseSkill):
    name = "run-cfd-simulation"
    description = "Thin-airfoil estimate of lift and quarter-chord moment on a meshed airfoil."
    prereq_skill = "generate-cfd-mesh"
    case_tag = "cfd"
    asset_package = ASSETS
    compute_module = COMPUTE
    result_files = (FORCES_FILE,)
    result_label = "Forces"
    input_info = {
        "naca": {"type": "str", "default": "$prereq.naca", "description": "NACA code of the meshed airfoil."},
        "chord": {"type": "float", "default": "$prereq.chord", "description": "Chord length in m."},
        "alpha_deg": {"type": "float", "default": 4.0, "description": "Angle of attack in degrees."},
        "reynolds": {"type": "float", "default": 1000000.0, "description": "Chord Reynolds number."},
    }

    def check_input_values(self, inputs: dict[str, Any]) -> list[str]:
        chord_wrong, reynolds_wrong = chord_problem(inputs, "chord"), positive_problem(inputs, "reynolds")
        problems = [naca_problem(inputs, "naca"), chord_wrong, finite_problem(inputs, "alpha_deg"), reynolds_wrong]
        if "reynolds" in inputs and "chord" in inputs and not (chord_wrong or reynolds_wrong):
            try:
                flow_state(inputs["reynolds"], inputs["chord"])
            except OverflowError:
                problems.append(
                    f"input `reynolds` {inputs['reynolds']:g} on a {inputs['chord']:g} m chord gives a flow "
                    "speed beyond the float range"
                )
        return [problem for problem in problems if problem]

    def compute_metrics(self) -> dict[str, Any]:
        forces = self._read_output(FORCES_FILE)
        inputs = self._case_inputs()
        chord, reynolds = inputs.get("chord"), inputs.get("reynolds")
        if not chord or not reynolds:
            raise RuntimeError("The case inputs `chord` and `reynolds` are required for the analysis")
        velocity, dynamic_pressure = flow_state(reynolds, chord)
        digits = int(self._param("report_precision", 4))
        return {
            "alpha_deg": forces["alpha_deg"],
            "cl": round(forces["cl"], digits),
            "cm_c4": round(forces["cm_c4"], digits),
            "velocity": round(velocity, digits),
            "dynamic_pressure": round(dynamic_pressure, digits),
            "lift_per_span": round(dynamic_pressure * chord * forces["cl"], digits),
            "moment_per_span": round(dynamic_pressure * chord**2 * forces["cm_c4"], digits),
        }

    def assess_metrics(self, metrics: dict[str, Any]) -> tuple[str, str]:
        alpha = metrics.get("alpha_deg", 0.0)
        if alpha > STALL_ALPHA_DEG:
            return "warning", (
                f"alpha_deg {alpha} exceeds {STALL_ALPHA_DEG:g}: thin-airfoil theory is not valid near stall"
            )
        return "pass", (
            f"Lift per unit span {metrics.get('lift_per_span')} N/m at {metrics.get('velocity')} m/s "
            f"(CL {metrics.get('cl')})"
        )
