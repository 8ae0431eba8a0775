"""Cost per case of build_workflow, run by hand:

    .venv/bin/python bench/bench_build_workflow.py [--sizes 10 1000] [--repeat 5]

Builds one workflow of N cases for each size with the stand-in airfoil
agent: a mesh sweep ("single-skill-multi-run", every case with an advanced
parameter) and CFD runs on paired meshes ("single-skill-with-prereq-multi-run",
one mesh per run, so every run case is validated on its own). Each build
starts from a fresh working directory, so the registry holds only the
workflow being built. Prints the best time of each build and its cost per
case; the cost per case should stay flat as N grows (within twice that of
the smallest size).
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import brenvik.orvane as orvane_module  # noqa: E402
import brenvik.travenor as travenor_module  # noqa: E402

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


def mesh_sweep(count: int) -> dict:
    return {
        "cases": [
            {
                "inputs": {"naca": f"{2401 + index % 99:04d}", "n_points": 41 + index % 40},
                "advanced_parameters": {"growth_rate": 1.1 + index % 5 / 100},
            }
            for index in range(count)
        ]
    }


def paired_cfd_runs(count: int) -> dict:
    return {
        "prereq_cases": [{"inputs": {"naca": f"{2401 + index % 99:04d}"}} for index in range(count)],
        "cases": [{"inputs": {"alpha_deg": index % 12 * 1.0, "reynolds": 1e6}} for index in range(count)],
    }


SCENARIOS = {
    "mesh sweep": (
        "single-skill-multi-run",
        MESH,
        mesh_sweep,
        [("get_pre_context", MESH), ("get_skill_input_info", MESH), ("get_skill_advanced_parameters", MESH)],
    ),
    "paired CFD runs": (
        "single-skill-with-prereq-multi-run",
        CFD,
        paired_cfd_runs,
        [("get_pre_context", MESH), ("get_skill_input_info", CFD), ("get_skill_input_info", MESH)],
    ),
}


def time_build(scenario: str, skill: str, payload: dict, reads, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as work_dir:
            orv = orvane_module.Orvane(work_dir)
            for method, read_skill in reads:
                getattr(orv, method)("airfoil", read_skill)
            engine = travenor_module.Travenor(orv, work_dir)
            start = timeit.default_timer()
            response = engine.build_workflow(scenario, "airfoil", skill, payload)
            times.append(timeit.default_timer() - start)
            if response["status"] != "workflow_built":
                raise SystemExit(f"{scenario} was refused: {response}")
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 1000])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    print(f"build_workflow, best of {args.repeat}")
    for name, (scenario, skill, make_payload, reads) in SCENARIOS.items():
        per_case = {}
        for size in args.sizes:
            seconds = time_build(scenario, skill, make_payload(size), reads, args.repeat)
            per_case[size] = seconds / size
            print(f"{name:>16}: {size:6d} cases  {seconds * 1000:9.2f} ms  {per_case[size] * 1e6:8.1f} us/case")
        smallest, largest = min(args.sizes), max(args.sizes)
        print(f"{'':>16}  cost per case at {largest} / at {smallest}: {per_case[largest] / per_case[smallest]:.2f}")


if __name__ == "__main__":
    main()
