// Scenario execution: the step gate of the hand-driven path, the builders of
// each step's exact call, the cursor that every step ends in (`advance`),
// its monitor decision and advanced-parameter step, and the server-side
// executor with its reports. Every operation is a free function over the
// engine's state, named as it is bound; arguments arrive already typed.
#pragma once

#include "common/py.h"
#include "travenor/travenor.h"

namespace brenvik::travenor {

// Step gate and the same-call rule (step_gate.cpp).
py::object check_expected(Travenor& self, const py::str& tool_name, const py::dict& arguments);
py::str _normalize_arguments(Travenor& self, const py::dict& arguments);
py::dict _no_workflow_error(Travenor& self, const py::str& tool_name);
// Whether (tool_name, arguments) is the call `expected`: the same tool, and
// the same normalised arguments (an absent `arguments` counts as {}).
bool is_same_call(Travenor& self, py::handle tool_name, const py::dict& arguments, const py::dict& expected);

// Step-call builders (step_calls.cpp).
py::object _phase(Travenor& self, const py::dict& workflow);
py::object _phase_skill(Travenor& self, const py::dict& workflow);
py::object _phase_case_names(Travenor& self, const py::dict& workflow);
bool _monitor_wait(Travenor& self, const py::dict& workflow);
py::dict _run_call(Travenor& self, const py::dict& workflow);
py::dict _monitor_call(Travenor& self, const py::dict& workflow);
py::dict _analyze_call(Travenor& self, const py::dict& workflow, const py::list& case_names);
py::dict _dependent_inputs_call(Travenor& self, const py::dict& workflow);
// The record members of one phase: its payload case list and its binding.
struct PhaseKeys {
    const char* cases;
    const char* binding;
};
// The keys of `phase`; a phase that is no key of PHASE_KEYS raises KeyError.
PhaseKeys phase_keys(py::handle phase);

// Cursor (cursor.cpp): hands back `result` itself, with the workflow_step
// envelope when the step was the active workflow's expected call.
py::dict advance(Travenor& self, const py::str& tool_name, const py::dict& arguments, const py::dict& result);

// What a step's transition decides: the next call, the instruction for the
// calling agent, and the call that continues a resumable pause.
struct Transition {
    py::object next = py::none();
    py::str instruction;
    py::object resume = py::none();
};

// Monitor decision and failed cases (monitor.cpp). _advance_monitor is the
// bound form of monitor_transition: its transition as the triple (next call,
// instruction, resume call).
Transition monitor_transition(Travenor& self, const py::dict& workflow, const py::dict& result);
py::tuple _advance_monitor(Travenor& self, const py::dict& workflow, const py::dict& result);
void _record_failed_cases(Travenor& self, const py::dict& workflow, const py::dict& result);
// The failed cases, in their order, whose runs the pass saw lost (killed, or
// their machine restarted) in `results_by_case`, its merged case results.
py::list lost_cases(const py::list& failed_cases, const py::dict& results_by_case);

// Advanced-parameter step and warm start (warm_start.cpp).
py::dict _warm_start_updates(Travenor& self, const py::dict& workflow, const py::list& bound_case_names);
py::object _advanced_call(Travenor& self, const py::dict& workflow, const py::list& bound_case_names);

// Executor (executor.cpp, dispatch.cpp).
py::dict execute(Travenor& self, const py::object& deadline_seconds);
py::object _dispatch(Travenor& self, const py::str& tool_name, const py::dict& arguments, double deadline);
py::object _step_integrity_error(Travenor& self, const py::str& tool_name, const py::dict& arguments);

// A run step (run_step.cpp) for the gated `run` tool: its cases launched
// already (by a process that stopped before the cursor moved, or beside the
// workflow) taken as its own, the rest checked (`validate_workflow`, with
// the metadata-read gates as asked) and launched. With `relaunch_lost` (a
// `run` an answer named to run lost cases again), a case whose run was lost
// is one of the rest. The step's result, or the check's refusal.
struct RunStep {
    py::object result = py::none();
    py::object refusal = py::none();
};
RunStep run_step(Travenor& self, const py::dict& arguments, bool enforce_metadata_reads, bool relaunch_lost);
// run_step as bound: {"result": its result, "refusal": its refusal}, the
// one it does not give None.
py::dict _run_step(Travenor& self, const py::dict& arguments, bool enforce_metadata_reads, bool relaunch_lost);

// Answers to other requests than the workflow's own steps (own_cases.cpp),
// bound as `_workflow_cases_answer`: `answer` itself, and when it is a
// refusal whose next call is a lifecycle call on cases the active workflow
// configured and has not finished, with that workflow's expected call in its
// place and a required action that says whose cases they are.
py::object workflow_cases_answer(Travenor& self, const py::object& answer);

// Record check (record_check.cpp): the first field of the active record that
// the steps still to run would read as another kind than the engine stores,
// described; None when the record is sound. A record without a stored call
// is no fault here: it has no step to run. `by_hand`: the caller runs the
// step with arguments of its own (the step gate and advance); `in_pass`: the
// engine runs the stored call itself.
enum class RecordUse { by_hand, in_pass };
py::object record_fault(Travenor& self, const py::dict& workflow, RecordUse use);

// Reports (reports.cpp).
void _merge_case_results(Travenor& self, const py::dict& results_by_case, const py::dict& result);
py::dict _execution_report(Travenor& self, const py::dict& workflow, const py::list& steps,
                           const py::dict& results_by_case, const py::object& postcontext, const py::str& step_note);
// The execution report whose recovery pause carries the post-context of
// `postcontext_skill` (None: the current phase's skill, as the bound
// operation has it).
py::dict execution_report(Travenor& self, const py::dict& workflow, const py::list& steps,
                          const py::dict& results_by_case, const py::object& postcontext, const py::str& step_note,
                          const py::object& postcontext_skill);
py::dict _integrity_report(Travenor& self, const py::dict& workflow, const py::str& tool_name, const py::list& steps,
                           const py::dict& detail);
// The integrity report of `tool_name` for an active record that cannot be
// read (`fault`, from record_fault). Unlike _integrity_report it changes
// nothing: a record the engine cannot read is not rewritten, in memory or
// in the state file.
py::dict damaged_record_report(Travenor& self, const py::dict& workflow, const py::str& tool_name, py::handle fault);

// The bound build (build_answer.cpp): the scenario build's answer
// (build_or_refusal), as workflow_cases_answer gives it back.
py::object build_workflow(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                          const py::dict& payload, const py::object& user_approved_recovery);

// Run-argument review (run_review.cpp): None when the four arguments equal
// the active workflow's, by JSON value.
py::object validate_run_arguments(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                                  const py::dict& payload);

void register_execution(TravenorClass& cls);

}  // namespace brenvik::travenor
