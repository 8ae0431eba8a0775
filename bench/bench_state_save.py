"""State-file save speed with a long-lived registry, run by hand:

    .venv/bin/python bench/bench_state_save.py [--workflows 1000] [--cases 1] [--repeat 15]

Loads an agent_state.json of many stored workflows (all ended but the
active one, each shaped as a finished workflow of `--cases` cases) and
times side by side, in turn and on the same data (the median of the runs
after a warm-up), wall time and processor time:

- the save of one accepted step: the active record moves (its history and
  expected call change), then `_save_state()`, which writes the whole
  document; against the floor, the same bytes written to a new file,
  flushed (fsync), renamed over a file of the same size and the directory
  flushed; goal: at most twice the floor;
- the whole document serialised by the writer, the part of each save that
  the floor does not hold;
- `build_workflow` of one mesh case over that registry, against the same
  build over an empty one.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from audit_documents import print_rows  # noqa: E402
from bench_audit_save import floor_save  # noqa: E402

import brenvik.orvane as orvane_module  # noqa: E402
import brenvik.travenor as travenor_module  # noqa: E402

MESH = "generate-cfd-mesh"
STATUSES = ("done", "done", "failed", "aborted")


def finished_record(index: int, cases: int) -> dict:
    workflow_id = f"wf-single-skill-single-run-20260504T09{index // 60 % 60:02d}{index % 60:02d}Z-{index}"
    names = [f"airfoil_mesh_{index * cases + case:05d}" for case in range(cases)]
    arguments = {"agent": "airfoil", "skill": MESH}
    return {
        "workflow_id": workflow_id,
        "scenario": "single-skill-single-run",
        "agent": "airfoil",
        "skill": MESH,
        "prereq_skill": None,
        "phase": "main",
        "payload": {
            "cases": [
                {
                    "inputs": {"naca": f"{2400 + (index + case) % 100:04d}", "n_points": 41 + case % 40},
                    "advanced_parameters": {"growth_rate": 1.1 + case % 5 / 100},
                }
                for case in range(cases)
            ]
        },
        "status": STATUSES[index % len(STATUSES)],
        "bindings": {"case_names": names},
        "expected_tool_call": {"tool": "get_post_context", "arguments": arguments},
        "monitor_attempts": 0,
        "created_at": f"2026-05-04T09:{index // 60 % 60:02d}:{index % 60:02d}.123456+00:00",
        "history": [
            "set_skill_inputs",
            "set_skill_advanced_parameters",
            "run",
            "monitor_run",
            "analyze",
            "get_post_context",
        ],
        "pause_reason": "completed",
        "failed_cases": [],
        "recovery_of": None,
        "recovery_attempt": 1,
    }


def state_document(count: int, cases: int) -> dict:
    workflows = {}
    for index in range(count):
        record = finished_record(index, cases)
        workflows[record["workflow_id"]] = record
    active = record
    active.update(status="active", pause_reason=None, history=["set_skill_inputs"])
    return {"active_workflow_id": active["workflow_id"], "workflows": workflows}


def timed(action: Callable[[], object]) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    action()
    return time.perf_counter() - wall, time.process_time() - cpu


def side_by_side(actions: dict[str, Callable[[], object]], repeat: int) -> dict[str, tuple[float, float]]:
    """Each action's median wall and processor time over `repeat` rounds
    run in turn, after one warm-up round."""
    times: dict[str, list[tuple[float, float]]] = {name: [] for name in actions}
    for round_ in range(repeat + 1):
        for name, action in actions.items():
            elapsed = timed(action)
            if round_ > 0:
                times[name].append(elapsed)
    return {
        name: (statistics.median(t[0] for t in values), statistics.median(t[1] for t in values))
        for name, values in times.items()
    }


def engine_over(work_dir: str, document: dict):
    (Path(work_dir) / "agent_state.json").write_text(json.dumps(document, indent=2) + "\n")
    orv = orvane_module.Orvane(work_dir)
    orv.get_pre_context("airfoil", MESH)
    orv.get_skill_input_info("airfoil", MESH)
    return travenor_module.Travenor(orv, work_dir)


def one_step(engine) -> Callable[[], None]:
    """The record changes of an accepted step, then its save."""
    record = engine._active_workflow()

    def step() -> None:
        record["history"].append("run")
        record["expected_tool_call"] = {
            "tool": "run",
            "arguments": {"agent": "airfoil", "skill": MESH, "case_names": [f"c{len(record['history'])}"]},
        }
        engine._save_state()

    return step


def build(engine) -> Callable[[], None]:
    payload = {"cases": [{"inputs": {"naca": "0012", "n_points": 41}}]}

    def once() -> None:
        answer = engine.build_workflow("single-skill-single-run", "airfoil", MESH, payload)
        if answer["status"] != "workflow_built":
            raise SystemExit(f"the build was refused: {answer}")

    return once


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workflows", type=int, default=1000)
    parser.add_argument("--cases", type=int, default=1, help="cases of each stored workflow")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--dir", default=None, help="where the files go (default: a new temporary directory)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as work_dir, tempfile.TemporaryDirectory(dir=args.dir) as empty:
        engine = engine_over(work_dir, state_document(args.workflows, args.cases))
        state_file = Path(engine.state_file)
        step = one_step(engine)
        step()
        content = state_file.read_bytes()
        document = {"active_workflow_id": engine.active_workflow_id, "workflows": engine.workflows}
        if content != (json.dumps(document, indent=2) + "\n").encode():
            raise SystemExit("The saved file differs from the host's serialisation; the comparison is meaningless.")
        floor_save(work_dir, content)
        save = side_by_side(
            {
                "floor": lambda: floor_save(work_dir, content),
                "save": step,
                "whole": lambda: orvane_module._json_text(document),
            },
            args.repeat,
        )
        empty_engine = engine_over(empty, {"active_workflow_id": None, "workflows": {}})
        builds = side_by_side({"empty": build(empty_engine), "stored": build(engine)}, args.repeat)

    def row(label: str, times: tuple[float, float], note: str = "") -> list[tuple[str, float, str]]:
        return [(f"{label}, wall", times[0], note), (f"{label}, processor", times[1], "")]

    print(
        f"agent_state.json: {args.workflows} stored workflows of {args.cases} case(s), {len(content) / 1e6:.1f} MB; "
        f"median of {args.repeat} runs, side by side"
    )
    ratio = save["save"][0] / save["floor"][0]
    print("save of one accepted step (goal: at most 2x the floor)")
    print_rows(
        row("floor: write+fsync, rename, fsync dir", save["floor"])
        + row("_save_state()", save["save"], f"{ratio:6.2f}x the floor")
        + row("whole document serialised", save["whole"], "part of each save, on top of the floor")
    )
    print(f"save / floor (wall): {ratio:.2f} ({'within' if ratio <= 2 else 'past'} the goal of 2)")
    print("build_workflow of one case")
    print_rows(
        row("over an empty registry", builds["empty"])
        + row(
            f"over {args.workflows} stored workflows",
            builds["stored"],
            f"{builds['stored'][0] / builds['empty'][0]:6.2f}x the empty one",
        )
    )


if __name__ == "__main__":
    main()
