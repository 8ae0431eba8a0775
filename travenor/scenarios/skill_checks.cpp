// The skills' own scenario checks: every skill-specific precondition lives in
// the skill plug-in, so the engine stays agnostic of what a skill needs.
#include "common/errors.h"
#include "common/values.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {

py::object _skill_precondition_error(Travenor& self, const py::str& agent, const py::str& skill, py::handle cases,
                                     const py::str& cases_key) {
    SkillObjects pair = via_orvane::_get_agent_skill_objs(self, agent, skill);
    py::object problem = via_skill::check_scenario_cases(pair.skill, cases, via_orvane::work_dir(self));
    // Any answer but None is a problem, an empty mapping included.
    if (problem.is_none()) return problem;
    // Read through the problem's own mapping operations, so one that is no
    // mapping fails here, before any read is forgotten.
    py::object reread = problem.attr("get")("reread_input_info");
    if (truthy(reread)) {
        // Forgotten before answering: the input-information gate then refuses
        // the pair's next build until its input information is read again.
        via_orvane::forget_pair(via_orvane::skill_input_info_reads(self), agent, skill);
    }
    py::object message = problem[py::str("message")];
    py::object required_action = problem[py::str("required_action")];
    py::dict response;
    response["status"] = "workflow_order_error";
    response["error_scope"] = "skill_precondition";
    response["message"] = cat("`payload.", cases_key, "` cannot run: ", message);
    response["required_action"] = required_action;
    py::object next_call = problem.attr("get")("next_tool_call");
    if (!next_call.is_none()) response["next_tool_call"] = next_call;
    return response;
}

py::object _skill_precondition_note(Travenor& self, const py::str& agent, const py::str& skill, py::handle cases) {
    SkillObjects pair = via_orvane::_get_agent_skill_objs(self, agent, skill);
    return via_skill::warn_scenario_cases(pair.skill, cases, via_orvane::work_dir(self));
}

}  // namespace brenvik::travenor
