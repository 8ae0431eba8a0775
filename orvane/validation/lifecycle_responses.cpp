// The seven answers of a refused lifecycle call, each naming what is out of
// order and, wherever one can be derived, the exact call to make instead.
#include "orvane/validation/lifecycle_responses.h"

#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "common/values.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

// Adapts a single case name to waiting_monitor_call, which takes a list of names.
py::dict waiting_monitor_call_of_one(py::handle agent, py::handle skill, py::handle case_name) {
    py::list case_names;
    case_names.append(case_name);
    return waiting_monitor_call(agent, skill, case_names);
}

// A setter called before the read of the metadata it is built from; the
// next call is that read. `returned` is the key of the read's answer that
// builds the setter's `built` argument, and names the scope.
py::dict read_gate_response(const char* setter, const char* read_tool, const char* returned, const char* built,
                            const py::str& agent, const py::str& skill) {
    // For example, input_info_read_response gives "Cannot call `set_skill_inputs` for agent `a`
    // and skill `s` before `get_skill_input_info` has been called." with the action "Call
    // `get_skill_input_info`, use its returned `input_info` to build `cases`, then retry
    // `set_skill_inputs`."
    return metadata_read_error(returned,
                               cat("Cannot call `", setter, "` for agent `", shown_text(agent), "` and skill `",
                                   shown_text(skill), "` before `", read_tool, "` has been called."),
                               cat("Call `", read_tool, "`, use its returned `", returned, "` to build `", built,
                                   "`, then retry `", setter, "`."),
                               read_tool, agent, skill);
}

}  // namespace

// Gate for set_skill_inputs: its `cases` are built from the `input_info` that get_skill_input_info
// returns.
py::dict input_info_read_response(const py::str& agent, const py::str& skill) {
    return read_gate_response("set_skill_inputs", "get_skill_input_info", "input_info", "cases", agent, skill);
}

// Gate for set_skill_advanced_parameters: its `updates` are built from the `advanced_parameters`
// that its read tool returns.
py::dict advanced_parameter_read_response(const py::str& agent, const py::str& skill) {
    return read_gate_response("set_skill_advanced_parameters", "get_skill_advanced_parameters", "advanced_parameters",
                              "updates", agent, skill);
}

py::dict prerequisite_not_ready_response(const py::str& agent, const py::str& skill, py::handle prereq_skill,
                                         py::handle prereq_case_name, py::handle state) {
    py::str prereq = shown_text(prereq_skill);
    py::str prereq_case = shown_text(prereq_case_name);
    // The prerequisite block keeps the raw values, and only the message text is passed through
    // shown_text. The agent is the caller's own, since prerequisites belong to the same agent.
    py::dict prerequisite;
    prerequisite["agent"] = agent;
    prerequisite["skill"] = prereq_skill;
    prerequisite["case_name"] = prereq_case_name;
    prerequisite["state"] = state;

    py::object required_action;
    // This stays None unless a state below has a concrete next call.
    py::object next_call = py::none();
    // The next calls address the prerequisite skill and its case; the caller
    // retries its own set_skill_inputs afterwards.
    if (equals(state, "configured_not_run")) {
        required_action = cat("Prerequisite case `", prereq_case,
                              "` is configured but has not run. Call `run` for "
                              "agent `",
                              shown_text(agent), "` and skill `", prereq,
                              "` using that exact case name, "
                              "then call `monitor_run` until it returns `pass` or `warning`. Only then retry "
                              "`set_skill_inputs` for the downstream skill.");
        // The run call names the prerequisite skill and its exact case, not the downstream skill.
        next_call = tool_call(py::str("run"), one_case_arguments(agent, prereq_skill, prereq_case_name));
    } else if (equals(state, "running")) {
        required_action = cat("Prerequisite case `", prereq_case,
                              "` is still running or awaiting completion. Call "
                              "`monitor_run` for agent `",
                              shown_text(agent), "` and skill `", prereq,
                              "` using that "
                              "exact case name. Retry `set_skill_inputs` only after it returns `pass` or `warning`.");
        // The monitor call is built for the single prerequisite case only.
        next_call = waiting_monitor_call_of_one(agent, prereq_skill, prereq_case_name);
    } else {
        // Any state other than the two above lands here, including an unrecognised one. It is
        // answered as a failure and has no next call, because the failure must be resolved first.
        required_action = cat("Prerequisite case `", prereq_case,
                              "` failed. Resolve its failure, rerun and "
                              "successfully monitor that exact prerequisite case before retrying "
                              "`set_skill_inputs` for the downstream skill.");
    }
    // No error_code is set. The prerequisite dict tells the caller which case blocks it.
    return recovery_response({
        .status = py::str("prerequisite_not_ready"),
        .error_scope = py::str("prerequisite"),
        .message =
            cat("Prerequisite skill `", prereq, "` for downstream skill `", shown_text(skill), "` is not ready."),
        .prerequisite = prerequisite,
        .required_action = required_action,
        .next_tool_call = next_call,
    });
}

// Only set_skill_advanced_parameters names cases under "cases[]"; every other operation uses
// "case_names". No next call is given, because the case name must come from a successful
// set_skill_inputs that has not happened yet.
py::dict unconfigured_case_response(const py::str& operation, const py::str& agent, const py::str& skill,
                                    py::handle case_name) {
    py::str shown_case = shown_text(case_name);
    return recovery_response({
        .status = py::str("workflow_order_error"),
        .error_scope = py::str(equals(operation, "set_skill_advanced_parameters") ? "cases[]" : "case_names"),
        .message = cat("Cannot call `", shown_text(operation), "` for case `", shown_case,
                       "` before `set_skill_inputs` has completed."),
        .required_action = cat("Call `set_skill_inputs` successfully for agent `", shown_text(agent), "` and skill `",
                               shown_text(skill), "` first. Then call `", shown_text(operation),
                               "` using the exact `case_name` returned by that successful configuration."),
    });
}

// The operation is always "run"; the next call monitors every in-flight name together.
py::dict launch_in_flight_response(const py::str& agent, const py::str& skill, const InFlight& flying) {
    return recovery_response({
        .status = py::str("workflow_order_error"),
        .error_scope = py::str("case_names"),
        .message = launch_in_flight_message("run", flying.names),
        .required_action = launch_in_flight_action("run", agent, skill, flying),
        .next_tool_call = waiting_monitor_call(agent, skill, flying.names),
    });
}

// The message is fixed to `analyze`. No next call is offered, since the run must be fixed and
// repeated first.
py::dict failed_monitor_response(py::handle case_name) {
    return recovery_response({
        .status = py::str("workflow_order_error"),
        .error_code = py::str(kRunFailedCode),
        .error_scope = py::str("case_names"),
        .message =
            cat("Cannot call `analyze` for case `", shown_text(case_name), "` because `monitor_run` returned `fail`."),
        .required_action = py::str("Resolve the reported run failure, rerun the exact case, and wait for "
                                   "`monitor_run` to return `pass` or `warning` before calling `analyze`."),
    });
}

// For example, tool "analyze", case "c" and required phase "run" give "Cannot call `analyze` for
// case `c` before `run`." with kCaseNotRunCode and a run call for case c. Phase "monitor_run"
// instead gives a waiting monitor call and kRunNotJudgedCode. Any other phase gets a direct call
// and no code.
py::dict _build_workflow_phase_error_response(Orvane& /*self*/, const py::str& tool_name, const py::str& agent,
                                              const py::str& skill, const py::str& case_name,
                                              const py::str& required_phase) {
    const bool monitor = equals(required_phase, "monitor_run");
    py::dict next_call = monitor ? waiting_monitor_call_of_one(agent, skill, case_name)
                                 : tool_call(required_phase, one_case_arguments(agent, skill, case_name));
    py::object code = monitor                         ? py::str(kRunNotJudgedCode)
                      : equals(required_phase, "run") ? py::str(kCaseNotRunCode)
                                                      : py::object(py::none());
    return recovery_response({
        .status = py::str("workflow_order_error"),
        .error_code = code,
        .error_scope = py::str("case_names"),
        .message = cat("Cannot call `", shown_text(tool_name), "` for case `", shown_text(case_name), "` before `",
                       shown_text(required_phase), "`."),
        .required_action = cat("Call `", shown_text(required_phase), "` for agent `", shown_text(agent),
                               "` and skill `", shown_text(skill), "` using exact case name `", shown_text(case_name),
                               "`, then call `", shown_text(tool_name), "` again."),
        .next_tool_call = next_call,
    });
}

}  // namespace brenvik::orvane
