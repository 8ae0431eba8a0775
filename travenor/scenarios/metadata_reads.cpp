// The metadata reads a build demands, made through the engine: the MCP
// server serves its read tools here, and what a read counts for at the read
// gates is one rule (record_read), which the list of the reads a build
// still needs marks its reads with too. So the server's records and that
// list cannot disagree. The one read the engine grants without a read, the
// warm start's, is recorded here too (grant_warm_start_read).
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// The read-tracking set that a read by `tool` fills.
const py::object& tracking_set(const ReadSets& reads, const py::str& tool) {
    if (equals(tool, "get_pre_context")) return reads.pre_context;
    if (equals(tool, "get_skill_input_info")) return reads.input_info;
    if (equals(tool, "get_skill_advanced_parameters")) return reads.advanced_parameters;
    raise(PyExc_ValueError, cat("Unsupported metadata read `", shown_text(tool), "`."));
}

// Orvane's answer to the read. The answer about a skill's input information
// carries its prerequisite's as `prereq_input_info`: the scenario notes have
// the prerequisite cases built from it.
py::object orvane_read(Travenor& self, const py::str& tool, const py::str& agent, const py::str& skill) {
    if (equals(tool, "get_pre_context")) return via_orvane::get_pre_context(self, agent, skill);
    if (equals(tool, "get_skill_advanced_parameters")) {
        return via_orvane::get_skill_advanced_parameters(self, agent, skill);
    }
    py::object answer = via_orvane::get_skill_input_info(self, agent, skill);
    py::object prereq_skill = answer[py::str("prereq_skill")];
    if (truthy(prereq_skill)) {
        answer[py::str("prereq_input_info")] =
            via_orvane::get_skill_input_info(self, agent, prereq_skill)[py::str("input_info")];
    }
    return answer;
}

}  // namespace

void record_read(Travenor& self, const ReadSets& reads, const py::str& tool, const py::str& agent,
                 const py::str& skill) {
    const py::object& pairs = tracking_set(reads, tool);
    via_orvane::add_pair(pairs, agent, skill);
    if (equals(tool, "get_pre_context")) return;
    // The answer about a skill's inputs or advanced parameters carries its
    // prerequisite's too, and counts as that read.
    py::object prereq_skill = via_skill::get_prereq_skill(via_orvane::_get_agent_skill_objs(self, agent, skill).skill);
    if (truthy(prereq_skill)) via_orvane::add_pair(pairs, agent, prereq_skill);
}

void grant_warm_start_read(Travenor& self, const py::str& agent, const py::str& skill) {
    via_orvane::add_pair(recorded_reads(self).advanced_parameters, agent, skill);
}

py::object _read_metadata(Travenor& self, const py::str& tool, const py::str& agent, const py::str& skill) {
    ReadSets reads = recorded_reads(self);
    tracking_set(reads, tool);  // an unsupported read is refused before any is made
    py::object answer = orvane_read(self, tool, agent, skill);
    record_read(self, reads, tool, agent, skill);
    return answer;
}

}  // namespace brenvik::travenor
