// The LHS tool's arguments: a non-empty dictionary of named [lower, upper]
// ranges of finite numbers, and a positive sample count.
#include <cmath>

#include "common/errors.h"
#include "common/values.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

// int or float, and not bool (a bool is an int to the host).
bool is_number(py::handle value) {
    return !PyBool_Check(value.ptr()) && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()));
}

// An int beyond the double range has no finite double form: it counts as
// not finite rather than failing the check with an overflow.
bool is_finite_number(py::handle value) {
    double number = PyFloat_Check(value.ptr()) ? PyFloat_AsDouble(value.ptr()) : PyLong_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return std::isfinite(number);
}

bool greater(py::handle upper, py::handle lower) {
    int result = PyObject_RichCompareBool(upper.ptr(), lower.ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The one problem of a parameter's range, or None.
py::object range_problem(py::handle name, py::handle value) {
    py::str path = cat("`parameter_bounds.", name, "`");
    if (!PyList_Check(value.ptr())) {
        return cat(path, " must be a two-element list formatted as [lower_bound, upper_bound]");
    }
    py::list bounds = list_snapshot(value);
    if (bounds.size() != 2) {
        return cat(path, " must be a two-element list formatted as [lower_bound, upper_bound]");
    }
    py::list invalid;
    for (size_t index = 0; index < 2; ++index) {
        if (!is_number(bounds[index])) invalid.append(py::str(py::int_(index)));
    }
    if (!invalid.empty()) {
        return cat(path, " must contain only numbers; invalid list indexes: ", py::str(", ").attr("join")(invalid));
    }
    if (!is_finite_number(bounds[0]) || !is_finite_number(bounds[1])) {
        return cat(path, " must contain only finite numbers");
    }
    if (!greater(bounds[1], bounds[0])) return cat(path, " must have an upper bound greater than its lower bound");
    return py::none();
}

bool is_positive_count(py::handle value) {
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) return false;
    int result = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace

py::list validate_lhs_input(Orvane&, const py::object& parameter_bounds, const py::object& n_samples) {
    py::list problems;
    if (!is_dict(parameter_bounds) || !truthy(parameter_bounds)) {
        problems.append("`parameter_bounds` must be a non-empty dictionary");
        return problems;
    }
    // The entries as the host's json would walk them; the snapshot holds
    // every key and value for the whole check.
    for (auto item : list_snapshot(parameter_bounds.attr("items")())) {
        py::object name = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (!is_str(name) || !truthy(name.attr("strip")())) {
            problems.append("every key in `parameter_bounds` must be a non-empty string");
            continue;
        }
        py::object problem = range_problem(name, value);
        if (!problem.is_none()) problems.append(problem);
    }
    if (!is_positive_count(n_samples)) problems.append("`n_samples` must be an integer greater than zero");
    return problems;
}

}  // namespace brenvik::orvane
