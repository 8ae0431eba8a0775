"""The airfoil skills."""

from __future__ import annotations

from typing import Any

from veldra_base import BaseSkill

from . import geometry

MESH_FILE = "mesh/airfoil.dat"
MESH_INFO = "mesh/mesh_info.json"
FORCES_FILE = "results/forces.json"
ASSETS = "veldra_airfoil.assets"
COMPUTE = "veldra_airfoil.compute"
AIR_DENSITY = 1.225  # kg/m^3, sea level
AIR_KINEMATIC_VISCOSITY = 1.46e-5  # m^2/s, sea level
STALL_ALPHA_DEG = 12.0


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

    def compute_metrics(self) -> dict[str, Any]:
        forces = self._read_output(FORCES_FILE)
        inputs = self._case_inputs()
        chord, reynolds = inputs.get("chord"), inputs.get("reynolds")
        if not chord or not reynolds:
            raise RuntimeError("The case inputs `chord` and `reynolds` are required for the analysis")
        velocity = reynolds * AIR_KINEMATIC_VISCOSITY / chord
        dynamic_pressure = 0.5 * AIR_DENSITY * velocity**2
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
