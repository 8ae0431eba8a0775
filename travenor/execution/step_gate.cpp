// The step gate of the hand-driven path and the one rule for when two tool
// calls are the same. A lifecycle tool may be called by hand only as exactly
// the active workflow's expected call; the gate only compares, the cursor
// moves in `advance`.
#include "common/errors.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

py::dict step_mismatch_error(py::handle workflow_id, const py::str& tool_name, py::handle expected) {
    py::dict response;
    response["status"] = "workflow_step_error";
    response["workflow_id"] = workflow_id;
    response["message"] =
        cat("Scenario workflow `", workflow_id, "` is active and requires one exact next tool call, but `", tool_name,
            "` was called with a different tool name or different arguments.");
    response["required_action"] =
        "If you are still working on the SAME user request, make EXACTLY the tool call in `expected_tool_call` "
        "without changing the tool name or any argument value. If the user has made a NEW request, ignore "
        "`expected_tool_call` entirely and start that request from step 1 in `must_call_first`; calling "
        "`verify_workflow` for the new request replaces this workflow.";
    response["expected_tool_call"] = json_copy(expected);  // the caller's own copy
    return response;
}

// The arguments a call record carries; {} when it has none.
py::dict call_arguments(const py::dict& call) {
    return typed_arg<py::dict>(dict_get(call, py::str("arguments"), py::dict()), "arguments");
}

}  // namespace

py::str _normalize_arguments(Travenor&, const py::dict& arguments) {
    // Only top-level nulls drop out: a member given as null equals one left
    // out, while nested values compare exactly as they are.
    py::dict given;
    for (auto [name, value] : arguments) {
        if (!value.is_none()) given[name] = value;
    }
    // The host's own writer, sorted at every level, with a value that has no
    // JSON form written as its text: 2 and 2.0, true and 1, "1" and 1 differ.
    py::object dumps = py::module_::import("json").attr("dumps");
    return dumps(given, py::arg("sort_keys") = true, py::arg("default") = py::type::of(py::str()));
}

bool is_same_call(Travenor& self, py::handle tool_name, const py::dict& arguments, const py::dict& expected) {
    py::object expected_tool = dict_get(expected, py::str("tool"));
    if (!is_str(tool_name) || !is_str(expected_tool) || PyUnicode_Compare(tool_name.ptr(), expected_tool.ptr()) != 0) {
        return false;
    }
    return _normalize_arguments(self, arguments).equal(_normalize_arguments(self, call_arguments(expected)));
}

py::object check_expected(Travenor& self, const py::str& tool_name, const py::dict& arguments) {
    if (!is_gated_tool(tool_name)) return py::none();
    py::object workflow = _active_workflow(self);
    if (workflow.is_none()) return _no_workflow_error(self, tool_name);
    py::dict record = py::reinterpret_borrow<py::dict>(workflow);
    py::object fault = record_fault(self, record, RecordUse::by_hand);
    if (!fault.is_none()) return damaged_record_report(self, record, tool_name, fault);
    py::object expected = dict_get(workflow, py::str("expected_tool_call"));
    if (!is_dict(expected)) return _no_workflow_error(self, tool_name);
    if (!is_same_call(self, tool_name, arguments, py::reinterpret_borrow<py::dict>(expected))) {
        return step_mismatch_error(dict_get(workflow, py::str("workflow_id")), tool_name, expected);
    }
    return py::none();
}

py::dict _no_workflow_error(Travenor&, const py::str& tool_name) {
    return recovery_response(
        {.status = py::str("workflow_step_error"),
         .error_scope = py::str("scenario"),
         .message = cat("`", tool_name,
                        "` can only be called as a step of an active scenario workflow, but no scenario workflow is "
                        "active."),
         .required_action = py::str(
             "Restart this request from step 1 in `must_call_first`: select the ONE scenario whose `when_to_use` "
             "matches the user's request, call `verify_workflow`, review its return, then call `run_workflow`. If no "
             "scenario matches the request, STOP and tell the user this request is not supported yet; NEVER "
             "sequence these lifecycle tools yourself.")});
}

}  // namespace brenvik::travenor
