#include "travenor/launch_states.h"

#include "common/values.h"

namespace brenvik::travenor {

LaunchState launch_state_of(py::handle states, py::handle case_name) {
    py::object answer = dict_get(states, case_name);
    if (!is_dict(answer)) return LaunchState::not_launched;
    py::object word = dict_get(answer, py::str("state"));
    if (equals(word, "not_launched")) {
        return equals(dict_get(answer, py::str("run_status")), "fail") ? LaunchState::launch_failed
                                                                       : LaunchState::not_launched;
    }
    if (equals(word, "starting")) return LaunchState::starting;
    if (equals(word, "ended")) return LaunchState::ended;
    if (equals(word, "lost")) return LaunchState::lost;
    return LaunchState::in_flight;
}

bool went_through(LaunchState state) {
    return state == LaunchState::in_flight || state == LaunchState::ended || state == LaunchState::lost;
}

}  // namespace brenvik::travenor
