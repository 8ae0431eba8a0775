"""generate_lhs_samples: numbered sample folders with training_samples.json,
the utility record under `utilities` of the audit file, the sampler looked
up on every call, and a failed call leaving neither folder nor record."""

from __future__ import annotations

import datetime
import importlib
import json
import math
import os
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from tests.helpers import audit_bytes, read_audit

DATA = Path(__file__).resolve().parent.parent / "data" / "utilities"
LHS = importlib.import_module("brenvik.base.lhs")
ISO_UTC = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00")
CREATED_AT = re.compile(r'"created_at": "([^"]*)"')


@pytest.fixture
def sampler(monkeypatch):
    """The installed sampler's function replaced by a scripted one: each call
    takes the next entry of `outcomes` (a result, or an error to raise) and
    is recorded in `calls` as (args, kwargs)."""
    script = types.SimpleNamespace(calls=[], outcomes=[])

    def generate_lhs_samples(*args, **kwargs):
        script.calls.append((args, kwargs))
        outcome = script.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    monkeypatch.setattr(LHS, "generate_lhs_samples", generate_lhs_samples)
    return script


def entries(work_dir: Path) -> dict[str, list[str]]:
    """What the working directory holds: each entry with its own entries.
    The audit file's lock companion, made by the first locked cycle, is no
    content of its own and is left out."""
    return {
        entry.name: sorted(child.name for child in entry.iterdir()) if entry.is_dir() else []
        for entry in sorted(work_dir.iterdir())
        if entry.name != "agent_workflow.json.lock"
    }


SEEDED_AUDIT = {
    "version": "0.0.9",
    "work_dir": "/srv/elsewhere",
    "description": "seeded",
    "cases": {},
    "utilities": {"earlier_tool_run": {"operation": "other"}},
    "skill_scripts": ["Allrun.sh"],
}
FIRST_BOUNDS = {"span": [8, 12.5], "twist_\u00b0": [-2, 3]}
FIRST_DESCRIPTION = {"span": {"lower": 8.0, "upper": 12.5}, "twist_\u00b0": {"lower": -2.0, "upper": 3.0}}
FIRST_ROWS = [[9.125, -0.75], [11.5, 2.0]]
SECOND_BOUNDS = {"alpha": [0, 1e-05]}
SECOND_DESCRIPTION = ["alpha"]
SECOND_ROWS = [{"alpha": 5e-06}]


def test_two_sample_sets_and_their_records_match_the_golden_files(orv, work_dir, audit_path, sampler):
    audit_path.write_text(json.dumps(SEEDED_AUDIT), encoding="utf-8")
    sampler.outcomes += [(FIRST_DESCRIPTION, FIRST_ROWS), [SECOND_DESCRIPTION, SECOND_ROWS]]
    before = datetime.datetime.now(datetime.UTC).isoformat()
    first = orv.generate_lhs_samples(FIRST_BOUNDS, 2)
    second = orv.generate_lhs_samples(parameter_bounds=SECOND_BOUNDS, n_samples=1)
    after = datetime.datetime.now(datetime.UTC).isoformat()

    assert first == {
        "operation": "generate_lhs_samples",
        "sample_name": "lhs_samples_0000",
        "output_file": "lhs_samples_0000/training_samples.json",
        "n_samples": 2,
        "seed": 0,
        "parameter_bounds": FIRST_DESCRIPTION,
        "samples": FIRST_ROWS,
    }
    assert list(first) == [
        "operation",
        "sample_name",
        "output_file",
        "n_samples",
        "seed",
        "parameter_bounds",
        "samples",
    ]
    assert (second["sample_name"], second["output_file"]) == (
        "lhs_samples_0001",
        "lhs_samples_0001/training_samples.json",
    )
    assert (second["parameter_bounds"], second["samples"], second["n_samples"]) == (SECOND_DESCRIPTION, SECOND_ROWS, 1)

    # The sampler gets the caller's bounds themselves and the count, nothing more.
    assert [len(args) for args, _ in sampler.calls] == [2, 2]
    assert sampler.calls[0][0][0] is FIRST_BOUNDS and sampler.calls[0][0][1] == 2
    assert all(kwargs == {} for _, kwargs in sampler.calls)

    assert entries(work_dir) == {
        "agent_workflow.json": [],
        "lhs_samples_0000": ["training_samples.json"],
        "lhs_samples_0001": ["training_samples.json"],
    }
    for name in ("lhs_samples_0000", "lhs_samples_0001"):
        written = (work_dir / name / "training_samples.json").read_bytes()
        assert written == (DATA / f"{name}.training_samples.json").read_bytes()

    audit = audit_bytes(work_dir).decode("ascii")
    stamps = CREATED_AT.findall(audit)
    assert len(stamps) == 2 and all(ISO_UTC.fullmatch(stamp) for stamp in stamps), stamps
    assert before <= stamps[0] <= stamps[1] <= after
    golden = (DATA / "agent_workflow.lhs.golden.json").read_bytes()
    assert CREATED_AT.sub('"created_at": "<CREATED_AT>"', audit).encode("ascii") == golden
    assert orv.case_dirs == {}


def test_the_record_keeps_the_bounds_the_caller_gave(orv, work_dir, monkeypatch):
    def changing_sampler(parameter_bounds, n_samples):
        parameter_bounds["span"].append(99)
        parameter_bounds["added"] = [0, 1]
        return "description", [[1.0]]

    monkeypatch.setattr(LHS, "generate_lhs_samples", changing_sampler)
    orv.generate_lhs_samples({"span": [1, 2]}, 1)
    record = read_audit(work_dir)["utilities"]["lhs_samples_0000"]
    assert record["parameter_bounds"] == {"span": [1, 2]}


def test_a_record_under_the_same_name_is_replaced_in_its_place(orv, work_dir, audit_path, sampler):
    audit_path.write_text(
        json.dumps({"utilities": {"lhs_samples_0000": {"stale": True}, "later": {"operation": "other"}}}),
        encoding="utf-8",
    )
    sampler.outcomes.append(("d", []))
    orv.generate_lhs_samples({"x": [0, 1]}, 3)
    utilities = read_audit(work_dir)["utilities"]
    assert list(utilities) == ["lhs_samples_0000", "later"]
    assert utilities["lhs_samples_0000"]["operation"] == "generate_lhs_samples"


@pytest.mark.parametrize("content", [None, b"{not json"], ids=["missing", "unparsable"])
def test_a_missing_or_unparsable_audit_file_becomes_a_fresh_document(orv, work_dir, audit_path, sampler, content):
    if content is not None:
        audit_path.write_bytes(content)
    sampler.outcomes.append(("d", []))
    orv.generate_lhs_samples({"x": [0, 1]}, 1)
    audit = read_audit(work_dir)
    assert list(audit) == ["version", "work_dir", "description", "cases", "utilities"]
    assert list(audit["utilities"]) == ["lhs_samples_0000"]
    assert not audit_bytes(work_dir).endswith(b"\n")
    kept = [path.read_bytes() for path in work_dir.glob("agent_workflow.json.corrupt-*")]
    assert kept == ([] if content is None else [content])


def test_a_gap_is_never_filled(orv, work_dir, sampler):
    (work_dir / "lhs_samples_0003").mkdir()
    (work_dir / "lhs_samples_0001").mkdir()
    sampler.outcomes.append(("d", []))
    assert orv.generate_lhs_samples({"x": [0, 1]}, 1)["sample_name"] == "lhs_samples_0004"


def test_sample_sets_go_on_past_the_last_four_digit_number(orv, work_dir, sampler):
    for name in ("lhs_samples_9999", "lhs_samples_10000", "lhs_samples_00001"):
        (work_dir / name).mkdir()
    sampler.outcomes.extend([("d", [{"x": 0.5}]), ("d", [{"x": 0.25}])])
    first = orv.generate_lhs_samples({"x": [0, 1]}, 1)
    assert (first["sample_name"], first["output_file"]) == (
        "lhs_samples_10001",
        "lhs_samples_10001/training_samples.json",
    )
    assert json.loads((work_dir / first["output_file"]).read_text(encoding="ascii"))["samples"] == [{"x": 0.5}]
    assert orv.generate_lhs_samples({"x": [0, 1]}, 1)["sample_name"] == "lhs_samples_10002"
    assert list(read_audit(work_dir)["utilities"]) == ["lhs_samples_10001", "lhs_samples_10002"]


@pytest.mark.parametrize(
    ("parameter_bounds", "n_samples", "error", "message"),
    [
        ({"x": [0, 1]}, 0, ValueError, "n_samples must be greater than zero."),
        ({"x": [0, 1]}, -3, ValueError, "n_samples must be greater than zero."),
        ({}, 0, ValueError, "n_samples must be greater than zero."),
        ({"x": [0, 1]}, True, TypeError, "Argument 'n_samples' has incorrect type (expected int, got bool)"),
        ({"x": [0, 1]}, 5.0, TypeError, "Argument 'n_samples' has incorrect type (expected int, got float)"),
        ({"x": [0, 1]}, None, TypeError, "Argument 'n_samples' has incorrect type (expected int, got NoneType)"),
        (None, 5, TypeError, "Argument 'parameter_bounds' has incorrect type (expected dict, got NoneType)"),
        ([["x", [0, 1]]], 5, TypeError, "Argument 'parameter_bounds' has incorrect type (expected dict, got list)"),
        ({}, 2, ValueError, "Invalid `parameter_bounds`: `parameter_bounds` must be a non-empty dictionary."),
        (
            {"x": [0, math.inf], "y": [2, 1]},
            2,
            ValueError,
            "Invalid `parameter_bounds`: `parameter_bounds.x` must contain only finite numbers; "
            "`parameter_bounds.y` must have an upper bound greater than its lower bound.",
        ),
    ],
)
def test_refused_arguments_create_nothing(orv, work_dir, sampler, parameter_bounds, n_samples, error, message):
    with pytest.raises(error) as caught:
        orv.generate_lhs_samples(parameter_bounds, n_samples)
    assert str(caught.value) == message
    assert sampler.calls == []
    assert entries(work_dir) == {}


def test_a_missing_sampler_fails_with_the_import_error_before_the_count(orv, work_dir, monkeypatch):
    monkeypatch.setitem(sys.modules, "brenvik.base.lhs", None)
    with pytest.raises(ModuleNotFoundError) as caught:
        orv.generate_lhs_samples({"x": [0, 1]}, 0)
    assert "brenvik.base.lhs" in str(caught.value)
    assert entries(work_dir) == {}


def test_a_sampler_module_without_the_function_fails_as_an_import(orv, work_dir, monkeypatch):
    monkeypatch.delattr(LHS, "generate_lhs_samples")
    with pytest.raises(ImportError) as caught:
        orv.generate_lhs_samples({"x": [0, 1]}, 0)
    assert str(caught.value) == "cannot import name 'generate_lhs_samples' from 'brenvik.base.lhs'"
    assert caught.value.name == "brenvik.base.lhs"
    assert entries(work_dir) == {}


class SamplerBroke(Exception):
    pass


@pytest.mark.parametrize(
    ("outcome", "error", "message"),
    [
        (SamplerBroke("no design"), SamplerBroke, "no design"),
        (KeyboardInterrupt(), KeyboardInterrupt, ""),
        (5, ValueError, "The LHS sampler returned int, not a pair (parameter description, sample rows)."),
        (("only",), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (("a", "b", "c"), ValueError, "too many values to unpack (expected 2)"),
        (({1, 2}, []), TypeError, "Object of type set is not JSON serializable"),
    ],
    ids=["raises", "interrupt", "no-pair", "one-value", "three-values", "no-json-form"],
)
def test_a_failing_sampler_leaves_no_folder_and_the_numbering_right(
    orv, work_dir, audit_path, sampler, outcome, error, message
):
    (work_dir / "lhs_samples_0002").mkdir()
    audit_path.write_text(json.dumps({"utilities": {"kept": {}}}), encoding="utf-8")
    audit_before = audit_path.read_bytes()
    sampler.outcomes += [outcome, ("d", [[0.5]])]
    with pytest.raises(error) as caught:
        orv.generate_lhs_samples({"x": [0, 1]}, 1)
    assert str(caught.value) == message
    if isinstance(outcome, BaseException):
        assert caught.value is outcome
    assert entries(work_dir) == {"agent_workflow.json": [], "lhs_samples_0002": []}
    assert audit_path.read_bytes() == audit_before

    # The next call takes the number the failed one would have taken.
    assert orv.generate_lhs_samples({"x": [0, 1]}, 1)["sample_name"] == "lhs_samples_0003"
    assert list(read_audit(work_dir)["utilities"]) == ["kept", "lhs_samples_0003"]


@pytest.mark.parametrize(
    ("content", "error", "message"),
    [
        (b'{"utilities": []}', ValueError, "Workflow audit document `utilities` must be an object."),
        (b'{"cases": {}, "note": "caf\xe9"}', UnicodeDecodeError, None),
        (b"[1, 2]", ValueError, None),
    ],
    ids=["utilities-not-an-object", "not-utf8", "not-an-object"],
)
def test_an_audit_file_that_cannot_take_the_record_takes_the_sample_set_back(
    orv, work_dir, audit_path, sampler, content, error, message
):
    audit_path.write_bytes(content)
    sampler.outcomes.append(("d", [[0.5]]))
    with pytest.raises(error) as caught:
        orv.generate_lhs_samples({"x": [0, 1]}, 1)
    if message is not None:
        assert str(caught.value) == message
    assert entries(work_dir) == {"agent_workflow.json": []}
    assert audit_path.read_bytes() == content


def test_an_entry_put_into_the_folder_meanwhile_stays(orv, work_dir, monkeypatch):
    def sampler_that_fails_after_another_writer(parameter_bounds, n_samples):
        (work_dir / "lhs_samples_0000" / "notes.txt").write_text("someone else's", encoding="utf-8")
        raise SamplerBroke("late")

    monkeypatch.setattr(LHS, "generate_lhs_samples", sampler_that_fails_after_another_writer)
    with pytest.raises(SamplerBroke):
        orv.generate_lhs_samples({"x": [0, 1]}, 1)
    assert entries(work_dir) == {"lhs_samples_0000": ["notes.txt"]}


# The sampler stand-in itself: a real Latin hypercube, the same rows for the
# same request.


def test_the_sampler_draws_one_row_per_stratum_of_every_range_deterministically():
    bounds = {"span": [8, 12], "twist": [-2.5, 2.5], "area": [0.1, 0.2]}
    description, rows = LHS.generate_lhs_samples(bounds, 7)
    assert description == [
        {"name": "span", "lower_bound": 8.0, "upper_bound": 12.0},
        {"name": "twist", "lower_bound": -2.5, "upper_bound": 2.5},
        {"name": "area", "lower_bound": 0.1, "upper_bound": 0.2},
    ]
    assert len(rows) == 7 and all(list(row) == ["span", "twist", "area"] for row in rows)
    for name, (lower, upper) in bounds.items():
        strata = sorted(math.floor((row[name] - lower) / (upper - lower) * 7) for row in rows)
        assert strata == list(range(7)), name
    assert LHS.generate_lhs_samples(bounds, 7) == (description, rows)
    json.dumps([description, rows], allow_nan=False)


def test_the_installed_sampler_serves_generate_lhs_samples(orv, work_dir):
    result = orv.generate_lhs_samples({"chord": [1, 2]}, 3)
    assert (result["parameter_bounds"], result["samples"]) == LHS.generate_lhs_samples({"chord": [1, 2]}, 3)
    written = json.loads((work_dir / result["output_file"]).read_text(encoding="ascii"))
    assert written["samples"] == result["samples"]


# brenvik.base is a separate distribution: it imports beside brenvik, and
# brenvik works without it.


def run_fresh(code: str, tmp_path: Path, pythonpath: Path | None = None) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(pythonpath), env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60
    )


def test_a_brenvik_portion_of_another_path_entry_imports_beside_the_modules(tmp_path):
    portion = tmp_path / "portion" / "brenvik" / "probe"
    portion.mkdir(parents=True)
    (portion / "__init__.py").write_text("VALUE = 'from another path entry'\n", encoding="utf-8")
    result = run_fresh(
        """
        import brenvik.orvane, brenvik.travenor, brenvik.base.lhs, brenvik.probe
        print(brenvik.probe.VALUE, callable(brenvik.base.lhs.generate_lhs_samples), brenvik.orvane.Orvane.__name__)
        """,
        tmp_path,
        pythonpath=tmp_path / "portion",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["from", "another", "path", "entry", "True", "Orvane"]


def test_without_brenvik_base_only_the_sampling_fails(tmp_path):
    result = run_fresh(
        """
        import json, os, sys

        class Absent:
            # brenvik.base is not installed: its import fails as for any missing module.
            def find_spec(self, name, path=None, target=None):
                if name == "brenvik.base" or name.startswith("brenvik.base."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, Absent())
        import brenvik.orvane as o
        orv = o.Orvane(os.path.abspath("work"))
        skills = orv.get_skills()
        try:
            orv.generate_lhs_samples({"x": [0, 1]}, 2)
        except ModuleNotFoundError as error:
            outcome = [type(error).__name__, error.name, str(error)]
        print(json.dumps({"skills": len(skills) > 0, "outcome": outcome, "work": sorted(os.listdir("work")),
                          "loaded": sorted(name for name in sys.modules if name.startswith("brenvik"))}))
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "skills": True,
        "outcome": ["ModuleNotFoundError", "brenvik.base", "No module named 'brenvik.base'"],
        "work": [],
        "loaded": ["brenvik", "brenvik.orvane"],
    }
