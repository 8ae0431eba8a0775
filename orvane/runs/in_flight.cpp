// Whether a launch of a case is still in flight: a second launch would put
// two runs into one case directory, each writing the other's files.
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/runs/batch_folder.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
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

namespace {

void note_in_flight(InFlight& flying, py::handle name, const LaunchState& state) {
    flying.names.append(name);
    if (state.untold) flying.untold.append(name);
}

InFlight in_flight_among(LaunchStates& states, const py::list& names) {
    InFlight flying;
    for (py::handle name : names) {
        LaunchState state = states.of(name);
        if (state.kind == Launch::in_flight) note_in_flight(flying, name, state);
    }
    return flying;
}

}  // namespace

InFlight launches_in_flight(Orvane& self, const py::str& agent, const py::str& skill, py::handle case_names) {
    LaunchStates states(self, agent, skill, false);
    return in_flight_among(states, distinct_names(agent, case_names));
}

void refuse_launch(const char* operation, const py::str& agent, const py::str& skill, const InFlight& flying) {
    raise(PyExc_RuntimeError, launch_in_flight_text(operation, agent, skill, flying));
}

void claim_cases_for_launch(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                            py::handle case_names) {
    py::list names = distinct_names(agent, case_names);
    {
        LaunchStates states(self, agent, skill, true);
        InFlight flying;
        std::vector<std::string> unstarted;
        for (py::handle name : names) {
            LaunchState state = states.of(name);
            if (state.kind == Launch::in_flight) {
                note_in_flight(flying, name, state);
                continue;
            }
            // A batch launch of the case that a stopped launcher left with its
            // record pending: that launcher is gone (this call holds the
            // case's lock), so the batch is given up before the case is
            // launched again, unless it starts first.
            std::optional<std::string> folder = states.batch_folder(name);
            if (folder && batch_record(*folder) == BatchRecord::pending) unstarted.push_back(*folder);
        }
        if (!flying.names.empty()) refuse_launch(operation, agent, skill, flying);
        bool started = false;
        for (const auto& folder : unstarted) started = !give_up_batch(folder) || started;
        if (!started) return;
    }
    // A batch began between the look and its giving up: its cases are in
    // flight now.
    LaunchStates again(self, agent, skill, true);
    InFlight flying = in_flight_among(again, names);
    if (!flying.names.empty()) refuse_launch(operation, agent, skill, flying);
}

}  // namespace brenvik::orvane
