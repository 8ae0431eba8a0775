// Engine state: the workflow registry, the active-workflow pointer and the
// state file agent_state.json that persists both across restarts.
#pragma once

#include "common/py.h"
#include "travenor/travenor.h"

namespace brenvik::travenor {

// State file (state_file.cpp). The engine is made by create_travenor, which
// stores the pair and reloads the registry from the state file.
Travenor create_travenor(py::object orvane, const py::str& work_dir);
void _load_state(Travenor& self);
bool _is_resumable(Travenor& self, py::handle workflow);
void _save_state(Travenor& self);

// Registry (registry.cpp).
py::object _active_workflow(Travenor& self);
py::object _recovery_source(Travenor& self, const py::str& agent, const py::str& skill);

void register_state(TravenorClass& cls);

}  // namespace brenvik::travenor
