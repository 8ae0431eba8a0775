// The workflow registry: the active workflow, the recovery lookup that tells
// a new build whether it retries the pair's failed work, and the storing of
// a newly built workflow as the active one.
#include "common/cleanup.h"
#include "common/numbers.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

bool is_same_text(py::handle value, const py::str& text) { return is_str(value) && text.equal(value); }

bool is_pair_record(py::handle record, const py::str& agent, const py::str& skill) {
    return is_dict(record) && is_same_text(dict_get(record, py::str("agent")), agent) &&
           is_same_text(dict_get(record, py::str("skill")), skill);
}

// A workflow still active, or aborted by a later build, never reached an
// outcome: it neither completed nor failed the pair's work.
bool has_ended(py::handle record) {
    py::object status = dict_get(record, py::str("status"));
    return !equals(status, "active") && !equals(status, "aborted");
}

// The record's attempt number taken as an int, 1 when it has none.
py::int_ attempt_of(py::handle record) {
    PyObject* found = PyDict_GetItemWithError(record.ptr(), py::str("recovery_attempt").ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::int_(1);
    }
    PyObject* number = PyNumber_Long(found);
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(number);
}

}  // namespace

py::object _active_workflow(Travenor& self) {
    if (self.active_workflow_id.is_none()) return py::none();
    // The pointer may outlive its record's activity: only a record that is
    // still "active" counts, and the pointer itself is left to its owners.
    py::object record = dict_get(self.workflows, self.active_workflow_id);
    if (is_dict(record) && equals(dict_get(record, py::str("status")), "active")) return record;
    return py::none();
}

RecoveryLookup look_up_recovery(Travenor& self, const py::str& agent, const py::str& skill) {
    // Newest first, by registry (build) order. Neither a re-analysis nor a
    // workflow that never ended decides: otherwise re-analysing, or building
    // twice before running, would turn failed work into new work and reset
    // its attempt count.
    RecoveryLookup lookup{py::none(), py::list()};
    py::list records = list_snapshot(self.workflows.attr("values")());
    for (size_t index = records.size(); index-- > 0;) {
        py::object record = records[index];
        if (!is_pair_record(record, agent, skill)) continue;
        if (equals(dict_get(record, py::str("scenario")), kReanalyzeScenario)) continue;
        if (!has_ended(record)) {
            if (truthy(dict_get(record, py::str("history")))) lookup.unfinished_attempts.append(record);
            continue;
        }
        if (equals(dict_get(record, py::str("pause_reason")), kPauseRecoveryRequired)) lookup.source = record;
        break;
    }
    return lookup;
}

py::int_ next_recovery_attempt(const RecoveryLookup& lookup) {
    if (lookup.source.is_none()) return py::int_(1);
    // A retry that ran steps before a later build aborted it used its
    // attempt, so the next one counts past it.
    py::int_ highest = attempt_of(lookup.source);
    for (py::handle record : lookup.unfinished_attempts) {
        py::int_ attempt = attempt_of(record);
        if (compare_numbers(attempt, highest, Py_GT)) highest = attempt;
    }
    PyObject* next = PyNumber_Add(highest.ptr(), py::int_(1).ptr());
    if (next == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(next);
}

py::object _recovery_source(Travenor& self, const py::str& agent, const py::str& skill) {
    return look_up_recovery(self, agent, skill).source;
}

py::object store_active_workflow(Travenor& self, const py::str& workflow_id, const py::dict& record) {
    py::object previous = _active_workflow(self);
    py::object previous_pointer = self.active_workflow_id;
    py::object previous_status, aborted_id = py::none();
    if (!previous.is_none()) {
        previous_status = previous[py::str("status")];
        aborted_id = dict_get(previous, py::str("workflow_id"), previous_pointer);
        previous[py::str("status")] = "aborted";
    }
    self.workflows[workflow_id] = record;
    self.active_workflow_id = workflow_id;
    bool saved = false;
    run_then_cleanup(
        [&] {
            _save_state(self);
            saved = true;
        },
        [&] {
            if (saved) return;
            // A caller told that the build failed must find the
            // registry as it was: no unreviewed workflow active,
            // the previous one still active.
            if (PyDict_DelItem(self.workflows.ptr(), workflow_id.ptr()) != 0) {
                throw py::error_already_set();
            }
            self.active_workflow_id = previous_pointer;
            if (!previous.is_none()) previous[py::str("status")] = previous_status;
        });
    return aborted_id;
}

}  // namespace brenvik::travenor
