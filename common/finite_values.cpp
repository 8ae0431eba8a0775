#include "common/finite_values.h"

#include "common/errors.h"
#include "common/json.h"
#include "common/problem_text.h"

namespace brenvik {

py::object non_finite_problem(py::handle value, py::handle path, bool plain_only) {
    std::optional<NonFiniteMember> found = first_non_finite(value, plain_only);
    if (!found) return py::none();
    // With an empty `path`, a member of the value is `a.b`, not `.a.b`.
    py::object member = cat(path, found->path).attr("removeprefix")(".");
    return cat("`", member, "` must be a finite number, but received ", type_name(found->number), ": ",
               shown_repr(found->number));
}

void require_finite(py::handle value, py::handle path, bool plain_only) {
    py::object problem = non_finite_problem(value, path, plain_only);
    if (!problem.is_none()) raise(PyExc_ValueError, problem);
}

}  // namespace brenvik
