// The run tool's last check before execution: the arguments it received must
// be exactly those of the active workflow that the calling agent reviewed,
// so nothing runs that was not built and shown.
#include <optional>

#include "common/numbers.h"
#include "common/values.h"
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

bool is_number(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

// The members of a mapping as the host's json reads them: through items(),
// which a dict subclass may override.
py::list members(py::handle mapping) {
    if (!PyDict_CheckExact(mapping.ptr())) return list_snapshot(mapping.attr("items")());
    PyObject* items = PyDict_Items(mapping.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

bool same_value(py::handle left, py::handle right);

// Two dicts: the same keys with equal values, in any order.
bool same_mapping(py::handle left, py::handle right) {
    py::list left_members = members(left);
    py::dict right_members;
    for (py::handle member : members(right)) right_members[member[py::int_(0)]] = member[py::int_(1)];
    if (left_members.size() != right_members.size()) return false;
    for (py::handle member : left_members) {
        py::object key = member[py::int_(0)];
        if (!right_members.contains(key) || !same_value(member[py::int_(1)], right_members[key])) return false;
    }
    return true;
}

// Two lists: the same length with equal elements.
bool same_list(py::handle left, py::handle right) {
    py::list left_items = list_snapshot(left), right_items = list_snapshot(right);
    if (left_items.size() != right_items.size()) return false;
    for (size_t index = 0; index < left_items.size(); ++index) {
        if (!same_value(left_items[index], right_items[index])) return false;
    }
    return true;
}

// Whether two values are equal when either is text, a number or None
// (nothing when neither is).
std::optional<bool> same_scalar(py::handle left, py::handle right) {
    if (is_str(left) || is_str(right)) {
        return is_str(left) && is_str(right) && PyUnicode_Compare(left.ptr(), right.ptr()) == 0;
    }
    if (is_number(left) || is_number(right)) {
        return is_number(left) && is_number(right) && compare_numbers(left, right, Py_EQ);
    }
    if (left.is_none() || right.is_none()) return left.is_none() && right.is_none();
    return std::nullopt;
}

// Equality of JSON values: the same text; the same keys with equal values in
// any order; the same length with equal elements; the same numeric value (a
// bool counts as 0 or 1, an int equals its float); None only None. Any other
// value equals nothing. It descends only while both sides are containers, so
// no deeper than the stored payload, whose depth the JSON writer bounded.
bool same_value(py::handle left, py::handle right) {
    if (auto scalars = same_scalar(left, right)) return *scalars;
    if (is_dict(left) && is_dict(right)) return same_mapping(left, right);
    if (PyList_Check(left.ptr()) && PyList_Check(right.ptr())) return same_list(left, right);
    return false;
}

}  // namespace

py::object validate_run_arguments(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                                  const py::dict& payload) {
    py::object workflow = _active_workflow(self);
    if (workflow.is_none()) return _no_workflow_error(self, py::str("run_workflow"));
    py::dict record = py::reinterpret_borrow<py::dict>(workflow);
    py::object fault = record_fault(self, record, RecordUse::in_pass);
    if (!fault.is_none()) return damaged_record_report(self, record, py::str("run_workflow"), fault);
    py::object reviewed[] = {workflow[py::str("scenario")], workflow[py::str("agent")], workflow[py::str("skill")],
                             workflow[py::str("payload")]};
    if (same_value(scenario, reviewed[0]) && same_value(agent, reviewed[1]) && same_value(skill, reviewed[2]) &&
        same_value(payload, reviewed[3])) {
        return py::none();
    }
    py::dict response;
    response["status"] = "workflow_review_error";
    response["error_scope"] = "run_arguments";
    response["message"] = "`run_workflow` arguments do not exactly match the validated workflow.";
    response["required_action"] =
        "Use the exact `run_arguments` returned by the latest successful `verify_workflow`. If the payload needs any "
        "change, call `verify_workflow` again and review its new return before running.";
    return response;
}

}  // namespace brenvik::travenor
