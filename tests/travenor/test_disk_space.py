"""A sweep the working directory's file system cannot hold is refused before
any of its cases is written: by the build, for what its cases are known to
take (their directories, the skill's assets, their inputs and advanced
parameters, the copy of what a prerequisite case is given), and by the
configuration of the dependent cases, for the prerequisite case as its run
left it. Tested on a small file system of its own, nearly filled."""

from __future__ import annotations

import os
import re
import shutil
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.loop_filesystem import free_bytes, leave_free
from tests.travenor import quick_agent

KIB, MIB = 1 << 10, 1 << 20
SPACE_ACTION = (
    "Free disk space on the working directory's file system, or send fewer cases, then call "
    "`verify_workflow` again with the same scenario."
)
SHORTFALL = (
    r"needs? at least (\d+) bytes \([\d.]+ [KMG]iB\) of disk space, but only (\d+) bytes \([\d.]+ [KMG]iB\) "
    r"are free on the working directory's file system"
)


class BigShape(quick_agent.Shape):
    """A shape whose run leaves 1 MiB in its case."""

    def build_run_commands(self) -> list[str]:
        return [*super().build_run_commands(), f"head -c {MIB} /dev/zero > field.dat"]


class BigShapeAgent(quick_agent.QuickAgent):
    skill_classes = (BigShape, quick_agent.Solve)


@pytest.fixture
def engine_on_small_disk(small_filesystem, monkeypatch):
    """An engine over a working directory on a small file system, with the
    quick agent (whose shapes leave 1 MiB) and its metadata read."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.01)
    quick_agent.install_for_test(monkeypatch, BigShapeAgent)
    work = small_filesystem.mount_point / "work"
    work.mkdir()
    orv = orvane_module.Orvane(str(work))
    quick_agent.read_metadata(orv)
    return travenor_module.Travenor(orv, str(work)), work


def test_a_sweep_whose_cases_would_not_fit_is_refused_by_the_build(small_filesystem, engine_on_small_disk):
    engine, work = engine_on_small_disk
    free = leave_free(small_filesystem, 64 * KIB)

    refusal = engine.build_workflow(**quick_agent.sweep_request(40))

    assert (refusal["status"], refusal["error_scope"], refusal["required_action"]) == (
        "input_error",
        "payload",
        SPACE_ACTION,
    )
    shortfall = re.fullmatch(
        rf"Invalid `payload`: `payload` configures 41 cases, which {SHORTFALL}\.", refusal["message"]
    )
    assert shortfall, refusal["message"]
    # Each case takes its directory and its case_info.json, the shape also
    # its asset file, and each solve case a copy of the shape case.
    block = os.statvfs(work).f_frsize
    assert int(shortfall.group(1)) >= (3 + 40 * 5) * block
    assert int(shortfall.group(2)) == free == free_bytes(work)
    assert sorted(path.name for path in work.iterdir()) == []
    # Fewer cases fit.
    assert engine.build_workflow(**quick_agent.sweep_request(2))["status"] == "workflow_built"


def test_advanced_parameters_count_in_what_a_sweep_takes(small_filesystem, engine_on_small_disk):
    engine, work = engine_on_small_disk
    engine.orvane.get_skill_advanced_parameters(quick_agent.AGENT, quick_agent.SOLVE)
    leave_free(small_filesystem, 16 * KIB)
    request = quick_agent.sweep_request(20)
    needed = []
    for advanced in ({}, {"initialize_from": "l" * 4096}):
        for case in request["payload"]["cases"]:
            case["advanced_parameters"] = advanced
        refusal = engine.build_workflow(**request)
        needed.append(int(re.search(SHORTFALL, refusal["message"]).group(1)))
    # Each case's file takes on its advanced parameters as compact JSON.
    assert needed[1] - needed[0] == 20 * len('{"initialize_from":"' + "l" * 4096 + '"}')


def test_dependent_cases_that_would_not_fit_beside_their_prerequisite_run_are_refused(
    small_filesystem, engine_on_small_disk
):
    """The issue's sweep in small: the build fits, the shape's run leaves
    1 MiB in its case, and the solve cases' copies would not fit: their
    configuration is refused before any of them is made."""
    engine, work = engine_on_small_disk
    leave_free(small_filesystem, 4 * MIB)
    assert engine.build_workflow(**quick_agent.sweep_request(8))["status"] == "workflow_built"

    report = engine.execute()

    assert report["status"] == "workflow_internal_error", report
    assert re.fullmatch(
        rf"\[Errno 28\] Configuring 8 cases of skill `solve` for agent `quick` {SHORTFALL}\.",
        report["detail"]["message"],
    ), report["detail"]
    assert sorted(path.name for path in work.iterdir() if path.is_dir()) == ["quick_shape_0000"]


PAST_ANY_DISK = 2**63 - 1
PIB = 1 << 50


# A sweep of solve cases on one shape case: the build arguments and the
# cases it configures; and a sweep of shape cases, with no prerequisite.
ON_A_PREREQUISITE = (quick_agent.sweep_request, lambda count: count + 1)
WITHOUT_A_PREREQUISITE = (quick_agent.shape_sweep_request, lambda count: count)


@pytest.mark.parametrize(
    "sizes, count, sweep",
    [
        pytest.param({"field.dat": PAST_ANY_DISK}, 2, ON_A_PREREQUISITE, id="an-asset-whose-blocks-pass-any-disk"),
        pytest.param({"a.dat": 2**62, "b.dat": 2**62}, 2, ON_A_PREREQUISITE, id="assets-adding-up-past-any-disk"),
        # The shape case and 9,999 copies of it, 1 PiB each: about 1.1e19 bytes.
        pytest.param({"field.dat": PIB}, 9_999, ON_A_PREREQUISITE, id="copies-adding-up-past-any-disk"),
        # Two cases of 4 EiB each and a little more: the sum of the cases
        # alone passes what a count holds.
        pytest.param({"field.dat": 2**62}, 2, WITHOUT_A_PREREQUISITE, id="cases-adding-up-past-any-disk"),
        pytest.param({"field.dat": 2**62}, 4, WITHOUT_A_PREREQUISITE, id="cases-adding-up-twice-past-any-disk"),
    ],
)
def test_a_sweep_whose_sizes_add_up_past_any_disk_is_refused_by_the_build(
    sparse_filesystem, monkeypatch, sizes, count, sweep
):
    """The shape's assets are sparse files, which hold nothing: a sum past
    what a count holds is a refusal, never a wrapped small number (negative,
    or small again after a second pass)."""
    request, configured = sweep
    packages = sparse_filesystem / "packages"
    # A package name of this test's own: an earlier test's stays imported.
    package = f"sparse_assets_{sparse_filesystem.parent.name}"
    shutil.copytree(Path(quick_agent.__file__).parent / "quick_assets", packages / package)
    for name, size in sizes.items():
        with open(packages / package / name, "wb") as sparse:
            sparse.truncate(size)
    monkeypatch.syspath_prepend(str(packages))

    class SparseShape(quick_agent.Shape):
        asset_package = package

    class SparseAgent(quick_agent.QuickAgent):
        skill_classes = (SparseShape, quick_agent.Solve)

    quick_agent.install_for_test(monkeypatch, SparseAgent)
    work = sparse_filesystem / "work"
    work.mkdir()
    orv = orvane_module.Orvane(str(work))
    quick_agent.read_metadata(orv)
    engine = travenor_module.Travenor(orv, str(work))

    refusal = engine.build_workflow(**request(count))

    assert (refusal["status"], refusal.get("error_scope"), refusal.get("required_action")) == (
        "input_error",
        "payload",
        SPACE_ACTION,
    )
    shortfall = re.fullmatch(
        r"Invalid `payload`: `payload` configures (\d+) cases, which need at least "
        r"9223372036854775807 bytes \(8\.0 EiB\) of disk space, but only (\d+) bytes "
        r"\([\d.]+ [KMG]iB\) are free on the working directory's file system\.",
        refusal["message"],
    )
    assert shortfall, refusal["message"]
    assert (int(shortfall.group(1)), int(shortfall.group(2))) == (configured(count), free_bytes(work))
    assert sorted(path.name for path in work.iterdir()) == []
