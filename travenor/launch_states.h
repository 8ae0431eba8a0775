// How the scenario engine reads Orvane's answer of how far the launch of
// each case has come (`_launch_states`), in one place: the run step and the
// re-analysis build read it alike. Orvane answers each kind of launch state
// by its own word; each word is read here as what it means to the engine.
#pragma once

#include "common/py.h"

namespace brenvik::travenor {

enum class LaunchState {
    // "not_launched": never launched, or staged by nothing that recorded a
    // batch it could run in.
    not_launched,
    // "launch_failed": its last launch failed by itself; nothing of it went,
    // and a launch with the same inputs fails the same way.
    launch_failed,
    // "launch_not_through", "batch_not_handed_over", "batch_given_up": its
    // launch did not go through (its launcher stopped part-way, or its batch
    // was given up), nothing of it is going and nothing will begin it; a
    // launch of it runs it anew.
    not_through,
    // "starting": staged in a batch that stopped part-way and may still
    // begin, until the next launch of the case gives it up.
    starting,
    // "being_launched", "adoptable", "in_flight": a launch of it is being
    // made, or went through and its run may still be going.
    in_flight,
    // "ended", "ended_unrecorded": its run ended (the second's launcher died
    // before it recorded the launch, which the next monitor_run records).
    ended,
    // "lost": it was launched, and nothing of its run can still be going.
    lost,
};

// The state Orvane's answer `states` gives the case named `case_name`. A
// case it does not answer about was never launched; a word that is none of
// Orvane's is read as a launch in flight, which nothing launches again and
// a waiting monitor_run tells.
LaunchState launch_state_of(py::handle states, py::handle case_name);

// Whether a launch in that state went through: its run went, goes or was
// lost, and launching the case again repeats it.
bool went_through(LaunchState state);

}  // namespace brenvik::travenor
