// review_analyze: the skill reviews a case's analysis again, without
// running it.
#include "common/args.h"
#include "common/errors.h"
#include "common/paths.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

py::dict Orvane::review_analyze(py::object agent, py::object skill, py::object case_name) {
    require_str(agent, "agent");
    require_str(skill, "skill");
    py::object skill_obj = _get_agent_skill_objs(agent, skill)[1];
    if (!case_name.is_none()) {
        _bind_existing_case_dir(agent, skill_obj, case_name);
        // The named case is judged with its own inputs and parameters, not
        // with those of whichever case the skill held before.
        reload_bound_case(agent, skill, skill_obj);
        skill_obj.attr("load_advanced_parameters")();
    } else if (bound_case_dir(skill_obj).is_none()) {
        raise_case_dir_unresolved(agent, skill);
    }
    py::object reviewed;
    try {
        reviewed = reviewed_analysis(skill_obj);
    } catch (py::error_already_set& error) {
        if (!is_ordinary(error)) throw;
        record_failure(agent, skill, skill_obj, "review_analyze", error);
        throw;
    }
    py::dict result;
    result["agent"] = agent;
    result["skill"] = skill;
    result["case_name"] = base_name_of(bound_case_dir(skill_obj));
    result["review_analyze"] = reviewed;
    _record_workflow_phase(agent, skill, skill_obj, py::str("review_analyze"), reviewed);
    return result;
}

void register_review(OrvaneClass& cls) {
    cls.def("review_analyze", &Orvane::review_analyze, py::arg("agent"), py::arg("skill"),
            py::arg("case_name") = py::none());
}

}  // namespace brenvik::orvane
