// What each kind of launch state means to its readers, and the answer of
// `_launch_states`, which the scenario engine's run steps read.
#include <vector>

#include "common/args.h"
#include "common/values.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {

bool can_be_judged(const LaunchState& state) {
    return state.kind == Launch::ended || (state.kind == Launch::not_launched && state.marker_alone);
}

bool is_in_flight(Launch kind) {
    return kind == Launch::being_launched || kind == Launch::adoptable || kind == Launch::in_flight;
}

bool went_through(Launch kind) {
    return is_in_flight(kind) || kind == Launch::ended || kind == Launch::ended_unrecorded || kind == Launch::lost;
}

bool to_adopt(Launch kind) { return kind == Launch::adoptable || kind == Launch::ended_unrecorded; }

const char* launch_word(Launch kind) {
    switch (kind) {
        case Launch::not_launched:
            return "not_launched";
        case Launch::launch_failed:
            return "launch_failed";
        case Launch::launch_not_through:
            return "launch_not_through";
        case Launch::batch_not_handed_over:
            return "batch_not_handed_over";
        case Launch::batch_given_up:
            return "batch_given_up";
        case Launch::starting:
            return "starting";
        case Launch::being_launched:
            return "being_launched";
        case Launch::adoptable:
            return "adoptable";
        case Launch::in_flight:
            return "in_flight";
        case Launch::ended_unrecorded:
            return "ended_unrecorded";
        case Launch::ended:
            return "ended";
        case Launch::lost:
            return "lost";
    }
    // Past the last kind: where a walk over every kind ends.
    return nullptr;
}

py::dict _launch_states(Orvane& self, const py::str& agent, const py::str& skill, const py::list& case_names) {
    py::list listed = list_snapshot(case_names);
    for (py::handle name : listed) typed_arg<py::str>(name, "case_name");
    py::list names = distinct_names(agent, listed);
    std::vector<LaunchState> found;
    py::list being_launched;
    {
        LaunchStates states(self, agent, skill, false);
        states.ask_together(names);
        for (py::handle name : names) {
            found.push_back(states.of(name));
            if (found.back().kind == Launch::being_launched) being_launched.append(name);
        }
    }
    // A launch another process is making now may yet fail: what it came to
    // is the answer, once it is through (a launch that takes longer stays
    // in flight).
    if (!being_launched.empty()) {
        await_launches(self, being_launched);
        LaunchStates again(self, agent, skill, false);
        for (size_t index = 0; index < found.size(); ++index) {
            if (found[index].kind == Launch::being_launched) found[index] = again.of(names[index]);
        }
    }
    py::dict answers;
    for (size_t index = 0; index < found.size(); ++index) {
        py::dict answer;
        answer["state"] = launch_word(found[index].kind);
        answer["launched"] = py::bool_(went_through(found[index].kind));
        answer["run_status"] = found[index].run_status;
        answers[names[index]] = answer;
    }
    return answers;
}

}  // namespace brenvik::orvane
