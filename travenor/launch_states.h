// How the scenario engine reads Orvane's answer of how far the launch of
// each case has come (`_launch_states`), in one place: the run step and the
// re-analysis build read it alike.
#pragma once

#include "common/py.h"

namespace brenvik::travenor {

// `launch_failed`: Orvane's `not_launched` for a case whose last launch
// failed (its run recorded `fail`): nothing of it went, and a launch with
// the same inputs fails the same way.
enum class LaunchState { not_launched, launch_failed, starting, in_flight, ended, lost };

// The state Orvane's answer `states` gives the case named `case_name`. A
// case it does not answer about was never launched; a word it does not
// know is read as a launch in flight, which nothing launches again and a
// waiting monitor_run tells.
LaunchState launch_state_of(py::handle states, py::handle case_name);

// Whether a launch in that state went through: its run went, goes or was
// lost, and launching the case again repeats it.
bool went_through(LaunchState state);

}  // namespace brenvik::travenor
