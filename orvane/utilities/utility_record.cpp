// The utility records of the audit file. The record is added to the
// document as it is on disk right now, so what other writers added since
// survives.
#include "common/errors.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/utilities/utilities.h"

namespace brenvik::orvane {

void _record_workflow_utility(Orvane& self, const py::str& sample_name, const py::dict& record) {
    py::dict workflow = _load_workflow(self);
    if (!workflow.contains("utilities")) workflow["utilities"] = py::dict();
    py::object utilities = workflow["utilities"];
    if (!is_dict(utilities)) raise(PyExc_ValueError, "Workflow audit document `utilities` must be an object.");
    // A record already stored under the name is replaced in its place.
    utilities[sample_name] = record;
    _save_workflow(self, workflow);
}

}  // namespace brenvik::orvane
