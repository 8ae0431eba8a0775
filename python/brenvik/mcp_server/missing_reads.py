"""Every metadata read a build still needs, not only the first.

The reads a build demands are remembered per server process, so after a
restart the build asks again for each one, and its refusal names only the
first it meets. `verify_workflow` adds `missing_reads` to such a refusal:
every read the engine's own gates still ask for, in the order the build
asks, the first being the refusal's `next_tool_call`.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

READ_GATE_SCOPES = frozenset({"pre_context", "input_info", "advanced_parameters"})


def with_missing_reads(backend: Any, agent: str, skill: str, payload: Any, answer: Any) -> Any:
    if not is_read_refusal(answer):
        return answer
    reads = list(missing_reads(backend, agent, skill, payload))
    # The first read is the one the build named; if the gates no longer agree
    # with the answer, the answer is left as the build gave it.
    if reads and reads[0] == answer["next_tool_call"]:
        answer["missing_reads"] = reads
    return answer


def is_read_refusal(answer: Any) -> bool:
    return (isinstance(answer, dict) and answer.get("status") == "workflow_order_error"
            and answer.get("error_scope") in READ_GATE_SCOPES and isinstance(answer.get("next_tool_call"), dict))


def missing_reads(backend: Any, agent: str, skill: str, payload: Any) -> Iterator[dict[str, Any]]:
    """The gates in the build's order: the pre-context of each payload group
    (the prerequisite's first), the input information of the selected skill
    and then of its prerequisite, and the advanced parameters of each group
    whose cases set any."""
    orvane, engine = backend.orvane, backend.engine
    prereq = orvane._get_agent_skill_objs(agent, skill)[1].get_prereq_skill()
    groups = [(prereq, "prereq_cases"), (skill, "cases")] if prereq else [(skill, "cases")]
    refusals = [engine._pre_context_error(agent, group_skill, f"payload.{key}") for group_skill, key in groups]
    refusals += [engine._input_info_read_error(agent, group_skill, f"payload.{key}")
                 for group_skill, key in reversed(groups)]
    for refusal in refusals:
        if refusal is not None:
            yield refusal["next_tool_call"]
    for group_skill, key in groups:
        if sets_advanced_parameters(payload, key) and (agent, group_skill) not in orvane.skill_advanced_parameter_reads:
            yield {"tool": "get_skill_advanced_parameters", "arguments": {"agent": agent, "skill": group_skill}}


def sets_advanced_parameters(payload: Any, key: str) -> bool:
    cases = payload.get(key) if isinstance(payload, dict) else None
    return isinstance(cases, list) and any(
        isinstance(case, dict) and isinstance(case.get("advanced_parameters"), dict) and case["advanced_parameters"]
        for case in cases)
