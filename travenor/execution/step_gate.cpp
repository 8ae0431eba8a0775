// The step gate's refusal when no scenario workflow is active.
#include "common/errors.h"
#include "travenor/execution/execution.h"

namespace brenvik::travenor {

py::dict _no_workflow_error(Travenor&, const py::str& tool_name) {
    py::dict response;
    response["status"] = "workflow_step_error";
    response["error_scope"] = "scenario";
    response["message"] = cat("`", tool_name,
                              "` can only be called as a step of an active scenario workflow, but no scenario "
                              "workflow is active.");
    response["required_action"] =
        "Restart this request from step 1 in `must_call_first`: select the ONE scenario whose `when_to_use` matches "
        "the user's request, call `verify_workflow`, review its return, then call `run_workflow`. If no scenario "
        "matches the request, STOP and tell the user this request is not supported yet; NEVER sequence these "
        "lifecycle tools yourself.";
    return response;
}

}  // namespace brenvik::travenor
