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
// Faulty case names where the pair has one configured case (the answer names
// the call on it) or several (the answer lists them to choose from).
inline constexpr const char* kOneCaseConfiguredForSkill = "one_case_configured_for_skill";
inline constexpr const char* kSeveralCasesConfiguredForSkill = "several_cases_configured_for_skill";
// The lifecycle-order answers about one case's run: it never ran, its run
// is not judged yet, or the monitor judged it `fail`.
inline constexpr const char* kCaseNotRunCode = "case_not_run";
inline constexpr const char* kRunNotJudgedCode = "run_not_judged";
inline constexpr const char* kRunFailedCode = "run_failed";

// Whether `answer` is a response that says of itself, by its `error_code`,
// that it is the answer `code` names.
bool has_error_code(py::handle answer, const char* code);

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
