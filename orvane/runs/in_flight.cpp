// Whether a launch of a case is still in flight: a second launch would put
// two runs into one case directory, each writing the other's files.
#include "common/errors.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/runs.h"
#include "orvane/validation/lifecycle_responses.h"

namespace brenvik::orvane {
namespace {

// The distinct exact names of `case_names`, each in its first place: a name
// listed twice is one case, whose second run follows the first. The audit
// trail knows a case by its full name only, which a caller may shorten.
py::list distinct_names(const py::str& agent, py::handle case_names) {
    py::list names;
    py::set seen;
    for (py::handle listed : list_snapshot(case_names)) {
        if (!is_str(listed)) continue;
        py::str name = full_case_name(agent, py::reinterpret_borrow<py::str>(listed));
        if (seen.contains(name)) continue;
        seen.add(name);
        names.append(name);
    }
    return names;
}

py::list in_flight_among(LaunchStates& states, const py::list& names) {
    py::list flying;
    for (py::handle name : names) {
        if (states.of(name).kind == Launch::in_flight) flying.append(name);
    }
    return flying;
}

[[noreturn]] void refuse(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                         const py::list& flying) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    raise(PyExc_RuntimeError, cat(launch_in_flight_message(operation, flying), " ",
                                  launch_in_flight_action(agent, skill, flying, knows_its_jobs(skill_obj))));
}

}  // namespace

py::list launches_in_flight(Orvane& self, const py::str& agent, const py::str& skill, py::handle case_names) {
    LaunchStates states(self, agent, skill, false);
    return in_flight_among(states, distinct_names(agent, case_names));
}

void refuse_launches_in_flight(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                               py::handle case_names) {
    py::list names = distinct_names(agent, case_names);
    py::list flying;
    {
        LaunchStates states(self, agent, skill, true);
        flying = in_flight_among(states, names);
        if (flying.empty()) {
            // Batch launches of these cases that stopped launchers left
            // unstarted: their launchers are gone (this call holds the cases'
            // locks), so each is given up now, or found started after all.
            bool started = false;
            for (py::handle name : names) {
                LaunchState state = states.of(name);
                std::optional<std::string> folder = states.batch_folder(name);
                if (state.kind != Launch::in_flight && folder && batch_record(*folder) == BatchRecord::pending &&
                    !give_up_batch(*folder)) {
                    started = true;
                }
            }
            if (!started) return;
        }
    }
    if (flying.empty()) {
        LaunchStates again(self, agent, skill, true);
        flying = in_flight_among(again, names);
        if (flying.empty()) return;
    }
    refuse(self, operation, agent, skill, flying);
}

}  // namespace brenvik::orvane
