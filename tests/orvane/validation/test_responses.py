"""The two general recovery responses: an "input_error" from one level's
problem list, and the answer to an agent-skill pair that is not registered."""

from __future__ import annotations

import pytest

from tests.helpers import make_skill
from tests.orvane.validation.helpers import AIRFOIL, MESH, assert_response_layout


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        (
            (["a"],),
            {
                "status": "input_error",
                "error_scope": "cases",
                "message": "Invalid `cases`: a.",
                "required_action": "Correct `cases`, then call `run` again.",
            },
        ),
        # Joined unchanged and in order: no trimming, sorting or de-duplication.
        (
            (["b ", "a.", "b "],),
            {
                "status": "input_error",
                "error_scope": "cases",
                "message": "Invalid `cases`: b ; a.; b .",
                "required_action": "Correct `cases`, then call `run` again.",
            },
        ),
        (
            (["a"], {"cases": ["<dict>"]}, "Do this."),
            {
                "status": "input_error",
                "error_scope": "cases",
                "message": "Invalid `cases`: a.",
                "required_action": "Do this.",
                "correct_format": {"cases": ["<dict>"]},
            },
        ),
        # An empty required action is the generic one; an empty format is a format.
        (
            (["a"], {}, ""),
            {
                "status": "input_error",
                "error_scope": "cases",
                "message": "Invalid `cases`: a.",
                "required_action": "Correct `cases`, then call `run` again.",
                "correct_format": {},
            },
        ),
        (
            (["a"], None, None),
            {
                "status": "input_error",
                "error_scope": "cases",
                "message": "Invalid `cases`: a.",
                "required_action": "Correct `cases`, then call `run` again.",
            },
        ),
        (([], {"cases": []}, "Do this."), None),
    ],
)
def test_input_error(orv, arguments, expected):
    problems, *rest = arguments
    keywords = dict(zip(["correct_format", "required_action"], rest))
    answer = orv.build_mcp_input_error("run", "cases", problems, **keywords)
    assert answer == expected
    if expected is not None:
        assert list(answer) == list(expected)
        assert_response_layout(answer)


def test_input_error_is_new_on_every_call_and_leaves_the_problems(orv):
    problems = ["a", "b"]
    first = orv.build_mcp_input_error(tool_name="run", error_scope="cases", problems=problems)
    first["message"] = "changed"
    assert orv.build_mcp_input_error("run", "cases", problems)["message"] == "Invalid `cases`: a; b."
    assert problems == ["a", "b"]


def test_a_problem_that_is_no_text_fails_the_join(orv):
    with pytest.raises(TypeError, match="expected str instance, int found"):
        orv.build_mcp_input_error("run", "cases", ["a", 5])


def test_registered_pair_needs_no_answer_and_reads_no_catalogue(install_agents, work_dir):
    import brenvik.orvane as orvane_module

    catalogue_reads = []
    skill = make_skill("survey", get_prereq_skill=lambda self: catalogue_reads.append(1))
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    assert orv.build_skill_selection_error("uav", "survey") is None
    assert catalogue_reads == []
    assert orv.build_skill_selection_error("uav", "other")["valid_skills"] == [
        {"agent": "uav", "skill": "survey", "description": "Test skill survey"}
    ]
    assert catalogue_reads == [1]


def rows(orv, agent=None):
    return [
        {"agent": row["agent"], "skill": row["skill"], "description": row["description"]}
        for row in orv.get_skills()
        if agent is None or row["agent"] == agent
    ]


@pytest.mark.parametrize(
    ("agent", "skill", "first_sentence", "listed_agent"),
    [
        ("nobody", MESH, "Agent `nobody` is not registered.", None),
        # Agent names are compared exactly.
        ("Airfoil", MESH, "Agent `Airfoil` is not registered.", None),
        (AIRFOIL, "nope", "Skill `nope` is not registered for agent `airfoil`.", AIRFOIL),
    ],
)
def test_unknown_pair_lists_the_pairs_to_choose_from(orv, agent, skill, first_sentence, listed_agent):
    answer = orv.build_skill_selection_error(agent, skill)
    assert answer == {
        "status": "skill_selection_error",
        "error_code": "unknown_skill_for_agent",
        "error_scope": "skill",
        "message": first_sentence + " Do not call a lifecycle tool or retry with case inputs until you select a "
        "registered agent-skill pair.",
        "required_action": "Call `get_skills` and choose one of the returned agent-skill pairs.",
        "valid_skills": rows(orv, listed_agent),
        "next_tool_call": {"tool": "get_skills", "arguments": {}},
    }
    assert_response_layout(answer)
    assert all(list(choice) == ["agent", "skill", "description"] for choice in answer["valid_skills"])


def test_only_a_value_error_of_the_lookup_means_unknown(install_agents, work_dir):
    import brenvik.orvane as orvane_module

    class Lookup(RuntimeError):
        pass

    skill = make_skill("survey")
    install_agents(("uav", [skill]), ("empty", []))
    orv = orvane_module.Orvane(str(work_dir))
    # A known agent without skills lists nothing.
    assert orv.build_skill_selection_error("empty", "survey")["valid_skills"] == []
    orv.agents["uav"].get_skill = lambda name: (_ for _ in ()).throw(Lookup("broken"))
    with pytest.raises(Lookup, match="broken"):
        orv.build_skill_selection_error("uav", "survey")
    # Whatever a lookup returns, the pair is registered.
    orv.agents["uav"].get_skill = lambda name: None
    assert orv.build_skill_selection_error("uav", "anything") is None
