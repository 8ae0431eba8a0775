// Binds the engine's constructor, its state attributes and the state
// operations under their exact names; argument types are tested here.
#include <memory>

#include "travenor/state/state.h"
#include "travenor/typed_args.h"

namespace brenvik::travenor {

void register_state(TravenorClass& cls) {
    cls.def(py::init([](py::object orvane, py::object work_dir) {
                py::str work_dir_text = str_arg(work_dir, "work_dir");
                return std::make_unique<Travenor>(std::move(orvane), work_dir_text);
            }),
            py::arg("orvane"), py::arg("work_dir"));
    cls.def_readonly("orvane", &Travenor::orvane);
    cls.def_readonly("work_dir", &Travenor::work_dir);
    cls.def_readonly("state_file", &Travenor::state_file);
    cls.def_readwrite("workflows", &Travenor::workflows);
    cls.def_readwrite("active_workflow_id", &Travenor::active_workflow_id);

    cls.def("_load_state", [](Travenor& self) { _load_state(self); });
    cls.def(
        "_is_resumable", [](Travenor& self, py::object workflow) { return _is_resumable(self, workflow); },
        py::arg("workflow"));
    cls.def("_save_state", [](Travenor& self) { _save_state(self); });
    cls.def("_active_workflow", [](Travenor& self) { return _active_workflow(self); });
    cls.def(
        "_recovery_source",
        [](Travenor& self, py::object agent, py::object skill) {
            py::str agent_text = str_arg(agent, "agent");
            return _recovery_source(self, agent_text, str_arg(skill, "skill"));
        },
        py::arg("agent"), py::arg("skill"));
}

}  // namespace brenvik::travenor
