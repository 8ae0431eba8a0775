"""What the audit benchmarks share: an audit document of many cases, each
with all six phases recorded, and side-by-side timing (the median of
several interleaved runs)."""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable


def arguments(description: str, record_cases: bool = False) -> argparse.Namespace:
    """--cases, --repeat and --dir, as the audit benchmarks take them, and
    --record-cases where one record is timed too."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--cases", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--dir", default=None, help="where the files go (default: a new temporary directory)")
    if record_cases:
        parser.add_argument(
            "--record-cases", type=int, default=1_000, help="cases in the file a single record goes into"
        )
    return parser.parse_args()


def phase_entries(case_name: str, index: int) -> dict:
    stamp = f"2026-05-04T09:{index // 60 % 60:02d}:{index % 60:02d}.{index % 1_000_000:06d}+00:00"
    return {
        "set_skill_inputs": {"status": "pass", "last_recorded_at": stamp},
        "run": {
            "status": "running",
            "last_recorded_at": stamp,
            "note": f"Started Allrun.sh in {case_name} (native mode).",
            "commands": ["Allrun.sh"],
        },
        "review_run": {
            "status": "pass",
            "last_recorded_at": stamp,
            "latest_return": {
                "note": f"Forces written to {case_name}/results/forces.json",
                "progress": {"state": "done", "iteration": 200 + index % 50, "residual": 1.5e-06 * (1 + index % 7)},
            },
        },
        "analyze": {"status": "pass", "last_recorded_at": stamp},
        "review_analyze": {
            "status": "warning" if index % 11 == 0 else "pass",
            "last_recorded_at": stamp,
            "latest_return": {
                "note": f"Lift per unit span {512.25 + index} N/m at 14.6 m/s (CL {0.4 + index % 9 / 100})",
                "metrics": {
                    "alpha_deg": float(index % 12),
                    "cl": 0.4 + index % 9 / 100,
                    "cm_c4": -0.0531,
                    "velocity": 14.6,
                    "dynamic_pressure": 130.5641,
                    "lift_per_span": 512.25 + index,
                    "moment_per_span": -6.9341,
                },
            },
        },
        "monitor_run": {
            "status": "pass",
            "last_recorded_at": stamp,
            "note": f"Run finished; see {case_name}/log_run.txt",
        },
    }


def case_name(index: int) -> str:
    return f"airfoil_cfd_{index:04d}"


def build_document(work_dir: str, n_cases: int, version: str) -> dict:
    cases = {}
    for index in range(n_cases):
        name = case_name(index)
        cases[name] = {
            "agent": "airfoil",
            "skill": "run-cfd-simulation",
            "prereq_skill": "generate-cfd-mesh",
            "inputs": {
                "naca": f"{2400 + index % 100}",
                "chord": 1.0 + index % 5 * 0.25,
                "alpha_deg": float(index % 12),
                "reynolds": 1000000.0,
                "label": "sweep \u00e9t\u00e9 \u00b0",
                "n_points": 81,
            },
            "changed_advanced_parameters": {"max_iterations": 500},
            "phases": phase_entries(name, index),
        }
    return {
        "version": version,
        "work_dir": work_dir,
        "description": "Orvane audit trail.",
        "cases": cases,
        "utilities": {},
    }


def timed(action: Callable[[], object]) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def side_by_side(actions: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    """Runs the actions in turn, `repeat` rounds after one warm-up round, and
    returns each one's median time in seconds."""
    times: dict[str, list[float]] = {name: [] for name in actions}
    for round_ in range(repeat + 1):
        for name, action in actions.items():
            elapsed = timed(action)
            if round_ > 0:
                times[name].append(elapsed)
    return {name: statistics.median(values) for name, values in times.items()}


def print_rows(rows: list[tuple[str, float, str]]) -> None:
    width = max(len(label) for label, _, _ in rows)
    for label, seconds, note in rows:
        print(f"  {label:<{width}}  {seconds * 1000:9.2f} ms  {note}")
