// The advanced-parameter step between a phase's configuration and its run:
// the payload's advanced parameters, and the warm start that a skill offering
// it gets automatically. A batch runs its cases one after another in bound
// order, so a case may start from the one before it when both reuse the same
// prerequisite case.
#include <algorithm>

#include "common/args.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// The prerequisite case of each bound case, by position; empty when the
// bound prerequisite names do not pair with them (none, or another count).
py::list case_prereq_names(const py::dict& workflow, const py::list& bound_case_names) {
    py::object bindings = dict_get(workflow, py::str("bindings"), py::dict());
    py::list prereq_names = list_snapshot(bindings.attr("get")(kPrereqBindingKey, py::list()));
    py::list paired;
    if (prereq_names.size() == 1) {
        for (size_t index = 0; index < bound_case_names.size(); ++index) paired.append(prereq_names[0]);
    } else if (prereq_names.size() == bound_case_names.size()) {
        paired = prereq_names;
    }
    return paired;
}

bool equals_by_python(py::handle left, py::handle right) {
    int equal = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// Lays a payload case's advanced parameters over the case's automatic
// updates, in the payload's order; a replaced value keeps its place.
void lay_over(py::dict& updates_by_case, py::handle case_name, py::handle advanced) {
    if (!updates_by_case.contains(case_name)) updates_by_case[case_name] = py::dict();
    py::dict updates = updates_by_case[case_name];
    for (py::handle member : list_snapshot(advanced.attr("items")())) {
        updates[member[py::int_(0)]] = member[py::int_(1)];
    }
}

}  // namespace

py::dict _warm_start_updates(Travenor& self, const py::dict& workflow, const py::list& bound_case_names) {
    py::object agent_value = required_item(workflow, "agent");
    py::object skill_value = _phase_skill(self, workflow);
    py::dict updates;
    if (bound_case_names.size() < 2) return updates;
    py::str agent = typed_arg<py::str>(agent_value, "agent");
    py::str skill = typed_arg<py::str>(skill_value, "skill");
    if (!_supports_warm_start(self, agent, skill)) return updates;
    py::list prereqs = case_prereq_names(workflow, bound_case_names);
    // Each case starts from its immediate predecessor when both reuse the
    // same prerequisite case.
    for (size_t index = 1; index < prereqs.size(); ++index) {
        if (!equals_by_python(prereqs[index], prereqs[index - 1])) continue;
        py::dict chained;
        chained[kWarmStartParameter] = bound_case_names[index - 1];
        updates[bound_case_names[index]] = chained;
    }
    if (!updates.empty()) grant_warm_start_read(self, agent, skill);
    return updates;
}

py::object _advanced_call(Travenor& self, const py::dict& workflow, const py::list& bound_case_names) {
    PhaseKeys keys = phase_keys(_phase(self, workflow));
    py::list payload_cases = list_snapshot(required_item(workflow, "payload")[py::str(keys.cases)]);
    // Held whole: hashing a name runs the name's own code, which may change
    // the caller's list while it is walked.
    py::list names = list_snapshot(bound_case_names);
    // Before any payload value is read, so the read mark does not depend on them.
    py::dict updates_by_case = _warm_start_updates(self, workflow, names);
    // Payload cases and bound names pair by position; a case past the last
    // name is not read.
    const size_t paired = std::min(payload_cases.size(), names.size());
    py::list paired_cases = payload_cases[py::slice(0, static_cast<py::ssize_t>(paired), 1)];
    for (const AdvancedCase& entry : advanced_cases(paired_cases)) {
        lay_over(updates_by_case, names[entry.index], entry.block);
    }
    if (updates_by_case.empty()) return py::none();

    // In bound order, which is the order the batch runs them.
    py::list cases;
    for (py::handle case_name : names) {
        if (!updates_by_case.contains(case_name)) continue;
        py::dict update;
        update["case_name"] = case_name;
        update["updates"] = updates_by_case[case_name];
        cases.append(update);
    }
    py::dict arguments;
    arguments["agent"] = required_item(workflow, "agent");
    arguments["skill"] = _phase_skill(self, workflow);
    arguments["cases"] = cases;
    return tool_call(py::str("set_skill_advanced_parameters"), arguments);
}

}  // namespace brenvik::travenor
