// How the scenario engine reads Orvane's answer of how far the launch of
// each case has come (`_launch_states`), in one place: the run step and the
// re-analysis build read it alike. Orvane answers each case by the word of
// its kind and by `launched`, whether its launch went through: the engine
// takes `launched` as given and reads the word as its kind's row in
// common/launch_kinds.h has it, so that nothing here decides again what
// Orvane decided.
#pragma once

#include "common/launch_kinds.h"
#include "common/py.h"

namespace brenvik::travenor {

struct LaunchAnswer {
    LaunchReading reading;
    // Orvane's `launched`: its launch went through (its run went, goes or
    // was lost), and launching the case again would repeat it.
    bool launched;
};

// The answer `states` gives the case named `case_name`. A case it does not
// answer about was never launched; a word that is none of Orvane's is read
// as a launch in flight, which nothing launches again and a waiting
// monitor_run tells.
LaunchAnswer launch_answer_of(py::handle states, py::handle case_name);

}  // namespace brenvik::travenor
