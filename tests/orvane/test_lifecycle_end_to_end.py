"""Whole run lifecycles with the stand-in airfoil agent: real run scripts,
real batches and real results over a temporary working directory."""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import recorded_phases

AGENT, MESH = "airfoil", "generate-cfd-mesh"
RUNNING_NOTE = "The detached run started successfully and is running in the background."
STAGED_NOTE = "The run script was staged successfully for the batch launch."


def configure(orv, *nacas):
    result = orv.set_skill_inputs(AGENT, MESH, [{"inputs": {"naca": naca}} for naca in nacas])
    return [case["case_name"] for case in result["cases"]]


phases = recorded_phases


def mesh_points(case: Path) -> list[tuple[float, float]]:
    return [tuple(map(float, line.split())) for line in (case / "mesh" / "airfoil.dat").read_text().splitlines()]


def own_zombies() -> list[int]:
    """Zombie processes whose parent is this process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if fields[0] == "Z" and int(fields[1]) == os.getpid():
            found.append(int(entry))
    return found


def assert_no_zombie_children():
    try:
        assert os.waitpid(-1, os.WNOHANG) == (0, 0)
    except ChildProcessError:
        pass
    assert own_zombies() == []


def test_one_case_from_configuration_to_review(orv, work_dir, fast_monitor):
    (name,) = configure(orv, "2412")
    case = work_dir / name

    run = orv.run(AGENT, MESH, [name])
    assert run["cases"] == [{"case_name": name, "run": {"phase": "run", "status": "running", "note": RUNNING_NOTE}}]

    monitored = orv.monitor_run(AGENT, MESH, [name])  # waits until the detached script is done
    assert monitored["cases"] == [
        {
            "case_name": name,
            "monitor_run": {
                "phase": "monitor_run",
                "status": "pass",
                "note": f"Mesh written to {name}/mesh/airfoil.dat",
            },
        }
    ]
    assert (case / "run_finished.pid").is_file()
    assert "generate-cfd-mesh: wrote mesh/airfoil.dat" in (case / "log_run.txt").read_text()
    points = mesh_points(case)
    assert len(points) == 2 * 81 - 1
    assert max(x for x, _ in points) == pytest.approx(1.0, abs=1e-6)

    analyzed = orv.analyze(AGENT, MESH, [name])
    (entry,) = analyzed["cases"]
    assert entry["case_name"] == name
    review = entry["review_analyze"]
    assert review["status"] == "pass"
    assert "outputs" not in review
    metrics = review["metrics"]
    assert metrics["naca"] == "2412"
    assert metrics["n_coordinates"] == 161
    assert metrics["thickness_ratio"] == pytest.approx(0.12, abs=0.002)
    assert 0.07 < metrics["area"] < 0.09  # about 0.685 * t * c^2 for a NACA 4-digit section
    assert (case / "analysis.json").is_file()

    again = orv.review_analyze(AGENT, MESH)
    assert again == {"agent": AGENT, "skill": MESH, "case_name": name, "review_analyze": review}

    recorded = phases(work_dir, name)
    assert {phase: entry["status"] for phase, entry in recorded.items()} == {
        "set_skill_inputs": "pass",
        "run": "running",
        "review_run": "pass",
        "monitor_run": "pass",
        "analyze": "pass",
        "review_analyze": "pass",
    }
    assert recorded["run"]["commands"] == ["Allrun.sh"]  # written by the skill's launcher, kept by the record
    assert recorded["review_analyze"]["latest_return"]["metrics"] == metrics


def test_three_cases_run_as_one_batch(orv, work_dir, fast_monitor, monkeypatch):
    """Natively; tests/engines runs the same lifecycle in Docker and under Slurm."""
    monkeypatch.setenv("ORVANE_RUN_MODE", " Native ")
    names = configure(orv, "2412", "0012", "4415")

    run = orv.run(AGENT, MESH, names)
    staged = {"phase": "run", "status": "staged", "note": STAGED_NOTE}
    assert run["cases"] == [{"case_name": n, "run": staged} for n in names]
    assert re.fullmatch(r"airfoil_generate_cfd_mesh_\d{8}T\d{6}Z", run["batch_name"])
    assert run["submit_output"] == "Native batch launcher started successfully."
    assert run["note"] == "All 3 staged cases were submitted as one batch and are now running in the background."
    assert os.listdir(work_dir / "_run_batches") == [run["batch_name"]]
    for name in names:
        assert not (work_dir / name / "run_batch_staged.json").exists()
        assert phases(work_dir, name)["run"]["status"] == "staged"

    monitored = orv.monitor_run(AGENT, MESH, names)
    assert [(e["case_name"], e["monitor_run"]["status"]) for e in monitored["cases"]] == [(n, "pass") for n in names]

    analyzed = orv.analyze(AGENT, MESH, names)
    nacas = [e["review_analyze"]["metrics"]["naca"] for e in analyzed["cases"]]
    ratios = [e["review_analyze"]["metrics"]["thickness_ratio"] for e in analyzed["cases"]]
    assert nacas == ["2412", "0012", "4415"]
    assert ratios == [pytest.approx(r, abs=0.002) for r in (0.12, 0.12, 0.15)]


def test_a_failing_case_does_not_stop_the_rest_of_its_batch(orv, work_dir, fast_monitor, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    first, broken, last = configure(orv, "2412", "24x2", "0012")
    orv.run(AGENT, MESH, [first, broken, last])

    monitored = orv.monitor_run(AGENT, MESH, [first, broken, last])
    assert [e["monitor_run"]["status"] for e in monitored["cases"]] == ["pass", "fail", "pass"]
    assert monitored["cases"][1]["monitor_run"]["note"] == (
        f"Run failed: invalid inputs: input `naca`: NACA code `24x2` is not a 4-digit code (see {broken}/log_run.txt)"
    )
    assert "is not a 4-digit code" in (work_dir / broken / "log_run.txt").read_text()
    assert (work_dir / last / "mesh" / "airfoil.dat").is_file()
    assert phases(work_dir, broken)["monitor_run"]["status"] == "fail"


def test_a_working_directory_with_shell_characters_runs_its_batch_and_nothing_else(tmp_path, fast_monitor, monkeypatch):
    work = tmp_path / "runs $(touch pwned) `touch pwned` it's é"
    monkeypatch.chdir(tmp_path)
    orv = orvane_module.Orvane(str(work))
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    names = configure(orv, "2412", "0012")

    run = orv.run(AGENT, MESH, names)
    monitored = orv.monitor_run(AGENT, MESH, names)

    assert [e["monitor_run"]["status"] for e in monitored["cases"]] == ["pass", "pass"]
    for name in names:
        assert (work / name / "mesh" / "airfoil.dat").is_file()
    batch = work / "_run_batches" / run["batch_name"]
    assert (batch / "Allrun.sh").is_file()
    assert [p for p in tmp_path.rglob("pwned*")] == []
    assert not Path(os.getcwd(), "pwned").exists()
    for place in (batch, *(work / n for n in names)):
        assert not (place / "pwned").exists()


@pytest.mark.parametrize("mode, count", [(None, 1), ("native", 2)])
def test_finished_detached_runs_leave_no_zombie_in_the_host(orv, fast_monitor, monkeypatch, mode, count):
    if mode is not None:
        monkeypatch.setenv("ORVANE_RUN_MODE", mode)
    names = configure(orv, *["2412"] * count)
    orv.run(AGENT, MESH, names)
    monitored = orv.monitor_run(AGENT, MESH, names)
    assert [e["monitor_run"]["status"] for e in monitored["cases"]] == ["pass"] * count
    assert_no_zombie_children()


def test_a_batch_that_cannot_be_started_is_an_error(orv, work_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    names = configure(orv, "2412", "0012")
    empty = tmp_path / "no-programs"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    with pytest.raises(OSError):
        orv.run(AGENT, MESH, names)
    for name in names:
        assert (work_dir / name / "run_batch_staged.json").is_file()
        assert phases(work_dir, name)["run"]["status"] == "staged"
