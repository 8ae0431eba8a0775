"""The airfoil skills."""

from __future__ import annotations

from typing import Any

from veldra_base import (
    BaseSkill,
    alpha_problem,
    differing_lengths,
    input_problem,
    length_problem,
    prereq_conflict,
    report_precision,
    shown_value,
    stall_warning,
)

from . import geometry

MESH_FILE = "mesh/airfoil.dat"
MESH_INFO = "mesh/mesh_info.json"
FORCES_FILE = "results/forces.json"
ASSETS = "veldra_airfoil.assets"
COMPUTE = "veldra_airfoil.compute"
AIR_DENSITY = 1.225  # kg/m^3, sea level
AIR_KINEMATIC_VISCOSITY = 1.46e-5  # m^2/s, sea level
# Points per surface: far more than any section needs (a few hundred), and
# the largest keeps the points file near 5 MB and its run within seconds.
MIN_POINTS, MAX_POINTS = 5, 100_000
# Past any flight (an airliner's wing is near 1e8); on any chord the check
# takes it keeps the flow speed and the loads per span finite.
MAX_REYNOLDS = 1e10


def naca_problem(inputs: dict[str, Any], name: str) -> str | None:
    if name not in inputs:
        return None
    try:
        geometry.parse_naca4(inputs[name].strip())
    except ValueError as exc:
        return f"input `{name}`: {exc}"
    return None


def mesh_mismatches(inputs: dict[str, Any], mesh: dict[str, Any]) -> list[tuple[str, Any, Any]]:
    """(name, value, the mesh's value) of a `naca` or a `chord` other than
    the mesh's: ``mesh`` holds the mesh case's inputs, or what its run made
    the mesh of. A NACA code is compared with blanks around it read away, a
    chord as a length; a value either side lacks, or of no use, is not."""
    mismatches = []
    naca, mesh_naca = inputs.get("naca"), mesh.get("naca")
    if isinstance(naca, str) and isinstance(mesh_naca, str) and naca.strip() != mesh_naca.strip():
        mismatches.append(("naca", naca.strip(), mesh_naca.strip()))
    chords = differing_lengths(inputs.get("chord"), mesh.get("chord"))
    if chords is not None:
        mismatches.append(("chord", *chords))
    return mismatches


def flow_state(reynolds: float, chord: float) -> tuple[float, float]:
    """Free-stream speed (m/s) and dynamic pressure (Pa) of a chord Reynolds
    number in sea-level air."""
    velocity = reynolds * AIR_KINEMATIC_VISCOSITY / chord
    return velocity, 0.5 * AIR_DENSITY * velocity**2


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
        problems = [naca_problem(inputs, "naca"), length_problem(inputs, "chord")]
        # Compared as ints: a huge one never meets a float conversion.
        if "n_points" in inputs and not MIN_POINTS <= inputs["n_points"] <= MAX_POINTS:
            problems.append(
                f"input `n_points` must be from {MIN_POINTS} to {MAX_POINTS}, got {shown_value(inputs['n_points'])}"
            )
        return [problem for problem in problems if problem]

    def compute_metrics(self) -> dict[str, Any]:
        info = self._read_output(MESH_INFO)
        points = geometry.read_points(self._output_path(MESH_FILE))
        digits = self._param("report_precision", 4, report_precision)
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
        problems = [
            naca_problem(inputs, "naca"),
            length_problem(inputs, "chord"),
            alpha_problem(inputs, "alpha_deg"),
            input_problem(
                inputs,
                "reynolds",
                lambda reynolds: 0 < reynolds <= MAX_REYNOLDS,
                f"be above 0 and at most {MAX_REYNOLDS:g}",
            ),
        ]
        return [problem for problem in problems if problem]

    def check_against_prereq(self, inputs: dict[str, Any], prereq_inputs: dict[str, Any]) -> list[str]:
        # The forces are computed on the mesh case's section, and the loads
        # with the chord: a section or a chord of its own would describe
        # another airfoil than the one meshed.
        return [prereq_conflict(*mismatch, "mesh") for mismatch in mesh_mismatches(inputs, prereq_inputs)]

    def compute_metrics(self) -> dict[str, Any]:
        forces = self._read_output(FORCES_FILE)
        inputs = self._case_inputs()
        chord, reynolds = inputs.get("chord"), inputs.get("reynolds")
        if not chord or not reynolds:
            raise RuntimeError("The case inputs `chord` and `reynolds` are required for the analysis")
        velocity, dynamic_pressure = flow_state(reynolds, chord)
        digits = self._param("report_precision", 4, report_precision)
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
        stall = stall_warning(metrics.get("alpha_deg", 0.0), "thin-airfoil theory")
        if stall:
            return "warning", stall
        return "pass", (
            f"Lift per unit span {metrics.get('lift_per_span')} N/m at {metrics.get('velocity')} m/s "
            f"(CL {metrics.get('cl')})"
        )
