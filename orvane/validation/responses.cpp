// The two general recovery responses: an "input_error" made from the problem
// list of one input level, and the answer to an agent-skill pair that is not
// registered.
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "common/values.h"
#include "orvane/registry/registry.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {

// `self` is unused. The call forwards with error_code None, so the response carries no error code.
py::object build_mcp_input_error(Orvane& /*self*/, const py::str& tool_name, const py::str& error_scope,
                                 const py::list& problems, const py::object& correct_format,
                                 const py::object& required_action) {
    return input_error_with_code(tool_name, error_scope, problems, correct_format, required_action, py::none());
}

py::object input_error_with_code(const py::str& tool_name, const py::str& error_scope, const py::list& problems,
                                 const py::object& correct_format, const py::object& required_action,
                                 const py::object& error_code) {
    py::list listed = list_snapshot(problems);
    // An empty problem list means the level passed, so callers can pass any list and test the
    // result for None.
    if (listed.empty()) return py::none();
    // Joined unchanged and in order; a problem that is no text fails the join.
    py::str joined = py::str("; ").attr("join")(listed);
    // A caller's own action counts only when it is a non-empty str. None, an empty string or any
    // other type falls back to the generated "Correct `<scope>`, then call `<tool>` again." text.
    bool own_action = is_str(required_action) && PyUnicode_GET_LENGTH(required_action.ptr()) > 0;
    // For scope "cases" and the problems ["a is missing", "b is unknown"], the message reads
    // Invalid `cases`: a is missing; b is unknown., with the scope shown through shown_text.
    RecoveryResponse parts{
        .status = py::str("input_error"),
        .error_code = error_code,
        .error_scope = error_scope,
        .message = cat("Invalid `", shown_text(error_scope), "`: ", joined, "."),
        .required_action =
            own_action ? required_action
                       : cat("Correct `", shown_text(error_scope), "`, then call `", shown_text(tool_name), "` again."),
    };
    // correct_format is added under kind_keys only when it is not None.
    if (!correct_format.is_none()) parts.kind_keys.emplace_back("correct_format", correct_format);
    return recovery_response(parts);
}

py::object build_skill_selection_error(Orvane& self, const py::str& agent, const py::str& skill) {
    // agent_known decides both the first sentence of the message and which rows of get_skills are
    // offered.
    bool agent_known = self.agents.contains(agent);
    if (agent_known) {
        try {
            // Whatever it answers, the pair is registered.
            self.agents[agent].attr("get_skill")(skill);
            return py::none();
        } catch (py::error_already_set& error) {
            // Only ValueError means the skill is not registered for this agent; any other
            // exception propagates unchanged.
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    py::list valid_skills;
    for (py::handle row_value : get_skills(self)) {
        py::dict row = py::reinterpret_borrow<py::dict>(row_value);
        py::object row_agent = required_item(row, "agent");
        // For a known agent, only that agent's pairs are listed; for an unknown agent, every
        // registered pair is listed.
        if (agent_known && !row_agent.equal(agent)) continue;
        py::dict choice;
        choice["agent"] = row_agent;
        choice["skill"] = required_item(row, "skill");
        choice["description"] = required_item(row, "description");
        valid_skills.append(choice);
    }
    py::str first = agent_known
                        ? cat("Skill `", shown_text(skill), "` is not registered for agent `", shown_text(agent), "`.")
                        : cat("Agent `", shown_text(agent), "` is not registered.");
    // next_tool_call points to get_skills with an empty argument dict, the one call that can
    // repair the selection.
    return recovery_response({
        .status = py::str("skill_selection_error"),
        .error_code = py::str("unknown_skill_for_agent"),
        .error_scope = py::str("skill"),
        .message = cat(first,
                       " Do not call a lifecycle tool or retry with case inputs until you select a "
                       "registered agent-skill pair."),
        .required_action = py::str("Call `get_skills` and choose one of the returned agent-skill pairs."),
        .kind_keys = {{"valid_skills", valid_skills}},
        .next_tool_call = tool_call(py::str("get_skills"), py::dict()),
    });
}

}  // namespace brenvik::orvane
