// missing_reads: every metadata read that a build of a request still needs,
// not only the first that its refusal names. It is the MCP server's hook: it
// counts the reads as the server records them, through _read_metadata
// (metadata_reads.cpp). The build's own gates find them, in the build's
// order, run against copies of the read-tracking sets: after each refusal
// the copies get what the read it names records (record_read), and the
// gates run again, until every one passes. So no read is listed that an
// earlier one in the list records.
#include <vector>

#include "common/errors.h"
#include "common/values.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/scenarios/workflow_build.h"

namespace brenvik::travenor {
namespace {

py::object set_copy(py::handle reads) {
    PyObject* copy = PySet_New(reads.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

ReadSets copied(const ReadSets& reads) {
    return {set_copy(reads.pre_context), set_copy(reads.input_info), set_copy(reads.advanced_parameters)};
}

// The advanced-parameter gates of the groups that set any, in the build's
// group order; a case list of any other shape sets none (the build refuses
// it first).
py::object advanced_gate_refusal(const ReadSets& reads, const py::str& agent, const std::vector<Group>& groups,
                                 const py::dict& payload) {
    for (const Group& group : groups) {
        if (!sets_advanced_parameters(dict_get(payload, py::str(group.key)))) continue;
        py::object answer = advanced_parameters_gate(reads, agent, group.skill, advanced_parameters_path(group.key));
        if (!answer.is_none()) return answer;
    }
    return py::none();
}

}  // namespace

py::list missing_reads(Travenor& self, const py::str& agent, const py::str& skill, const py::dict& payload) {
    SkillObjects objects = via_orvane::_get_agent_skill_objs(self, agent, skill);
    Nullable<py::str> prereq_skill = prerequisite_name(via_skill::get_prereq_skill(objects.skill));
    std::vector<Group> groups = payload_groups(skill, prereq_skill);
    py::dict request = copy_items(payload);
    ReadSets reads = copied(recorded_reads(self));
    py::list calls;
    // Each read marks the pair its gate tests: three gates a group at most.
    for (size_t round = 0; round < 3 * groups.size(); ++round) {
        py::object refusal = read_gate_refusal(self, reads, agent, groups);
        if (refusal.is_none()) refusal = advanced_gate_refusal(reads, agent, groups, request);
        if (refusal.is_none()) break;
        py::object call = refusal[py::str("next_tool_call")];
        calls.append(call);
        py::object arguments = call[py::str("arguments")];
        record_read(self, reads, py::str(call[py::str("tool")]), py::str(arguments[py::str("agent")]),
                    py::str(arguments[py::str("skill")]));
    }
    return calls;
}

}  // namespace brenvik::travenor
