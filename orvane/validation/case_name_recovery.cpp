// The answer to faulty case names of run, monitor_run or analyze. It looks at
// what the calling agent really configured and points the way forward: back
// to configuration for a case of another pair, else by how many cases of the
// pair have passed set_skill_inputs (none: configure one, with cases of the
// caller's own; one: the ready-made call on it; several: choose, no name is
// guessed).
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "common/values.h"
#include "orvane/validation/case_lookup.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

py::dict foreign_case_error(Orvane& self, const py::str& tool_name, const py::str& agent, const py::str& skill,
                            py::handle case_name, const CaseStanding& standing) {
    py::object skills = is_dict(standing.entry) ? dict_get(standing.entry, py::str("skills")) : py::object(py::none());
    return recovery_response({
        .status = py::str("workflow_order_error"),
        .error_code = py::str(kSkillNotConfiguredForCase),
        .error_scope = py::str("case_names"),
        .message = cat("Do not retry `", shown_text(tool_name), "` with different inputs or case names. Case `",
                       shown_text(case_name), "` is configured for agent `", shown_text(standing.owner),
                       "` and skill(s) ", _registered_skills_text(self, skills), ", not agent `", shown_text(agent),
                       "` and skill `", shown_text(skill), "`."),
        .required_action =
            cat("Configure `", shown_text(skill),
                "` with `set_skill_inputs` as a new downstream case "
                "and use only its newly returned `case_name`. Do not call `",
                shown_text(tool_name), "`, `monitor_run`, or `analyze` for `", shown_text(skill), "` first."),
        .next_tool_call = tool_call(py::str("get_pre_context"), pair_arguments(agent, skill)),
    });
}

// No exact call: the cases to configure are the caller's to say, and a call
// named without them could only be refused.
py::dict no_configured_case_error(const py::str& tool_name, const py::str& agent, const py::str& skill,
                                  const py::list& problems) {
    py::str("; ").attr("join")(list_snapshot(problems));  // a problem that is no text fails, as in every input error
    return recovery_response({
        .status = py::str("input_error"),
        .error_code = py::str(kNoCaseConfiguredForSkill),
        .error_scope = py::str("case_names"),
        .message = cat("Cannot call `", shown_text(tool_name),
                       "` because `set_skill_inputs` has not completed "
                       "successfully for agent `",
                       shown_text(agent), "` and skill `", shown_text(skill), "`. No configured case exists."),
        .required_action = cat("Call `set_skill_inputs` now. Do not call `", shown_text(tool_name),
                               "`, `monitor_run`, or `analyze` until it returns a successful case name."),
    });
}

}  // namespace

py::object build_case_names_input_error(Orvane& self, const py::str& tool_name, const py::str& agent,
                                        const py::str& skill, const py::object& case_names, const py::list& problems) {
    py::object none = py::none();
    if (!_is_valid_case_names_shape(self, case_names)) {
        return build_mcp_input_error(self, tool_name, py::str("case_names"), problems, none, none);
    }
    if (list_snapshot(problems).empty()) return none;

    // The first case of another agent or skill answers; unknown names are
    // the configured-case recovery's to answer.
    for (py::handle name : list_snapshot(case_names)) {
        CaseStanding standing = case_standing(self, name, agent, skill);
        if (standing.kind == CaseStanding::other_agent || standing.kind == CaseStanding::other_skill) {
            return foreign_case_error(self, tool_name, agent, skill, name, standing);
        }
    }

    py::list configured = _configured_case_names(self, agent, skill);
    if (configured.empty()) return no_configured_case_error(tool_name, agent, skill, problems);
    if (configured.size() == 1) {
        py::object only = configured[0];
        py::object response = input_error_with_code(
            tool_name, py::str("case_names"), problems, none,
            cat("`set_skill_inputs` already completed successfully for agent `", shown_text(agent), "` and skill `",
                shown_text(skill), "`. Do not call `set_skill_inputs` again. Call `", shown_text(tool_name),
                "` using the exact configured case name `", shown_text(only), "`."),
            py::str(kOneCaseConfiguredForSkill));
        response["next_tool_call"] = tool_call(tool_name, one_case_arguments(agent, skill, only));
        return response;
    }
    py::object response = input_error_with_code(
        tool_name, py::str("case_names"), problems, none,
        cat("`set_skill_inputs` already completed successfully for multiple `", shown_text(skill),
            "` cases. Do not call `set_skill_inputs` again and do not infer a case name. Select the intended exact "
            "case name from `configured_case_names`, then call `",
            shown_text(tool_name), "` again."),
        py::str(kSeveralCasesConfiguredForSkill));
    response["configured_case_names"] = configured;
    return response;
}

}  // namespace brenvik::orvane
