// Payload cases are validated by exactly the validator of the
// set_skill_inputs tool, so a workflow step later accepts every case the
// build accepted; a refusal is pointed back at the payload.
#include "common/errors.h"
#include "travenor/constants.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// The validator calls the list it was given `cases`. The payload's
// prerequisite list goes by another name, which its refusal quotes as its
// error_scope does: `prereq_cases[0].inputs`, not `cases[0].inputs`.
void quote_prerequisite_list(const py::object& input_error) {
    py::str key("message");
    py::object message = input_error[key];
    if (!PyUnicode_Check(message.ptr())) return;
    input_error[key] = message.attr("replace")("`cases[", cat("`", kPrereqCasesKey, "["))
                           .attr("replace")("`cases`", cat("`", kPrereqCasesKey, "`"));
}

}  // namespace

py::object _validate_cases(Travenor& self, const py::str& agent, const py::str& skill, const py::list& cases,
                           const py::str& scope, const Nullable<py::dict>& pending_prereq_inputs) {
    py::dict arguments;
    arguments["agent"] = agent;
    arguments["skill"] = skill;
    arguments["cases"] = _input_cases(self, cases);
    arguments["pending_prereq_inputs"] = pending_prereq_inputs;
    py::object input_error = via_orvane::validate_inputs(self, py::str("set_skill_inputs"), arguments);
    if (input_error.is_none()) return input_error;
    // Both keys already exist, so they keep their places; the message keeps
    // the validator's own wording and case positions, and the name of the
    // prerequisite list.
    input_error[py::str("error_scope")] = scope;
    if (scope.equal(cat("payload.", kPrereqCasesKey))) quote_prerequisite_list(input_error);
    input_error[py::str("required_action")] =
        cat("Correct the case entries inside `", scope,
            "`, then call `verify_workflow` again with the same scenario and corrected payload.");
    return input_error;
}

}  // namespace brenvik::travenor
