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

}  // namespace

py::object non_finite_problem(py::handle value, py::handle path, bool plain_only) {
    std::optional<NonFiniteMember> found = first_non_finite(value, plain_only);
    if (!found) return py::none();
    // With an empty `path`, a member of the value is `a.b`, not `.a.b`.
    py::object member = cat(path, found->path).attr("removeprefix")(".");
    return cat("`", member, "` ", requirement(found->number), ", but received ", type_name(found->number), ": ",
               shown_repr(found->number));
}

void require_finite(py::handle value, py::handle path, bool plain_only) {
    py::object problem = non_finite_problem(value, path, plain_only);
    if (!problem.is_none()) raise(PyExc_ValueError, problem);
}

}  // namespace brenvik
