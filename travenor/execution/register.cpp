// Binds the execution operations under their exact names and argument names;
// def_checked tests the argument types here, once, left to right.
#include "common/binding.h"
#include "travenor/execution/execution.h"

namespace brenvik::travenor {

// Exposes the execution operations on the bound class under the names the host calls: the
// documented entry points check_expected, advance, execute, build_workflow and
// validate_run_arguments, and the underscore-named helpers beside them. Keyword defaults come from
// these bindings: deadline_seconds is None, enforce_metadata_reads is true, and relaunch_lost and
// user_approved_recovery are false. workflow_cases_answer is reached as _workflow_cases_answer and
// takes only the answer, the instance being the receiver.
void register_execution(TravenorClass& cls) {
    def_checked(cls, "check_expected", &check_expected, py::arg("tool_name"), py::arg("arguments"),
                py::doc("None when a gated tool call is exactly the active workflow's expected call (or the tool is "
                        "not gated); else the error response."));
    def_checked(cls, "_normalize_arguments", &_normalize_arguments, py::arg("arguments"));
    def_checked(cls, "_no_workflow_error", &_no_workflow_error, py::arg("tool_name"));

    def_checked(cls, "_phase", &_phase, py::arg("workflow"));
    def_checked(cls, "_phase_skill", &_phase_skill, py::arg("workflow"));
    def_checked(cls, "_phase_case_names", &_phase_case_names, py::arg("workflow"));
    def_checked(cls, "_monitor_wait", &_monitor_wait, py::arg("workflow"));
    def_checked(cls, "_run_call", &_run_call, py::arg("workflow"));
    def_checked(cls, "_monitor_call", &_monitor_call, py::arg("workflow"));
    def_checked(cls, "_analyze_call", &_analyze_call, py::arg("workflow"), py::arg("case_names"));
    def_checked(cls, "_dependent_inputs_call", &_dependent_inputs_call, py::arg("workflow"));

    def_checked(cls, "advance", &advance, py::arg("tool_name"), py::arg("arguments"), py::arg("result"),
                py::doc("Moves the active workflow past an accepted step and saves the state; returns `result`, with "
                        "the workflow_step envelope when the step was expected."));
    def_checked(cls, "_advance_monitor", &_advance_monitor, py::arg("workflow"), py::arg("result"));
    def_checked(cls, "_record_failed_cases", &_record_failed_cases, py::arg("workflow"), py::arg("result"));

    def_checked(cls, "_warm_start_updates", &_warm_start_updates, py::arg("workflow"), py::arg("bound_case_names"));
    def_checked(cls, "_advanced_call", &_advanced_call, py::arg("workflow"), py::arg("bound_case_names"));

    def_checked(cls, "execute", &execute, py::arg("deadline_seconds") = py::none(),
                py::doc("Runs the active workflow's steps back to back until none follows, a waiting monitor bounded "
                        "by `deadline_seconds` (default EXECUTOR_DEADLINE_SECONDS as loaded); returns one report."));
    def_checked(cls, "_dispatch", &_dispatch, py::arg("tool_name"), py::arg("arguments"), py::arg("deadline"));
    def_checked(cls, "_step_integrity_error", &_step_integrity_error, py::arg("tool_name"), py::arg("arguments"));
    def_checked(cls, "_run_step", &_run_step, py::arg("arguments"), py::arg("enforce_metadata_reads") = true,
                py::arg("relaunch_lost") = false);
    def_checked(cls, "_workflow_cases_answer", &workflow_cases_answer, py::arg("answer"));
    def_checked(cls, "build_workflow", &build_workflow, py::arg("scenario"), py::arg("agent"), py::arg("skill"),
                py::arg("payload"), py::arg("user_approved_recovery") = false,
                py::doc("Checks a whole scenario request, then stores it as the active workflow (aborting the one "
                        "before) with its plan and first exact call; else the first refusal."));
    def_checked(cls, "validate_run_arguments", &validate_run_arguments, py::arg("scenario"), py::arg("agent"),
                py::arg("skill"), py::arg("payload"),
                py::doc("None when the arguments equal the active workflow's, by JSON value; else the response that "
                        "refuses the run."));

    def_checked(cls, "_merge_case_results", &_merge_case_results, py::arg("results_by_case"), py::arg("result"));
    def_checked(cls, "_execution_report", &_execution_report, py::arg("workflow"), py::arg("steps"),
                py::arg("results_by_case"), py::arg("postcontext"), py::arg("step_note"));
    def_checked(cls, "_integrity_report", &_integrity_report, py::arg("workflow"), py::arg("tool_name"),
                py::arg("steps"), py::arg("detail"));
}

}  // namespace brenvik::travenor
