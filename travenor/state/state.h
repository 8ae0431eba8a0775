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

// What a new build of a pair would retry: `source`, the failed workflow
// (None for new work), found through re-analyses and through workflows that
// never ended; and among those, the ones that ran steps before a later
// build aborted them, whose attempts count.
struct RecoveryLookup {
    py::object source;
    py::list unfinished_attempts;
};
RecoveryLookup look_up_recovery(Travenor& self, const py::str& agent, const py::str& skill);
// The new build's attempt number: 1 for new work, else one past the highest
// attempt of the work it retries, each taken as an int (a record without one
// counts as 1; one that is no number raises).
py::int_ next_recovery_attempt(const RecoveryLookup& lookup);

// Marks the active workflow "aborted", stores `record` under `workflow_id`
// as the active workflow and saves the state file. Returns the aborted
// workflow's id, or None. When the save fails, the registry and the pointer
// are put back as they were and the error propagates.
py::object store_active_workflow(Travenor& self, const py::str& workflow_id, const py::dict& record);

void register_state(TravenorClass& cls);

}  // namespace brenvik::travenor
