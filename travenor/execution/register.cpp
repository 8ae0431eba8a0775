// Binds the execution operations the build relies on; def_checked tests the
// argument types here.
#include "common/binding.h"
#include "travenor/execution/execution.h"

namespace brenvik::travenor {

void register_execution(TravenorClass& cls) {
    def_checked(cls, "_supports_warm_start", &_supports_warm_start, py::arg("agent"), py::arg("skill"));
    def_checked(cls, "_no_workflow_error", &_no_workflow_error, py::arg("tool_name"));
}

}  // namespace brenvik::travenor
