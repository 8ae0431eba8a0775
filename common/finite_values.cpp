#include "common/finite_values.h"

#include <cfloat>

#include "common/errors.h"
#include "common/json.h"
#include "common/problem_text.h"

namespace brenvik {

namespace {

// What the number must be: an integer is finite, but one past the range of
// a double is read as an infinity.
py::str requirement(py::handle number) {
    if (!PyLong_Check(number.ptr())) return py::str("must be a finite number");
    return cat("must be a number within the range of a double (at most ", py::repr(py::float_(DBL_MAX)),
               " in magnitude)");
}

py::object problem_of(const std::optional<NonFiniteMember>& found, py::handle path) {
    if (!found) return py::none();
    // With an empty `path`, a member of the value is `a.b`, not `.a.b`.
    py::object member = cat(path, found->path).attr("removeprefix")(".");
    return cat("`", member, "` ", requirement(found->number), ", but received ", type_name(found->number), ": ",
               shown_repr(found->number));
}

void raise_problem(const py::object& problem) {
    if (!problem.is_none()) raise(PyExc_ValueError, problem);
}

}  // namespace

py::object non_finite_problem(py::handle value, py::handle path) { return problem_of(first_non_finite(value), path); }

void require_finite(py::handle value, py::handle path) { raise_problem(non_finite_problem(value, path)); }

size_t require_finite_plain_items(const py::list& items, py::handle path) {
    PlainItemsScan scan = first_plain_non_finite(items);
    raise_problem(problem_of(scan.found, path));
    return scan.whole_items;
}

}  // namespace brenvik
