// Binds the execution operations the build relies on; argument types are
// tested here.
#include "travenor/execution/execution.h"
#include "travenor/typed_args.h"

namespace brenvik::travenor {

void register_execution(TravenorClass& cls) {
    cls.def(
        "_supports_warm_start",
        [](Travenor& self, py::object agent, py::object skill) {
            py::str agent_text = str_arg(agent, "agent");
            return _supports_warm_start(self, agent_text, str_arg(skill, "skill"));
        },
        py::arg("agent"), py::arg("skill"));
    cls.def(
        "_no_workflow_error",
        [](Travenor& self, py::object tool_name) { return _no_workflow_error(self, str_arg(tool_name, "tool_name")); },
        py::arg("tool_name"));
}

}  // namespace brenvik::travenor
