// The metadata-read gates: a payload may only be built from metadata the
// calling agent has read in this server process. Each gate tests one pair
// against one read-tracking set and never changes it: Orvane's own set, or
// the copy in which missing_reads marks what the reads it lists will record.
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/scenarios/workflow_build.h"

namespace brenvik::travenor {

// Bundles the server's three recorded read sets in the order pre-context, input info, advanced
// parameters. missing_reads copies them before marking anything, so the gates here only test the
// sets they are given.
ReadSets recorded_reads(Travenor& self) {
    return {via_orvane::pre_context_reads(self), via_orvane::skill_input_info_reads(self),
            via_orvane::skill_advanced_parameter_reads(self)};
}

// Unlike the other two gates, this one needs self to ask Orvane whether the skill has packaged
// pre-context. A refusal names `get_pre_context` for this exact agent and skill pair.
py::object pre_context_gate(Travenor& self, const ReadSets& reads, const py::str& agent, const py::str& skill,
                            const py::str& scope) {
    // A skill without packaged pre-context needs no read.
    if (!via_orvane::has_skill_context(self, agent, skill, "precontext")) return py::none();
    if (via_orvane::holds_pair(reads.pre_context, agent, skill)) return py::none();
    return metadata_read_error(
        "pre_context",
        cat("Skill `", shown_text(skill), "` of agent `", shown_text(agent),
            "` defines extra setup instructions, but `get_pre_context` has not been called for it."),
        cat("Call `get_pre_context`, follow every step it returns, then rebuild `", scope,
            "` and call `verify_workflow` again."),
        "get_pre_context", agent, skill);
}

py::object input_info_gate(const ReadSets& reads, const py::str& agent, const py::str& skill, const py::str& scope) {
    if (via_orvane::holds_pair(reads.input_info, agent, skill)) return py::none();
    return metadata_read_error("input_info",
                               cat("Cannot call `verify_workflow` for agent `", shown_text(agent), "` and skill `",
                                   shown_text(skill), "` before `get_skill_input_info` has been called."),
                               cat("Call `get_skill_input_info`, use its returned `input_info` to build `", scope,
                                   "`, then retry `verify_workflow`."),
                               "get_skill_input_info", agent, skill);
}

// `advanced_path` is the payload path of the advanced parameters, quoted in both the message and
// the required action.
py::object advanced_parameters_gate(const ReadSets& reads, const py::str& agent, const py::str& skill,
                                    const py::str& advanced_path) {
    if (via_orvane::holds_pair(reads.advanced_parameters, agent, skill)) return py::none();
    return metadata_read_error(
        "advanced_parameters",
        cat("Cannot include `", advanced_path, "` for agent `", shown_text(agent), "` and skill `", shown_text(skill),
            "` before `get_skill_advanced_parameters` has been called."),
        cat("Call `get_skill_advanced_parameters`, use its returned `advanced_parameters` to build `", advanced_path,
            "`, then retry `verify_workflow`."),
        "get_skill_advanced_parameters", agent, skill);
}

// Returns only the first refusal; missing_reads calls it again after marking each read it lists.
py::object read_gate_refusal(Travenor& self, const ReadSets& reads, const py::str& agent,
                             const std::vector<Group>& groups) {
    // All pre-context gates run first, in group order, before any input-info gate.
    for (const Group& group : groups) {
        py::object answer = pre_context_gate(self, reads, agent, group.skill, py::str(group.path));
        if (!answer.is_none()) return answer;
    }
    // Input-info gates run in reverse group order because record_read of the main skill's input
    // info also marks its prerequisite. With groups [prereq, main], one `get_skill_input_info`
    // call on main clears both gates, where checking prereq first would list two reads.
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
        py::object answer = input_info_gate(reads, agent, group->skill, py::str(group->path));
        if (!answer.is_none()) return answer;
    }
    return py::none();
}

// Runs the pre-context gate against the live recorded sets, for a one-off check outside
// missing_reads.
py::object _pre_context_error(Travenor& self, const py::str& agent, const py::str& skill, const py::str& scope) {
    return pre_context_gate(self, recorded_reads(self), agent, skill, scope);
}

// The same one-off check for input info; both wrappers return None when the read is recorded.
py::object _input_info_read_error(Travenor& self, const py::str& agent, const py::str& skill, const py::str& scope) {
    return input_info_gate(recorded_reads(self), agent, skill, scope);
}

}  // namespace brenvik::travenor
