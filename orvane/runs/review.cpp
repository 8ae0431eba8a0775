// review_analyze: the skill reviews a case's analysis again, without
// running it.
#include "common/args.h"
#include "common/errors.h"
#include "common/paths.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/lifecycle.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {

py::dict review_analyze(Orvane& self, const py::str& agent, const py::str& skill, const py::object& case_name) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    if (!case_name.is_none()) {
        _bind_existing_case_dir(self, agent, skill_obj, typed_arg<py::str>(case_name, "case_name"));
        // The named case is judged with its own inputs and parameters, not
        // with those of whichever case the skill held before.
        reload_bound_case(self, agent, skill, skill_obj);
        skill_obj.attr("load_advanced_parameters")();
    } else if (bound_case_dir(skill_obj).is_none()) {
        raise_case_dir_unresolved(agent, skill);
    } else {
        require_workflow_savable(self);
    }
    py::object reviewed = on_ordinary_error(
        [&] { return reviewed_analysis(self, skill_obj); },
        [&](py::error_already_set& error) { record_failure(self, agent, skill, skill_obj, "review_analyze", error); });
    py::dict result;
    result["agent"] = agent;
    result["skill"] = skill;
    result["case_name"] = base_name_of(bound_case_dir(skill_obj));
    result["review_analyze"] = reviewed;
    // The review is the skill's own value.
    _record_workflow_phase(self, agent, skill, skill_obj, py::str("review_analyze"),
                           typed_arg<py::dict>(reviewed, "result"));
    return result;
}

}  // namespace brenvik::orvane
