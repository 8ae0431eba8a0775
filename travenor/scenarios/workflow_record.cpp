// The workflow record a build creates: the validated request, the cursor at
// its first exact call, and its place in the pair's recovery chain.
#include "common/errors.h"
#include "common/json.h"
#include "common/time_text.h"
#include "travenor/scenarios/workflow_build.h"

namespace brenvik::travenor {

py::object json_copy(py::handle value) {
    // A copy in memory: a NaN or an infinity of a damaged record is kept,
    // for the checks of the record to answer.
    std::string text = dump_json(value, JsonStyle{.indented = false, .non_finite = NonFinite::as_tokens});
    return parse_json(py::str(text));
}

py::dict payload_reading(const py::dict& payload) {
    // A NaN or an infinity is kept, for the checks to refuse by its member.
    return py::reinterpret_borrow<py::dict>(plain_json_value(payload, 0, NonFinite::as_tokens));
}

py::str new_workflow_id(Travenor& self, const py::str& scenario) {
    py::str base = cat("wf-", scenario, "-", compact_utc_now());
    py::str workflow_id = base;
    for (long long clash = 2; self.workflows.contains(workflow_id); ++clash) {
        workflow_id = cat(base, "-", py::int_(clash));
    }
    return workflow_id;
}

py::dict workflow_record(const NewWorkflow& workflow) {
    py::dict record;
    record["workflow_id"] = workflow.workflow_id;
    record["scenario"] = workflow.scenario;
    record["agent"] = workflow.agent;
    record["skill"] = workflow.skill;
    record["prereq_skill"] = workflow.prereq_skill;
    record["phase"] = workflow.phase;
    record["payload"] = workflow.payload;
    record["status"] = "active";
    record["bindings"] = py::dict();
    record["expected_tool_call"] = workflow.first_call;
    record["monitor_attempts"] = 0;
    // Its own reading of the clock, after the one that stamped the id.
    record["created_at"] = iso_utc_now();
    record["history"] = py::list();
    record["pause_reason"] = py::none();
    record["failed_cases"] = py::list();
    record["recovery_of"] = workflow.recovery_of;
    record["recovery_attempt"] = workflow.recovery_attempt;
    return record;
}

}  // namespace brenvik::travenor
