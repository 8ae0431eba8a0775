"""The registry loader `load_available_agents` and `Orvane(work_dir)`."""

from __future__ import annotations

import os
import subprocess
import sys
import types

import pytest

import brenvik.orvane as orvane_module
from brenvik.orvane import Orvane, load_available_agents
from tests.helpers import TextSubclass, make_skill
from veldra_base import BaseAgent

REGISTRY_PACKAGES = ["veldra_airfoil", "veldra_wing", "veldra_propeller", "veldra_uav", "veldra_aircraft"]
NO_AGENTS_MESSAGE = (
    "No agent packages are available. Install at least one configured agent package: "
    "veldra_airfoil, veldra_wing, veldra_propeller, veldra_uav, veldra_aircraft."
)


@pytest.fixture
def no_registered_packages(monkeypatch):
    """Every registry package looks uninstalled: importing it raises the
    module-not-found error naming the package itself."""
    for name in REGISTRY_PACKAGES:
        monkeypatch.setitem(sys.modules, name, None)


def fake_package(monkeypatch, name: str, **attributes) -> str:
    module = types.ModuleType(name)
    for key, value in attributes.items():
        setattr(module, key, value)
    monkeypatch.setitem(sys.modules, name, module)
    return name


def agent_class(agent_name: str, *skills):
    def build():
        agent = type("Agent", (BaseAgent,), {"name": agent_name})()
        agent.skills = list(skills)
        return agent

    return build


def set_registry(monkeypatch, *packages: str, class_name: str = "Agent") -> None:
    monkeypatch.setattr(orvane_module, "AGENT_REGISTRY", [{"name": p, "class": class_name} for p in packages])


# -- load_available_agents ---------------------------------------------------


def test_no_installed_package_is_a_runtime_error_listing_the_registry(no_registered_packages):
    with pytest.raises(RuntimeError) as caught:
        load_available_agents()
    assert str(caught.value) == NO_AGENTS_MESSAGE


def test_installed_packages_load_in_registry_order_whatever_their_names(monkeypatch):
    # Airfoil "not installed"; a uav package whose agent sorts before "wing".
    monkeypatch.setitem(sys.modules, "veldra_airfoil", None)
    uav_row = next(row for row in orvane_module.AGENT_REGISTRY if row["name"] == "veldra_uav")
    fake_package(monkeypatch, "veldra_uav", **{uav_row["class"]: agent_class("aaa-uav")})

    agents = load_available_agents()

    assert list(agents) == ["wing", "aaa-uav"]
    assert agents["wing"].name == "wing"


def test_each_call_constructs_new_agents():
    first, second = load_available_agents(), load_available_agents()
    assert list(first) == list(second) == ["airfoil", "wing"]
    assert first is not second
    assert first["airfoil"] is not second["airfoil"]


def test_duplicate_agent_name_keeps_first_position_with_later_agent(monkeypatch):
    earlier, later = make_skill("earlier"), make_skill("later")
    fake_package(monkeypatch, "dup_pkg_one", Agent=agent_class("dup", earlier))
    fake_package(monkeypatch, "dup_pkg_two", Agent=agent_class("other"))
    fake_package(monkeypatch, "dup_pkg_three", Agent=agent_class("dup", later))
    set_registry(monkeypatch, "dup_pkg_one", "dup_pkg_two", "dup_pkg_three")

    agents = load_available_agents()

    assert list(agents) == ["dup", "other"]
    assert agents["dup"].skills == [later]


@pytest.mark.parametrize(
    ("init_text", "error", "missing_name"),
    [
        ("import brenvik_absent_dependency\n", ModuleNotFoundError, "brenvik_absent_dependency"),
        (
            "import importlib\nimportlib.import_module(__name__ + '.absent_submodule')\n",
            ModuleNotFoundError,
            "{package}.absent_submodule",
        ),
        ("raise ModuleNotFoundError('no module named in this error')\n", ModuleNotFoundError, None),
        ("raise ImportError('broken build')\n", ImportError, None),
        ("raise RuntimeError('package init failed')\n", RuntimeError, None),
    ],
    ids=["missing-dependency", "missing-submodule", "unnamed-module-error", "import-error", "runtime-error"],
)
def test_installed_package_that_fails_to_import_propagates(monkeypatch, make_assets, init_text, error, missing_name):
    broken = make_assets({"__init__.py": init_text})
    # Installed packages before and after the broken one do not help.
    monkeypatch.setattr(
        orvane_module,
        "AGENT_REGISTRY",
        [
            {"name": "veldra_wing", "class": "WingAgent"},
            {"name": broken, "class": "Agent"},
            {"name": "veldra_airfoil", "class": "AirfoilAgent"},
        ],
    )
    with pytest.raises(error) as caught:
        load_available_agents()
    assert type(caught.value) is error
    if missing_name is not None:
        assert caught.value.name == missing_name.format(package=broken)


def test_absent_package_rows_are_skipped(monkeypatch):
    monkeypatch.setattr(
        orvane_module,
        "AGENT_REGISTRY",
        [{"name": "brenvik_absent_agent_package", "class": "Agent"}, {"name": "veldra_wing", "class": "WingAgent"}],
    )
    assert list(load_available_agents()) == ["wing"]


class NameFails(BaseAgent):
    @property
    def name(self):
        raise KeyError("name unavailable")


def failing_constructor():
    raise OSError("agent cannot start")


@pytest.mark.parametrize(
    ("attributes", "error"),
    [
        ({}, AttributeError),
        ({"Agent": failing_constructor}, OSError),
        ({"Agent": NameFails}, KeyError),
    ],
    ids=["missing-class", "construction-fails", "name-fails"],
)
def test_agent_plug_in_faults_propagate(monkeypatch, attributes, error):
    fake_package(monkeypatch, "fault_pkg", **attributes)
    monkeypatch.setattr(
        orvane_module,
        "AGENT_REGISTRY",
        [{"name": "veldra_wing", "class": "WingAgent"}, {"name": "fault_pkg", "class": "Agent"}],
    )
    with pytest.raises(error):
        load_available_agents()


# -- Orvane(work_dir) ----------------------------------------------------------


def test_construction_binds_the_attributes(work_dir):
    (work_dir / "keep.txt").write_text("untouched", encoding="utf-8")

    orv = Orvane(str(work_dir))

    assert orv.work_dir == str(work_dir)
    assert type(orv.work_dir) is str
    assert list(orv.agents) == ["airfoil", "wing"]
    assert type(orv.case_dirs) is dict and orv.case_dirs == {}
    for tracking in (orv.pre_context_reads, orv.skill_input_info_reads, orv.skill_advanced_parameter_reads):
        assert type(tracking) is set and tracking == set()
    assert orv.pre_context_reads is not orv.skill_input_info_reads
    assert orv.workflow_file == os.path.join(str(work_dir), "agent_workflow.json")
    # The audit file is not created by construction; the directory's files stay.
    assert sorted(os.listdir(work_dir)) == ["keep.txt"]
    assert (work_dir / "keep.txt").read_text(encoding="utf-8") == "untouched"


def test_case_registry_is_live(orv):
    orv.case_dirs["/somewhere/airfoil_mesh_0000"] = {"agent": "airfoil", "skills": {"generate-cfd-mesh"}}
    assert list(orv.case_dirs) == ["/somewhere/airfoil_mesh_0000"]


def test_unreadable_audit_file_fails_construction_after_the_export(work_dir, monkeypatch):
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", "/earlier/agent_workflow.json")
    audit = work_dir / "agent_workflow.json"
    audit.write_text("[]", encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        Orvane(str(work_dir))
    assert str(caught.value) == f"Workflow audit file {audit} does not hold a JSON object."
    assert os.environ["ORVANE_WORKFLOW_FILE"] == str(audit)


def test_instances_hold_their_own_agents(tmp_path):
    first, second = Orvane(str(tmp_path / "a")), Orvane(str(tmp_path / "b"))
    assert first.agents["airfoil"] is not second.agents["airfoil"]


@pytest.mark.parametrize(
    ("argument", "expected"),
    [
        ("runs/a", "runs/a"),
        ("", ""),
        (".", ""),
        ("x/../y/", "y"),
        ("a//b/./c/", "a/b/c"),
        ("a/b/../../c", "c"),
        ("~/home", "~/home"),
    ],
)
def test_work_dir_is_made_absolute_and_normalised_lexically(tmp_path, monkeypatch, argument, expected):
    monkeypatch.chdir(tmp_path)
    orv = Orvane(argument)
    assert orv.work_dir == os.path.join(str(tmp_path), expected).rstrip("/")
    assert os.path.isdir(orv.work_dir)
    assert orv.workflow_file == os.path.join(orv.work_dir, "agent_workflow.json")


def test_absolute_work_dir_with_parent_segments(tmp_path):
    orv = Orvane(f"{tmp_path}/x/../y/")
    assert orv.work_dir == str(tmp_path / "y")
    assert (tmp_path / "y").is_dir() and not (tmp_path / "x").exists()


def test_work_dir_keeps_symbolic_links_unresolved(tmp_path):
    target = tmp_path / "real" / "deep"
    target.mkdir(parents=True)
    link = tmp_path / "link"
    link.symlink_to(target)

    assert Orvane(f"{link}/sub").work_dir == f"{link}/sub"
    # ".." removes the link's own segment, not a segment of its target.
    assert Orvane(f"{link}/../other").work_dir == str(tmp_path / "other")
    assert (target / "sub").is_dir() and (tmp_path / "other").is_dir()


@pytest.mark.parametrize(
    ("argument", "type_name"),
    [(None, "NoneType"), (5, "int"), (b"dir", "bytes"), (TextSubclass("dir"), "TextSubclass")],
)
def test_work_dir_of_wrong_type_is_rejected_before_anything(tmp_path, monkeypatch, argument, type_name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as caught:
        Orvane(argument)
    assert str(caught.value) == f"Argument 'work_dir' has incorrect type (expected str, got {type_name})"
    assert os.listdir(tmp_path) == []
    assert "ORVANE_WORKFLOW_FILE" not in os.environ


def test_path_object_work_dir_is_rejected(tmp_path):
    with pytest.raises(TypeError, match=r"^Argument 'work_dir' has incorrect type \(expected str, got PosixPath\)$"):
        Orvane(tmp_path / "w")
    assert not (tmp_path / "w").exists()


def test_work_dir_naming_a_regular_file(tmp_path, monkeypatch):
    constructed = []
    fake_package(monkeypatch, "probe_pkg", Agent=lambda: constructed.append(1) or agent_class("probe")())
    set_registry(monkeypatch, "probe_pkg")
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", "/earlier/agent_workflow.json")
    regular = tmp_path / "plain.txt"
    regular.write_text("data", encoding="utf-8")

    with pytest.raises(FileExistsError):
        Orvane(str(regular))

    assert constructed == []
    assert os.environ["ORVANE_WORKFLOW_FILE"] == "/earlier/agent_workflow.json"
    assert regular.read_text(encoding="utf-8") == "data"


def test_construction_without_agents_creates_the_directory_only(tmp_path, monkeypatch, no_registered_packages):
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", "/earlier/agent_workflow.json")
    target = tmp_path / "new" / "work"

    with pytest.raises(RuntimeError) as caught:
        Orvane(str(target))

    assert str(caught.value) == NO_AGENTS_MESSAGE
    assert target.is_dir() and os.listdir(target) == []
    assert os.environ["ORVANE_WORKFLOW_FILE"] == "/earlier/agent_workflow.json"


def test_workflow_file_is_exported_to_the_process_and_its_children(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", "/earlier/agent_workflow.json")
    first = Orvane(str(tmp_path / "first"))
    assert os.environ["ORVANE_WORKFLOW_FILE"] == first.workflow_file
    assert not os.path.exists(first.workflow_file)

    second = Orvane(str(tmp_path / "second"))
    child = subprocess.run(["printenv", "ORVANE_WORKFLOW_FILE"], capture_output=True, text=True, check=True)
    assert child.stdout.strip() == second.workflow_file == os.environ["ORVANE_WORKFLOW_FILE"]
