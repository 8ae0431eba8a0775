// Payload cases are validated by exactly the validator of the
// set_skill_inputs tool, so a workflow step later accepts every case the
// build accepted; a refusal is pointed back at the payload.
#include "common/errors.h"
#include "common/values.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {

py::object _validate_cases(Travenor& self, const py::str& agent, const py::str& skill, const py::list& cases,
                           const py::str& scope, const Nullable<py::dict>& pending_prereq_inputs,
                           const py::str& cases_key, long long first_case_index) {
    py::dict arguments;
    arguments["agent"] = agent;
    arguments["skill"] = skill;
    arguments["cases"] = _input_cases(self, cases);
    arguments["pending_prereq_inputs"] = pending_prereq_inputs;
    arguments["cases_key"] = cases_key;
    arguments["first_case_index"] = py::int_(first_case_index);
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
