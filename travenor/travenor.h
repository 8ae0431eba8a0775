// The Travenor scenario engine: the state every subsystem shares. Its
// operations live with their subsystem: scenarios/ (catalogue, payload
// checks, build gates, plan, the builds and the run-argument review), state/
// (workflow registry, recovery lookup and agent_state.json) and execution/
// (the engine's run-time side). It reaches its Orvane only
// through the instance it is given, by operation name (orvane_calls.h), and
// never imports brenvik.orvane. One call runs at a time.
#pragma once

#include <string>

#include "common/call_lock.h"
#include "common/py.h"
#include "common/safe_write.h"

namespace brenvik::travenor {

class Travenor {
public:
    // Stores the pair and reloads the workflow registry from the state file
    // (state/state_file.cpp).
    Travenor(py::object orvane, const py::str& work_dir);

    py::object orvane;              // the host's Orvane, held for the engine's life
    py::str work_dir;               // absolute and normalised; only places the state file
    py::str state_file;             // <work_dir>/agent_state.json
    py::dict workflows;             // workflow id -> record, in build order; never shrinks
    py::object active_workflow_id;  // a workflow id or None

    // Held by every bound method for its whole call (common/call_lock.h).
    // The calls a step makes on the Orvane go on to take that instance's
    // own lock, always in this order.
    CallLock call_lock{"Travenor"};

    // The state file as the engine last saw it hold its own state (read or
    // written), so a save need not parse it again before replacing it.
    std::string state_file_fs;
    FileIdentity state_known_good;
    // The file a load could not take in (unreadable, undecodable, no JSON
    // object, or a registry that is no object): kept aside before the first
    // save would overwrite it.
    bool state_file_unusable = false;
    FileIdentity state_unusable_identity;
};

using TravenorClass = py::class_<Travenor>;

}  // namespace brenvik::travenor
