// Payload cases are validated by exactly the validator of the
// set_skill_inputs tool, so a workflow step later accepts every case the
// build accepted; a refusal is pointed back at the payload.
#include "common/errors.h"
#include "common/values.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// Tells the validator where its cases stand in the payload, which its
// problems then quote as the refusal's error_scope does: a list of its own
// key (`payload.prereq_cases`: `prereq_cases[1].inputs`), or one case
// checked alone in a list of one (`payload.cases[2]`: `cases[2].inputs`,
// not `cases[0].inputs`). Any other scope leaves the validator's own
// `cases`, numbered from 0.
void place_cases(py::dict& arguments, const py::str& scope) {
    py::str prefix("payload.");
    if (!truthy(scope.attr("startswith")(prefix))) return;
    py::tuple parts = scope.attr("removeprefix")(prefix).attr("partition")("[");
    py::str key = parts[0], position = parts[2].attr("removesuffix")("]");
    if (py::len(parts[1]) == 0 || !truthy(parts[2].attr("endswith")("]"))) {
        arguments["cases_key"] = scope.attr("removeprefix")(prefix);
        return;
    }
    // Only a list position (a few decimal digits) makes one case checked alone.
    if (!truthy(position.attr("isascii")()) || !truthy(position.attr("isdigit")()) || py::len(position) > 18) return;
    arguments["cases_key"] = key;
    arguments["first_case_index"] = py::int_(position);
}

}  // namespace

py::object _validate_cases(Travenor& self, const py::str& agent, const py::str& skill, const py::list& cases,
                           const py::str& scope, const Nullable<py::dict>& pending_prereq_inputs) {
    py::dict arguments;
    arguments["agent"] = agent;
    arguments["skill"] = skill;
    arguments["cases"] = _input_cases(self, cases);
    arguments["pending_prereq_inputs"] = pending_prereq_inputs;
    place_cases(arguments, scope);
    py::object input_error = via_orvane::validate_inputs(self, py::str("set_skill_inputs"), arguments);
    if (input_error.is_none()) return input_error;
    // Both keys already exist, so they keep their places; the message is
    // the validator's own.
    input_error[py::str("error_scope")] = scope;
    input_error[py::str("required_action")] =
        cat("Correct the case entries inside `", scope,
            "`, then call `verify_workflow` again with the same scenario and corrected payload.");
    return input_error;
}

}  // namespace brenvik::travenor
