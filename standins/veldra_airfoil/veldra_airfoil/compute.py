"""Run-time computations of the airfoil skills.

Run inside a case directory as ``python -m veldra_airfoil.compute <skill>``.
"""

from __future__ import annotations

import json
import math
import sys
from pathlib import Path
from typing import Any

from veldra_base import CaseError, parameter_value, run_conflict, run_skill_module, write_json

from . import geometry
from .agent import AirfoilAgent
from .skills import FORCES_FILE, MESH_FILE, MESH_INFO, mesh_mismatches

FARFIELD_CHORDS = 20.0  # far-field distance of the volume mesh, in chords
# Cell layers grow by 1.05 to 1.5 in practice; past 10 a layer is no longer
# a refinement of the one before.
MAX_GROWTH_RATE = 10.0
# Thickness and viscous effects take the thin-airfoil slope down a little;
# a factor past 2 describes no section.
MAX_LIFT_SLOPE_CORRECTION = 2.0


def _write_json(path: Path, doc: dict[str, Any]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    write_json(path, doc)


def generate_mesh(case_dir: Path, inputs: dict[str, Any], params: dict[str, Any]) -> str:
    naca, n_points, chord = inputs["naca"].strip(), inputs["n_points"], float(inputs["chord"])
    # The inputs passed the skill's own check (run_skill_module); the
    # advanced parameters have none.
    growth_rate = parameter_value(
        "growth_rate",
        params.get("growth_rate", 1.2),
        lambda rate: 1 < rate <= MAX_GROWTH_RATE,
        f"be greater than 1 and at most {MAX_GROWTH_RATE:g}",
    )
    try:
        m, p, t = geometry.parse_naca4(naca)
        upper, lower = geometry.naca4_surfaces(naca, n_points, chord)
    except ValueError as exc:
        raise CaseError(str(exc)) from None
    mesh_file = case_dir / MESH_FILE
    mesh_file.parent.mkdir(parents=True, exist_ok=True)
    count = geometry.write_points(mesh_file, upper, lower)
    # Layers of a geometric stack from the finest surface spacing to the far field.
    first_layer = math.dist(upper[0], upper[1])
    layers = math.ceil(math.log(1 + FARFIELD_CHORDS * chord * (growth_rate - 1) / first_layer) / math.log(growth_rate))
    _write_json(
        case_dir / MESH_INFO,
        {
            "naca": naca,
            "n_points": n_points,
            "n_coordinates": count,
            "chord": chord,
            "max_thickness": t * chord,
            "max_camber": m * chord,
            "camber_position": p * chord,
            "growth_rate": growth_rate,
            "farfield_layers": layers,
        },
    )
    return f"wrote {MESH_FILE} ({count} points, {layers} far-field layers)"


def _mesh_info(case_dir: Path) -> dict[str, Any]:
    """What the mesh case recorded of its mesh; empty when it cannot be read."""
    try:
        info = json.loads((case_dir / MESH_INFO).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    return info if isinstance(info, dict) else {}


def run_simulation(case_dir: Path, inputs: dict[str, Any], params: dict[str, Any]) -> str:
    mesh_file = case_dir / MESH_FILE
    if not mesh_file.is_file():
        raise CaseError(f"{MESH_FILE} is missing; the case needs a finished generate-cfd-mesh case")
    try:
        # Only a readable mesh makes a finished prerequisite, though the
        # theory itself needs only the section's camber line.
        geometry.read_points(mesh_file)
    except ValueError as exc:
        raise CaseError(str(exc)) from None
    mesh = _mesh_info(case_dir)
    # A case configured without the skill's check may name another section
    # or chord than the mesh was made of: its forces and loads would be of
    # an airfoil nobody meshed.
    conflicts = [run_conflict(*mismatch, "mesh") for mismatch in mesh_mismatches(inputs, mesh)]
    if conflicts:
        raise CaseError("; ".join(conflicts))
    section = inputs["naca"].strip()
    source = MESH_INFO if isinstance(mesh.get("naca"), str) else "input `naca`"
    try:
        alpha_l0, cm_c4 = geometry.thin_airfoil(section)
    except ValueError as exc:
        raise CaseError(f"{source}: {exc}") from None
    alpha_deg = float(inputs["alpha_deg"])
    correction = parameter_value(
        "lift_slope_correction",
        params.get("lift_slope_correction", 1.0),
        lambda factor: 0 < factor <= MAX_LIFT_SLOPE_CORRECTION,
        f"be above 0 and at most {MAX_LIFT_SLOPE_CORRECTION:g}",
    )
    cl = 2 * math.pi * (math.radians(alpha_deg) - alpha_l0) * correction
    _write_json(
        case_dir / FORCES_FILE,
        {
            "cl": cl,
            "cm_c4": cm_c4,
            "alpha_deg": alpha_deg,
            "alpha_l0_deg": math.degrees(alpha_l0),
            "solver": params.get("solver_name", "thin-airfoil"),
        },
    )
    return f"wrote {FORCES_FILE} (CL {cl:.4f}, alpha_L0 {math.degrees(alpha_l0):.3f} deg)"


HANDLERS = {"generate-cfd-mesh": generate_mesh, "run-cfd-simulation": run_simulation}

if __name__ == "__main__":
    sys.exit(run_skill_module(AirfoilAgent, HANDLERS))
