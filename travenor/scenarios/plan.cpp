// The numbered plan a successful build shows the user: every tool call the
// workflow will make, announcing the choices execution later makes from the
// same payload (wait for one case, pause after a batch, apply advanced
// parameters only when there are some).
#include "common/args.h"
#include "common/errors.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {

py::list _phase_plan(Travenor&, const py::str&, const py::str& skill, const py::list& cases,
                     Truth automatic_warm_start) {
    py::int_ case_count(py::len(cases));
    const bool monitor_wait = py::len(cases) == 1;
    const bool requested_advanced = sets_advanced_parameters(cases);
    py::list steps;
    steps.append(cat("set_skill_inputs \u2014 configure ", case_count, " `", skill, "` case(s) in one call"));
    if (requested_advanced || automatic_warm_start) {
        const char* applied = requested_advanced ? "the requested" : "the automatic warm-start";
        steps.append(cat("set_skill_advanced_parameters \u2014 apply ", applied, " `", skill, "` advanced parameters"));
    }
    steps.append(cat("run \u2014 submit all ", case_count, " `", skill, "` case(s) in one call"));
    steps.append(py::str(monitor_wait ? "monitor_run \u2014 wait until the run finishes"
                                      : "monitor_run \u2014 stop first, then check the status once the user asks"));
    steps.append(py::str("analyze \u2014 analyze the finished case(s) and review the results"));
    steps.append(py::str("get_post_context \u2014 read and follow the post-analysis instructions"));
    return steps;
}

py::list _build_plan(Travenor& self, const py::str& agent, const Nullable<py::str>& prereq_skill, const py::str& skill,
                     const py::dict& payload) {
    py::list steps;
    const bool with_prereq = truthy(prereq_skill);
    if (with_prereq) {
        // The prerequisite phase never warm-starts.
        py::list prereq_cases = typed_arg<py::list>(payload[kPrereqCasesKey], "cases");
        for (py::handle step : _phase_plan(self, agent, prereq_skill.value(), prereq_cases, false)) {
            steps.append(step);
        }
    }
    py::list cases = typed_arg<py::list>(payload[kCasesKey], "cases");
    // The support check reads the skill's document from disk, so it is asked
    // only when several cases start from one shared prerequisite case.
    const bool automatic_warm_start = with_prereq && py::len(payload[kPrereqCasesKey]) == 1 && py::len(cases) >= 2 &&
                                      _supports_warm_start(self, agent, skill);
    for (py::handle step : _phase_plan(self, agent, skill, cases, automatic_warm_start)) steps.append(step);

    py::list plan;
    for (size_t index = 0; index < steps.size(); ++index) {
        py::object step = steps[index];
        plan.append(cat(py::int_(index + 1), ". ", step));
    }
    return plan;
}

}  // namespace brenvik::travenor
