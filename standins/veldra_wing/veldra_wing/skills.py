"""The wing skills."""

from __future__ import annotations

import math
from typing import Any

from veldra_base import BaseSkill

GEOMETRY_FILE = "geometry.json"
LIFT_FILE = "lift.json"
ASSETS = "veldra_wing.assets"
COMPUTE = "veldra_wing.compute"
STALL_ALPHA_DEG = 12.0


class GenerateWingGeometry(BaseSkill):
    name = "generate-wing-geometry"
    description = "Planform area, aspect ratio, taper ratio and mean aerodynamic chord of a trapezoidal wing."
    case_tag = "geom"
    asset_package = ASSETS
    compute_module = COMPUTE
    result_files = (GEOMETRY_FILE,)
    result_label = "Geometry"
    input_info = {
        "span": {"type": "float", "default": 10.0, "description": "Wing span (tip to tip) in m."},
        "root_chord": {"type": "float", "default": 1.5, "description": "Root chord in m."},
        "tip_chord": {"type": "float", "default": 0.8, "description": "Tip chord in m."},
        "sweep_deg": {"type": "float", "default": 0.0, "description": "Leading-edge sweep in degrees."},
    }

    def compute_metrics(self) -> dict[str, Any]:
        geometry = self._read_output(GEOMETRY_FILE)
        efficiency = float(self._param("oswald_efficiency", 0.85))
        digits = int(self._param("report_precision", 4))
        return {
            "area": round(geometry["area"], digits),
            "aspect_ratio": round(geometry["aspect_ratio"], digits),
            "mean_aerodynamic_chord": round(geometry["mean_aerodynamic_chord"], digits),
            "oswald_efficiency": efficiency,
            "induced_drag_factor": round(1 / (math.pi * efficiency * geometry["aspect_ratio"]), digits),
        }

    def assess_metrics(self, metrics: dict[str, Any]) -> tuple[str, str]:
        return "pass", (
            f"Wing area {metrics.get('area')} m^2, aspect ratio {metrics.get('aspect_ratio')}, "
            f"induced drag factor {metrics.get('induced_drag_factor')}"
        )


class EstimateWingLift(BaseSkill):
    name = "estimate-wing-lift"
    description = "Lifting-line estimate of the wing lift coefficient at an angle of attack."
    prereq_skill = "generate-wing-geometry"
    case_tag = "lift"
    asset_package = ASSETS
    compute_module = COMPUTE
    result_files = (LIFT_FILE,)
    result_label = "Lift estimate"
    input_info = {
        "span": {"type": "float", "default": "$prereq.span", "description": "Wing span in m."},
        "oswald_efficiency": {
            "type": "float",
            "default": "$prereq.oswald_efficiency",
            "description": "Span efficiency factor e (0 < e <= 1).",
        },
        "alpha_deg": {"type": "float", "default": 5.0, "description": "Angle of attack in degrees."},
    }

    def compute_metrics(self) -> dict[str, Any]:
        lift = self._read_output(LIFT_FILE)
        geometry = self._read_output(GEOMETRY_FILE)
        density = float(self._param("air_density", 1.225))
        speed = float(self._param("reference_speed", 50.0))
        digits = int(self._param("report_precision", 4))
        cl = lift["cl"]
        cdi = cl**2 / (math.pi * lift["oswald_efficiency"] * lift["aspect_ratio"])
        return {
            "alpha_deg": lift["alpha_deg"],
            "cl": round(cl, digits),
            "cdi": round(cdi, digits),
            "lift_to_induced_drag": round(cl / cdi, digits) if cdi else None,
            "lift": round(0.5 * density * speed**2 * geometry["area"] * cl, digits),
            "reference_speed": speed,
        }

    def assess_metrics(self, metrics: dict[str, Any]) -> tuple[str, str]:
        alpha = metrics.get("alpha_deg", 0.0)
        if alpha > STALL_ALPHA_DEG:
            return "warning", f"alpha_deg {alpha} exceeds {STALL_ALPHA_DEG:g}: the linear lift estimate is not valid near stall"
        return "pass", f"Wing lift {metrics.get('lift')} N at {metrics.get('reference_speed')} m/s (CL {metrics.get('cl')})"
