"""Helpers of the validation tests: the stand-in pairs, recorded phases in
the audit file, and the shape every recovery response keeps."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

AIRFOIL, WING = "airfoil", "wing"
MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
GEOMETRY, LIFT = "generate-wing-geometry", "estimate-wing-lift"
EARLY = "2026-05-04T09:00:00+00:00"
LATE = "2026-05-04T09:00:01+00:00"

# Every key a recovery response may carry, in the order of the format.
RESPONSE_KEYS = [
    "status",
    "error_code",
    "error_scope",
    "message",
    "prerequisite",
    "required_action",
    "correct_format",
    "valid_skills",
    "configured_case_names",
    "next_tool_call",
]


def phase(status: Any, at: str = EARLY, launch: int | None = None) -> dict:
    """A phase entry; `launch`: the run's count of launches, or the launch a
    monitor verdict is about (none recorded counts as 0)."""
    entry = {"status": status, "last_recorded_at": at}
    if launch is not None:
        entry["launch"] = launch
    return entry


def record_phases(work_dir: Path, case_name: str, phases: dict, *, agent: str = AIRFOIL, skill: str = MESH) -> None:
    """Writes `phases` as the recorded phases of one case, keeping the rest
    of the audit file (a missing file starts empty)."""
    path = Path(work_dir) / "agent_workflow.json"
    document = json.loads(path.read_text(encoding="utf-8")) if path.exists() else {}
    cases = document.setdefault("cases", {})
    entry = cases.setdefault(case_name, {"agent": agent, "skill": skill, "inputs": {}})
    entry["phases"] = phases
    path.write_text(json.dumps(document, indent=2), encoding="utf-8")


def assert_response_layout(response: dict) -> None:
    """Keys in the format's order, `next_tool_call` last, no null key."""
    keys = list(response)
    assert keys[0] == "status"
    assert keys == sorted(keys, key=RESPONSE_KEYS.index)
    assert None not in response.values()
    if "next_tool_call" in response:
        assert list(response["next_tool_call"]) == ["tool", "arguments"]


def configure(orv, agent: str, skill: str, *cases: dict) -> list[str]:
    """Configures cases through the real operation; their names."""
    result = orv.set_skill_inputs(agent, skill, list(cases) or [{"inputs": {}}])
    return [case["case_name"] for case in result["cases"]]
