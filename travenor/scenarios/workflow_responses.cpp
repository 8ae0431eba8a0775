// The build's answers: the "workflow_built" response and the refusals that
// are the build's own (the others are passed on from the checks that made
// them).
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/scenarios/workflow_build.h"

namespace brenvik::travenor {
namespace {

// Every refusal of the build's own starts from this dict, so `status` and `error_scope` lead its
// members in that order. Each caller then adds `message` and `required_action`, and any extra
// member it needs.
py::dict refusal(const char* status, const char* error_scope) {
    py::dict response;
    response["status"] = status;
    response["error_scope"] = error_scope;
    return response;
}

}  // namespace

// The id is written as the caller passes it, without shown_text. The note reaches built_response
// among the notes it joins.
py::str abort_note(py::handle aborted_id) {
    return cat("Previous active workflow `", aborted_id, "` was aborted because a new workflow was built.");
}

// Members go in in a fixed order: status, the four identity members, plan, instruction,
// next_tool_call, then note.
py::dict built_response(const py::dict& record, const py::list& plan, const char* instruction, const py::list& notes) {
    py::dict response;
    response["status"] = "workflow_built";
    // Each key is read with record[key], so a record lacking one raises. workflow_record always
    // sets all four.
    for (const char* key : {"workflow_id", "scenario", "agent", "skill"}) response[key] = record[key];
    response["plan"] = plan;
    response["instruction"] = instruction;
    // The caller's own copy: what it does with it never reaches the cursor.
    response["next_tool_call"] = json_copy(record["expected_tool_call"]);
    // With no notes the response has no `note` member at all, rather than an empty text.
    if (!notes.empty()) response["note"] = py::str(" ").attr("join")(notes);
    return response;
}

// Only the way forward is the build's own here; the rest of the answer comes from
// unknown_scenario_error.
py::dict unknown_scenario_build_error(const py::str& scenario) {
    return unknown_scenario_error(
        scenario,
        "Choose the ONE scenario in `valid_scenarios` whose `when_to_use` in the `scenarios` list returned by "
        "`must_call_first` matches the user's request, then call `verify_workflow` again with that exact name. If no "
        "scenario matches, STOP and tell the user this request is not supported yet.");
}

// For a skill that has no prerequisite but was asked for under a prerequisite scenario. The way
// forward picks a plain scenario by the number of requested runs: one run gives single-run, two or
// more give multi-run.
py::dict prereq_scenario_error(const py::str& scenario, const py::str& skill) {
    py::dict response = refusal("scenario_error", "scenario");
    response["message"] =
        cat("Scenario `", shown_text(scenario), "` only supports skills WITH a prerequisite, but skill `",
            shown_text(skill), "` has no prerequisite skill.");
    response["required_action"] =
        "Call `verify_workflow` again with scenario `single-skill-single-run` for one requested run, or "
        "`single-skill-multi-run` for two or more requested runs.";
    return response;
}

py::dict plain_scenario_error(const py::str& scenario, const py::str& agent, const py::str& skill,
                              py::handle prereq_skill) {
    // Only `single-skill-multi-run` maps to the multi-run prerequisite scenario. Any other
    // scenario, for example `single-skill-single-run`, maps to
    // `single-skill-with-prereq-single-run`.
    const char* required_scenario = equals(scenario, "single-skill-multi-run") ? "single-skill-with-prereq-multi-run"
                                                                               : "single-skill-with-prereq-single-run";
    py::dict response = refusal("scenario_error", "scenario");
    // The chosen scenario is also its own member, so the caller can read it without parsing the
    // message.
    response["required_scenario"] = required_scenario;
    response["message"] =
        cat("Scenario `", shown_text(scenario), "` only supports skills without a prerequisite, but skill `",
            shown_text(skill), "` requires prerequisite skill `", prereq_skill, "`.");
    // The read takes the pair only; the scenario goes to the build and to
    // the payload detail that shapes its payload.
    response["required_action"] = cat(
        "Call `get_skill_input_info` again for agent `", shown_text(agent), "` and selected skill `", shown_text(skill),
        "`. Use its returned `prereq_input_info` to build `payload.prereq_cases` and its `input_info` to build "
        "`payload.cases`; do NOT call it separately for the prerequisite. Then call `verify_workflow` again with "
        "scenario `",
        required_scenario, "` and a payload shaped as `get_scenario_payload_info` describes for it.");
    return response;
}

// Written for an agent and skill pair whose recovery attempts have reached kMaxRecoveryAttempts.
// The cap is turned into a host int so cat writes it as a number.
py::dict recovery_exhausted_error(const py::str& agent, const py::str& skill) {
    py::dict response = refusal("recovery_exhausted", "recovery");
    response["message"] = cat("Agent `", shown_text(agent), "` and skill `", shown_text(skill), "` already used all ",
                              py::int_(kMaxRecoveryAttempts), " recovery attempts.");
    // The cap holds for good in this working directory: no approach the
    // user could ask for is built here, so the answer says where one goes.
    response["required_action"] =
        cat("STOP and report to the user that automatic recovery is exhausted, listing what was tried and the last "
            "failure notes. Do NOT call `verify_workflow` again for this skill unless the user asks for a different "
            "approach. This working directory accepts no further build of agent `",
            shown_text(agent), "` and skill `", shown_text(skill),
            "`, whatever the scenario, payload or approval (a re-analysis of its completed cases aside): a different "
            "approach the user asks for is built in a new working directory, a server started over another "
            "`--work-dir`, where the pair starts again at attempt 1; this directory keeps its cases.");
    return response;
}

py::dict confirmation_error(const py::str& skill, const py::int_& attempt, py::handle failed_cases) {
    py::dict response = refusal("confirmation_required", "recovery");
    // A text, not a number: attempt 2 with a cap of 3 reads "2 of 3".
    response["recovery_attempt"] = cat(attempt, " of ", py::int_(kMaxRecoveryAttempts));
    // A copy from a JSON round trip, so the response shares no container with the caller's
    // failed_cases. A NaN or an infinity in them is kept.
    response["failed_cases"] = json_copy(failed_cases);
    response["message"] =
        cat("The previous `", shown_text(skill), "` workflow failed, so this build is recovery attempt ", attempt,
            ". It needs the user's approval first.");
    // The approval loop needs the same payload again with `user_approved_recovery` true; a changed
    // payload is a new request.
    response["required_action"] =
        "Show the user the exact changes this payload makes compared with the failed run, as `parameter: old -> "
        "new`, and the reason for each taken from the returned `postcontext`. Then STOP and ask the user to approve. "
        "You MUST NOT call any tool until the user explicitly approves. Once approved, call `verify_workflow` again "
        "with this same payload and `user_approved_recovery` set to true.";
    return response;
}

}  // namespace brenvik::travenor
