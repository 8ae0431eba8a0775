// The utility records of the audit file: one locked read-modify-write, so
// what other writers added since survives.
#include "common/errors.h"
#include "common/json.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/utilities/utilities.h"

namespace brenvik::orvane {

void _record_workflow_utility(Orvane& self, const py::str& sample_name, const py::dict& record, DurableCommit* commit) {
    // In the plain form the file will hold, at its depth under `utilities`,
    // before the lock is taken.
    py::object plain = plain_json_value(record, 2);
    // It changes no case entry.
    update_workflow(self, {[sample_name, plain](py::dict& workflow) {
                        if (!workflow.contains("utilities")) workflow["utilities"] = py::dict();
                        py::object utilities = workflow["utilities"];
                        if (!is_dict(utilities)) {
                            raise(PyExc_ValueError, "Workflow audit document `utilities` must be an object.");
                        }
                        // A record already stored under the name is replaced in its place.
                        utilities[sample_name] = plain;
                    }},
                    commit);
}

}  // namespace brenvik::orvane
