// The exact calls of a workflow's steps, derived from the record alone: the
// current phase, its skill and bound cases, and the run, monitor, analyze and
// dependent set_skill_inputs calls. Each is derived once and stored as the
// expected call, so the hand-driven path and the executor run the same call.
#include <algorithm>

#include "common/args.h"
#include "common/errors.h"
#include "common/recovery.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// mapping[key] as the host subscribes: KeyError(key) for a missing key, a
// TypeError for a value that holds no items.
py::object item(py::handle mapping, const char* key) {
    return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

// {"agent", "skill", "case_names"} of the current phase.
py::dict phase_case_arguments(Travenor& self, const py::dict& workflow) {
    py::dict arguments;
    arguments["agent"] = item(workflow, "agent");
    arguments["skill"] = _phase_skill(self, workflow);
    arguments["case_names"] = _phase_case_names(self, workflow);
    return arguments;
}

}  // namespace

PhaseKeys phase_keys(py::handle phase) {
    if (equals(phase, kPrereqPhase)) return {kPrereqCasesKey, kPrereqBindingKey};
    if (equals(phase, kMainPhase)) return {kCasesKey, kMainBindingKey};
    // As a lookup in PHASE_KEYS: an unhashable phase is a TypeError.
    if (PyObject_Hash(phase.ptr()) == -1) throw py::error_already_set();
    PyErr_SetObject(PyExc_KeyError, py::make_tuple(phase).ptr());
    throw py::error_already_set();
}

py::object _phase(Travenor&, const py::dict& workflow) {
    return dict_get(workflow, py::str("phase"), py::str(kMainPhase));
}

py::object _phase_skill(Travenor& self, const py::dict& workflow) {
    return item(workflow, equals(_phase(self, workflow), kPrereqPhase) ? "prereq_skill" : "skill");
}

py::object _phase_case_names(Travenor& self, const py::dict& workflow) {
    PhaseKeys keys = phase_keys(_phase(self, workflow));
    return item(item(workflow, "bindings"), keys.binding);
}

bool _monitor_wait(Travenor& self, const py::dict& workflow) {
    PhaseKeys keys = phase_keys(_phase(self, workflow));
    // The payload decides, not the bound names: one configured case is
    // waited for, a batch is only looked at.
    return py::len(item(item(workflow, "payload"), keys.cases)) == 1;
}

py::dict _run_call(Travenor& self, const py::dict& workflow) {
    return tool_call(py::str("run"), phase_case_arguments(self, workflow));
}

py::dict _monitor_call(Travenor& self, const py::dict& workflow) {
    // Every bound case, also those already finished: the same call each
    // time, which re-monitors the whole phase.
    py::dict arguments = phase_case_arguments(self, workflow);
    arguments["wait"] = py::bool_(_monitor_wait(self, workflow));
    return tool_call(py::str("monitor_run"), arguments);
}

py::dict _analyze_call(Travenor& self, const py::dict& workflow, const py::list& case_names) {
    py::dict arguments;
    arguments["agent"] = item(workflow, "agent");
    arguments["skill"] = _phase_skill(self, workflow);
    arguments["case_names"] = case_names;
    return tool_call(py::str("analyze"), arguments);
}

py::dict _dependent_inputs_call(Travenor& self, const py::dict& workflow) {
    py::object prereq_names = item(item(workflow, "bindings"), kPrereqBindingKey);
    py::list cases = _input_cases(self, typed_arg<py::list>(item(item(workflow, "payload"), kCasesKey), "cases"));
    const size_t name_count = py::len(prereq_names);
    if (name_count == 0 && !cases.empty()) {
        raise(PyExc_IndexError, "no prerequisite case is bound for the selected skill's cases");
    }
    // One prerequisite case serves every case; several pair up by position,
    // as the prerequisite phase configured them in payload order.
    const size_t paired = name_count == 1 ? cases.size() : std::min(name_count, cases.size());
    for (size_t index = 0; index < paired; ++index) {
        py::object name = prereq_names[py::int_(name_count == 1 ? 0 : index)];
        cases[index][py::str("prereq_case_name")] = name;
    }
    py::dict arguments;
    arguments["agent"] = item(workflow, "agent");
    arguments["skill"] = item(workflow, "skill");
    arguments["cases"] = cases;
    return tool_call(py::str("set_skill_inputs"), arguments);
}

}  // namespace brenvik::travenor
