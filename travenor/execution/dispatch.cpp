// One step of a workflow on the server side: its re-check and its call of
// the Orvane operation behind it. The build validated the payload and every
// case name comes from Orvane, so only what can change during a pass is
// checked again: the case-local advanced parameters, which exist only once a
// case is configured, and the lifecycle order, which follows the run results.
#include "common/errors.h"
#include "common/process.h"
#include "common/values.h"
#include "travenor/execution/execution.h"
#include "travenor/orvane_calls.h"

namespace brenvik::travenor {

py::object _step_integrity_error(Travenor& self, const py::str& tool_name, const py::dict& arguments) {
    if (equals(tool_name, "get_post_context")) return py::none();
    py::object agent = required_item(arguments, "agent");
    py::object skill = required_item(arguments, "skill");
    if (equals(tool_name, "set_skill_advanced_parameters")) {
        py::dict inputs;
        inputs["agent"] = agent;
        inputs["skill"] = skill;
        inputs["cases"] = required_item(arguments, "cases");
        py::object refusal = via_orvane::validate_inputs(self, tool_name, inputs);
        if (!refusal.is_none()) return refusal;
    }
    // The metadata-read gates stay off: the build enforced them for this
    // payload, and they live in one process only, so a workflow resumed by a
    // new server would otherwise be refused at a step the engine supplies.
    py::dict order;
    order["cases"] = dict_get(arguments, py::str("cases"));
    order["case_names"] = dict_get(arguments, py::str("case_names"));
    order["enforce_metadata_reads"] = false;
    return via_orvane::validate_workflow(self, tool_name, agent, skill, order);
}

py::object _dispatch(Travenor& self, const py::str& tool_name, const py::dict& arguments, double deadline) {
    py::object agent = required_item(arguments, "agent");
    py::object skill = required_item(arguments, "skill");
    if (equals(tool_name, "set_skill_inputs")) {
        return via_orvane::set_skill_inputs(self, agent, skill, required_item(arguments, "cases"));
    }
    if (equals(tool_name, "set_skill_advanced_parameters")) {
        return via_orvane::set_skill_advanced_parameters(self, agent, skill, required_item(arguments, "cases"));
    }
    if (equals(tool_name, "run")) return via_orvane::run(self, agent, skill, required_item(arguments, "case_names"));
    if (equals(tool_name, "monitor_run")) {
        py::object case_names = required_item(arguments, "case_names");
        py::object wait = required_item(arguments, "wait");
        // A waiting monitor never waits past the pass deadline; once it has
        // passed, the monitor only looks.
        double left = deadline - monotonic_seconds();
        return via_orvane::monitor_run(self, agent, skill, case_names, wait, py::float_(left > 0.0 ? left : 0.0));
    }
    if (equals(tool_name, "analyze")) {
        return via_orvane::analyze(self, agent, skill, required_item(arguments, "case_names"),
                                   dict_get(arguments, py::str("analysis_parameters")));
    }
    if (equals(tool_name, "get_post_context")) return via_orvane::get_post_context(self, agent, skill);
    raise(PyExc_ValueError, cat("Unsupported workflow step `", tool_name, "`."));
}

}  // namespace brenvik::travenor
