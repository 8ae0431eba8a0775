"""The wing skills."""

from __future__ import annotations

import math
import os
import re
from collections.abc import Collection
from pathlib import Path
from typing import Any

from veldra_base import (
    BaseSkill,
    alpha_problem,
    input_problem,
    is_plain_name,
    length_conflict,
    length_problem,
    report_precision,
    shown_value,
    stall_warning,
)
from veldra_base.params import param_values

GEOMETRY_FILE = "geometry.json"
LIFT_FILE = "lift.json"
# The member of lift.json that says why a case named to warm-start from
# another started cold (null when it did not).
COLD_START_NOTE = "cold_start_note"
ASSETS = "veldra_wing.assets"
COMPUTE = "veldra_wing.compute"
MAX_SWEEP_DEG = 80.0
LENGTHS = ("span", "root_chord", "tip_chord")
# Span efficiency factors: a real wing lies near 0.7 to 0.95; below 0.1 the
# factor describes no wing, and the lift slope and induced drag, which
# divide by it, stay finite.
MIN_OSWALD_EFFICIENCY = 0.1
OSWALD_RANGE = f"be from {MIN_OSWALD_EFFICIENCY:g} to 1"
# The analysis' flight condition: any air a wing flies in (1.225 kg/m^3 at
# sea level), at any speed up to about Mach 3.
MAX_AIR_DENSITY, MAX_REFERENCE_SPEED = 10.0, 1000.0


# The agent the wing skills belong to, whose name begins their cases' names.
AGENT = "wing"
# The warm-start parameter: the name of a sibling case whose lift solution
# a case starts from.
WARM_START = "initialize_from"


def warm_start_problem(origin: Any, work_dir: Path | None = None, new_cases: Collection[str] = ()) -> str | None:
    """Why an `initialize_from` value names no case of the working directory
    `work_dir` (a case is a directory there: a name, never a path), nor one
    of `new_cases`, those the same request creates; None for a name of one,
    and for none at all (null or empty: no warm start). Without `work_dir`,
    only its form is checked."""
    if origin is None or origin == "":
        return None
    if is_plain_name(origin):
        if work_dir is None or origin in new_cases or _is_directory(Path(work_dir) / origin):
            return None
    return f"{WARM_START} must name a case of the working directory, got {shown_value(origin)}"


def _is_directory(path: Path) -> bool:
    try:
        return path.is_dir()
    except OSError:  # a name too long for one, say
        return False


def new_case_names(work_dir: Path, stem: str, count: int) -> set[str]:
    """The names `count` cases configured now get in `work_dir`, as Orvane
    numbers them: `<stem>_<id>`, the ids after the highest of the
    directories there (four digits, or more without a leading zero)."""
    form = re.compile(rf"{re.escape(stem)}_(\d{{4}}|[1-9]\d{{4,}})")
    try:
        entries = os.listdir(work_dir)
    except OSError:
        entries = []
    highest = -1
    for entry in entries:
        found = form.fullmatch(entry)
        if found and int(found.group(1)) > highest and _is_directory(Path(work_dir) / entry):
            highest = int(found.group(1))
    return {f"{stem}_{number:04d}" for number in range(highest + 1, highest + 1 + count)}


def oswald_accepted(efficiency: float) -> bool:
    return MIN_OSWALD_EFFICIENCY <= efficiency <= 1


def planform(span: float, root_chord: float, tip_chord: float, sweep_deg: float) -> dict[str, float]:
    """The trapezoidal planform of lengths the skill's check takes."""
    taper = tip_chord / root_chord
    area = span * (root_chord + tip_chord) / 2
    return {
        "span": span,
        "root_chord": root_chord,
        "tip_chord": tip_chord,
        "sweep_deg": sweep_deg,
        "area": area,
        "aspect_ratio": span**2 / area,
        "taper_ratio": taper,
        "mean_aerodynamic_chord": 2 / 3 * root_chord * (1 + taper + taper**2) / (1 + taper),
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
        problems = [length_problem(inputs, name) for name in LENGTHS]
        problems.append(
            input_problem(
                inputs,
                "sweep_deg",
                lambda sweep: abs(sweep) < MAX_SWEEP_DEG,
                f"lie strictly between -{MAX_SWEEP_DEG:g} and {MAX_SWEEP_DEG:g} degrees",
            )
        )
        return [problem for problem in problems if problem]

    def compute_metrics(self) -> dict[str, Any]:
        geometry = self._read_output(GEOMETRY_FILE)
        efficiency = self._number_param("oswald_efficiency", 0.85, oswald_accepted, OSWALD_RANGE)
        digits = self._param("report_precision", 4, report_precision)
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
            "description": "Span efficiency factor e (0.1 <= e <= 1).",
        },
        "alpha_deg": {"type": "float", "default": 5.0, "description": "Angle of attack in degrees."},
    }

    def check_input_values(self, inputs: dict[str, Any]) -> list[str]:
        problems = [
            length_problem(inputs, "span"),
            input_problem(inputs, "oswald_efficiency", oswald_accepted, OSWALD_RANGE),
            alpha_problem(inputs, "alpha_deg"),
        ]
        return [problem for problem in problems if problem]

    def check_against_prereq(self, inputs: dict[str, Any], prereq_inputs: dict[str, Any]) -> list[str]:
        # The lift is estimated on the geometry case's planform; a span of
        # its own would fail the run.
        conflict = length_conflict(inputs, prereq_inputs, "span", "geometry")
        return [conflict] if conflict else []

    def check_scenario_cases(self, cases: Any, work_dir: Any) -> dict[str, str] | None:
        # A warm start named in the payload is refused before anything is
        # configured, as the run would refuse it; it may name a case the
        # request itself configures.
        new_cases = new_case_names(Path(work_dir), f"{AGENT}_{self.case_tag}", len(cases))
        for index, case in enumerate(cases):
            parameters = case.get("advanced_parameters") if isinstance(case, dict) else None
            origin = parameters.get(WARM_START) if isinstance(parameters, dict) else None
            problem = warm_start_problem(origin, Path(work_dir), new_cases)
            if problem:
                return {
                    "message": f"case [{index}]: {problem}",
                    "required_action": f"Leave `{WARM_START}` out of `payload.cases[{index}].advanced_parameters` "
                    "(the workflow chains a sweep on one geometry itself), then call "
                    "`verify_workflow` again.",
                }
        return None

    def run(self) -> str:
        # Refused before anything of the run is written: it would read the
        # solution of a directory that is no case of the working directory.
        # Only here are the other cases in sight: the run itself may have its
        # case alone (a container mounts no more), so it checks the form.
        problem = warm_start_problem(param_values(self.adv_params).get(WARM_START), self._case_path().parent)
        if problem:
            raise ValueError(problem)
        return super().run()

    def review_run(self) -> dict[str, Any]:
        review = super().review_run()
        cold_start = self._cold_start_note() if review["status"] == "pass" else None
        if cold_start:
            review["note"] = f"{review['note']}. {cold_start}"
        return review

    def _cold_start_note(self) -> str | None:
        try:
            solution = self._read_output(LIFT_FILE)
        except (OSError, RuntimeError, ValueError):
            return None
        note = solution.get(COLD_START_NOTE) if isinstance(solution, dict) else None
        return note if isinstance(note, str) else None

    def compute_metrics(self) -> dict[str, Any]:
        lift = self._read_output(LIFT_FILE)
        geometry = self._read_output(GEOMETRY_FILE)
        density = self._number_param(
            "air_density",
            1.225,
            lambda rho: 0 < rho <= MAX_AIR_DENSITY,
            f"be above 0 and at most {MAX_AIR_DENSITY:g} kg/m^3",
        )
        speed = self._number_param(
            "reference_speed",
            50.0,
            lambda v: 0 < v <= MAX_REFERENCE_SPEED,
            f"be above 0 and at most {MAX_REFERENCE_SPEED:g} m/s",
        )
        digits = self._param("report_precision", 4, report_precision)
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
        stall = stall_warning(metrics.get("alpha_deg", 0.0), "the linear lift estimate")
        if stall:
            return "warning", stall
        return (
            "pass",
            f"Wing lift {metrics.get('lift')} N at {metrics.get('reference_speed')} m/s (CL {metrics.get('cl')})",
        )
