"""A configuration whose cases would not fit on the working directory's file
system is refused before anything is written, saying how much it needs and
how much is free: a sweep that fills the disk halfway leaves its work half
done. Tested on a small file system of its own, nearly filled."""

from __future__ import annotations

import errno
import os
import re

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import make_skill
from tests.loop_filesystem import free_bytes, leave_free
from tests.travenor import quick_agent

MIB = 1 << 20
SHORTFALL = re.compile(
    r"\[Errno 28\] Configuring (\d+) cases of skill `(\S+)` for agent `(\S+)` needs at least (\d+) bytes "
    r"\([\d.]+ [KMG]iB\) of disk space, but only (\d+) bytes \([\d.]+ [KMG]iB\) are free on the working "
    r"directory's file system\."
)


@pytest.fixture
def small_work(small_filesystem):
    work = small_filesystem.mount_point / "work"
    work.mkdir()
    return work


def _solve_cases(orv, work, named: bool) -> tuple[str, list[dict]]:
    """A finished-looking shape case holding 1 MiB, and eight solve cases on it."""
    prereq = work / quick_agent.configure(orv, 1)[0]
    (prereq / "mesh.dat").write_bytes(b"\x01" * MIB)
    naming = {"prereq_case_name": prereq.name} if named else {}
    return quick_agent.SOLVE, [{"inputs": {"angle": float(index)}, **naming} for index in range(8)]


def _state(work) -> tuple[list[str], bytes | None]:
    """The working directory's entries and its audit file, if any."""
    audit = work / "agent_workflow.json"
    return sorted(os.listdir(work)), audit.read_bytes() if audit.exists() else None


@pytest.mark.parametrize(
    "cases_of",
    [
        pytest.param(lambda orv, work: _solve_cases(orv, work, True), id="named-prerequisite"),
        pytest.param(lambda orv, work: _solve_cases(orv, work, False), id="chosen-prerequisite"),
        # A skill whose assets hold 1 MiB.
        pytest.param(lambda orv, work: ("grid", [{"inputs": {}}] * 8), id="assets"),
    ],
)
def test_cases_that_would_not_fit_are_refused_before_anything_is_written(
    small_filesystem, small_work, monkeypatch, make_assets, cases_of
):
    grid = make_skill("grid", tag="grid", assets=make_assets({"grid.dat": b"\x02" * MIB, "precontext/grid.md": "x"}))

    class Agent(quick_agent.QuickAgent):
        skill_classes = (*quick_agent.QuickAgent.skill_classes, type(grid))

    quick_agent.install_for_test(monkeypatch, Agent)
    orv = orvane_module.Orvane(str(small_work))
    skill, cases = cases_of(orv, small_work)
    free = leave_free(small_filesystem, 5 * MIB)
    before = _state(small_work)

    with pytest.raises(OSError) as refused:
        orv.set_skill_inputs(quick_agent.AGENT, skill, cases)

    assert refused.value.errno == errno.ENOSPC
    shortfall = SHORTFALL.fullmatch(str(refused.value))
    assert shortfall, str(refused.value)
    assert shortfall.group(1, 2, 3) == ("8", skill, quick_agent.AGENT)
    assert int(shortfall.group(4)) > 8 * MIB and int(shortfall.group(5)) == free == free_bytes(small_work)
    assert _state(small_work) == before
    # Four of them fit, and are made.
    assert len(orv.set_skill_inputs(quick_agent.AGENT, skill, cases[:4])["cases"]) == 4


# The most a count of bytes holds, which no disk does.
PAST_ANY_DISK = 2**63 - 1
PIB = 1 << 50
PAST_ANY_DISK_SHORTFALL = re.compile(
    r"\[Errno 28\] Configuring (\d+) cases? of skill `solve` for agent `quick` needs at least 9223372036854775807 "
    r"bytes \(8\.0 EiB\) of disk space, but only (\d+) bytes \([\d.]+ [KMG]iB\) are free on the working directory's "
    r"file system\."
)


@pytest.mark.parametrize(
    "sizes, count",
    [
        pytest.param({"field.dat": PAST_ANY_DISK}, 1, id="a-file-whose-blocks-pass-any-disk"),
        pytest.param({"a.dat": 2**62, "b.dat": 2**62}, 1, id="files-adding-up-past-any-disk"),
        # 10,000 copies of 1 PiB: about 1.1e19 bytes.
        pytest.param({"field.dat": PIB}, 10_000, id="copies-adding-up-past-any-disk"),
    ],
)
def test_cases_whose_sizes_add_up_past_any_disk_are_refused(sparse_filesystem, monkeypatch, sizes, count):
    """Sparse files hold nothing, so every figure is what the sizes say: a
    sum past what a count holds is a refusal, never a wrapped small number
    that lets the copies start."""
    quick_agent.install_for_test(monkeypatch)
    work = sparse_filesystem / "work"
    work.mkdir()
    orv = orvane_module.Orvane(str(work))
    prereq = work / quick_agent.configure(orv, 1)[0]
    for name, size in sizes.items():
        with open(prereq / name, "wb") as sparse:
            sparse.truncate(size)
    before = _state(work)

    with pytest.raises(OSError) as refused:
        orv.set_skill_inputs(
            quick_agent.AGENT,
            quick_agent.SOLVE,
            [{"inputs": {"angle": float(index)}, "prereq_case_name": prereq.name} for index in range(count)],
        )

    assert refused.value.errno == errno.ENOSPC
    shortfall = PAST_ANY_DISK_SHORTFALL.fullmatch(str(refused.value))
    assert shortfall, str(refused.value)
    assert int(shortfall.group(1)) == count and int(shortfall.group(2)) == free_bytes(work)
    assert _state(work) == before
