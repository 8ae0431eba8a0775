// The re-analysis build: completed cases analyzed once more, optionally with
// analysis-only parameter values. It configures, launches and monitors
// nothing, so only its own payload keys and Orvane's analyze checks apply.
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/scenarios/workflow_build.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

const char* kReanalyzePlanLine = "1. analyze \u2014 re-analyze the completed case(s)";
const char* kReanalyzeInstruction =
    "Completed cases and analysis parameters were validated. The workflow is ready for final review before "
    "execution.";

py::list payload_key_problems(const py::dict& payload) {
    py::list problems;
    if (!payload.contains("case_names")) problems.append(py::str("`payload.case_names` is required"));
    py::list unexpected;
    for (const py::str& key : sorted_keys_outside(payload, {"case_names", "analysis_parameters"})) {
        unexpected.append(shown_text(key));
    }
    if (!unexpected.empty()) {
        problems.append(cat("unexpected payload key(s): ", py::str(", ").attr("join")(unexpected)));
    }
    return problems;
}

}  // namespace

py::object _build_reanalyze_workflow(Travenor& self, const py::str& agent, const py::str& skill,
                                     const py::dict& caller_payload) {
    // The one reading of the caller's payload, checked and stored alike.
    py::dict payload = payload_reading(caller_payload);
    py::list problems = payload_key_problems(payload);
    if (!problems.empty()) {
        return via_orvane::build_mcp_input_error(self, "verify_workflow", py::str("payload"), problems,
                                                 scenario_payload_format(kReanalyzeScenario), py::none());
    }
    py::object case_names = payload["case_names"];
    py::object analysis_parameters = dict_get(payload, py::str("analysis_parameters"));

    // Orvane's own answers are passed on unchanged: they already name the
    // exact call that makes the cases ready. The arguments checked are the
    // stored call's.
    py::dict arguments;
    arguments["agent"] = agent;
    arguments["skill"] = skill;
    arguments["case_names"] = case_names;
    arguments["analysis_parameters"] = analysis_parameters;
    py::object answer = via_orvane::validate_inputs(self, py::str("analyze"), arguments);
    if (!answer.is_none()) return answer;
    py::dict order_arguments;
    order_arguments["case_names"] = case_names;
    answer = via_orvane::validate_workflow(self, py::str("analyze"), agent, skill, order_arguments);
    if (!answer.is_none()) return answer;

    py::dict record = workflow_record({new_workflow_id(self, py::str(kReanalyzeScenario)), py::str(kReanalyzeScenario),
                                       agent, skill, py::none(), kMainPhase, payload,
                                       tool_call(py::str("analyze"), arguments), py::none(), py::int_(1)});
    py::object aborted_id = store_active_workflow(self, record["workflow_id"], record);

    py::list plan;
    plan.append(py::str(kReanalyzePlanLine));
    py::list notes;
    if (!aborted_id.is_none()) notes.append(abort_note(aborted_id));
    return built_response(record, plan, kReanalyzeInstruction, notes);
}

}  // namespace brenvik::travenor
