"""Following a case's runs as an agent would: runs of the quick agent's
shape cases whose command lines the test chooses, each holding its case's
run lock (tests/helpers.py), and the answers of a waiting monitor, which
ends once each run has ended."""

from __future__ import annotations

from pathlib import Path

from tests.helpers import RUN_SECONDS, holding_run_lock, runs_at_once
from tests.travenor import quick_agent

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


def chosen_commands(orv, monkeypatch) -> list[str]:
    """The shape runs' command lines from now on, which the test sets; each
    run holds its case's run lock (tests/helpers.py) while they run."""
    chosen = [quick_agent.RUN_COMMAND]
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(skill, "build_run_commands", raising=False, value=lambda: holding_run_lock(list(chosen)))
    return chosen


# A run that fails by itself, after its commands left what the test left.
CRASHES = ["echo 'solver crashed'", "exit 3"]
CRASH_NOTE = "Run failed: solver crashed (see {}/log_run.txt)"


def launched(orv, names: list[str], lines: list[str], commands: list[str]) -> None:
    """A launch of `names` (one batch of several) whose runs run `lines`."""
    commands[:] = lines
    orv.run(AGENT, SHAPE, names)


def verdicts(orv, names: list[str]) -> dict[str, dict]:
    """The answers of a waiting monitor, which ends once each run has ended:
    its budget only tells a hang apart."""
    return {
        case["case_name"]: case["monitor_run"]
        for case in orv.monitor_run(AGENT, SHAPE, names, wait=True, timeout=RUN_SECONDS)["cases"]
    }


def followed_to_own_verdicts(orv, work_dir: Path, names: list[str], commands: list[str]) -> None:
    """Runs that left something running pass; launched again, runs that crash
    fail with their own note; no two runs of a case ran at once."""
    assert {name: block["status"] for name, block in verdicts(orv, names).items()} == dict.fromkeys(names, "pass")
    launched(orv, names, CRASHES, commands)
    answers = verdicts(orv, names)
    assert {name: answers[name]["note"] for name in names} == {name: CRASH_NOTE.format(name) for name in names}
    assert [runs_at_once(work_dir / name) for name in names] == [0] * len(names)
