"""A launch takes a claim of its cases, and launches only what the claim
holds: a case it does not hold is a programming error, raised before the
case is touched, whether launched on its own or in a batch."""

from __future__ import annotations

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import RUN_SECONDS, audit_bytes, recorded_phases
from tests.travenor import quick_agent
from tests.travenor.quick_agent import configure

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


@pytest.fixture
def orv(monkeypatch, work_dir, fast_monitor):
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    return orvane_module.Orvane(str(work_dir))


def staged(orv, names: list[str]) -> None:
    skill = orv.agents[AGENT].get_skill(SHAPE)
    for name in names:
        orv._run_one_case(AGENT, SHAPE, skill, name, False)


@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
def test_a_claim_launches_only_the_cases_it_holds(orv, work_dir, count):
    held, *others = configure(orv, 1 + count)
    staged(orv, others if count > 1 else [])
    before = audit_bytes(work_dir)

    with pytest.raises(
        RuntimeError, match="^Internal error: a launch of case `.*` was made under a claim that does not hold it"
    ):
        orv._launch_under_claim(AGENT, SHAPE, [held], others)
    assert audit_bytes(work_dir) == before
    assert not (work_dir / "_run_batches").exists()

    # The claim of the cases themselves launches them; a short name is the
    # case it completes to.
    launched = orv._launch_under_claim(AGENT, SHAPE, [name.removeprefix(f"{AGENT}_") for name in others], others)
    assert (launched["case_name"] if count == 1 else launched["case_names"]) == (others[0] if count == 1 else others)
    verdicts = orv.monitor_run(AGENT, SHAPE, others, wait=True, timeout=RUN_SECONDS)["cases"]
    assert [case["monitor_run"]["status"] for case in verdicts] == ["pass"] * count
    assert "run" not in recorded_phases(work_dir, held)
