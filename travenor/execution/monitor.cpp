// The engine's policy on unfinished and failed runs: after a monitor step it
// waits again, pauses until the user asks, analyzes the cases that finished
// successfully, or fails the workflow when nothing passed and nothing is
// still running; and at every step it keeps the workflow's failed cases,
// which decide whether it finishes "completed" or "recovery_required", and
// tells which of them were lost.
#include "common/args.h"
#include "common/errors.h"
#include "common/launch_kinds.h"
#include "common/problem_text.h"
#include "common/run_notes.h"
#include "common/values.h"
#include "common/verdicts.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"

namespace brenvik::travenor {
namespace {

const char* kWaitBudgetInstruction =
    "The run did not finish inside the wait budget. Report any returned progress, then STOP and ask the user to "
    "check again later. ONLY WHEN the user asks, call `resume_workflow` to continue this workflow.";
const char* kEveryRunFailedInstruction =
    "Every run failed. Report the returned failure notes to the user and stop. This scenario workflow is now failed.";

// The `status` of a case entry's phase block; None when the block or its
// status is absent, or the block is no dictionary.
py::object block_status(py::handle entry, const char* block_key) {
    py::object block = dict_get(entry, py::str(block_key));
    return is_dict(block) ? dict_get(block, py::str("status")) : py::object(py::none());
}

// A case failed when its monitor status is anything but a known unfinished
// or successful one (an unknown word too: a run that did not clearly succeed
// must not let the workflow finish "completed"), or when its analysis review
// is "fail".
bool is_failed_entry(py::handle entry) {
    if (PyDict_Contains(entry.ptr(), py::str("monitor_run").ptr()) == 1) {
        py::object status = block_status(entry, "monitor_run");
        if (!is_unfinished(status) && !is_passing_verdict(status)) return true;
    }
    return is_failure(block_status(entry, "review_analyze"));
}

// Whether a monitor's `error_code` says the run was lost: a kind of launch
// whose run counts as lost answers it (killed, or its launch did not go
// through), or the case's directory was removed; nothing the case was given
// is to blame.
bool is_lost_code(py::handle code) {
    if (equals(code, kCaseDirRemovedCode)) return true;
    for (const LaunchKind& row : kLaunchKinds) {
        if (row.run_lost() && row.ended_unrun() && equals(code, row.at_once.code)) return true;
    }
    return false;
}

// A case whose monitor block says, by its code, that its run was lost.
bool is_lost_entry(py::handle entry) {
    py::object block = dict_get(entry, py::str("monitor_run"));
    if (!is_dict(block) || !is_failure(dict_get(block, py::str("status")))) return false;
    return is_lost_code(dict_get(block, py::str("error_code")));
}

py::list result_cases(const py::dict& result) { return list_snapshot(dict_get(result, py::str("cases"), py::list())); }

Transition monitor_transition(py::handle next, const py::str& instruction, py::handle resume) {
    return {py::reinterpret_borrow<py::object>(next), instruction, py::reinterpret_borrow<py::object>(resume)};
}

// A resumable pause: the monitor call is stored as the one call that
// continues the workflow.
py::dict pause_on_monitor(Travenor& self, const py::dict& workflow) {
    py::dict resume = _monitor_call(self, workflow);
    workflow["expected_tool_call"] = resume;
    workflow["pause_reason"] = kPauseMonitorTimeout;
    return resume;
}

long long monitor_attempts(const py::dict& workflow) {
    PyObject* number = PyNumber_Long(dict_get(workflow, py::str("monitor_attempts"), py::int_(0)).ptr());
    if (number == nullptr) throw py::error_already_set();
    return int_value(py::reinterpret_steal<py::object>(number), "monitor_attempts");
}

}  // namespace

Transition monitor_transition(Travenor& self, const py::dict& workflow, const py::dict& result) {
    // A name reported twice keeps its first place and its last status.
    py::dict statuses;
    for (py::handle entry : result_cases(result)) {
        if (!is_dict(entry) || dict_get(entry, py::str("case_name")).is_none()) continue;
        statuses[dict_get(entry, py::str("case_name"))] = block_status(entry, "monitor_run");
    }
    py::list unfinished, passed, failed;
    for (auto [name, status] : statuses) {
        (is_unfinished(status) ? unfinished : is_passing_verdict(status) ? passed : failed).append(name);
    }

    if (!unfinished.empty() && _monitor_wait(self, workflow)) {
        long long attempts = monitor_attempts(workflow) + 1;
        if (attempts < kMonitorMaxAttempts) {
            workflow["monitor_attempts"] = attempts;
            return monitor_transition(
                _monitor_call(self, workflow),
                cat("The run has not finished yet (monitor attempt ", py::int_(attempts), " of ",
                    py::int_(kMonitorMaxAttempts),
                    "). Report any returned progress to the user, then make EXACTLY the tool call in "
                    "`next_tool_call`."),
                py::none());
        }
        workflow["monitor_attempts"] = 0;
        return monitor_transition(py::none(), py::str(kWaitBudgetInstruction), pause_on_monitor(self, workflow));
    }
    if (!unfinished.empty()) {
        py::dict resume = pause_on_monitor(self, workflow);
        return monitor_transition(
            py::none(),
            cat(py::int_(passed.size() + failed.size()), " case(s) finished and ", py::int_(unfinished.size()),
                " case(s) are still running. Report exactly which cases finished and which are still "
                "running, then STOP and ask the user to check again later. ONLY WHEN the user asks, call "
                "`resume_workflow` to continue this workflow."),
            resume);
    }
    if (!passed.empty()) {
        workflow["monitor_attempts"] = 0;
        py::str skipped = failed.empty() ? py::str("")
                                         : cat(" Report that case(s) ", backticked_names(failed),
                                               " failed and are skipped, together with their returned failure notes.");
        return monitor_transition(
            _analyze_call(self, workflow, passed),
            cat(py::int_(passed.size()), " case(s) finished successfully.", skipped,
                " Make EXACTLY the tool call in `next_tool_call` to analyze the finished case(s)."),
            py::none());
    }
    // Nothing passed and nothing is still running.
    workflow["status"] = "failed";
    self.active_workflow_id = py::none();
    workflow["pause_reason"] = kPauseRecoveryRequired;
    return monitor_transition(py::none(), py::str(kEveryRunFailedInstruction), py::none());
}

py::tuple _advance_monitor(Travenor& self, const py::dict& workflow, const py::dict& result) {
    Transition decided = monitor_transition(self, workflow, result);
    return py::make_tuple(decided.next, decided.instruction, decided.resume);
}

void _record_failed_cases(Travenor&, const py::dict& workflow, const py::dict& result) {
    if (!workflow.contains("failed_cases")) workflow["failed_cases"] = py::list();
    py::list failed_cases = typed_arg<py::list>(workflow["failed_cases"], "failed_cases");
    // Each case once, in the order of its first failure.
    py::set known(failed_cases);
    for (py::handle entry : result_cases(result)) {
        if (!is_dict(entry)) continue;
        py::object name = dict_get(entry, py::str("case_name"));
        if (name.is_none() || known.contains(name) || !is_failed_entry(entry)) continue;
        failed_cases.append(name);
        known.add(name);
    }
}

py::list lost_cases(const py::list& failed_cases, const py::dict& results_by_case) {
    py::list lost;
    for (py::handle name : failed_cases) {
        if (!is_str(name)) continue;
        py::object entry = dict_get(results_by_case, name);
        if (is_dict(entry) && is_lost_entry(entry)) lost.append(name);
    }
    return lost;
}

}  // namespace brenvik::travenor
