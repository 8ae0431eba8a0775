"""Shared fixtures: fresh working directories, an Orvane over the installed
stand-in agents, and agent packages made on the fly for edge cases; the
hypothesis profiles. Shared helpers live in tests/helpers.py."""

from __future__ import annotations

import importlib
import itertools
import os
import shutil
import signal
import subprocess
import sys
import types
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, settings

from tests import checkout

# Before any test imports them: the modules are built from this checkout.
checkout.ensure_current()

import brenvik.orvane as orvane_module  # noqa: E402
from tests.helpers import RUN_SECONDS, HeldReads, HeldRuns  # noqa: E402
from veldra_base import BaseAgent  # noqa: E402

_counter = itertools.count()

# Property tests run a small profile by default, the same examples on every
# run, so a run never fails on what an earlier one passed; HYPOTHESIS_PROFILE=
# large runs the thorough one, with new examples each time. No example has a
# deadline, and generating them may be slow: a busy machine is no fault. The
# property tests take function-scoped fixtures (a working directory, an
# Orvane) that hold nothing one example could leave to the next.
_BUSY_MACHINE = {"deadline": None, "suppress_health_check": [HealthCheck.too_slow, HealthCheck.function_scoped_fixture]}
settings.register_profile("small", max_examples=200, derandomize=True, **_BUSY_MACHINE)
settings.register_profile("large", max_examples=3000, **_BUSY_MACHINE)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "small"))


def pytest_configure(config):
    """A run started as a background job of a non-interactive shell (as a CI
    script may start it) inherits SIGINT ignored, and every process it starts
    would inherit that too. The tests that interrupt or stop a process, this
    one or a child, need the default dispositions: they assume none."""
    for signum, handler in ((signal.SIGINT, signal.default_int_handler), (signal.SIGTERM, signal.SIG_DFL)):
        if signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, handler)


def pytest_collection_modifyitems(config, items):
    """The tests that take longest by design, those with a time limit of
    their own above the default, run first: in several processes they then
    end beside the rest rather than after it, alone."""
    default = float(config.getini("timeout"))

    def takes_long(item) -> bool:
        limit = item.get_closest_marker("timeout")
        return limit is not None and bool(limit.args) and float(limit.args[0]) > default

    items.sort(key=lambda item: not takes_long(item))


@pytest.fixture(autouse=True)
def _isolated_environment(monkeypatch):
    """Orvane exports ORVANE_WORKFLOW_FILE and the runs read ORVANE_RUN_MODE:
    give every test a clean slate and put the old values back afterwards."""
    for name in ("ORVANE_WORKFLOW_FILE", "ORVANE_RUN_MODE"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(autouse=True)
def _scripted_dockers_stopped():
    """The daemons of the scripted Dockers a test made end with it."""
    yield
    from tests import scripted_engines

    scripted_engines.stop_daemons()


@pytest.fixture
def work_dir(tmp_path) -> Path:
    path = tmp_path / "work"
    path.mkdir()
    return path


@pytest.fixture
def audit_path(work_dir) -> Path:
    return work_dir / "agent_workflow.json"


@pytest.fixture
def orv(work_dir):
    """An Orvane over a fresh working directory with the stand-in agents."""
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def quick_native_orv(monkeypatch, work_dir):
    """An Orvane over a fresh working directory whose only agent is the quick
    agent (tests/travenor/quick_agent.py), launching in the native run mode."""
    from tests.travenor import quick_agent

    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def fast_monitor(monkeypatch):
    """A short poll interval and a budget any run meets, for tests where
    waiting itself is not under test."""
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", RUN_SECONDS)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.05)


@pytest.fixture
def make_assets(tmp_path, monkeypatch) -> Callable[[dict[str, Any]], str]:
    """Creates an importable asset package from {relative path: text, bytes
    or None (a directory)} and returns its package name."""
    root = tmp_path / "asset_packages"
    root.mkdir(exist_ok=True)
    monkeypatch.syspath_prepend(str(root))

    def make(files: dict[str, Any], mode: dict[str, int] | None = None) -> str:
        name = f"test_assets_{next(_counter)}"
        package = root / name
        package.mkdir()
        for rel, content in files.items():
            path = package / rel
            if content is None:
                path.mkdir(parents=True, exist_ok=True)
                continue
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            else:
                path.write_text(content, encoding="utf-8")
        for rel, bits in (mode or {}).items():
            os.chmod(package / rel, bits)
        importlib.invalidate_caches()
        return name

    return make


@pytest.fixture
def install_agents(monkeypatch) -> Callable[..., list[str]]:
    """Replaces the agent registry with agent packages made in memory.

    install_agents(("uav", [skill, ...]), ...) registers one package per
    agent whose class builds an agent with those skill objects; returns the
    package names."""

    def install(*agents: tuple[str, list]) -> list[str]:
        rows, packages = [], []
        for agent_name, skills in agents:
            package = f"test_agent_pkg_{next(_counter)}"
            module = types.ModuleType(package)
            agent_cls = type("TestAgent", (BaseAgent,), {"name": agent_name})

            def build(cls=agent_cls, skill_objs=skills):
                agent = cls()
                agent.skills = list(skill_objs)
                return agent

            module.TestAgent = build
            monkeypatch.setitem(sys.modules, package, module)
            rows.append({"name": package, "class": "TestAgent"})
            packages.append(package)
        monkeypatch.setattr(orvane_module, "AGENT_REGISTRY", rows)
        return packages

    return install


@pytest.fixture(scope="session")
def fault_injection(tmp_path_factory) -> str:
    """The injected-fault library (tests/faults/fault_injection.c), built
    once: the LD_PRELOAD value of a child process that loads it, after any
    library this process preloads (the sanitizer run's must come first)."""
    compiler = shutil.which("cc") or "gcc"
    source = Path(__file__).parent / "faults" / "fault_injection.c"
    library = tmp_path_factory.mktemp("faults") / "libfault_injection.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"], check=True)
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))


@pytest.fixture
def light_agent(monkeypatch):
    """The light agent of tests/faults/workers.py as the only installed
    agent; each Orvane gets skill objects of its own."""
    from tests.faults import workers

    module = types.ModuleType(workers.PACKAGE)
    module.LightAgent = workers.LightAgent
    monkeypatch.setitem(sys.modules, workers.PACKAGE, module)
    monkeypatch.setattr(orvane_module, "AGENT_REGISTRY", [{"name": workers.PACKAGE, "class": "LightAgent"}])


def _loop_filesystem(tmp_path, name: str):
    """A fresh ext4 file system of its own on a loop device, mounted in
    tmp_path (tests/loop_filesystem.py), unmounted when the test ends;
    the test is skipped where it cannot be made."""
    from tests.loop_filesystem import LoopFilesystem, unavailable_reason

    reason = unavailable_reason()
    if reason is not None:
        pytest.skip(reason)
    filesystem = LoopFilesystem(tmp_path / f"{name}.img", tmp_path / name).create()
    try:
        yield filesystem
    finally:
        filesystem.unmount()


@pytest.fixture
def coarse_filesystem(tmp_path):
    """A file system with 1-second timestamps (_loop_filesystem)."""
    yield from _loop_filesystem(tmp_path, "coarse")


@pytest.fixture
def small_filesystem(tmp_path):
    """A file system of 32 MB (_loop_filesystem), for tests of what does not
    fit on a disk, without filling the host's."""
    yield from _loop_filesystem(tmp_path, "small")


@pytest.fixture
def sparse_filesystem(tmp_path):
    """A tmpfs of 16 MB of its own, mounted in tmp_path, whose files may be
    as large as a file can be (8 EiB) while holding nothing (made with
    truncate): for tests of sizes past any disk, where a copy that starts by
    mistake stops at 16 MB instead of filling the host's disk. Skipped
    where it cannot be mounted."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root and mount")
    mount_point = tmp_path / "sparse"
    mount_point.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mount_point)], check=True)
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


@pytest.fixture
def held_runs(tmp_path):
    """Holds the held quick agent's shape runs until the test releases them."""
    runs = HeldRuns(tmp_path / "held_runs.lock")
    yield runs
    runs.release()


@pytest.fixture
def held_reads(tmp_path):
    """Holds the held quick agent's reads of the shape's input information
    while the test holds them."""
    reads = HeldReads(tmp_path / "held_reads.lock")
    yield reads
    reads.release()


@pytest.fixture
def outliving_child(tmp_path):
    """Where a forked child that outlives its parent writes its id; the child
    is ended with the test."""
    pid_file = tmp_path / "forked.pid"
    yield pid_file
    if pid_file.exists():
        try:
            os.kill(int(pid_file.read_text()), signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture
def held_quick_agent(held_runs, monkeypatch):
    """The quick agent with held shape runs as the only installed agent of
    this process, its runs native and watched at a short interval: the hold
    of its runs."""
    from tests.server.held_server import HeldQuickAgent
    from tests.travenor import quick_agent

    quick_agent.install_for_test(monkeypatch, HeldQuickAgent)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.05)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    for name, value in held_runs.env.items():
        monkeypatch.setenv(name, value)
    return held_runs
