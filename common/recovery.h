// Recovery responses: the answer a validator returns (never raises) for a
// fault it checks, telling the calling agent what went wrong and what to call
// next. The keys stand in one fixed order, which is part of the format:
// `status`, `error_code`, `error_scope`, `message`, `prerequisite`,
// `required_action`, the kind's own keys, `next_tool_call` last. A key a
// response does not carry is absent, never null.
#pragma once

#include <utility>
#include <vector>

#include "common/py.h"

namespace brenvik {

// The error codes of the case-name recovery, which the re-analysis build
// tells its answers by: a case configured for another pair, and a pair with
// no configured case.
inline constexpr const char* kSkillNotConfiguredForCase = "skill_not_configured_for_case";
inline constexpr const char* kNoCaseConfiguredForSkill = "no_case_configured_for_skill";

// A tool-call record: {"tool": tool, "arguments": arguments}.
py::dict tool_call(py::handle tool, const py::dict& arguments);

// The arguments {"agent": agent, "skill": skill} of a call about one pair.
py::dict pair_arguments(py::handle agent, py::handle skill);

// {"agent", "skill", "case_names": [case_name]}: a lifecycle call on one case.
py::dict one_case_arguments(py::handle agent, py::handle skill, py::handle case_name);

// monitor_run that waits for the cases to finish.
py::dict waiting_monitor_call(py::handle agent, py::handle skill, const py::list& case_names);

// The parts of one response. The optional ones are left out when unset or
// None; `kind_keys` follow `required_action` in their order.
struct RecoveryResponse {
    py::object status{};
    py::object error_code{};
    py::object error_scope{};
    py::object message{};
    py::object prerequisite{};
    py::object required_action{};
    std::vector<std::pair<const char*, py::object>> kind_keys{};
    py::object next_tool_call{};
};

py::dict recovery_response(const RecoveryResponse& parts);

// The "workflow_order_error" of a missing metadata read, whose next call is
// the read itself: `tool(agent, skill)`.
py::dict metadata_read_error(const char* error_scope, const py::str& message, const py::str& required_action,
                             const char* tool, const py::str& agent, const py::str& skill);

}  // namespace brenvik
