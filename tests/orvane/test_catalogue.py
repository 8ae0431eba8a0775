"""The skill catalogue: pair lookup, the skill list, input information and
the packaged pre- and post-context, with the read-tracking they record."""

from __future__ import annotations

import sys
import types

import pytest

import brenvik.orvane as orvane_module
from brenvik.orvane import Orvane
from tests.helpers import TextSubclass, make_skill
from veldra_base import BaseAgent

NO_CONTEXT = "No extra context is required for this skill."
EMPTY_CONTEXT = "No extra context instructions were found."


def register_agent(monkeypatch, agent_obj_factory) -> None:
    """A one-row registry whose package builds agents with the factory."""
    module = types.ModuleType("catalogue_agent_pkg")
    module.Agent = agent_obj_factory
    monkeypatch.setitem(sys.modules, "catalogue_agent_pkg", module)
    monkeypatch.setattr(orvane_module, "AGENT_REGISTRY", [{"name": "catalogue_agent_pkg", "class": "Agent"}])


# -- pair lookup ---------------------------------------------------------------


def test_pair_lookup_returns_the_long_lived_objects(orv):
    agent_obj, skill_obj = orv._get_agent_skill_objs("airfoil", "run-cfd-simulation")
    assert agent_obj is orv.agents["airfoil"]
    assert skill_obj.name == "run-cfd-simulation"
    skill_obj.inputs = {"marker": 1}
    assert orv._get_agent_skill_objs(agent="airfoil", skill="run-cfd-simulation")[1] is skill_obj
    assert skill_obj.inputs == {"marker": 1}


@pytest.mark.parametrize("agent", ["airfoil ", "Airfoil", "", "veldra_airfoil"])
def test_pair_lookup_unknown_agent(orv, agent):
    with pytest.raises(ValueError) as caught:
        orv._get_agent_skill_objs(agent, "generate-cfd-mesh")
    assert str(caught.value) == f"Unknown agent: {agent}"


def test_pair_lookup_unknown_skill_is_the_agents_error(orv):
    with pytest.raises(ValueError) as expected:
        orv.agents["wing"].get_skill("generate-cfd-mesh")
    with pytest.raises(ValueError) as caught:
        orv._get_agent_skill_objs("wing", "generate-cfd-mesh")
    assert str(caught.value) == str(expected.value)


# -- type tests shared by the pair operations ------------------------------------

PAIR_OPERATIONS = ["_get_agent_skill_objs", "get_skill_input_info", "get_pre_context", "get_post_context"]
CONTEXT_OPERATIONS = ["has_skill_context", "_load_skill_context", "_skill_context_file"]


@pytest.mark.parametrize(
    ("operation", "args", "name", "type_name"),
    [(op, (None, "generate-cfd-mesh"), "agent", "NoneType") for op in PAIR_OPERATIONS]
    + [(op, ("airfoil", 3), "skill", "int") for op in PAIR_OPERATIONS]
    + [(op, (TextSubclass("airfoil"), None), "agent", "TextSubclass") for op in PAIR_OPERATIONS]
    + [(op, ("airfoil", "generate-cfd-mesh", b"precontext"), "context_dir", "bytes") for op in CONTEXT_OPERATIONS]
    + [(op, (1, 2, 3), "agent", "int") for op in CONTEXT_OPERATIONS]
    + [
        (op, ("airfoil", TextSubclass("generate-cfd-mesh"), None), "skill", "TextSubclass") for op in CONTEXT_OPERATIONS
    ],
)
def test_arguments_of_wrong_type(orv, operation, args, name, type_name):
    with pytest.raises(TypeError) as caught:
        getattr(orv, operation)(*args)
    assert str(caught.value) == f"Argument '{name}' has incorrect type (expected str, got {type_name})"
    assert orv.skill_input_info_reads == set() and orv.pre_context_reads == set()


# -- skill list ------------------------------------------------------------------


def test_skills_of_the_installed_agents_in_registry_order(orv):
    rows = orv.get_skills()
    expected = [(agent, skill_obj) for agent in ("airfoil", "wing") for skill_obj in orv.agents[agent].skills]
    assert [(row["agent"], row["skill"]) for row in rows] == [(a, s.name) for a, s in expected]
    for row, (agent, skill_obj) in zip(rows, expected):
        assert list(row) == ["agent", "skill", "description", "prereq_skill", "has_pre_context"]
        assert row["description"] == skill_obj.description
        assert row["prereq_skill"] == skill_obj.get_prereq_skill()
        assert row["has_pre_context"] is orv.has_skill_context(agent, skill_obj.name, "precontext")
    mesh = next(r for r in rows if r["skill"] == "run-cfd-simulation")
    assert mesh["prereq_skill"] == "generate-cfd-mesh"
    assert orv.skill_input_info_reads == set() and orv.pre_context_reads == set()


def test_skill_list_follows_registry_and_skill_order(work_dir, install_agents, make_assets):
    assets = make_assets(
        {"precontext/with-text.md": "Read me first.", "precontext/blank-file.md": " \n\n", "precontext/x.md": None}
    )
    description = {"short": "described by a record"}
    install_agents(
        ("zulu", [make_skill("with-text", assets=assets), make_skill("no-assets", prereq="with-text")]),
        ("empty", []),
        (
            "alpha",
            [
                make_skill("blank-file", assets=assets, description=description),
                make_skill("empty-name-assets", assets=""),
                make_skill("x", assets=assets),
            ],
        ),
    )
    rows = Orvane(str(work_dir)).get_skills()
    assert [(r["agent"], r["skill"], r["prereq_skill"], r["has_pre_context"]) for r in rows] == [
        ("zulu", "with-text", None, True),
        ("zulu", "no-assets", "with-text", False),
        ("alpha", "blank-file", None, True),
        ("alpha", "empty-name-assets", None, False),
        ("alpha", "x", None, False),
    ]
    assert rows[2]["description"] is description


def failing_prereq(self):
    raise LookupError("prerequisite unknown")


def skill_named_by_subclass():
    skill = make_skill("named")
    type(skill).name = TextSubclass("named")
    return skill


@pytest.mark.parametrize(
    ("faulty_skill", "error", "message"),
    [
        (skill_named_by_subclass, TypeError, "Argument 'skill' has incorrect type (expected str, got TextSubclass)"),
        (lambda: make_skill("broken", get_prereq_skill=failing_prereq), LookupError, "prerequisite unknown"),
    ],
    ids=["skill-name-not-text", "plug-in-raises"],
)
def test_skill_list_fails_whole_on_a_faulty_skill(work_dir, install_agents, faulty_skill, error, message):
    install_agents(("uav", [make_skill("fine"), faulty_skill()]))
    orv = Orvane(str(work_dir))
    with pytest.raises(error) as caught:
        orv.get_skills()
    assert str(caught.value) == message


# -- input information -------------------------------------------------------------


def test_input_info_answer_and_recording(work_dir, install_agents):
    info = {"span": {"type": "float", "default": 10.0}}
    install_agents(
        ("uav", [make_skill("size-wing", get_input_info=lambda self: info), make_skill("fly", prereq="size-wing")])
    )
    orv = Orvane(str(work_dir))

    answer = orv.get_skill_input_info("uav", "fly")
    assert answer == {"agent": "uav", "skill": "fly", "prereq_skill": "size-wing", "input_info": {}}
    assert list(answer) == ["agent", "skill", "prereq_skill", "input_info"]
    # Only the requested pair, not its prerequisite pair.
    assert orv.skill_input_info_reads == {("uav", "fly")}

    answer = orv.get_skill_input_info(skill="size-wing", agent="uav")
    assert answer["input_info"] is info
    orv.get_skill_input_info("uav", "size-wing")
    assert orv.skill_input_info_reads == {("uav", "fly"), ("uav", "size-wing")}
    assert orv.pre_context_reads == set() and orv.skill_advanced_parameter_reads == set()


def test_read_tracking_sets_are_live(orv):
    """The scenario engine removes and adds pairs on the attributes in place."""
    reads = orv.skill_input_info_reads
    orv.get_skill_input_info("airfoil", "generate-cfd-mesh")
    assert ("airfoil", "generate-cfd-mesh") in reads
    reads.discard(("airfoil", "generate-cfd-mesh"))
    assert orv.skill_input_info_reads == set()
    orv.skill_advanced_parameter_reads.add(("wing", "estimate-wing-lift"))
    assert orv.skill_advanced_parameter_reads == {("wing", "estimate-wing-lift")}
    pre = orv.pre_context_reads
    orv.get_pre_context("wing", "generate-wing-geometry")
    assert pre == {("wing", "generate-wing-geometry")}


def test_input_info_of_the_stand_in_skill(orv):
    skill_obj = orv.agents["airfoil"].get_skill("run-cfd-simulation")
    answer = orv.get_skill_input_info("airfoil", "run-cfd-simulation")
    assert answer["prereq_skill"] == "generate-cfd-mesh"
    assert answer["input_info"] == skill_obj.get_input_info()
    assert list(answer["input_info"]) == ["naca", "chord", "alpha_deg", "reynolds"]


def raise_runtime(self):
    raise RuntimeError("skill metadata broken")


@pytest.mark.parametrize("member", ["get_input_info", "get_prereq_skill"])
def test_input_info_failure_of_the_skill_keeps_the_pair_recorded(work_dir, install_agents, member):
    install_agents(("uav", [make_skill("size-wing", **{member: raise_runtime})]))
    orv = Orvane(str(work_dir))
    with pytest.raises(RuntimeError, match="^skill metadata broken$"):
        orv.get_skill_input_info("uav", "size-wing")
    assert orv.skill_input_info_reads == {("uav", "size-wing")}


@pytest.mark.parametrize(
    ("agent", "skill", "message"),
    [
        ("airfoil ", "generate-cfd-mesh", "Unknown agent: airfoil "),
        ("airfoil", "estimate-wing-lift", "Unknown skill `estimate-wing-lift` for agent `airfoil`."),
    ],
)
def test_input_info_lookup_failure_records_nothing(orv, agent, skill, message):
    with pytest.raises(ValueError) as caught:
        orv.get_skill_input_info(agent, skill)
    assert str(caught.value) == message
    assert orv.skill_input_info_reads == set()


# -- packaged context ------------------------------------------------------------------

SKILL = "wing-sizing"


def both_contexts(content) -> dict:
    return {f"precontext/{SKILL}.md": content, f"postcontext/{SKILL}.md": content}


CONTEXT_CASES = {
    "no-package": (None, False, "skipped", NO_CONTEXT),
    "empty-package-name": ("", False, "skipped", NO_CONTEXT),
    "package-false": (False, False, "skipped", NO_CONTEXT),
    "no-context-dirs": ({"advanced_parameters.json": "{}"}, False, "skipped", NO_CONTEXT),
    "other-skill-file-only": (
        {"precontext/other-skill.md": "x", "postcontext/other-skill.md": "x"},
        False,
        "skipped",
        NO_CONTEXT,
    ),
    "directory-named-like-file": (both_contexts(None), False, "skipped", NO_CONTEXT),
    "empty-file": (both_contexts(""), True, "skipped", EMPTY_CONTEXT),
    "blank-file": (both_contexts(" \n\t\n  \u00a0\u2003\n"), True, "skipped", EMPTY_CONTEXT),
    "plain-text": (both_contexts("# Notes\nUse metres.\n"), True, "instructions", "# Notes\nUse metres."),
    "crlf-and-outer-blank-lines": (
        both_contexts(b"\r\n \r\n# Title\r\nline one\r\n\r\n  indented line  \rlast line\r\n\r\n\r\n"),
        True,
        "instructions",
        "# Title\nline one\n\n  indented line  \nlast line",
    ),
    "unicode-whitespace-trimmed": (
        both_contexts("\u00a0\u2003\u3000 text \u200b\t\u2029\n"),
        True,
        "instructions",
        "text \u200b",
    ),
    "invalid-utf8-dropped": (both_contexts(b"caf\xc3\xa9 \xff\xfe ok\x80\n"), True, "instructions", "caf\u00e9  ok"),
    "byte-order-mark-kept": (both_contexts(b"\xef\xbb\xbf# Notes\n"), True, "instructions", "\ufeff# Notes"),
    "byte-order-mark-only": (both_contexts(b"\xef\xbb\xbf"), True, "instructions", "\ufeff"),
    "non-ascii": (
        both_contexts("\u00c9tape \U0001d11e r\u00e9sum\u00e9\n"),
        True,
        "instructions",
        "\u00c9tape \U0001d11e r\u00e9sum\u00e9",
    ),
}


@pytest.mark.parametrize(("files", "exists", "status", "text"), CONTEXT_CASES.values(), ids=CONTEXT_CASES.keys())
def test_context_files(work_dir, install_agents, make_assets, files, exists, status, text):
    assets = make_assets(files) if isinstance(files, dict) else files
    install_agents(("uav", [make_skill(SKILL, assets=assets)]))
    orv = Orvane(str(work_dir))

    for context_dir in ("precontext", "postcontext"):
        assert orv.has_skill_context("uav", SKILL, context_dir) is exists
        assert (orv._skill_context_file("uav", SKILL, context_dir) is not None) is exists
        loaded = orv._load_skill_context("uav", SKILL, context_dir)
        assert loaded == {"agent": "uav", "skill": SKILL, "status": status, "instructions": text}
        assert list(loaded) == ["agent", "skill", "status", "instructions"]
    assert orv.pre_context_reads == set()

    post = orv.get_post_context("uav", SKILL)
    assert list(post.items()) == [("agent", "uav"), ("skill", SKILL), ("status", status), ("postcontext", text)]
    assert orv.pre_context_reads == set()

    pre = orv.get_pre_context("uav", SKILL)
    assert list(pre.items()) == [("agent", "uav"), ("skill", SKILL), ("status", status), ("instructions", text)]
    assert orv.pre_context_reads == {("uav", SKILL)}
    orv.get_pre_context(skill=SKILL, agent="uav")
    assert orv.pre_context_reads == {("uav", SKILL)}
    assert orv.skill_input_info_reads == set()
    assert orv.get_skills()[0]["has_pre_context"] is exists


def test_context_of_the_stand_in_skills(orv):
    pre = orv.get_pre_context("airfoil", "generate-cfd-mesh")
    assert pre["status"] == "instructions" and pre["instructions"] == pre["instructions"].strip() != ""
    post = orv.get_post_context("wing", "generate-wing-geometry")
    assert post == {"agent": "wing", "skill": "generate-wing-geometry", "status": "skipped", "postcontext": NO_CONTEXT}
    assert orv.pre_context_reads == {("airfoil", "generate-cfd-mesh")}


def test_context_is_read_anew_on_every_call(work_dir, install_agents, make_assets, tmp_path):
    assets = make_assets({f"precontext/{SKILL}.md": "first"})
    install_agents(("uav", [make_skill(SKILL, assets=assets)]))
    orv = Orvane(str(work_dir))
    assert orv.get_pre_context("uav", SKILL)["instructions"] == "first"

    path = tmp_path / "asset_packages" / assets / "precontext" / f"{SKILL}.md"
    path.write_text("second\n", encoding="utf-8")
    assert orv.get_pre_context("uav", SKILL)["instructions"] == "second"
    path.unlink()
    assert orv.has_skill_context("uav", SKILL, "precontext") is False
    assert orv.get_pre_context("uav", SKILL)["instructions"] == NO_CONTEXT


class AliasAgent(BaseAgent):
    """Maps the caller's skill name "alias" to a skill named "real-name"."""

    name = "uav"

    def get_skill(self, skill_name):
        return super().get_skill("real-name" if skill_name == "alias" else skill_name)


def test_context_file_is_found_by_the_skills_own_name(work_dir, monkeypatch, make_assets):
    assets = make_assets({"precontext/real-name.md": "by real name", "precontext/alias.md": "by alias"})

    def build():
        agent = AliasAgent()
        agent.skills = [make_skill("real-name", assets=assets)]
        return agent

    register_agent(monkeypatch, build)
    orv = Orvane(str(work_dir))

    result = orv.get_pre_context("uav", "alias")
    assert result == {"agent": "uav", "skill": "alias", "status": "instructions", "instructions": "by real name"}
    assert orv.pre_context_reads == {("uav", "alias")}


def raise_lookup(self):
    raise LookupError("asset package lookup failed")


@pytest.mark.parametrize(
    ("agent", "skill", "error"),
    [
        ("uav ", SKILL, ValueError),
        ("uav", "unknown-skill", ValueError),
        ("uav", "bad-assets", LookupError),
        ("uav", "absent-assets", ModuleNotFoundError),
    ],
    ids=["unknown-agent", "unknown-skill", "get-asset-package-raises", "asset-package-not-importable"],
)
def test_context_errors_pass_through_and_record_nothing(work_dir, install_agents, agent, skill, error):
    install_agents(
        (
            "uav",
            [
                make_skill(SKILL),
                make_skill("bad-assets", get_asset_package=raise_lookup),
                make_skill("absent-assets", assets="brenvik_absent_asset_package"),
            ],
        )
    )
    orv = Orvane(str(work_dir))
    for call in (
        lambda: orv.get_pre_context(agent, skill),
        lambda: orv.get_post_context(agent, skill),
        lambda: orv.has_skill_context(agent, skill, "precontext"),
    ):
        with pytest.raises(error) as caught:
            call()
        assert type(caught.value) is error
    if agent == "uav ":
        assert str(caught.value) == "Unknown agent: uav "
    assert orv.pre_context_reads == set()
