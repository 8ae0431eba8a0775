// build_workflow: one whole scenario request checked before anything runs,
// in a fixed order whose first refusal is the answer, then stored as the
// active workflow with its plan and first exact call. Everything that can
// still fail runs before the registry changes, so a build that fails changes
// nothing.
#include <vector>

#include "common/args.h"
#include "common/errors.h"
#include "common/limits.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/scenarios/workflow_build.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

const char* kShapeAction =
    "Correct the payload shape described in `message`, then call `verify_workflow` again with the same scenario.";
const char* kBuiltInstruction =
    "All payload inputs were validated and the workflow is ready for final review before execution.";

// The inputs of a case the shape check has passed.
py::dict case_inputs(py::handle case_, const char* path, size_t index) {
    py::object inputs = copy_items(case_)["inputs"];
    if (!is_dict(inputs)) {
        raise(PyExc_TypeError,
              cat("`", path, "[", py::int_(index), "].inputs` must be dict; received ", type_name(inputs)));
    }
    return py::reinterpret_borrow<py::dict>(inputs);
}

// The selected skill's cases, each against the inputs of the prerequisite
// case it will start from, which does not exist yet.
py::object dependent_case_error(Travenor& self, const py::str& agent, const Group& prereq, const Group& selected) {
    if (prereq.cases.size() == 1) {
        Nullable<py::dict> pending(case_inputs(prereq.cases[0], prereq.path, 0));
        return _validate_cases(self, agent, selected.skill, selected.cases, py::str(selected.path), pending,
                               py::str(selected.key), 0);
    }
    // Paired by position; the first failing case ends the check.
    for (size_t index = 0; index < selected.cases.size(); ++index) {
        py::list one_case;
        one_case.append(selected.cases[index]);
        Nullable<py::dict> pending(case_inputs(prereq.cases[index], prereq.path, index));
        py::object answer =
            _validate_cases(self, agent, selected.skill, one_case, cat(selected.path, "[", py::int_(index), "]"),
                            pending, py::str(selected.key), static_cast<long long>(index));
        if (!answer.is_none()) return answer;
    }
    return py::none();
}

// A case list past MAX_CASES, refused before the payload is read whole: that
// reading would cost far more than the refusal. The shape check refuses it
// again on the reading, whatever the caller's objects report here.
py::object oversized_case_list(Travenor& self, const py::dict& payload, const std::vector<Group>& groups) {
    for (const Group& group : groups) {
        PyObject* cases = PyDict_GetItemWithError(payload.ptr(), py::str(group.key).ptr());
        if (cases == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (cases == nullptr || !PyList_Check(cases) || PyList_GET_SIZE(cases) <= kMaxCases) continue;
        py::list problems;
        problems.append(too_many_cases(cat("payload.", group.key)));
        return via_orvane::build_mcp_input_error(self, "verify_workflow", py::str("payload"), problems, py::none(),
                                                 py::str(kShapeAction));
    }
    return py::none();
}

// Steps from the payload's shape to the skills' own checks; None when every
// one has passed. The groups get their case lists at the shape check.
py::object payload_refusal(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                           const Nullable<py::str>& prereq_skill, const py::dict& payload, std::vector<Group>& groups) {
    py::list problems = _validate_payload_structure(self, scenario, payload, agent, skill, prereq_skill);
    if (!problems.empty()) {
        return via_orvane::build_mcp_input_error(self, "verify_workflow", py::str("payload"), problems, py::none(),
                                                 py::str(kShapeAction));
    }
    for (Group& group : groups) group.cases = list_snapshot(payload[group.key]);

    const Group& first = groups.front();
    py::object answer =
        _validate_cases(self, agent, first.skill, first.cases, py::str(first.path), py::none(), py::str(first.key), 0);
    if (!answer.is_none()) return answer;
    if (groups.size() == 2) {
        answer = dependent_case_error(self, agent, first, groups.back());
        if (!answer.is_none()) return answer;
    }

    for (const Group& group : groups) {
        answer = _validate_advanced_group(self, agent, group.skill, group.cases, py::str(group.key));
        if (!answer.is_none()) return answer;
    }
    for (const Group& group : groups) {
        answer = _skill_precondition_error(self, agent, group.skill, group.cases, py::str(group.key));
        if (!answer.is_none()) return answer;
    }
    return payload_space_refusal(self, agent, groups);
}

// The recovery gate's refusal, or None when the build may go on.
py::object recovery_refusal(const RecoveryLookup& recovery, const py::int_& attempt, const py::str& agent,
                            const py::str& skill, const py::object& user_approved_recovery) {
    if (recovery.source.is_none()) return py::none();
    // The limit before the approval: no approval buys an attempt past it.
    if (attempt > py::int_(kMaxRecoveryAttempts)) return recovery_exhausted_error(agent, skill);
    // Only the boolean True approves; a text such as "false" is no yes.
    if (user_approved_recovery.ptr() == Py_True) return py::none();
    return confirmation_error(skill, attempt, dict_get(recovery.source, py::str("failed_cases"), py::list()));
}

// The skills' warnings about their cases, prerequisite group first.
py::list skill_warnings(Travenor& self, const py::str& agent, const std::vector<Group>& groups) {
    py::list warnings;
    for (const Group& group : groups) {
        py::object warning = _skill_precondition_note(self, agent, group.skill, group.cases);
        if (!warning.is_none()) warnings.append(warning);
    }
    py::str(" ").attr("join")(warnings);  // a warning that is no text fails here, before anything changes
    return warnings;
}

// set_skill_inputs for the first phase's cases, without their advanced blocks.
py::dict first_call(Travenor& self, const py::str& agent, const Group& first_group, const py::dict& payload) {
    py::dict arguments;
    arguments["agent"] = agent;
    arguments["skill"] = first_group.skill;
    arguments["cases"] = _input_cases(self, typed_arg<py::list>(payload[first_group.key], "cases"));
    return tool_call(py::str("set_skill_inputs"), arguments);
}

// The refusal of a scenario that does not fit whether the skill has a
// prerequisite, or None.
py::object prereq_fit_refusal(const py::str& scenario, const py::str& agent, const py::str& skill,
                              const py::object& reported_prereq, bool has_prereq) {
    if (is_prereq_scenario(scenario) && !has_prereq) return prereq_scenario_error(scenario, skill);
    if (!is_prereq_scenario(scenario) && has_prereq) {
        return plain_scenario_error(scenario, agent, skill, reported_prereq);
    }
    return py::none();
}

// The gates of the payload, in order: the metadata reads the build needs, a
// case list past the limit, then the payload's own checks; None when it
// passes them all, with `request` the one reading of the caller's payload.
py::object payload_gates(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                         const Nullable<py::str>& prereq_skill, const py::dict& payload, std::vector<Group>& groups,
                         py::dict& request) {
    py::object refusal = read_gate_refusal(self, recorded_reads(self), agent, groups);
    if (!refusal.is_none()) return refusal;
    refusal = oversized_case_list(self, payload, groups);
    if (!refusal.is_none()) return refusal;
    // The one reading of the caller's payload, taken where the checks first
    // look at it: what they judge is what is planned and stored, whatever
    // the caller's objects do meanwhile.
    request = payload_reading(payload);
    return payload_refusal(self, scenario, agent, skill, prereq_skill, request, groups);
}

// The built answer's notes: the workflow it aborted, then the skills'
// warnings.
py::list build_notes(const py::object& aborted_id, const py::list& warnings) {
    py::list notes;
    if (!aborted_id.is_none()) notes.append(abort_note(aborted_id));
    for (py::handle warning : warnings) notes.append(warning);
    return notes;
}

}  // namespace

std::vector<Group> payload_groups(const py::str& skill, const Nullable<py::str>& prereq_skill) {
    std::vector<Group> groups;
    if (!prereq_skill.is_none()) {
        groups.push_back({prereq_skill.value(), kPrereqCasesKey, "payload.prereq_cases", py::list()});
    }
    groups.push_back({skill, kCasesKey, "payload.cases", py::list()});
    return groups;
}

Nullable<py::str> prerequisite_name(py::handle reported_prereq) {
    if (!truthy(reported_prereq)) return py::none();
    return typed_arg<Nullable<py::str>>(reported_prereq, "prereq_skill");
}

py::object build_or_refusal(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                            const py::dict& payload, const py::object& user_approved_recovery) {
    if (!is_scenario_name(scenario)) return unknown_scenario_build_error(scenario);
    py::object selection_error = via_orvane::build_skill_selection_error(self, agent, skill);
    if (!selection_error.is_none()) return selection_error;
    if (equals(scenario, kReanalyzeScenario)) return _build_reanalyze_workflow(self, agent, skill, payload);

    SkillObjects objects = via_orvane::_get_agent_skill_objs(self, agent, skill);
    py::object reported_prereq = via_skill::get_prereq_skill(objects.skill);
    const bool has_prereq = truthy(reported_prereq);
    py::object refusal = prereq_fit_refusal(scenario, agent, skill, reported_prereq, has_prereq);
    if (!refusal.is_none()) return refusal;
    Nullable<py::str> prereq_skill = prerequisite_name(reported_prereq);

    std::vector<Group> groups = payload_groups(skill, prereq_skill);
    py::dict request;
    refusal = payload_gates(self, scenario, agent, skill, prereq_skill, payload, groups, request);
    if (!refusal.is_none()) return refusal;
    RecoveryLookup recovery = look_up_recovery(self, agent, skill);
    py::int_ attempt = next_recovery_attempt(recovery);
    refusal = recovery_refusal(recovery, attempt, agent, skill, user_approved_recovery);
    if (!refusal.is_none()) return refusal;

    // The plan and the skills' warnings are made before the previous
    // workflow is aborted: either may still fail.
    py::list plan = _build_plan(self, agent, prereq_skill, skill, request);
    py::list warnings = skill_warnings(self, agent, groups);
    py::object recovery_of = recovery.source.is_none() ? py::none() : dict_get(recovery.source, py::str("workflow_id"));
    py::dict record = workflow_record({new_workflow_id(self, scenario), scenario, agent, skill, reported_prereq,
                                       has_prereq ? kPrereqPhase : kMainPhase, request,
                                       first_call(self, agent, groups.front(), request), recovery_of, attempt});
    py::object aborted_id = store_active_workflow(self, record["workflow_id"], record);
    return built_response(record, plan, kBuiltInstruction, build_notes(aborted_id, warnings));
}

}  // namespace brenvik::travenor
