// advance: the one place a workflow's cursor moves. Every step, hand-driven
// or dispatched by the executor, ends here: an accepted step records its
// failed cases, binds the cases it created, decides the exact next call (or
// the pause, or the end), is appended to the history and saved, and its
// result gets the workflow_step envelope. Anything else comes back untouched.
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

const char* kAppliedInstruction =
    "Advanced parameters are applied. Make EXACTLY the tool call in `next_tool_call` to launch the run.";
const char* kLaunchedInstruction =
    "The run is launched. Make EXACTLY the tool call in `next_tool_call` to monitor it until it finishes.";
const char* kReanalyzedInstruction = "Re-analysis is complete; report the returned results to the user.";
const char* kAnalyzedInstruction =
    "You MUST show the returned trame and HTML links plus the relevant summary metrics, and report each status in "
    "bold to the user. Then, regardless of the returned status, make EXACTLY the tool call in `next_tool_call`.";
const char* kCompletedInstruction =
    "Follow the returned post-analysis instructions, then report the final results to the user. This scenario "
    "workflow is complete.";

// The exact names of the cases a set_skill_inputs step created, in order.
py::list bound_case_names(const py::dict& result) {
    py::list names;
    for (py::handle entry : list_snapshot(required_item(result, "cases"))) {
        names.append(py::reinterpret_borrow<py::object>(entry)[py::str("case_name")]);
    }
    return names;
}

// The last phase is over: the workflow is done, and needs a confirmed
// recovery when any case failed on the way.
void finish(Travenor& self, const py::dict& workflow) {
    workflow["status"] = "done";
    self.active_workflow_id = py::none();
    workflow["pause_reason"] =
        truthy(dict_get(workflow, py::str("failed_cases"))) ? kPauseRecoveryRequired : kPauseCompleted;
}

Transition configured(Travenor& self, const py::dict& workflow, const PhaseKeys& keys, const py::dict& result) {
    py::list names = bound_case_names(result);
    // Bound first: the builders below read the phase's names from the record.
    required_item(workflow, "bindings")[py::str(keys.binding)] = names;
    Transition step;
    step.next = _advanced_call(self, workflow, names);
    const char* purpose = "apply the advanced parameters";
    if (step.next.is_none()) {
        step.next = _run_call(self, workflow);
        purpose = "launch the run";
    }
    step.instruction = cat("Case(s) ", backticked_names(names),
                           " are configured. Make EXACTLY the tool call in "
                           "`next_tool_call` to ",
                           purpose, ".");
    return step;
}

Transition launched(Travenor& self, const py::dict& workflow) {
    Transition step;
    if (_monitor_wait(self, workflow)) {
        step.next = _monitor_call(self, workflow);
        step.instruction = py::str(kLaunchedInstruction);
        return step;
    }
    // A batch runs far longer than one tool call: pause until the user asks,
    // with the snapshot monitor as the one call that continues.
    step.resume = _monitor_call(self, workflow);
    workflow["expected_tool_call"] = step.resume;
    workflow["pause_reason"] = kPauseBatchSubmitted;
    step.instruction = cat("All ", py::int_(py::len(_phase_case_names(self, workflow))),
                           " cases were submitted as one batch. Report the submitted case names, then STOP and ask "
                           "the user to check the run status later. ONLY WHEN the user asks, call `resume_workflow` "
                           "to continue this workflow.");
    return step;
}

Transition analyzed(Travenor& self, const py::dict& workflow) {
    Transition step;
    if (equals(required_item(workflow, "scenario"), kReanalyzeScenario)) {
        finish(self, workflow);
        step.instruction = py::str(kReanalyzedInstruction);
        return step;
    }
    py::dict arguments;
    arguments["agent"] = required_item(workflow, "agent");
    arguments["skill"] = _phase_skill(self, workflow);
    step.next = tool_call(py::str("get_post_context"), arguments);
    step.instruction = py::str(kAnalyzedInstruction);
    return step;
}

Transition post_context_read(Travenor& self, const py::dict& workflow) {
    Transition step;
    if (!equals(_phase(self, workflow), kPrereqPhase)) {
        finish(self, workflow);
        step.instruction = py::str(kCompletedInstruction);
        return step;
    }
    // Everything that can fail comes before the one phase switch: a record
    // left in "main" at this step would finish on the step's next try,
    // the selected skill never run.
    step.next = _dependent_inputs_call(self, workflow);
    step.instruction = cat("Follow the returned post-analysis instructions for prerequisite skill `",
                           required_item(workflow, "prereq_skill"),
                           "` and report its results. Then make EXACTLY the tool call in `next_tool_call` to "
                           "configure the selected skill `",
                           required_item(workflow, "skill"), "`, which reuses the finished prerequisite case.");
    workflow["phase"] = kMainPhase;
    workflow["monitor_attempts"] = 0;
    return step;
}

// The transition of an accepted step, or false for a tool that is no
// workflow step.
bool transition(Travenor& self, const py::str& tool_name, const py::dict& workflow, const PhaseKeys& keys,
                const py::dict& result, Transition& step) {
    if (equals(tool_name, "set_skill_inputs")) {
        step = configured(self, workflow, keys, result);
    } else if (equals(tool_name, "set_skill_advanced_parameters")) {
        step.next = _run_call(self, workflow);
        step.instruction = py::str(kAppliedInstruction);
    } else if (equals(tool_name, "run")) {
        step = launched(self, workflow);
    } else if (equals(tool_name, "monitor_run")) {
        step = monitor_transition(self, workflow, result);
    } else if (equals(tool_name, "analyze")) {
        step = analyzed(self, workflow);
    } else if (equals(tool_name, "get_post_context")) {
        step = post_context_read(self, workflow);
    } else {
        return false;
    }
    return true;
}

// A copy of a call for the envelope: what the caller does with the result
// never reaches the stored cursor.
py::object envelope_call(py::handle call) { return call.is_none() ? py::none() : json_copy(call); }

py::dict envelope(const py::dict& workflow, const py::str& tool_name, const Transition& step) {
    py::dict envelope;
    envelope["workflow_id"] = required_item(workflow, "workflow_id");
    envelope["scenario"] = required_item(workflow, "scenario");
    envelope["step_completed"] = tool_name;
    envelope["workflow_status"] = required_item(workflow, "status");
    envelope["next_tool_call"] = envelope_call(step.next);
    envelope["instruction"] = step.instruction;
    if (!step.resume.is_none()) envelope["resume_tool_call"] = envelope_call(step.resume);
    return envelope;
}

// The active workflow when this step is its expected call with a result
// that is no refusal; None otherwise. A record the engine cannot read moves
// nowhere: the step gate and the executor answer for it.
py::object accepting_workflow(Travenor& self, const py::str& tool_name, const py::dict& arguments,
                              const py::dict& result) {
    py::object workflow = _active_workflow(self);
    if (workflow.is_none()) return py::none();
    py::dict record = py::reinterpret_borrow<py::dict>(workflow);
    if (!record_fault(self, record, RecordUse::by_hand).is_none()) return py::none();
    if (is_error_status(dict_get(result, py::str("status")))) return py::none();
    py::object expected = dict_get(workflow, py::str("expected_tool_call"));
    if (!is_dict(expected)) return py::none();
    if (!is_same_call(self, tool_name, arguments, py::reinterpret_borrow<py::dict>(expected))) return py::none();
    return workflow;
}

}  // namespace

py::dict advance(Travenor& self, const py::str& tool_name, const py::dict& arguments, const py::dict& result) {
    py::object accepted = accepting_workflow(self, tool_name, arguments, result);
    if (accepted.is_none()) return result;
    py::dict workflow = py::reinterpret_borrow<py::dict>(accepted);

    _record_failed_cases(self, workflow, result);
    PhaseKeys keys = phase_keys(_phase(self, workflow));
    Transition step;
    if (!transition(self, tool_name, workflow, keys, result, step)) return result;

    if (!workflow.contains("history")) workflow["history"] = py::list();
    workflow["history"].attr("append")(tool_name);
    if (equals(workflow["status"], "active") && step.resume.is_none()) workflow["expected_tool_call"] = step.next;
    // One save per accepted step, after every change and before the caller
    // hears of it.
    _save_state(self);
    result["workflow_step"] = envelope(workflow, tool_name, step);
    return result;
}

}  // namespace brenvik::travenor
