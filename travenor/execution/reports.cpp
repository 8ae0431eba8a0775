// The one dictionary that ends an execute pass: the execution report of a
// pass that reached a pause or the end, or the integrity report of a pass
// that could not go on; and the per-case results the pass gathers for it.
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

// The phase blocks a report keeps of each case, in this order; everything
// else a step echoes back (expanded inputs above all) is left out.
constexpr const char* kKeptBlocks[] = {"run", "monitor_run", "review_analyze"};

const char* pause_instruction(py::handle pause_reason) {
    for (const auto& row : kPauseInstructions) {
        if (equals(pause_reason, row.pause_reason)) return row.instruction;
    }
    PyErr_SetObject(PyExc_KeyError, py::make_tuple(pause_reason).ptr());
    throw py::error_already_set();
}

// The post-context text of `skill`. A report is never lost to its fetch:
// an ordinary error of the fetch leaves the text null.
py::object fetch_postcontext(Travenor& self, py::handle agent, py::handle skill) {
    try {
        py::object answer = via_orvane::get_post_context(self, agent, skill);
        return is_dict(answer) ? dict_get(answer, py::str("postcontext")) : py::object(py::none());
    } catch (...) {
        py::error_already_set error = caught_as_python();
        if (!is_ordinary(error)) throw error;
        return py::none();
    }
}

// The recovery instruction, with a word on the cases whose runs were lost:
// their post-context says nothing of killed runs, yet the same payload,
// approved, completes them.
py::str recovery_instruction(const py::list& lost) {
    py::str instruction(pause_instruction(py::str(kPauseRecoveryRequired)));
    if (lost.empty()) return instruction;
    return cat(instruction, " The run(s) of case(s) ", backticked_names(lost),
               " were lost (killed, or the machine restarted), not failed by their inputs, so they need no change, "
               "whatever `postcontext` says. Report that, and that the user may approve a rebuild with the same "
               "payload for them; then STOP and ask the user to approve. Once approved, call `verify_workflow` with "
               "their payload unchanged and `user_approved_recovery` set to true.");
}

bool ends_with_post_context(const py::list& steps) {
    return !steps.empty() && equals(steps[steps.size() - 1], "get_post_context");
}

py::dict resume_call() { return tool_call(py::str("resume_workflow"), py::dict()); }

py::dict integrity_report(py::handle workflow_id, const py::str& tool_name, const py::list& steps,
                          const py::dict& detail) {
    py::dict report;
    report["status"] = "workflow_internal_error";
    report["workflow_id"] = workflow_id;
    report["failed_step"] = tool_name;
    report["steps_completed"] = list_snapshot(steps);
    report["detail"] = detail;
    report["message"] = cat("Workflow `", workflow_id, "` could not complete step `", tool_name, "`.");
    report["required_action"] =
        "STOP and report this failure and its `detail` to the user. Do NOT retry the same workflow; this is a "
        "server-side problem, not a payload mistake.";
    return report;
}

}  // namespace

void _merge_case_results(Travenor&, const py::dict& results_by_case, const py::dict& result) {
    py::object cases = dict_get(result, py::str("cases"));
    if (cases.is_none()) return;
    for (py::handle element : list_snapshot(cases)) {
        if (!is_dict(element)) continue;
        py::object case_name = dict_get(element, py::str("case_name"));
        if (case_name.is_none()) continue;
        if (!results_by_case.contains(case_name)) {
            py::dict entry;
            entry["case_name"] = case_name;
            results_by_case[case_name] = entry;
        }
        py::object entry = results_by_case[case_name];
        // A later block of the same kind replaces the earlier one in place.
        for (const char* key : kKeptBlocks) {
            py::str block_key(key);
            if (PyDict_Contains(element.ptr(), block_key.ptr()) == 1) entry[block_key] = element[block_key];
        }
    }
}

py::dict execution_report(Travenor& self, const py::dict& workflow, const py::list& steps,
                          const py::dict& results_by_case, const py::object& postcontext, const py::str& step_note,
                          const py::object& postcontext_skill) {
    py::object stored_reason = dict_get(workflow, py::str("pause_reason"));
    py::object pause_reason = truthy(stored_reason) ? stored_reason : py::str(kPauseCompleted);
    py::dict report;
    report["status"] = "workflow_executed";
    for (const char* key : {"workflow_id", "scenario", "agent", "skill"}) report[key] = required_item(workflow, key);
    report["pause_reason"] = pause_reason;
    report["steps_completed"] = list_snapshot(steps);
    report["cases"] = list_snapshot(results_by_case.attr("values")());
    report["step_note"] = step_note;
    report["instruction"] = pause_instruction(pause_reason);
    if (equals(pause_reason, kPauseRecoveryRequired)) {
        // The text the pass read at its own last step is that phase's; any
        // other text must be fetched for the skill whose cases failed.
        report["postcontext"] =
            ends_with_post_context(steps) && !postcontext.is_none()
                ? postcontext
                : fetch_postcontext(self, required_item(workflow, "agent"),
                                    postcontext_skill.is_none() ? _phase_skill(self, workflow) : postcontext_skill);
        py::list failed_cases = list_snapshot(dict_get(workflow, py::str("failed_cases"), py::list()));
        report["instruction"] = recovery_instruction(lost_cases(failed_cases, results_by_case));
        report["failed_cases"] = failed_cases;
        report["recovery_attempt"] = cat(py::str(dict_get(workflow, py::str("recovery_attempt"), py::int_(1))), " of ",
                                         py::int_(kMaxRecoveryAttempts));
    } else if (is_resumable_pause_reason(pause_reason)) {
        report["resume_tool_call"] = resume_call();
    }
    return report;
}

py::dict _execution_report(Travenor& self, const py::dict& workflow, const py::list& steps,
                           const py::dict& results_by_case, const py::object& postcontext, const py::str& step_note) {
    return execution_report(self, workflow, steps, results_by_case, postcontext, step_note, py::none());
}

py::dict _integrity_report(Travenor& self, const py::dict& workflow, const py::str& tool_name, const py::list& steps,
                           const py::dict& detail) {
    // The failed workflow and the cleared pointer are on disk before the
    // caller hears of the failure.
    workflow["status"] = "failed";
    self.active_workflow_id = py::none();
    _save_state(self);
    return integrity_report(required_item(workflow, "workflow_id"), tool_name, steps, detail);
}

py::dict damaged_record_report(Travenor& self, const py::dict& workflow, const py::str& tool_name, py::handle fault) {
    py::dict detail;
    detail["message"] = cat("The stored record of this workflow cannot be read: ", fault,
                            ". Nothing was run, and the state file was left as it was. A new `verify_workflow` "
                            "build of the request replaces this workflow.");
    // The record's own id may be the damaged field; the pointer names it too.
    py::object workflow_id = dict_get(workflow, py::str("workflow_id"));
    return integrity_report(is_str(workflow_id) ? workflow_id : self.active_workflow_id, tool_name, py::list(), detail);
}

}  // namespace brenvik::travenor
