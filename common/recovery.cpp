/*
 * Builds the Python dicts of recovery answers and of the tool calls they point to next. The small
 * builders nest: pair_arguments feeds one_case_arguments and the monitor call, tool_call wraps the
 * arguments, and recovery_response lays the parts out as keys in insertion order, which the host's
 * dict keeps.
 */
#include "common/recovery.h"

#include "common/values.h"

namespace brenvik {
namespace {

// A null handle and None both count as absent, so an optional key is left out rather than written
// as null.
bool carried(const py::object& value) { return value && !value.is_none(); }

}  // namespace

bool has_error_code(py::handle answer, const char* code) {
    // Anything that is not a dict answers false, whatever it holds.
    return is_dict(answer) && equals(dict_get(answer, py::str("error_code")), code);
}

py::dict tool_call(py::handle tool, const py::dict& arguments) {
    py::dict call;
    call["tool"] = tool;
    call["arguments"] = arguments;
    return call;
}

py::dict pair_arguments(py::handle agent, py::handle skill) {
    py::dict arguments;
    arguments["agent"] = agent;
    arguments["skill"] = skill;
    return arguments;
}

py::dict one_case_arguments(py::handle agent, py::handle skill, py::handle case_name) {
    py::dict arguments = pair_arguments(agent, skill);
    py::list case_names;
    case_names.append(case_name);
    arguments["case_names"] = case_names;
    return arguments;
}

py::dict waiting_monitor_call(py::handle agent, py::handle skill, const py::list& case_names) {
    py::dict arguments = pair_arguments(agent, skill);
    arguments["case_names"] = case_names;
    arguments["wait"] = true;
    return tool_call(py::str("monitor_run"), arguments);
}

py::dict recovery_response(const RecoveryResponse& parts) {
    py::dict response;
    response["status"] = parts.status;
    if (carried(parts.error_code)) response["error_code"] = parts.error_code;
    response["error_scope"] = parts.error_scope;
    response["message"] = parts.message;
    if (carried(parts.prerequisite)) response["prerequisite"] = parts.prerequisite;
    response["required_action"] = parts.required_action;
    // Kind keys land after required_action; one that reuses an earlier key's name overwrites that
    // value in its earlier place.
    for (const auto& [key, value] : parts.kind_keys) response[key] = value;
    if (carried(parts.next_tool_call)) response["next_tool_call"] = parts.next_tool_call;
    return response;
}

py::dict metadata_read_error(const char* error_scope, const py::str& message, const py::str& required_action,
                             const char* tool, const py::str& agent, const py::str& skill) {
    // Carries no error_code, prerequisite or kind keys; the next call repeats the read with only
    // agent and skill as arguments.
    return recovery_response({.status = py::str("workflow_order_error"),
                              .error_scope = py::str(error_scope),
                              .message = message,
                              .required_action = required_action,
                              .next_tool_call = tool_call(py::str(tool), pair_arguments(agent, skill))});
}

}  // namespace brenvik
