// The workflow registry: the active workflow, and the recovery source that
// tells a new build whether it retries the pair's failed work.
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

bool is_same_text(py::handle value, const py::str& text) { return is_str(value) && text.equal(value); }

}  // namespace

py::object _active_workflow(Travenor& self) {
    if (self.active_workflow_id.is_none()) return py::none();
    // The pointer may outlive its record's activity: only a record that is
    // still "active" counts, and the pointer itself is left to its owners.
    py::object record = dict_get(self.workflows, self.active_workflow_id);
    if (is_dict(record) && equals(dict_get(record, py::str("status")), "active")) return record;
    return py::none();
}

py::object _recovery_source(Travenor& self, const py::str& agent, const py::str& skill) {
    // Only the pair's most recent record decides, by registry (build) order.
    py::list records = list_snapshot(self.workflows.attr("values")());
    for (size_t index = records.size(); index-- > 0;) {
        py::object record = records[index];
        if (!is_dict(record)) continue;
        if (!is_same_text(dict_get(record, py::str("agent")), agent) ||
            !is_same_text(dict_get(record, py::str("skill")), skill)) {
            continue;
        }
        if (equals(dict_get(record, py::str("pause_reason")), kPauseRecoveryRequired)) return record;
        return py::none();
    }
    return py::none();
}

}  // namespace brenvik::travenor
