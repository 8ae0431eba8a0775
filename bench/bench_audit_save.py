"""Audit-file serialisation speed, run by hand:

    .venv/bin/python bench/bench_audit_save.py [--cases 10000] [--repeat 5]

Builds an audit document of many cases, each with all six phases recorded,
and compares our writer (`brenvik.orvane._json_text`, and a whole
`Orvane._save_workflow` into a temporary directory) with the host's
`json.dumps(doc, indent=2)` on the same document. Prints the best of N
times and the ratios.
"""

from __future__ import annotations

import argparse
import json
import tempfile
import timeit

import brenvik.orvane as orvane_module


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


def build_document(work_dir: str, n_cases: int) -> dict:
    cases = {}
    for index in range(n_cases):
        name = f"airfoil_cfd_{index:04d}"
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
        "version": orvane_module.WORKFLOW_VERSION,
        "work_dir": work_dir,
        "description": "Orvane audit trail.",
        "cases": cases,
        "utilities": {},
    }


def best_of(statement, repeat: int) -> float:
    return min(timeit.repeat(statement, number=1, repeat=repeat))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work_dir:
        orv = orvane_module.Orvane(work_dir)
        document = build_document(work_dir, args.cases)

        ours = orvane_module._json_text(document)
        theirs = json.dumps(document, indent=2)
        if ours != theirs:
            raise SystemExit("The two serialisations differ; the comparison would be meaningless.")

        t_host = best_of(lambda: json.dumps(document, indent=2), args.repeat)
        t_text = best_of(lambda: orvane_module._json_text(document), args.repeat)
        t_save = best_of(lambda: orv._save_workflow(document), args.repeat)

        size_mb = len(ours) / 1e6
        print(f"audit document: {args.cases} cases x 6 phases, {size_mb:.1f} MB of JSON; best of {args.repeat}")
        print(f"json.dumps(doc, indent=2): {t_host * 1000:9.1f} ms")
        print(f"_json_text(doc):           {t_text * 1000:9.1f} ms   {t_host / t_text:5.1f}x faster")
        print(f"_save_workflow(doc):       {t_save * 1000:9.1f} ms   {t_host / t_save:5.1f}x faster"
              " (reorder + serialise + crash-safe write)")


if __name__ == "__main__":
    main()
