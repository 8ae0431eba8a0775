"""Shared fixtures: fresh working directories, an Orvane over the installed
stand-in agents, and agent packages made on the fly for edge cases."""

from __future__ import annotations

import importlib
import itertools
import os
import sys
import types
from pathlib import Path
from typing import Any, Callable

import pytest

import brenvik.orvane as orvane_module
from veldra_base import BaseAgent, BaseSkill

_counter = itertools.count()


@pytest.fixture(autouse=True)
def _isolated_environment(monkeypatch):
    """Orvane exports ORVANE_WORKFLOW_FILE and the runs read ORVANE_RUN_MODE:
    give every test a clean slate and put the old values back afterwards."""
    for name in ("ORVANE_WORKFLOW_FILE", "ORVANE_RUN_MODE"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def work_dir(tmp_path) -> Path:
    path = tmp_path / "work"
    path.mkdir()
    return path


@pytest.fixture
def orv(work_dir):
    """An Orvane over a fresh working directory with the stand-in agents."""
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def fast_monitor(monkeypatch):
    """Short wait budgets for tests where waiting itself is not under test."""
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", 20.0)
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


def make_skill(
    name: str,
    *,
    prereq: str | None = None,
    tag: str = "case",
    assets: str | None = None,
    inputs: dict[str, dict[str, Any]] | None = None,
    **members: Any,
) -> BaseSkill:
    """A skill object of the stand-in base class with the given description;
    `members` override methods or attributes on the class."""
    attributes = {
        "name": name,
        "description": f"Test skill {name}",
        "prereq_skill": prereq,
        "case_tag": tag,
        "asset_package": assets,
        "input_info": inputs or {},
    }
    attributes.update(members)
    cls = type(f"Skill_{next(_counter)}", (BaseSkill,), attributes)
    return cls()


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


def read_json(path: Path | str) -> Any:
    import json

    return json.loads(Path(path).read_text(encoding="utf-8"))


def recorded_phases(work: Path, case_name: str) -> dict:
    """The phase entries the audit file holds for one case."""
    return read_json(Path(work) / "agent_workflow.json")["cases"][case_name]["phases"]


def configured_cases(install_agents, work_dir: Path, skill: BaseSkill, inputs: list[dict]) -> types.SimpleNamespace:
    """Registers `skill` as the only skill of agent "uav", constructs an Orvane
    and configures one case per inputs dict: (orv, skill, names, work)."""
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    cases = orv.set_skill_inputs("uav", skill.name, [{"inputs": case_inputs} for case_inputs in inputs])["cases"]
    return types.SimpleNamespace(orv=orv, skill=skill, names=[case["case_name"] for case in cases], work=work_dir)
