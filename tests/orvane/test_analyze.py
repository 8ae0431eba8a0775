"""`analyze` with one-call parameter overrides, and `review_analyze`."""

from __future__ import annotations

import copy
import os

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import audit_bytes, configured_cases, make_skill, recorded_phases

ALPHA = {"A": 1.0, "B": 2.0, "C": 3.0}


def _load_advanced_parameters(self):
    """A fresh parameter set per load; case B also has `delta`."""
    tag = self.inputs.get("tag")
    params = {
        "alpha": {"type": "float", "value": ALPHA.get(tag, 0.0), "description": "alpha"},
        "beta": {"type": "int", "value": 2, "unit": "m"},
        "gamma": {"type": "str"},
    }
    if tag == "B":
        params["delta"] = {"type": "int", "value": 0}
    self.loads.append(params)
    self.adv_params = params


def _analyze(self):
    self.analyses.append(
        {
            "case": os.path.basename(self.case_dir),
            "params": copy.deepcopy(self.adv_params),
            "is_loaded": self.adv_params is self.loads[-1],
        }
    )
    if self.analysis_error is not None:
        raise self.analysis_error


def _review_analyze(self):
    self.review_calls.append(
        {
            "case": os.path.basename(self.case_dir),
            "inputs": dict(self.inputs),
            "alpha": self.adv_params.get("alpha", {}).get("value"),
        }
    )
    review = self.review
    if isinstance(review, BaseException):
        raise review
    if callable(review):
        review = review(self)
    self.returned.append(review)
    return review


def default_review(skill):
    return {
        "status": "pass",
        "note": f"CL written to {skill.case_dir}/forces.json",
        "metrics": {"cl": 0.5},
        "outputs": [f"{skill.case_dir}/forces.json"],
    }


@pytest.fixture
def env(install_agents, work_dir):
    """Agent "uav" with skill "sim" and three configured cases with the
    inputs tag A, B and C; the skill is left bound to C."""
    skill = make_skill(
        "sim",
        tag="sim",
        inputs={"tag": {"type": "str", "default": "-"}},
        load_advanced_parameters=_load_advanced_parameters,
        analyze=_analyze,
        review_analyze=_review_analyze,
        loads=[],
        analyses=[],
        review_calls=[],
        returned=[],
        analysis_error=None,
        review=staticmethod(default_review),
    )
    return configured_cases(install_agents, work_dir, skill, [{"tag": t} for t in "ABC"])


def reviewed_block(name):
    return {"status": "pass", "note": f"CL written to {name}/forces.json", "metrics": {"cl": 0.5}}


def test_analyze_returns_the_review_without_outputs_and_records_both_phases(env):
    a, b, _ = env.names
    result = env.orv.analyze("uav", "sim", ["sim_0000", b])
    assert result == {
        "agent": "uav",
        "skill": "sim",
        "cases": [
            {"case_name": a, "review_analyze": reviewed_block(a)},
            {"case_name": b, "review_analyze": reviewed_block(b)},
        ],
    }
    assert list(result) == ["agent", "skill", "cases"]
    # The skill's own review dictionaries keep their outputs.
    assert all("outputs" in review for review in env.skill.returned)
    for name in (a, b):
        recorded = recorded_phases(env.work, name)
        assert recorded["analyze"]["status"] == "pass"
        assert recorded["review_analyze"]["status"] == "pass"
        assert recorded["review_analyze"]["latest_return"] == {
            "note": f"CL written to {name}/forces.json",
            "metrics": {"cl": 0.5},
        }
    assert [(c["case"], c["inputs"]["tag"]) for c in env.skill.review_calls] == [(a, "A"), (b, "B")]
    assert env.skill.case_dir == str(env.work / b)


@pytest.mark.parametrize("overrides", [None, {}])
def test_without_overrides_the_loaded_set_is_analyzed(env, overrides):
    env.orv.analyze("uav", "sim", [env.names[0]], analysis_parameters=overrides)
    (seen,) = env.skill.analyses
    assert seen["is_loaded"] is True
    assert env.skill.adv_params is env.skill.loads[-1]


def test_overrides_are_seen_by_the_analysis_only(env):
    a = env.names[0]
    env.orv.analyze("uav", "sim", [a], {"gamma": "fine", "alpha": 9.5})
    (seen,) = env.skill.analyses
    assert seen["is_loaded"] is False
    assert seen["params"] == {
        "alpha": {"type": "float", "value": 9.5, "description": "alpha"},
        "beta": {"type": "int", "value": 2, "unit": "m"},
        "gamma": {"type": "str", "value": "fine"},
    }
    assert list(seen["params"]) == ["alpha", "beta", "gamma"]
    loaded = env.skill.loads[-1]
    assert env.skill.adv_params is loaded
    assert loaded == {
        "alpha": {"type": "float", "value": 1.0, "description": "alpha"},
        "beta": {"type": "int", "value": 2, "unit": "m"},
        "gamma": {"type": "str"},
    }


def test_an_unknown_override_fails_its_case_and_the_next_case_is_analyzed(env):
    a, b, c = env.names
    result = env.orv.analyze("uav", "sim", [a, b, c], {"delta": 7})  # only B has `delta`
    statuses = [(e["case_name"], e["review_analyze"]["status"]) for e in result["cases"]]
    assert statuses == [(a, "fail"), (b, "pass"), (c, "fail")]
    assert result["cases"][0]["review_analyze"]["phase"] == "review_analyze"
    assert "delta" in result["cases"][0]["review_analyze"]["note"]
    assert [s["case"] for s in env.skill.analyses] == [b]
    assert env.skill.analyses[0]["params"]["delta"]["value"] == 7
    for name in (a, c):
        recorded = recorded_phases(env.work, name)
        assert recorded["analyze"]["status"] == "fail"
        assert "delta" in recorded["analyze"]["note"]
        assert "review_analyze" not in recorded
    # The overrides are taken back also when building them failed.
    assert env.skill.adv_params is env.skill.loads[-1]
    assert "value" not in env.skill.adv_params["gamma"]


@pytest.mark.parametrize("overrides", [["alpha"], "alpha", 3])
def test_overrides_that_are_not_a_mapping_fail_the_case(env, overrides):
    a = env.names[0]
    entry = env.orv.analyze("uav", "sim", [a], overrides)["cases"][0]
    assert entry["review_analyze"]["status"] == "fail"
    assert recorded_phases(env.work, a)["analyze"]["status"] == "fail"
    assert env.skill.analyses == []
    assert env.skill.adv_params is env.skill.loads[-1]


def test_a_failing_analysis_is_recorded_and_not_reviewed(env):
    a, b, _ = env.names
    env.skill.analysis_error = RuntimeError(f"solver diverged, see {env.work / a}/log_post.txt")
    result = env.orv.analyze("uav", "sim", [a], {"alpha": 4.0})
    assert result["cases"] == [
        {
            "case_name": a,
            "review_analyze": {
                "phase": "review_analyze",
                "status": "fail",
                "note": f"solver diverged, see {a}/log_post.txt",
            },
        }
    ]
    assert env.skill.review_calls == []
    assert env.skill.adv_params is env.skill.loads[-1]
    assert env.skill.adv_params["alpha"]["value"] == 1.0
    recorded = recorded_phases(env.work, a)
    assert (recorded["analyze"]["status"], recorded["analyze"]["note"]) == (
        "fail",
        f"solver diverged, see {a}/log_post.txt",
    )


def test_a_failing_review_leaves_the_analysis_passed(env):
    a = env.names[0]
    env.skill.review = RuntimeError("forces.json is unreadable")
    entry = env.orv.analyze("uav", "sim", [a])["cases"][0]
    assert entry == {
        "case_name": a,
        "review_analyze": {"phase": "review_analyze", "status": "fail", "note": "forces.json is unreadable"},
    }
    recorded = recorded_phases(env.work, a)
    assert recorded["analyze"]["status"] == "pass"
    assert "note" not in recorded["analyze"]
    assert "review_analyze" not in recorded


def test_a_null_review_fails_the_case(env):
    a = env.names[0]
    env.skill.review = lambda skill: None
    entry = env.orv.analyze("uav", "sim", [a])["cases"][0]
    assert entry == {
        "case_name": a,
        "review_analyze": {
            "phase": "review_analyze",
            "status": "fail",
            "note": "Argument 'result' has incorrect type (expected dict, got NoneType)",
        },
    }
    recorded = recorded_phases(env.work, a)
    assert recorded["analyze"]["status"] == "pass"
    assert "review_analyze" not in recorded


def test_failed_names_come_back_as_given_and_the_rest_still_run(env):
    a, _, c = env.names
    result = env.orv.analyze("uav", "sim", ["sim_0099", 4, "sim_0002", a, a])
    assert [e["case_name"] for e in result["cases"]] == ["sim_0099", 4, c, a, a]
    assert result["cases"][0]["review_analyze"] == {
        "phase": "review_analyze",
        "status": "fail",
        "note": "Unknown case_name for agent `uav`: uav_sim_0099",
    }
    assert result["cases"][1]["review_analyze"] == {
        "phase": "review_analyze",
        "status": "fail",
        "note": "Argument 'case_name' has incorrect type (expected str, got int)",
    }
    assert [s["case"] for s in env.skill.analyses] == [c, a, a]


def test_empty_list_and_call_errors(env):
    before = audit_bytes(env.work)
    assert env.orv.analyze("uav", "sim", []) == {"agent": "uav", "skill": "sim", "cases": []}
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        env.orv.analyze("nobody", "sim", [])
    with pytest.raises(TypeError, match=r"^Argument 'case_names' has incorrect type \(expected list, got NoneType\)$"):
        env.orv.analyze("uav", "sim", None)
    with pytest.raises(TypeError, match=r"^Argument 'case_names' has incorrect type \(expected list, got tuple\)$"):
        env.orv.analyze("uav", "sim", (env.names[0],))
    with pytest.raises(TypeError, match=r"^Argument 'agent' has incorrect type \(expected str, got int\)$"):
        env.orv.analyze(1, "sim", [])
    assert audit_bytes(env.work) == before
    assert env.skill.loads == []


# -- review_analyze ---------------------------------------------------------


def test_review_without_a_name_reviews_the_case_bound_last(env):
    a, b, _ = env.names
    env.orv.analyze("uav", "sim", [a, b])
    result = env.orv.review_analyze("uav", "sim")
    assert result == {"agent": "uav", "skill": "sim", "case_name": b, "review_analyze": reviewed_block(b)}
    assert list(result) == ["agent", "skill", "case_name", "review_analyze"]
    assert env.skill.review_calls[-1]["case"] == b
    assert "outputs" in env.skill.returned[-1]


def test_review_with_a_name_judges_that_case_with_its_own_inputs_and_parameters(env):
    a, b, _ = env.names
    env.orv.analyze("uav", "sim", [b])  # the skill now holds B's inputs and parameters
    env.skill.review = lambda skill: {"status": "warning", "note": f"alpha {skill.adv_params['alpha']['value']}"}
    result = env.orv.review_analyze("uav", "sim", case_name="sim_0000")
    assert env.skill.review_calls[-1] == {"case": a, "inputs": {"tag": "A"}, "alpha": 1.0}
    assert result == {
        "agent": "uav",
        "skill": "sim",
        "case_name": a,
        "review_analyze": {"status": "warning", "note": "alpha 1.0"},
    }
    assert env.skill.case_dir == str(env.work / a)
    recorded = recorded_phases(env.work, a)["review_analyze"]
    assert (recorded["status"], recorded["latest_return"]) == ("warning", {"note": "alpha 1.0"})
    assert recorded_phases(env.work, b)["review_analyze"]["status"] == "pass"


def test_a_failing_review_is_recorded_and_raised(env):
    a = env.names[0]
    env.orv.analyze("uav", "sim", [a])
    analyzed = recorded_phases(env.work, a)["analyze"]
    env.skill.review = RuntimeError(f"cannot open {env.work / a}/analysis.json")
    with pytest.raises(RuntimeError) as caught:
        env.orv.review_analyze("uav", "sim", a)
    assert str(caught.value) == f"cannot open {env.work / a}/analysis.json"
    recorded = recorded_phases(env.work, a)
    assert recorded["review_analyze"]["status"] == "fail"
    assert recorded["review_analyze"]["latest_return"] == {"note": f"cannot open {a}/analysis.json"}
    assert recorded["analyze"] == analyzed


def test_a_null_review_is_refused_and_nothing_recorded(env):
    a = env.names[0]
    env.skill.review = lambda skill: None
    before = audit_bytes(env.work)
    with pytest.raises(TypeError) as caught:
        env.orv.review_analyze("uav", "sim", a)
    assert str(caught.value) == "Argument 'result' has incorrect type (expected dict, got NoneType)"
    assert audit_bytes(env.work) == before


def test_review_of_a_skill_never_bound(install_agents, work_dir):
    skill = make_skill(
        "sim",
        tag="sim",
        review_analyze=_review_analyze,
        review_calls=[],
        returned=[],
        review=staticmethod(default_review),
    )
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    with pytest.raises(ValueError) as caught:
        orv.review_analyze("uav", "sim")
    assert str(caught.value) == "Case directory has not been resolved for uav:sim. Call set_skill_inputs first."
    assert skill.review_calls == []
    assert not (work_dir / "agent_workflow.json").exists()


@pytest.mark.parametrize(
    "agent, skill, case_name, error, message",
    [
        (None, "sim", None, TypeError, "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        ("uav", 2, None, TypeError, "Argument 'skill' has incorrect type (expected str, got int)"),
        ("uav", "sim", 5, TypeError, "Argument 'case_name' has incorrect type (expected str, got int)"),
        ("nobody", "sim", None, ValueError, "Unknown agent: nobody"),
        ("uav", "sim", "sim_0042", ValueError, "Unknown case_name for agent `uav`: uav_sim_0042"),
    ],
)
def test_review_call_errors(env, agent, skill, case_name, error, message):
    before = audit_bytes(env.work)
    with pytest.raises(error) as caught:
        env.orv.review_analyze(agent, skill, case_name)
    assert str(caught.value) == message
    assert audit_bytes(env.work) == before
    assert env.skill.review_calls == []
    assert env.skill.case_dir == str(env.work / env.names[-1])
