// Binds the engine's constructor, its state attributes and the state
// operations under their exact names; def_checked tests the argument types.
#include "common/binding.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {

// Each member is bound under the name the host uses. def_checked_init builds the engine through
// create_travenor, which reads the state file while it constructs.
void register_state(TravenorClass& cls) {
    def_checked_init(cls, &create_travenor, py::arg("orvane"), py::arg("work_dir"),
                     py::doc("Travenor(orvane, work_dir): the engine over `orvane`, the Orvane instance it calls, "
                             "its workflows reloaded from <work_dir>/agent_state.json (a file it cannot read holds "
                             "none)."));
    // orvane, work_dir and state_file are set once, in the constructor, so they are exposed
    // read-only.
    cls.def_readonly("orvane", &Travenor::orvane, py::doc("The Orvane instance whose operations the steps call."));
    cls.def_readonly("work_dir", &Travenor::work_dir, py::doc("The working directory, absolute and normalised."));
    cls.def_readonly("state_file", &Travenor::state_file, py::doc("The state file: <work_dir>/agent_state.json."));
    def_attribute(cls, "workflows", &Travenor::workflows,
                  py::doc("Workflow id -> workflow record, in build order; saved in the state file."));
    def_attribute(cls, "active_workflow_id", &Travenor::active_workflow_id,
                  py::doc("The active workflow's id, or None."));

    def_checked(cls, "_load_state", &_load_state);
    def_checked(cls, "_is_resumable", &_is_resumable, py::arg("workflow"));
    def_checked(cls, "_save_state", &_save_state);
    def_checked(cls, "_active_workflow", &_active_workflow);
    // _recovery_source returns only the lookup's source: the failed workflow a new build of this
    // agent and skill would retry, or None for new work. It leaves out the unfinished attempts
    // that next_recovery_attempt also weighs.
    def_checked(cls, "_recovery_source", &_recovery_source, py::arg("agent"), py::arg("skill"));
}

}  // namespace brenvik::travenor
