"""The wing skills."""

from __future__ import annotations

import math
from typing import Any

from veldra_base import BaseSkill, finite_number, finite_problem, positive_problem

GEOMETRY_FILE = "geometry.json"
LIFT_FILE = "lift.json"
ASSETS = "veldra_wing.assets"
COMPUTE = "veldra_wing.compute"
STALL_ALPHA_DEG = 12.0
MAX_SWEEP_DEG = 80.0
LENGTHS = ("span", "root_chord", "tip_chord")


def planform(span: float, root_chord: float, tip_chord: float, sweep_deg: float) -> dict[str, float]:
    """The trapezoidal planform of positive lengths; ValueError when its
    area, aspect ratio or mean chord leaves the float range (lengths too
    far apart in size)."""
    taper = tip_chord / root_chord
    area = span * (root_chord + tip_chord) / 2
    try:
        aspect_ratio = span**2 / area
        mean_chord = 2 / 3 * root_chord * (1 + taper + taper**2) / (1 + taper)
    except (OverflowError, ZeroDivisionError):
        aspect_ratio = mean_chord = math.nan
    derived = (taper, area, aspect_ratio, mean_chord)
    if not all(math.isfinite(value) and value > 0 for value in derived):
        raise ValueError(
            f"span {span:g}, root_chord {root_chord:g} and tip_chord {tip_chord:g} m give no finite planform "
            "area, aspect ratio and mean chord"
        )
    return {
        "span": span,
        "root_chord": root_chord,
        "tip_chord": tip_chord,
        "sweep_deg": sweep_deg,
        "area": area,
        "aspect_ratio": aspect_ratio,
        "taper_ratio": taper,
        "mean_aerodynamic_chord": mean_chord,
    }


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

    def check_input_values(self, inputs: dict[str, Any]) -> list[str]:
        problems = [positive_problem(inputs, name) for name in LENGTHS]
        if "sweep_deg" in inputs:
            sweep = finite_number(inputs["sweep_deg"])
            if sweep is None or abs(sweep) >= MAX_SWEEP_DEG:
                problems.append(
                    f"input `sweep_deg` must lie strictly between -{MAX_SWEEP_DEG:g} and {MAX_SWEEP_DEG:g} "
                    f"degrees, got {inputs['sweep_deg']!r}"
                )
        problems = [problem for problem in problems if problem]
        if not problems and all(name in inputs for name in LENGTHS):
            try:
                planform(*(float(inputs[name]) for name in LENGTHS), 0.0)
            except ValueError as exc:
                problems.append(f"inputs `span`, `root_chord` and `tip_chord`: {exc}")
        return problems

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

    def check_input_values(self, inputs: dict[str, Any]) -> list[str]:
        problems = [positive_problem(inputs, "span"), finite_problem(inputs, "alpha_deg")]
        if "oswald_efficiency" in inputs:
            efficiency = finite_number(inputs["oswald_efficiency"])
            if efficiency is None or not 0 < efficiency <= 1:
                problems.append(
                    f"input `oswald_efficiency` must be above 0 and at most 1, got {inputs['oswald_efficiency']!r}"
                )
        return [problem for problem in problems if problem]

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
