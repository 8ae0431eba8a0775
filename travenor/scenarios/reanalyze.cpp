// The re-analysis build: completed cases analyzed once more, optionally with
// analysis-only parameter values. It configures, launches and monitors
// nothing, so only its own payload keys and Orvane's analyze checks apply.
#include <optional>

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

// A case of `case_names` that the audit file records for another pair than
// the one asked for, with that pair.
struct OtherPairCase {
    py::object case_name;
    py::object agent;
    py::object skill;
};

// The first such case; none when the audit file records none.
std::optional<OtherPairCase> first_other_pair_case(Travenor& self, const py::str& agent, const py::str& skill,
                                                   py::handle case_names) {
    py::object cases = dict_get(via_orvane::_load_workflow(self), py::str("cases"));
    if (!is_dict(cases)) return std::nullopt;
    for (py::handle name : list_snapshot(case_names)) {
        py::object entry = dict_get(cases, name);
        if (!is_dict(entry)) continue;
        OtherPairCase found{py::reinterpret_borrow<py::object>(name), dict_get(entry, py::str("agent")),
                            dict_get(entry, py::str("skill"))};
        if (!is_str(found.agent) || !is_str(found.skill)) continue;
        if (!(found.agent.equal(agent) && found.skill.equal(skill))) return found;
    }
    return std::nullopt;
}

// Orvane answers a case of another pair by sending a caller of the analyze
// tool to configure the requested skill by hand. A re-analysis goes on under
// the skill the case belongs to, in a build of its own.
py::object other_pair_answer(Travenor& self, py::object answer, const py::str& agent, const py::str& skill,
                             py::handle case_names) {
    std::optional<OtherPairCase> other = first_other_pair_case(self, agent, skill, case_names);
    if (other) {
        answer["message"] =
            cat("Case `", shown_text(other->case_name), "` belongs to agent `", shown_text(other->agent),
                "` and skill `", shown_text(other->skill), "`, not agent `", shown_text(agent), "` and skill `",
                shown_text(skill), "`: a re-analysis analyzes a case under the skill it was configured for.");
        answer["required_action"] =
            cat("Call `verify_workflow` for `", kReanalyzeScenario, "` with agent `", shown_text(other->agent),
                "` and skill `", shown_text(other->skill), "`, with only cases of that skill in `payload.case_names`.");
    } else {
        // The audit file no longer records the case Orvane found: its pair is
        // still the one the message names.
        answer["required_action"] =
            cat("Call `verify_workflow` for `", kReanalyzeScenario,
                "` with the agent and skill the case in the "
                "message was configured for, with only cases of that skill in `payload.case_names`.");
    }
    dict_discard(answer, "next_tool_call");
    return answer;
}

// Orvane's input check speaks to a caller of the analyze tool: its recovery
// of faulty case names sends it to configure a case by hand (no case of the
// pair is configured), names `analyze` on the one configured case, or has it
// choose among several and call `analyze` again, as every other input error
// does. Here the names and parameters come from the payload, and lifecycle
// calls are made only as workflow steps: the way forward is the payload
// corrected and this build again, or a scenario that runs the cases first.
// Every other answer goes back as Orvane gave it.
py::object payload_inputs_answer(py::object answer, const py::str& agent, const py::str& skill) {
    if (!is_dict(answer)) return answer;
    py::object scope = dict_get(answer, py::str("error_scope"));
    const bool names = equals(scope, "case_names");
    if (!names && !equals(scope, "analysis_parameters")) return answer;
    if (names && has_error_code(answer, kNoCaseConfiguredForSkill)) {
        answer["required_action"] =
            cat("No case of agent `", shown_text(agent), "` and skill `", shown_text(skill),
                "` has been configured, so there is nothing to re-analyze. Run the cases first through the scenario "
                "whose `when_to_use` matches the user's request (step 1 in `must_call_first`), then call "
                "`verify_workflow` for `",
                kReanalyzeScenario, "` with their exact case names.");
    } else if (names && has_error_code(answer, kOneCaseConfiguredForSkill)) {
        py::object named = dict_get(answer, py::str("next_tool_call"));
        py::object arguments = is_dict(named) ? dict_get(named, py::str("arguments")) : py::object(py::none());
        py::object only = is_dict(arguments) ? dict_get(arguments, py::str("case_names")) : py::object(py::none());
        if (!PyList_Check(only.ptr()) || py::len(only) != 1) return answer;
        answer["required_action"] = cat("Put the exact configured case name `", shown_text(py::list(only)[0]),
                                        "` in `payload.case_names`, then call `verify_workflow` again.");
    } else if (names && has_error_code(answer, kSeveralCasesConfiguredForSkill)) {
        answer["required_action"] = py::str(
            "Do not infer a case name. Select the intended exact case name from `configured_case_names`, put it in "
            "`payload.case_names`, then call `verify_workflow` again.");
    } else if (equals(dict_get(answer, py::str("status")), "input_error")) {
        answer["required_action"] = cat("Correct `payload.", scope, "`, then call `verify_workflow` again.");
    } else {
        return answer;
    }
    dict_discard(answer, "next_tool_call");
    return answer;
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

    // Orvane's own answers are passed on; those of the order check name
    // every case not ready yet and the exact call that moves them on. The
    // arguments checked are the stored call's.
    py::dict arguments;
    arguments["agent"] = agent;
    arguments["skill"] = skill;
    arguments["case_names"] = case_names;
    arguments["analysis_parameters"] = analysis_parameters;
    py::object answer = via_orvane::validate_inputs(self, py::str("analyze"), arguments);
    if (has_error_code(answer, kSkillNotConfiguredForCase)) {
        return other_pair_answer(self, answer, agent, skill, case_names);
    }
    if (!answer.is_none()) return payload_inputs_answer(answer, agent, skill);
    py::dict order_arguments;
    order_arguments["case_names"] = case_names;
    answer = via_orvane::validate_workflow(self, py::str("analyze"), agent, skill, order_arguments);
    if (!answer.is_none()) return reanalyze_order_answer(self, answer, agent, skill, case_names);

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
