"""Run-time computations of the wing skills.

Run inside a case directory as ``python -m veldra_wing.compute <skill>``.
"""

from __future__ import annotations

import json
import math
import sys
from pathlib import Path
from typing import Any

from veldra_base import CaseError, run_conflict, run_skill_module, same_length, write_json

from .agent import WingAgent
from .skills import COLD_START_NOTE, GEOMETRY_FILE, LIFT_FILE, WARM_START, planform, warm_start_problem

SECTION_LIFT_SLOPE = 2 * math.pi  # per radian, thin-airfoil value


def generate_geometry(case_dir: Path, inputs: dict[str, Any], params: dict[str, Any]) -> str:
    span, root, tip = float(inputs["span"]), float(inputs["root_chord"]), float(inputs["tip_chord"])
    sweep = float(inputs["sweep_deg"])
    # The lengths and the sweep passed the skill's own check (run_skill_module).
    geometry = planform(span, root, tip, sweep)
    write_json(case_dir / GEOMETRY_FILE, geometry)
    return f"wrote {GEOMETRY_FILE} (area {geometry['area']:.4f} m^2, aspect ratio {geometry['aspect_ratio']:.4f})"


def estimate_lift(case_dir: Path, inputs: dict[str, Any], params: dict[str, Any]) -> str:
    try:
        geometry = json.loads((case_dir / GEOMETRY_FILE).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        raise CaseError(f"{GEOMETRY_FILE} is missing or unreadable; the case needs a finished geometry case") from None
    span, efficiency = float(inputs["span"]), float(inputs["oswald_efficiency"])
    if not same_length(span, geometry["span"]):
        raise CaseError(run_conflict("span", span, geometry["span"], "geometry"))
    aspect_ratio = geometry["aspect_ratio"]
    alpha_deg = float(inputs["alpha_deg"])
    # A warm start reads the finished solution of a sibling case on the same
    # geometry; the batch runs its cases in order, so it is there already
    # unless that case failed. The estimate needs no start, so a sibling
    # without a solution never fails this case: it starts cold, and says so.
    initialize_from = params.get(WARM_START) or None
    problem = warm_start_problem(initialize_from)
    if problem:
        raise CaseError(problem)
    cold_start = None
    if initialize_from and not (case_dir.parent / str(initialize_from) / LIFT_FILE).is_file():
        cold_start = f"initialize_from names case {initialize_from}, which has no {LIFT_FILE}; this case started cold."
        initialize_from = None
    slope = SECTION_LIFT_SLOPE / (1 + SECTION_LIFT_SLOPE / (math.pi * efficiency * aspect_ratio))
    cl = slope * math.radians(alpha_deg)
    write_json(
        case_dir / LIFT_FILE,
        {
            "cl": cl,
            "lift_slope_per_rad": slope,
            "alpha_deg": alpha_deg,
            "aspect_ratio": aspect_ratio,
            "oswald_efficiency": efficiency,
            "initialized_from": initialize_from,
            COLD_START_NOTE: cold_start,
        },
    )
    return f"wrote {LIFT_FILE} (CL {cl:.4f})" + (f"; {cold_start}" if cold_start else "")


HANDLERS = {"generate-wing-geometry": generate_geometry, "estimate-wing-lift": estimate_lift}

if __name__ == "__main__":
    sys.exit(run_skill_module(WingAgent, HANDLERS))
