"""A whole lifecycle through Orvane with the stand-in airfoil agent.

Constructs an Orvane over a fresh working directory, shows the skill
catalogue and a pre-context, then configures, runs, monitors and analyzes a
mesh case and a dependent CFD case, and prints the real results, the case
directories and the audit file they left behind.
"""

from __future__ import annotations

import argparse
import os
import tempfile
from pathlib import Path

import brenvik.orvane as orvane

AGENT = "airfoil"
# The stand-in runs finish within a second or two; the default poll interval
# of 5 s would have the demo spend most of its time asleep.
POLL_INTERVAL_SECONDS = 0.1


def heading(title: str) -> None:
    print(f"\n== {title}")


def lifecycle(orv: orvane.Orvane, skill: str, cases: list[dict]) -> list[str]:
    """Configures, runs, monitors and analyzes the cases of one skill."""
    configured = orv.set_skill_inputs(AGENT, skill, cases)
    names = [case["case_name"] for case in configured["cases"]]
    for case in configured["cases"]:
        print(f"configured {case['case_name']} with inputs {case['inputs']}")
    for name in names:
        ran = orv.run(AGENT, skill, [name])
        print(f"run {name}: {ran['cases'][0]['run']['status']}")
    monitored = orv.monitor_run(AGENT, skill, names, timeout=60)
    for case in monitored["cases"]:
        block = case["monitor_run"]
        print(f"monitor {case['case_name']}: {block['status']} ({block['note']})")
    analyzed = orv.analyze(AGENT, skill, names)
    for case in analyzed["cases"]:
        review = case["review_analyze"]
        print(f"analysis {case['case_name']}: {review['status']} - {review['note']}")
        show_metrics(review)
    return names


def show_metrics(review: dict) -> None:
    """The metrics the skill's review of its analysis returned."""
    metrics = review.get("metrics")
    if not metrics:
        print("  (the review returned no metrics)")
        return
    width = max(len(name) for name in metrics)
    for name, value in metrics.items():
        print(f"  {name:<{width}} = {value}")


def show_tree(root: Path) -> None:
    for path in sorted(root.rglob("*")):
        if "__pycache__" in path.parts:
            continue
        depth = len(path.relative_to(root).parts) - 1
        print("  " * depth + path.name + ("/" if path.is_dir() else ""))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--work-dir", help="working directory (default: a new temporary one)")
    args = parser.parse_args()
    work_dir = args.work_dir or tempfile.mkdtemp(prefix="brenvik-demo-")
    os.environ.pop("ORVANE_RUN_MODE", None)
    orvane.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = POLL_INTERVAL_SECONDS

    orv = orvane.Orvane(work_dir)
    print(f"Orvane over {orv.work_dir} (audit file version {orvane.WORKFLOW_VERSION})")

    heading("Skill catalogue")
    for row in orv.get_skills():
        prereq = f" (after {row['prereq_skill']})" if row["prereq_skill"] else ""
        context = " [pre-context]" if row["has_pre_context"] else ""
        print(f"{row['agent']}/{row['skill']}{prereq}{context}: {row['description']}")

    heading("Pre-context of airfoil/generate-cfd-mesh")
    print(orv.get_pre_context(AGENT, "generate-cfd-mesh")["instructions"])

    heading("Mesh case")
    mesh_names = lifecycle(orv, "generate-cfd-mesh", [{"inputs": {"naca": "2412", "n_points": 61}}])

    heading("Dependent CFD case (naca and chord inherited from the mesh case)")
    lifecycle(
        orv,
        "run-cfd-simulation",
        [{"inputs": {"alpha_deg": 4.0}, "prereq_case_name": mesh_names[0]}],
    )

    heading(f"Case directories under {orv.work_dir}")
    show_tree(Path(orv.work_dir))

    heading("Audit file agent_workflow.json")
    print(Path(orv.workflow_file).read_text(encoding="utf-8"))


if __name__ == "__main__":
    main()
