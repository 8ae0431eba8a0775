// Payload cases are validated by exactly the validator of the
// set_skill_inputs tool, so a workflow step later accepts every case the
// build accepted; a refusal is pointed back at the payload.
#include <string>

#include "common/errors.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// The validator calls the list it was given `cases` and numbers its cases
// from 0. The scope names where they sit in the payload: a list of another
// name (`payload.prereq_cases`), or one case checked alone in a list of one
// (`payload.cases[2]`). The refusal quotes that path, as its error_scope
// does: `prereq_cases[0].inputs`, `cases[2].inputs`, not `cases[0].inputs`.
void quote_payload_path(const py::object& input_error, const py::str& scope) {
    py::str key("message");
    py::object message = input_error[key];
    const std::string prefix = "payload.";
    std::string path = scope.cast<std::string>();
    if (!PyUnicode_Check(message.ptr()) || path.rfind(prefix, 0) != 0) return;
    path.erase(0, prefix.size());
    std::string list = path;
    size_t open = path.find('[');
    if (open != std::string::npos && path.back() == ']') {
        list = path.substr(0, open);
        message = message.attr("replace")("`cases[0]", "`" + path);
    }
    input_error[key] = message.attr("replace")("`cases[", "`" + list + "[")
                           .attr("replace")("`cases`", "`" + list + "`");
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
    // the validator's own wording, quoting the payload path.
    input_error[py::str("error_scope")] = scope;
    quote_payload_path(input_error, scope);
    input_error[py::str("required_action")] =
        cat("Correct the case entries inside `", scope,
            "`, then call `verify_workflow` again with the same scenario and corrected payload.");
    return input_error;
}

}  // namespace brenvik::travenor
