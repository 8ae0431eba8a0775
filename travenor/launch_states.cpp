#include "travenor/launch_states.h"

#include "common/values.h"

namespace brenvik::travenor {
namespace {

struct Reading {
    const char* word;
    LaunchState state;
};

// Every word Orvane answers, with what it means here.
constexpr Reading kReadings[] = {
    {"not_launched", LaunchState::not_launched},
    {"launch_failed", LaunchState::launch_failed},
    {"launch_not_through", LaunchState::not_through},
    {"batch_not_handed_over", LaunchState::not_through},
    {"batch_given_up", LaunchState::not_through},
    {"starting", LaunchState::starting},
    {"being_launched", LaunchState::in_flight},
    {"adoptable", LaunchState::in_flight},
    {"in_flight", LaunchState::in_flight},
    {"ended_unrecorded", LaunchState::ended},
    {"ended", LaunchState::ended},
    {"lost", LaunchState::lost},
};

}  // namespace

LaunchState launch_state_of(py::handle states, py::handle case_name) {
    py::object answer = dict_get(states, case_name);
    if (!is_dict(answer)) return LaunchState::not_launched;
    py::object word = dict_get(answer, py::str("state"));
    for (const Reading& reading : kReadings) {
        if (equals(word, reading.word)) return reading.state;
    }
    return LaunchState::in_flight;
}

bool went_through(LaunchState state) {
    return state == LaunchState::in_flight || state == LaunchState::ended || state == LaunchState::lost;
}

}  // namespace brenvik::travenor
