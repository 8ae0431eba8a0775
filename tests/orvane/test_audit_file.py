"""agent_workflow.json: loading rules, saving layout and crash safety."""

from __future__ import annotations

import collections
import errno
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import AUDIT_LOCK, make_skill

FRESH_KEYS = ["version", "work_dir", "description", "cases", "utilities"]
DESCRIPTION = (
    "Orvane audit trail. Each case records the MCP phase returns and the generated bash script names captured by "
    "shared BaseSkill command launch helpers. Utility operations such as LHS sample generation are recorded under "
    "`utilities`."
)
CORRUPT_NAME = re.compile(r"^agent_workflow\.json\.corrupt-\d{8}T\d{6}Z(-\d+)?$")


def fresh_document(orv):
    return {
        "version": orvane_module.WORKFLOW_VERSION,
        "work_dir": orv.work_dir,
        "description": DESCRIPTION,
        "cases": {},
        "utilities": {},
    }


def corrupt_files(directory):
    return sorted(p.name for p in directory.iterdir() if ".corrupt-" in p.name)


# -- loading ------------------------------------------------------------------


def test_missing_file_loads_fresh_document_and_creates_nothing(orv, audit_path):
    document = orv._load_workflow()
    assert list(document) == FRESH_KEYS
    assert document == fresh_document(orv)
    assert not audit_path.exists()


@pytest.mark.parametrize(
    "content, keys",
    [
        (b"{}", FRESH_KEYS),
        (b'{"cases": {"c1": {"agent": "a"}}}', ["cases", "version", "work_dir", "description", "utilities"]),
        (b'{"utilities": [], "version": 7}', ["utilities", "version", "work_dir", "description", "cases"]),
    ],
    ids=["empty-object", "only-cases", "present-values-untested"],
)
def test_missing_top_level_keys_are_added_after_existing_ones(orv, audit_path, content, keys):
    audit_path.write_bytes(content)
    document = orv._load_workflow()
    assert list(document) == keys
    parsed = json.loads(content)
    fresh = fresh_document(orv)
    assert document == {key: parsed.get(key, fresh[key]) for key in keys}
    assert audit_path.read_bytes() == content  # loading never writes

    orv._save_workflow(document)
    assert list(json.loads(audit_path.read_text(encoding="utf-8"))) == keys


@pytest.mark.parametrize(
    "content",
    [
        b"",
        b"  \n\t \n",
        b'{"version": "0.1", "cases": {"c1": {"agent": ',
        b'\xef\xbb\xbf{"cases": {"c1": {}}}',
        b"{'cases': {}}",
    ],
    ids=["empty", "blanks", "truncated", "byte-order-mark", "not-json"],
)
def test_unparsable_file_loads_as_fresh_document(orv, audit_path, content):
    audit_path.write_bytes(content)
    document = orv._load_workflow()
    assert list(document) == FRESH_KEYS
    assert document == fresh_document(orv)
    assert audit_path.read_bytes() == content


def test_path_that_is_a_directory_loads_fresh_and_fails_to_save(orv, audit_path):
    audit_path.mkdir()
    document = orv._load_workflow()
    assert document == fresh_document(orv)
    with pytest.raises(OSError):
        orv._save_workflow(document)
    assert audit_path.is_dir()
    assert sorted(p.name for p in audit_path.parent.iterdir()) == ["agent_workflow.json", AUDIT_LOCK]


@pytest.mark.parametrize("content", [b"[]", b"null", b'"x"', b"3", b"true"])
def test_top_level_that_is_not_an_object_fails_loading_and_construction(orv, work_dir, audit_path, content):
    audit_path.write_bytes(content)
    message = f"Workflow audit file {audit_path} does not hold a JSON object."
    with pytest.raises(ValueError) as caught:
        orv._load_workflow()
    assert str(caught.value) == message
    with pytest.raises(ValueError) as caught:
        orvane_module.Orvane(str(work_dir))
    assert str(caught.value) == message
    assert audit_path.read_bytes() == content


def test_invalid_utf8_fails_loading_and_construction(orv, work_dir, audit_path):
    content = b'{"cases": {"c\xff1": {}}}'
    audit_path.write_bytes(content)
    with pytest.raises(UnicodeDecodeError):
        orv._load_workflow()
    with pytest.raises(UnicodeDecodeError):
        orvane_module.Orvane(str(work_dir))
    assert audit_path.read_bytes() == content


def test_reader_keeps_last_repeated_key_and_number_kinds(orv, audit_path):
    audit_path.write_bytes(b'{"cases": {"a": {}}, "cases": {"b": {"n": [2, 2.0, 1e-05, NaN, -Infinity]}}}')
    document = orv._load_workflow()
    assert list(document["cases"]) == ["b"]
    n = document["cases"]["b"]["n"]
    assert [type(v) for v in n] == [int, float, float, float, float]
    assert n[:3] == [2, 2.0, 1e-05] and math.isnan(n[3]) and n[4] == -math.inf


def test_old_version_survives_loads_saves_and_recordings(orv, work_dir, audit_path):
    audit_path.write_bytes(b'{"version": "0.1"}')
    skill = make_skill("mesh")
    skill.case_dir = str(work_dir / "uav_mesh_0000")
    for _ in range(3):
        orv._save_workflow(orv._load_workflow())
        orv._record_workflow_phase("uav", "mesh", skill, "run", {"status": "running"})
    again = orvane_module.Orvane(str(work_dir))._load_workflow()
    assert again["version"] == "0.1"
    assert list(again) == ["version", "work_dir", "description", "cases", "utilities"]
    assert again["work_dir"] == orv.work_dir


# -- saving -------------------------------------------------------------------


def test_save_orders_phases_with_monitor_run_after_the_fixed_ones(orv, audit_path):
    recorded = ["custom_step", "run", "set_skill_inputs", "monitor_run", "review_run", "analyze", "later_step"]
    phases = {name: {"status": "pass"} for name in recorded}
    document = orv._load_workflow()
    document["cases"]["c1"] = {"agent": "a", "phases": phases, "extra": 1}
    document["cases"]["c2"] = {"phases": {"review_analyze": {}, "monitor_run": {}, "analyze": {}}}
    orv._save_workflow(document)

    expected_c1 = ["set_skill_inputs", "run", "review_run", "analyze", "custom_step", "monitor_run", "later_step"]
    expected_c2 = ["analyze", "review_analyze", "monitor_run"]
    saved = json.loads(audit_path.read_text(encoding="utf-8"))
    assert list(saved["cases"]["c1"]["phases"]) == expected_c1
    assert list(saved["cases"]["c1"]) == ["agent", "phases", "extra"]
    assert list(saved["cases"]["c2"]["phases"]) == expected_c2
    # The caller's document is reordered in place.
    assert list(document["cases"]["c1"]["phases"]) == expected_c1


def test_saved_text_is_the_exact_layout(orv, audit_path):
    document = orv._load_workflow()
    document["cases"]["c1"] = {
        "inputs": {
            "label": "caf\u00e9 \U0001f600 \u00b0",
            "float": 2.0,
            "int": 2,
            "small": 1e-05,
            "large": 1e16,
            "huge_int": 10**30,
            "empty_object": {},
            "empty_list": [],
            "nested": [{"a": None, "b": True}],
        },
        "phases": {},
    }
    orv._save_workflow(document)
    raw = audit_path.read_bytes()
    assert raw == json.dumps(document, indent=2).encode("ascii")
    assert raw.endswith(b"}") and not raw.endswith(b"\n")
    assert b'"label": "caf\\u00e9 \\ud83d\\ude00 \\u00b0"' in raw
    assert b'"float": 2.0,\n' in raw and b'"int": 2,\n' in raw
    assert b'"empty_object": {},\n' in raw and b'"empty_list": [],\n' in raw

    inputs = orv._load_workflow()["cases"]["c1"]["inputs"]
    assert type(inputs["float"]) is float and type(inputs["int"]) is int
    assert inputs["label"] == "caf\u00e9 \U0001f600 \u00b0"


@pytest.mark.parametrize(
    "phases",
    [["run", "monitor_run"], None, "run", 3],
    ids=["array", "null", "text", "number"],
)
def test_non_object_phases_are_written_back_unchanged(orv, audit_path, phases):
    document = orv._load_workflow()
    document["cases"]["c1"] = {"phases": phases, "agent": "a"}
    orv._save_workflow(document)
    assert json.loads(audit_path.read_text(encoding="utf-8"))["cases"]["c1"] == {"phases": phases, "agent": "a"}


def test_document_without_cases_is_saved_as_it_is(orv, audit_path):
    orv._save_workflow({"version": "x"})
    assert audit_path.read_bytes() == b'{\n  "version": "x"\n}'


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda d: d["cases"].__setitem__("c2", ["run"]), ValueError),
        (lambda d: d["cases"].__setitem__("c2", None), ValueError),
        (lambda d: d.__setitem__("cases", None), ValueError),
        (lambda d: d.__setitem__("cases", [{"phases": {}}]), ValueError),
        (lambda d: d["cases"]["c1"].__setitem__("inputs", {"x": object()}), TypeError),
    ],
    ids=["case-entry-array", "case-entry-null", "cases-null", "cases-array", "value-without-json-form"],
)
def test_failing_save_leaves_the_file_unchanged(orv, audit_path, change, error):
    document = orv._load_workflow()
    document["cases"]["c1"] = {"phases": {"run": {"status": "running"}, "set_skill_inputs": {}}}
    orv._save_workflow(document)
    before = audit_path.read_bytes()

    document = orv._load_workflow()
    change(document)
    with pytest.raises(error):
        orv._save_workflow(document)
    assert audit_path.read_bytes() == before
    assert sorted(p.name for p in audit_path.parent.iterdir()) == ["agent_workflow.json", AUDIT_LOCK]


@pytest.mark.parametrize(
    "value, type_name",
    [([], "list"), (None, "NoneType"), ("{}", "str"), (collections.OrderedDict(), "OrderedDict")],
)
def test_save_refuses_a_workflow_that_is_not_a_dict(orv, audit_path, value, type_name):
    with pytest.raises(TypeError) as caught:
        orv._save_workflow(value)
    assert str(caught.value) == f"Argument 'workflow' has incorrect type (expected dict, got {type_name})"
    assert not audit_path.exists()


def test_save_keeps_the_permission_bits_of_the_file(orv, audit_path):
    orv._save_workflow(orv._load_workflow())
    os.chmod(audit_path, 0o640)
    document = orv._load_workflow()
    document["cases"]["c1"] = {"phases": {}}
    orv._save_workflow(document)
    assert os.stat(audit_path).st_mode & 0o7777 == 0o640
    assert "c1" in orv._load_workflow()["cases"]


# -- crash safety -------------------------------------------------------------

# Runs in a fresh process: the file-size limit must not touch pytest's own
# files. The save's write hits the limit halfway (EFBIG, SIGXFSZ ignored).
_HALFWAY_SAVE = textwrap.dedent(
    """
    import errno, json, resource, signal, sys
    import brenvik.orvane as orvane_module

    orv = orvane_module.Orvane(sys.argv[1])
    document = orv._load_workflow()
    for index in range(200):
        document["cases"][f"uav_case_{index:04d}"] = {
            "agent": "uav", "skill": "mesh", "prereq_skill": None,
            "inputs": {"label": "x" * 200, "index": index}, "phases": {},
        }
    size = len(orvane_module._json_text(document).encode())
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size // 2, resource.RLIM_INFINITY))
    try:
        orv._save_workflow(document)
    except OSError as error:
        print(json.dumps({"errno": error.errno, "size": size}))
    else:
        print(json.dumps({"errno": None, "size": size}))
    """
)


def test_save_failing_halfway_keeps_the_previous_file(orv, work_dir, audit_path):
    skill = make_skill("mesh")
    skill.case_dir = str(work_dir / "uav_mesh_0000")
    orv._record_workflow_phase("uav", "mesh", skill, "run", {"status": "running", "note": "started"})
    before = audit_path.read_bytes()

    completed = subprocess.run(
        [sys.executable, "-c", _HALFWAY_SAVE, str(work_dir)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout)
    assert outcome["errno"] == errno.EFBIG, outcome  # the write really failed halfway

    assert audit_path.read_bytes() == before
    assert sorted(p.name for p in work_dir.iterdir()) == ["agent_workflow.json", AUDIT_LOCK]
    loaded = orv._load_workflow()
    assert list(loaded["cases"]) == ["uav_mesh_0000"]
    assert loaded["cases"]["uav_mesh_0000"]["phases"]["run"]["note"] == "started"


@pytest.mark.parametrize(
    "content",
    [b'{"version": "0.1", "cases": {"airfoil_mesh_0000": {"agent": "airf', b'\xef\xbb\xbf{"cases": {}}'],
    ids=["truncated", "byte-order-mark"],
)
def test_unparsable_file_is_kept_aside_before_the_next_recording(orv, work_dir, audit_path, content):
    audit_path.write_bytes(content)
    skill = make_skill("mesh")
    skill.case_dir = str(work_dir / "uav_mesh_0001")
    orv._record_workflow_phase("uav", "mesh", skill, "run", {"status": "staged"})

    kept = corrupt_files(work_dir)
    assert len(kept) == 1 and CORRUPT_NAME.match(kept[0]), kept
    assert (work_dir / kept[0]).read_bytes() == content
    saved = json.loads(audit_path.read_text(encoding="utf-8"))
    assert saved["version"] == orvane_module.WORKFLOW_VERSION
    assert list(saved["cases"]) == ["uav_mesh_0001"]


def test_each_corruption_is_kept_under_its_own_name(orv, work_dir, audit_path):
    skill = make_skill("mesh")
    skill.case_dir = str(work_dir / "uav_mesh_0000")
    contents = [b"{broken one", b"{broken two", b"{broken three"]
    for content in contents:
        audit_path.write_bytes(content)
        orv._record_workflow_phase("uav", "mesh", skill, "run", {"status": "staged"})
    kept = corrupt_files(work_dir)
    assert len(kept) == 3 and all(CORRUPT_NAME.match(name) for name in kept), kept
    assert sorted((work_dir / name).read_bytes() for name in kept) == sorted(contents)


def test_file_broken_between_load_and_save_is_kept_aside(orv, work_dir, audit_path):
    orv._save_workflow(orv._load_workflow())
    document = orv._load_workflow()
    audit_path.write_bytes(b'{"cases": {"written": "by another hand"')
    document["cases"]["c1"] = {"phases": {}}
    orv._save_workflow(document)
    kept = corrupt_files(work_dir)
    assert len(kept) == 1
    assert (work_dir / kept[0]).read_bytes() == b'{"cases": {"written": "by another hand"'
    assert list(orv._load_workflow()["cases"]) == ["c1"]


def test_parsable_file_is_never_kept_aside(orv, work_dir, audit_path):
    skill = make_skill("mesh")
    skill.case_dir = str(work_dir / "uav_mesh_0000")
    # Written by another hand in another layout, then recorded over repeatedly.
    audit_path.write_text(json.dumps({"cases": {"other": {"phases": []}}}), encoding="utf-8")
    for status in ("staged", "running"):
        orv._record_workflow_phase("uav", "mesh", skill, "run", {"status": status})
        document = orv._load_workflow()
        orv._save_workflow(document)
    # Rewritten by another hand between this process's operations.
    audit_path.write_text(json.dumps(orv._load_workflow(), separators=(",", ":")), encoding="utf-8")
    orv._record_workflow_phase("uav", "mesh", skill, "analyze", {"status": "pass"})
    assert corrupt_files(work_dir) == []
    assert list(orv._load_workflow()["cases"]) == ["other", "uav_mesh_0000"]
