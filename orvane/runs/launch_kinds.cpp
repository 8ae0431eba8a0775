// What each kind of launch state means to Orvane's readers, as its row in
// common/launch_kinds.h has it, and the answer of `_launch_states`, which
// the scenario engine reads.
#include <vector>

#include "common/args.h"
#include "common/values.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {

bool can_be_judged(const LaunchState& state) {
    return state.kind == Launch::ended || (state.kind == Launch::not_launched && state.marker_alone);
}

bool is_in_flight(Launch kind) { return launch_kind(kind).in_flight(); }

bool to_adopt(Launch kind) { return launch_kind(kind).to_adopt(); }

py::dict launch_answer(Launch kind, py::handle run_status) {
    const LaunchKind& row = launch_kind(kind);
    py::dict answer;
    answer["state"] = row.word;
    answer["launched"] = py::bool_(row.went_through());
    answer["run_status"] = run_status;
    return answer;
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
        answers[names[index]] = launch_answer(found[index].kind, found[index].run_status);
    }
    return answers;
}

}  // namespace brenvik::orvane
