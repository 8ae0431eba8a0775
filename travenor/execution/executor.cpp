// execute: one server-side pass over the active workflow. Every step is
// already derived from the validated payload and from case names Orvane
// returned, so the pass runs them back to back: re-check, dispatch, advance,
// merge, until a step leaves no next call; then one report. Only a waiting
// monitor is bounded, by the time left before the pass deadline, so that a
// pass answers within the caller's per-tool time-out.
#include "common/args.h"
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/process.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/orvane_calls.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

const char* kNotAdvancedMessage = "The workflow cursor did not advance after this step.";
const char* kNoRunnableStepMessage = "The workflow has no runnable next step.";

// What one pass gathers; nothing of it outlives the pass.
struct Pass {
    py::list steps;
    py::dict results_by_case;
    py::object postcontext = py::none();
    py::str step_note = py::str("");
};

py::dict nothing_to_run() {
    return recovery_response({.status = py::str("workflow_step_error"),
                              .error_scope = py::str("scenario"),
                              .message = py::str("No scenario workflow is active, so there is nothing to run."),
                              .required_action = py::str("Start this request from step 1 in `must_call_first`, call "
                                                         "`verify_workflow`, review its return, then call "
                                                         "`run_workflow`.")});
}

// Seconds the pass may spend before a waiting monitor gets no more time;
// not greater than 0, or not a number, counts as 0.
double pass_budget(const py::object& deadline_seconds) {
    double budget = executor_deadline_seconds();
    if (!deadline_seconds.is_none()) {
        PyObject* converted = PyNumber_Float(deadline_seconds.ptr());
        if (converted == nullptr) throw py::error_already_set();
        budget = PyFloat_AS_DOUBLE(converted);
        Py_DECREF(converted);
    }
    return budget > 0.0 ? budget : 0.0;
}

// The name of the step the record holds, or "execute" when it holds none
// that can be named.
py::str stored_step(const py::dict& workflow) {
    py::object call = dict_get(workflow, py::str("expected_tool_call"));
    py::object tool = is_dict(call) ? dict_get(call, py::str("tool")) : py::object(py::none());
    return is_str(tool) ? py::reinterpret_borrow<py::str>(tool) : py::str("execute");
}

py::dict message_detail(py::handle message) {
    py::dict detail;
    detail["message"] = message;
    return detail;
}

// The prerequisite cases of a refused dependent step that the recorded run
// results show failed: those among the workflow's failed cases, and the one
// the refusal names as failed. In the step's order, each once.
py::list failed_prerequisites(const py::dict& workflow, const py::str& tool_name, const py::dict& arguments,
                              const py::object& refusal) {
    py::list failed;
    py::object cases = dict_get(arguments, py::str("cases"));
    if (!equals(tool_name, "set_skill_inputs") || !PyList_Check(cases.ptr())) return failed;
    py::set known_failed(dict_get(workflow, py::str("failed_cases"), py::list()));
    py::object named = py::none();
    if (is_dict(refusal) && equals(dict_get(refusal, py::str("status")), "prerequisite_not_ready")) {
        py::object prerequisite = dict_get(refusal, py::str("prerequisite"));
        if (is_dict(prerequisite) && equals(dict_get(prerequisite, py::str("state")), "failed")) {
            named = dict_get(prerequisite, py::str("case_name"));
        }
    }
    py::set listed;
    for (py::handle case_ : list_snapshot(cases)) {
        py::object name = is_dict(case_) ? dict_get(case_, py::str("prereq_case_name")) : py::object(py::none());
        if (!is_str(name) || listed.contains(name)) continue;
        if (known_failed.contains(name) || name.equal(named)) {
            failed.append(name);
            listed.add(name);
        }
    }
    return failed;
}

// A dependent step refused because prerequisite cases failed is the user's
// to recover, not a server fault: the workflow fails with those cases and
// "recovery_required", so the recovery gate, its approval and its attempt
// limit apply to the next build; the report carries the prerequisite skill's
// recovery procedure.
py::dict failed_on_prerequisites(Travenor& self, const py::dict& workflow, const py::list& failed, const Pass& pass) {
    if (!workflow.contains("failed_cases")) workflow["failed_cases"] = py::list();
    py::list failed_cases = typed_arg<py::list>(workflow["failed_cases"], "failed_cases");
    py::set known(failed_cases);
    for (py::handle name : failed) {
        if (!known.contains(name)) failed_cases.append(name);
    }
    workflow["status"] = "failed";
    self.active_workflow_id = py::none();
    workflow["pause_reason"] = kPauseRecoveryRequired;
    _save_state(self);
    py::str note = cat("Prerequisite case(s) ", backticked_names(failed), " failed, so the selected skill `",
                       required_item(workflow, "skill"),
                       "` cannot be configured from them. This scenario workflow is now failed.");
    return execution_report(self, workflow, pass.steps, pass.results_by_case, pass.postcontext, note,
                            dict_get(workflow, py::str("prereq_skill")));
}

// Runs one part of a step. An ordinary error of it (an agent or skill no
// longer installed, the operation's own failure) fails the step, and its
// message is left in `failure`; an interrupt or exit request is no step
// failure and goes through.
template <typename Body>
bool step_failed(Body&& body, py::object& failure) {
    try {
        body();
        return false;
    } catch (...) {
        py::error_already_set error = caught_as_python();
        if (!is_ordinary(error)) throw error;
        failure = message_text(error);
        return true;
    }
}

// The step behind the stored call after its re-check: its result, or the
// re-check's refusal. A run step is checked and launched together, its
// cases launched already taken as its own.
py::object checked_step(Travenor& self, const py::str& tool_name, const py::dict& arguments, double deadline,
                        py::object& refusal) {
    if (equals(tool_name, "run")) {
        RunStep step = run_step(self, arguments, false, false);
        refusal = step.refusal;
        return step.result;
    }
    refusal = _step_integrity_error(self, tool_name, arguments);
    return refusal.is_none() ? _dispatch(self, tool_name, arguments, deadline) : py::object(py::none());
}

}  // namespace

py::dict execute(Travenor& self, const py::object& deadline_seconds) {
    py::object active = _active_workflow(self);
    if (active.is_none()) return nothing_to_run();
    py::dict workflow = py::reinterpret_borrow<py::dict>(active);
    py::object fault = record_fault(self, workflow, RecordUse::in_pass);
    if (!fault.is_none()) return damaged_record_report(self, workflow, stored_step(workflow), fault);
    // Every step goes through the Orvane, whose refusal of a call from here
    // (a forked child's inherited instance, a call from inside one of its
    // own calls) would otherwise read as a failed step and fail the
    // workflow: it is raised before the pass changes anything.
    via_orvane::_check_call(self, "Travenor.execute");
    const double deadline = monotonic_seconds() + pass_budget(deadline_seconds);
    // Reaches the state file with the pass's first save.
    workflow["pause_reason"] = py::none();

    Pass pass;
    for (;;) {
        py::object expected = dict_get(workflow, py::str("expected_tool_call"));
        if (!is_dict(expected)) break;
        py::dict call = py::reinterpret_borrow<py::dict>(expected);
        py::str tool_name = typed_arg<py::str>(required_item(call, "tool"), "tool_name");
        py::dict arguments = typed_arg<py::dict>(required_item(call, "arguments"), "arguments");

        py::object refusal = py::none(), failure;
        py::dict result;
        if (step_failed(
                [&] {
                    py::object outcome = checked_step(self, tool_name, arguments, deadline, refusal);
                    if (refusal.is_none()) result = typed_arg<py::dict>(outcome, "result");
                },
                failure)) {
            return _integrity_report(self, workflow, tool_name, pass.steps, message_detail(failure));
        }
        if (!refusal.is_none()) {
            py::list failed = failed_prerequisites(workflow, tool_name, arguments, refusal);
            if (!failed.empty()) return failed_on_prerequisites(self, workflow, failed, pass);
            return _integrity_report(self, workflow, tool_name, pass.steps, typed_arg<py::dict>(refusal, "detail"));
        }

        py::object envelope = dict_get(advance(self, tool_name, arguments, result), py::str("workflow_step"));
        if (envelope.is_none()) {
            return _integrity_report(self, workflow, tool_name, pass.steps,
                                     message_detail(py::str(kNotAdvancedMessage)));
        }
        pass.steps.append(tool_name);
        pass.step_note = typed_arg<py::str>(envelope[py::str("instruction")], "step_note");
        if (equals(tool_name, "get_post_context")) pass.postcontext = dict_get(result, py::str("postcontext"));
        _merge_case_results(self, pass.results_by_case, result);
        if (py::object(envelope[py::str("next_tool_call")]).is_none()) break;
    }
    if (pass.steps.empty()) {
        return _integrity_report(self, workflow, py::str("execute"), pass.steps,
                                 message_detail(py::str(kNoRunnableStepMessage)));
    }
    return _execution_report(self, workflow, pass.steps, pass.results_by_case, pass.postcontext, pass.step_note);
}

}  // namespace brenvik::travenor
