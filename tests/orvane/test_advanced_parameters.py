"""Advanced-parameter documents: block resolution, loading, the reading tool
and the case-local file."""

from __future__ import annotations

import copy
import importlib.resources
import json
import os

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import make_skill

resolve = orvane_module._resolve_skill_advanced_parameter_block


def meta(value, kind="float", **extra):
    return {"type": kind, "value": value, "description": f"parameter {value}", **extra}


COMMONS = {"a": meta(1, "int"), "b": meta(2.0), "c": meta("x", "str")}


# -- block resolution ---------------------------------------------------------


def _doc(block, commons=COMMONS):
    document = {"s": block}
    if commons is not None:
        document["skill-commons"] = copy.deepcopy(commons)
    return document


@pytest.mark.parametrize(
    "document, error, message",
    [
        ({}, KeyError, "Skill `s` was not found in advanced parameters."),
        ({"s": None}, KeyError, "Skill `s` was not found in advanced parameters."),
        ({"s": [{"use-commons": ["a"]}]}, KeyError, "Skill `s` was not found in advanced parameters."),
        ({"S": {}}, KeyError, "Skill `s` was not found in advanced parameters."),
        (_doc({"use-commons": "a"}), ValueError, "Skill `s` has an invalid `use-commons` list."),
        (_doc({"use-commons": {"a": 1}}), ValueError, "Skill `s` has an invalid `use-commons` list."),
        (_doc({"use-commons": ["a", 1]}), ValueError, "Skill `s` has an invalid `use-commons` list."),
        (_doc({"use-commons": True}), ValueError, "Skill `s` has an invalid `use-commons` list."),
        (_doc({"use-commons": ("a",)}, commons=[]), ValueError, "Skill `s` has an invalid `use-commons` list."),
        (_doc({"use-commons": "a"}, commons=[]), ValueError, "Skill `s` has an invalid `use-commons` list."),
        (
            _doc({"use-commons": ["a"]}, commons=[]),
            ValueError,
            "Advanced parameters must define `skill-commons` as an object.",
        ),
        (
            {"s": {"use-commons": ["a"]}, "skill-commons": None},
            ValueError,
            "Advanced parameters must define `skill-commons` as an object.",
        ),
        (
            _doc({"use-commons": ["zz"]}, commons=None),
            ValueError,
            "Skill `s` references unknown common parameter `zz`.",
        ),
        (_doc({"use-commons": ["a", "zz", "yy"]}), ValueError, "Skill `s` references unknown common parameter `zz`."),
        (
            _doc({"use-commons": ["n"]}, commons={"n": 5}),
            ValueError,
            "Skill `s` references unknown common parameter `n`.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": None}),
            ValueError,
            "Skill `s` has an invalid `common-overrides` object.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": [["a", {"value": 1}]]}),
            ValueError,
            "Skill `s` has an invalid `common-overrides` object.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": {"zz": {"value": 1}}}),
            ValueError,
            "Skill `s` has an invalid override for common parameter `zz`.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": {"b": {"value": 1}}}),
            ValueError,
            "Skill `s` has an invalid override for common parameter `b`.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": {"a": 5}}),
            ValueError,
            "Skill `s` has an invalid override for common parameter `a`.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": {"a": None}}),
            ValueError,
            "Skill `s` has an invalid override for common parameter `a`.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": {"a": {}}}),
            ValueError,
            "Common parameter override `a` for skill `s` may contain only `value`.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": {"a": {"value": 1, "type": "int"}}}),
            ValueError,
            "Common parameter override `a` for skill `s` may contain only `value`.",
        ),
        (
            _doc({"use-commons": ["a"], "own": meta(3), "common-overrides": {"own": {"val": 1}}}),
            ValueError,
            "Common parameter override `own` for skill `s` may contain only `value`.",
        ),
        (
            _doc({"use-commons": ["a"], "common-overrides": {"a": {"value": 9}, "zz": {"value": 1}}}),
            ValueError,
            "Skill `s` has an invalid override for common parameter `zz`.",
        ),
    ],
)
def test_resolution_errors(document, error, message):
    before = copy.deepcopy(document)
    with pytest.raises(error) as caught:
        resolve(document, "s")
    assert type(caught.value) is error
    assert caught.value.args == (message,)
    assert document == before


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, "s"), "Argument 'advanced_parameters' has incorrect type (expected dict, got NoneType)"),
        (([], None), "Argument 'advanced_parameters' has incorrect type (expected dict, got list)"),
        (({}, None), "Argument 'skill_name' has incorrect type (expected str, got NoneType)"),
        (({"s": {}}, b"s"), "Argument 'skill_name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_resolution_argument_types(args, message):
    with pytest.raises(TypeError) as caught:
        resolve(*args)
    assert str(caught.value) == message


def test_resolution_example_order_overrides_and_copies():
    commons = {"A": meta("common A"), "B": meta(2.0), "unused": meta(0)}
    own_a = meta("own A", "str", unit="m")
    block = {"use-commons": ["B", "A", "B"], "C": meta(3.0), "A": own_a, "common-overrides": {"B": {"value": 9.5}}}
    document = {"skill-commons": commons, "s": block, "other": {"use-commons": ["B"]}}
    before = copy.deepcopy(document)

    flat = resolve(document, "s")
    assert list(flat) == ["B", "A", "C"]
    assert flat["B"] == {**commons["B"], "value": 9.5}
    assert flat["A"] == own_a
    assert flat["C"] == meta(3.0)
    assert document == before

    flat["B"]["value"] = -1
    other = resolve(document, "other")
    other["B"]["description"] = "changed"
    assert document == before
    assert resolve(document, "other")["B"] == commons["B"]


@pytest.mark.parametrize(
    "override, expected",
    [({"value": None}, {"type": "int", "value": None}), ({"value": [1, 2]}, {"type": "int", "value": [1, 2]})],
)
def test_override_of_own_parameter_and_of_a_missing_value(override, expected):
    document = {
        "skill-commons": {"a": meta(1)},
        "s": {"use-commons": ["a"], "own": {"type": "int"}, "common-overrides": {"own": override}},
    }
    flat = resolve(document, "s")
    assert flat["own"] == expected
    assert document["s"]["own"] == {"type": "int"}
    assert list(flat) == ["a", "own"]


@pytest.mark.parametrize("use_commons", ["absent", [], None, False, 0, "", {}])
def test_block_without_common_parameters_is_copied_whole(use_commons):
    block = {"p": meta(1.0), "common-overrides": None, "q": meta(2.0)}
    if use_commons != "absent":
        block = {"use-commons": use_commons, **block}
    document = {"skill-commons": "broken", "s": block}
    flat = resolve(document, "s")
    assert flat == block and flat is not block
    assert list(flat) == list(block)
    flat["new"] = 1
    assert "new" not in document["s"]


# -- loader -------------------------------------------------------------------

PACKAGED = {
    "other": {"use-commons": ["a"], "x": meta(0.5)},
    "skill-commons": COMMONS,
    "s": {"use-commons": ["c", "a"], "p": meta(1.5), "common-overrides": {"a": {"value": 7}}},
}
FLAT_S = {"c": COMMONS["c"], "a": {**COMMONS["a"], "value": 7}, "p": meta(1.5)}


@pytest.fixture
def packaged(make_assets):
    return make_assets({"advanced_parameters.json": json.dumps(PACKAGED, indent=2)})


def packaged_file(package):
    return str(importlib.resources.files(package).joinpath("advanced_parameters.json"))


def test_unbound_skill_loads_the_packaged_document(orv, packaged):
    document, source, case_name = orv._load_skill_advanced_parameters(make_skill("s", assets=packaged))
    assert (source, case_name) == ("packaged", None)
    assert list(document) == ["other", "skill-commons", "s"]
    assert document["s"] == FLAT_S and list(document["s"]) == ["c", "a", "p"]
    assert document["other"] == PACKAGED["other"]
    assert document["skill-commons"] == COMMONS


@pytest.mark.parametrize("local", ["missing", "directory"])
def test_bound_case_without_its_own_file_loads_packaged_with_case_name(orv, packaged, work_dir, local):
    case_dir = work_dir / "uav_case_0003"
    case_dir.mkdir()
    if local == "directory":
        (case_dir / "advanced_parameters.json").mkdir()
    skill = make_skill("s", assets=packaged)
    skill.case_dir = str(case_dir)
    document, source, case_name = orv._load_skill_advanced_parameters(skill)
    assert (source, case_name) == ("packaged", "uav_case_0003")
    assert document["s"] == FLAT_S


def test_case_file_is_read_anew_and_never_falls_back(orv, packaged, work_dir):
    case_dir = work_dir / "uav_case_0000"
    case_dir.mkdir()
    local = case_dir / "advanced_parameters.json"
    local.write_text(json.dumps({"s": {"p": meta(4.0)}}), encoding="utf-8")
    skill = make_skill("s", assets=packaged)
    skill.case_dir = str(case_dir)
    assert orv._load_skill_advanced_parameters(skill) == ({"s": {"p": meta(4.0)}}, "case", "uav_case_0000")

    local.write_text(json.dumps({"s": {"p": meta(5.0)}}), encoding="utf-8")
    assert orv._load_skill_advanced_parameters(skill)[0]["s"]["p"]["value"] == 5.0

    local.write_text(json.dumps({"other": {}}), encoding="utf-8")
    with pytest.raises(KeyError) as caught:
        orv._load_skill_advanced_parameters(skill)
    assert caught.value.args == (f"Skill `s` was not found in advanced parameters file: {local}",)


def test_invalid_bytes_are_dropped_from_the_case_file(orv, work_dir):
    case_dir = work_dir / "uav_case_0000"
    case_dir.mkdir()
    (case_dir / "advanced_parameters.json").write_bytes(b'{"s": {"p": {"value": "a\xffb\xc3\xa9"}}}')
    skill = make_skill("s")
    skill.case_dir = str(case_dir)
    assert orv._load_skill_advanced_parameters(skill)[0]["s"]["p"]["value"] == "ab\u00e9"


@pytest.mark.parametrize("assets", [None, ""])
def test_skill_without_asset_package(orv, assets):
    with pytest.raises(ValueError) as caught:
        orv._load_skill_advanced_parameters(make_skill("s", assets=assets))
    assert caught.value.args == ("Skill `s` does not define an asset package with advanced parameters.",)


def test_asset_package_without_document(orv, make_assets):
    package = make_assets({"other.txt": "x", "advanced_parameters.json/": None})
    with pytest.raises(FileNotFoundError) as caught:
        orv._load_skill_advanced_parameters(make_skill("s", assets=package))
    assert caught.value.args == (f"Missing advanced parameters file for skill `s`: {packaged_file(package)}",)


def test_packaged_document_without_the_skill(orv, packaged):
    with pytest.raises(KeyError) as caught:
        orv._load_skill_advanced_parameters(make_skill("missing-skill", assets=packaged))
    assert caught.value.args == (
        f"Skill `missing-skill` was not found in advanced parameters file: {packaged_file(packaged)}",
    )


@pytest.mark.parametrize(
    "content, error, message",
    [
        (b'\xef\xbb\xbf{"s": {}}', json.JSONDecodeError, None),
        (b'{"s": ', json.JSONDecodeError, None),
        (b'{"s": [1]}', KeyError, "Skill `s` was not found in advanced parameters."),
        (b'{"s": {"use-commons": ["q"]}}', ValueError, "Skill `s` references unknown common parameter `q`."),
    ],
    ids=["byte-order-mark", "truncated", "block-not-object", "resolution-error"],
)
def test_packaged_document_errors(orv, make_assets, content, error, message):
    package = make_assets({"advanced_parameters.json": content})
    with pytest.raises(error) as caught:
        orv._load_skill_advanced_parameters(make_skill("s", assets=package))
    if message is not None:
        assert caught.value.args == (message,)


# -- reading tool -------------------------------------------------------------


def test_skill_without_prerequisite_answers_five_keys(orv):
    result = orv.get_skill_advanced_parameters("airfoil", "generate-cfd-mesh")
    assert list(result) == ["agent", "skill", "case_name", "source", "advanced_parameters"]
    assert result["agent"] == "airfoil" and result["skill"] == "generate-cfd-mesh"
    assert (result["case_name"], result["source"]) == (None, "packaged")
    assert list(result["advanced_parameters"]) == ["solver_name", "hpc_partition", "growth_rate", "report_precision"]
    assert orv.skill_advanced_parameter_reads == {("airfoil", "generate-cfd-mesh")}


def test_dependent_skill_answers_six_keys_and_marks_both(orv):
    result = orv.get_skill_advanced_parameters("airfoil", "run-cfd-simulation")
    assert list(result) == [
        "agent",
        "skill",
        "case_name",
        "source",
        "advanced_parameters",
        "prereq_advanced_parameters",
    ]
    assert list(result["advanced_parameters"]) == [
        "solver_name",
        "max_iterations",
        "hpc_partition",
        "lift_slope_correction",
        "report_precision",
    ]
    assert result["advanced_parameters"]["max_iterations"]["value"] == 500
    assert list(result["prereq_advanced_parameters"]) == [
        "solver_name",
        "hpc_partition",
        "growth_rate",
        "report_precision",
    ]
    assert orv.skill_advanced_parameter_reads == {("airfoil", "run-cfd-simulation"), ("airfoil", "generate-cfd-mesh")}


def test_answer_follows_the_bound_case_file(orv, work_dir):
    configured = orv.set_skill_inputs("airfoil", "generate-cfd-mesh", [{"inputs": {"naca": "0012"}}])
    case_name = configured["cases"][0]["case_name"]
    local = work_dir / case_name / "advanced_parameters.json"
    document = json.loads(local.read_text(encoding="utf-8"))
    document["generate-cfd-mesh"]["growth_rate"]["value"] = 1.35
    local.write_text(json.dumps(document), encoding="utf-8")

    result = orv.get_skill_advanced_parameters("airfoil", "generate-cfd-mesh")
    assert (result["case_name"], result["source"]) == (case_name, "case")
    assert result["advanced_parameters"]["growth_rate"]["value"] == 1.35
    # The dependent skill is bound to no case; its prerequisite's block comes
    # from the prerequisite skill's own binding.
    dependent = orv.get_skill_advanced_parameters("airfoil", "run-cfd-simulation")
    assert (dependent["case_name"], dependent["source"]) == (None, "packaged")
    assert dependent["prereq_advanced_parameters"]["growth_rate"]["value"] == 1.35


@pytest.mark.parametrize("broken", ["no-asset-package", "unknown-prerequisite"])
def test_failing_prerequisite_keeps_only_the_selected_pair(work_dir, packaged, install_agents, broken):
    parent = make_skill("parent", assets=None)
    child = make_skill("s", prereq="parent" if broken == "no-asset-package" else "ghost", assets=packaged)
    install_agents(("uav", [parent, child]))
    orv = orvane_module.Orvane(str(work_dir))
    with pytest.raises(ValueError):
        orv.get_skill_advanced_parameters("uav", "s")
    assert orv.skill_advanced_parameter_reads == {("uav", "s")}


@pytest.mark.parametrize(
    "agent, skill, error, message",
    [
        (None, "generate-cfd-mesh", TypeError, "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        ("airfoil", None, TypeError, "Argument 'skill' has incorrect type (expected str, got NoneType)"),
        ("boat", "generate-cfd-mesh", ValueError, "Unknown agent: boat"),
        ("airfoil", "no-such-skill", ValueError, "Unknown skill `no-such-skill` for agent `airfoil`."),
    ],
)
def test_reading_tool_errors_record_nothing(orv, agent, skill, error, message):
    with pytest.raises(error) as caught:
        orv.get_skill_advanced_parameters(agent, skill)
    assert str(caught.value) == message
    assert orv.skill_advanced_parameter_reads == set()


def test_load_error_of_the_selected_skill_records_nothing(work_dir, make_assets, install_agents):
    broken = make_assets({"advanced_parameters.json": '{"s": {"use-commons": 3}}'})
    install_agents(("uav", [make_skill("s", assets=broken)]))
    orv = orvane_module.Orvane(str(work_dir))
    with pytest.raises(ValueError, match="invalid `use-commons` list"):
        orv.get_skill_advanced_parameters("uav", "s")
    assert orv.skill_advanced_parameter_reads == set()


# -- case-local file ----------------------------------------------------------


@pytest.fixture
def case_dir(work_dir):
    path = work_dir / "uav_case_0000"
    path.mkdir()
    return path


def test_materialize_flattens_every_block_and_keeps_the_commons(orv, case_dir):
    document = {
        "run": {"use-commons": ["solver_name"]},
        "skill-commons": {"solver_name": meta("simple", "str"), "spare": meta(1)},
        "mesh": {"use-commons": ["spare"], "own": meta(2.0), "common-overrides": {"spare": {"value": 3}}},
        "plain": {"p": meta(1.0), "common-overrides": {"p": {"value": 9}}},
    }
    path = case_dir / "advanced_parameters.json"
    path.write_text(json.dumps(document, separators=(",", ":")), encoding="utf-8")
    orv._materialize_case_advanced_parameters(str(case_dir))
    expected = {
        "run": {"solver_name": meta("simple", "str")},
        "skill-commons": document["skill-commons"],
        "mesh": {"spare": {**meta(1), "value": 3}, "own": meta(2.0)},
        "plain": document["plain"],
    }
    assert path.read_text(encoding="utf-8") == json.dumps(expected, indent=2) + "\n"

    first = path.read_bytes()
    orv._materialize_case_advanced_parameters(str(case_dir))
    assert path.read_bytes() == first


@pytest.mark.parametrize(
    "content, text",
    [
        (b"{}", "{}\n"),
        (
            b'{"s":{"p":{"value":[],"opts":{}}}}',
            '{\n  "s": {\n    "p": {\n      "value": [],\n      "opts": {}\n    }\n  }\n}\n',
        ),
        (
            b'{"s": {"unit": {"value": "\xc2\xb0C", "note": "a\xffb", "f": 2.0, "i": 2}}}',
            '{\n  "s": {\n    "unit": {\n      "value": "\\u00b0C",\n      "note": "ab",\n      "f": 2.0,\n'
            '      "i": 2\n    }\n  }\n}\n',
        ),
    ],
    ids=["empty", "flat-compact", "escapes-and-invalid-bytes"],
)
def test_materialize_layout(orv, case_dir, content, text):
    path = case_dir / "advanced_parameters.json"
    path.write_bytes(content)
    orv._materialize_case_advanced_parameters(str(case_dir))
    assert path.read_bytes() == text.encode("ascii")


@pytest.mark.parametrize("local", ["missing", "directory"])
def test_materialize_without_a_file_does_nothing(orv, case_dir, local):
    if local == "directory":
        (case_dir / "advanced_parameters.json").mkdir()
    orv._materialize_case_advanced_parameters(str(case_dir))
    listing = os.listdir(case_dir)
    assert listing == ([] if local == "missing" else ["advanced_parameters.json"])


@pytest.mark.parametrize(
    "content, error",
    [
        (b'{"s": {"p": ', json.JSONDecodeError),
        (b'\xef\xbb\xbf{"s": {}}', json.JSONDecodeError),
        (b'{"a": {"p": 1}, "s": {"use-commons": ["missing"]}}', ValueError),
        (b'{"a": {"p": 1}, "s": "text"}', KeyError),
    ],
    ids=["truncated", "byte-order-mark", "unknown-common", "block-not-object"],
)
def test_materialize_failure_leaves_the_file_untouched(orv, case_dir, content, error):
    path = case_dir / "advanced_parameters.json"
    path.write_bytes(content)
    with pytest.raises(error):
        orv._materialize_case_advanced_parameters(str(case_dir))
    assert path.read_bytes() == content
    assert os.listdir(case_dir) == ["advanced_parameters.json"]


@pytest.mark.parametrize("bad, type_name", [(None, "NoneType"), (b"/x", "bytes")])
def test_materialize_case_dir_must_be_text(orv, bad, type_name):
    with pytest.raises(TypeError) as caught:
        orv._materialize_case_advanced_parameters(bad)
    assert str(caught.value) == f"Argument 'case_dir' has incorrect type (expected str, got {type_name})"
