"""The scripted scenario of the crash test: a solve sweep on one shape with
the quick agent (a waiting single run, the phase switch, the warm-start
step, a batch pause and its resumed pass), built unless a workflow is stored
already, then executed until it ends. Every answered call is acknowledged.

    python -m tests.travenor.crash_worker <work_dir> <acknowledgement file> [<sweep size>]

appends one JSON line per answered call to the acknowledgement file; the
crash tests run it with tests/travenor/kill_at_write.c or kill_in_launch.c
preloaded. Runs are native unless ORVANE_RUN_MODE names another batch mode.
"""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Callable
from typing import Any

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.travenor import quick_agent
from tests.travenor.helpers import wait_for_runs

SWEEP = 2


def summary(engine, report: dict[str, Any]) -> dict[str, Any]:
    """What a pass acknowledged: the cursor it left and each case's statuses."""
    record = engine.workflows[report["workflow_id"]]
    return {
        "workflow_id": report["workflow_id"],
        "history": list(record["history"]),
        "pause_reason": report.get("pause_reason"),
        "cases": {
            case["case_name"]: {key: block["status"] for key, block in case.items() if key != "case_name"}
            for case in report.get("cases", [])
        },
    }


def run_scenario(work_dir: str, acknowledge: Callable[[dict[str, Any]], None], sweep: int = SWEEP):
    """Builds (unless a workflow is stored) a sweep of `sweep` angles and runs
    the workflow to its end; returns the engine."""
    orv = orvane_module.Orvane(work_dir)
    engine = travenor_module.Travenor(orv, work_dir)
    if not engine.workflows:
        quick_agent.read_metadata(orv)
        built = engine.build_workflow(**quick_agent.sweep_request(sweep))
        acknowledge({"built": built["workflow_id"]})
    while engine._active_workflow() is not None:
        report = engine.execute(30)
        acknowledge(summary(engine, report))
        if report.get("pause_reason") in travenor_module.RESUMABLE_PAUSE_REASONS:
            wait_for_runs(work_dir, engine._active_workflow()["expected_tool_call"]["arguments"]["case_names"])
    return engine


def main(work_dir: str, acknowledgements: str, sweep: str = str(SWEEP)) -> None:
    # The preloaded library stays with this process: the runs it starts must not inherit it.
    os.environ.pop("LD_PRELOAD", None)
    os.environ.setdefault("ORVANE_RUN_MODE", "native")
    orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = 0.005
    quick_agent.install()
    fd = os.open(acknowledgements, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def acknowledge(line: dict[str, Any]) -> None:
        os.write(fd, (json.dumps(line) + "\n").encode())  # in the kernel once written: a kill cannot lose it

    run_scenario(work_dir, acknowledge, int(sweep))


if __name__ == "__main__":
    main(*sys.argv[1:])
