"""Every metadata read a build still needs, not only the first.

The reads a build demands are remembered per server process, so after a
restart the build asks again for each one, and its refusal names only the
first it meets. `verify_workflow` adds `missing_reads` to such a refusal:
every read the engine's own gates still ask for (the engine's hook
`Travenor._missing_reads`, which counts reads as `Travenor._read_metadata`,
through which this server reads, records them), in the order the build
asks, the first being the refusal's `next_tool_call`.
"""

from __future__ import annotations

from typing import Any

READ_GATE_SCOPES = frozenset({"pre_context", "input_info", "advanced_parameters"})


def with_missing_reads(backend: Any, agent: str, skill: str, payload: Any, answer: Any) -> Any:
    if not is_read_refusal(answer):
        return answer
    reads = backend.engine._missing_reads(agent, skill, payload)
    # The first read is the one the build named; if the gates no longer agree
    # with the answer, the answer is left as the build gave it.
    if reads and reads[0] == answer["next_tool_call"]:
        answer["missing_reads"] = reads
    return answer


def is_read_refusal(answer: Any) -> bool:
    return (
        isinstance(answer, dict)
        and answer.get("status") == "workflow_order_error"
        and answer.get("error_scope") in READ_GATE_SCOPES
        and isinstance(answer.get("next_tool_call"), dict)
    )
