// The bounds and sample count of an LHS request, checked before any sample
// is drawn. Every fault becomes a problem text, whatever the arguments hold.
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/json.h"
#include "common/limits.h"
#include "common/numbers.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

bool is_number(py::handle value) {
    return (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr());
}

// An integer too large for a double has no finite double form: it is
// reported as a bound that is not finite, never raised.
bool is_finite(py::handle number) {
    double value = PyFloat_Check(number.ptr()) ? PyFloat_AsDouble(number.ptr()) : PyLong_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return std::isfinite(value);
}

// The problem of one parameter's bounds, or None.
py::object bounds_problem(const py::str& path, py::handle bounds_value) {
    py::list bounds = PyList_Check(bounds_value.ptr()) ? list_snapshot(bounds_value) : py::list();
    if (!PyList_Check(bounds_value.ptr()) || bounds.size() != 2) {
        return cat("`", path, "` must be a two-element list formatted as [lower_bound, upper_bound]");
    }
    py::list invalid;
    for (size_t index = 0; index < 2; ++index) {
        if (!is_number(bounds[index])) invalid.append(py::str(py::int_(index)));
    }
    if (!invalid.empty()) {
        return cat("`", path,
                   "` must contain only numbers; invalid list indexes: ", py::str(", ").attr("join")(invalid));
    }
    if (!is_finite(bounds[0]) || !is_finite(bounds[1])) return cat("`", path, "` must contain only finite numbers");
    if (!compare_numbers(bounds[1], bounds[0], Py_GT)) {
        return cat("`", path, "` must have an upper bound greater than its lower bound");
    }
    return py::none();
}

bool is_positive_integer(py::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    return compare_numbers(value, py::int_(0), Py_GT);
}

// The longest text of a float: "-2.2250738585072014e-308".
constexpr long long kLongestNumber = 24;

// The bytes of a sample set as compact JSON, every number at its longest:
// `row` for each row (an object of every name with a number, and the comma
// after it), `fixed` for the rest (the description, an object per name with
// its two bounds, and the brackets around both lists). A name counts as
// the writer escapes it.
struct SetSize {
    long long row = 2;
    long long fixed = 6;
};

SetSize set_size(const py::dict& bounds) {
    SetSize size;
    for (auto item : bounds) {
        auto name_bytes = static_cast<long long>(compact_json_size(item.first));
        // "<name>":<number>,
        size.row += name_bytes + kLongestNumber + 2;
        // {"name":"<name>","lower_bound":<number>,"upper_bound":<number>},
        size.fixed += name_bytes + 2 * kLongestNumber + 40;
    }
    return size;
}

// The size of the set a valid count asks for: rows first, then rows times
// parameters, then its bytes. Compared as host integers, so no count is too
// large to judge, and by the count's own value, whatever an int subclass's
// methods claim.
py::object sample_set_problem(py::handle n_samples, const py::dict& bounds) {
    py::int_ rows = exact_int(n_samples);
    if (compare_numbers(rows, py::int_(kMaxLhsSamples), Py_GT)) {
        return cat("`n_samples` must be at most ", py::int_(kMaxLhsSamples), " (MAX_LHS_SAMPLES)");
    }
    py::int_ values = rows * py::int_(bounds.size());
    if (compare_numbers(values, py::int_(kMaxLhsValues), Py_GT)) {
        return cat("`n_samples` times the number of parameters must be at most ", py::int_(kMaxLhsValues),
                   " (MAX_LHS_VALUES)");
    }
    SetSize size = set_size(bounds);
    long long fitting = std::max(0LL, (kMaxLhsSetBytes - size.fixed) / size.row);
    if (compare_numbers(rows, py::int_(fitting), Py_GT)) {
        return cat("`n_samples` must be at most ", py::int_(fitting),
                   " for these parameters, so that the sample set stays within ", py::int_(kMaxLhsSetBytes),
                   " bytes as compact JSON (MAX_LHS_SET_BYTES)");
    }
    return py::none();
}

bool is_long_name(py::handle name) { return PyUnicode_GET_LENGTH(name.ptr()) > kMaxLhsNameLength; }

}  // namespace

py::list validate_lhs_input(Orvane& /*self*/, const py::object& parameter_bounds, const py::object& n_samples) {
    py::list problems;
    py::dict bounds = is_dict(parameter_bounds) ? copy_items(parameter_bounds) : py::dict();
    if (bounds.empty()) {
        problems.append("`parameter_bounds` must be a non-empty dictionary");
        return problems;
    }
    if (bounds.size() > static_cast<size_t>(kMaxParameters)) {
        problems.append(cat("`parameter_bounds` ", limit_clause(kMaxParameters, "parameters", "MAX_PARAMETERS")));
        return problems;
    }
    for (auto [name, value] : bounds) {
        if (!is_nonblank_text(name)) {
            problems.append("every key in `parameter_bounds` must be a non-empty string");
            continue;
        }
        if (is_long_name(name)) {
            problems.append(cat("every key in `parameter_bounds` must be at most ", py::int_(kMaxLhsNameLength),
                                " characters long (MAX_LHS_NAME_LENGTH)"));
            continue;
        }
        py::object problem = bounds_problem(cat("parameter_bounds.", name), value);
        if (!problem.is_none()) problems.append(problem);
    }
    if (!is_positive_integer(n_samples)) {
        problems.append("`n_samples` must be an integer greater than zero");
    } else {
        py::object problem = sample_set_problem(n_samples, bounds);
        if (!problem.is_none()) problems.append(problem);
    }
    return problems;
}

}  // namespace brenvik::orvane
