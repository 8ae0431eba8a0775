"""The audit file of one configured, run, monitored and analyzed case,
compared byte for byte with a checked-in file."""

from __future__ import annotations

import json
import re
from pathlib import Path

import brenvik.orvane as orvane_module

GOLDEN = Path(__file__).resolve().parent.parent / "data" / "agent_workflow.golden.json"
AGENT, SKILL = "airfoil", "generate-cfd-mesh"

TIMESTAMP = re.compile(r'"last_recorded_at": "([^"]*)"')
ISO_UTC = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00")
HEADER_LINE = re.compile(r'^  "(version|work_dir)": "([^"\\]*(?:\\.[^"\\]*)*)",$', re.MULTILINE)


def record_case_lifecycle(orv) -> list[str]:
    """Configures one case and records its phases; returns the phase names."""
    configured = orv.set_skill_inputs(AGENT, SKILL, [{"inputs": {"naca": "24\u00e912", "chord": 2.0, "n_points": 2}}])
    case_name = configured["cases"][0]["case_name"]
    skill_obj = orv.agents[AGENT].get_skill(SKILL)
    case_dir = skill_obj.case_dir
    assert Path(case_dir).name == case_name

    phases = [
        ("run", {"phase": "run", "status": "running", "note": f"Started Allrun.sh in {case_dir} (plain mode)."}),
        (
            "review_run",
            {
                "phase": "review_run",
                "status": "pass",
                "note": f"Mesh written to {case_dir}/mesh/airfoil.dat",
                "progress": {"state": "done", "points": 2, "growth": 1.2},
            },
        ),
        (
            "monitor_run",
            {
                "phase": "monitor_run",
                "status": "pass",
                "note": "Run finished; details in log_run.txt",
                "progress": {"status": "done"},
            },
        ),
        ("analyze", {"status": "pass"}),
        (
            "review_analyze",
            {
                "agent": AGENT,
                "skill": SKILL,
                "case_name": case_name,
                "status": "pass",
                "note": f"NACA 24\u00e912 analysed; see {case_dir}/analysis.json and log_run.txt",
                "metrics": {"chord": 2.0, "n_coordinates": 2, "area": 0.0816},
            },
        ),
    ]
    for phase, result in phases:
        orv._record_workflow_phase(AGENT, SKILL, skill_obj, phase, result)
    return ["set_skill_inputs"] + [phase for phase, _ in phases]


def normalised_audit_text(orv, raw: bytes, recorded: list[str]) -> str:
    text = raw.decode("ascii")  # every character outside ASCII is escaped

    stamps = TIMESTAMP.findall(text)
    assert len(stamps) == len(recorded)
    assert all(ISO_UTC.fullmatch(stamp) for stamp in stamps), stamps
    text = TIMESTAMP.sub('"last_recorded_at": "<TIMESTAMP>"', text)

    header = {key: json.loads(f'"{value}"') for key, value in HEADER_LINE.findall(text)}
    assert header == {"version": orvane_module.WORKFLOW_VERSION, "work_dir": orv.work_dir}
    return HEADER_LINE.sub(lambda m: f'  "{m.group(1)}": "<{m.group(1).upper()}>",', text)


def test_audit_file_matches_the_golden_file(orv, work_dir):
    recorded = record_case_lifecycle(orv)
    raw = (work_dir / "agent_workflow.json").read_bytes()
    assert str(work_dir) not in raw.decode("ascii").split('"description"', 1)[1]
    assert normalised_audit_text(orv, raw, recorded).encode("ascii") == GOLDEN.read_bytes()
