// The search for the first NaN or infinity of a value (or integer past the
// range of a double) and the member that holds it: one walk of the value as
// the host's json.dumps(value, indent=2) reads it, which writes nothing.
#include "common/errors.h"
#include "common/json_search.h"
#include "common/problem_text.h"

namespace brenvik {
namespace json_detail {

void MemberSearch::non_finite(PyObject* number) {
    py::list outward;
    for (const Step& step : steps_) {
        outward.append(step.key == nullptr ? cat("[", py::int_(step.index), "]") : cat(".", shown_text(step.key)));
    }
    throw NonFiniteFound{{py::str("").attr("join")(outward), py::reinterpret_borrow<py::object>(number)}};
}

WalkRules search_rules(bool plain_only) {
    return WalkRules{.python_reading = true, .plain_only = plain_only, .depth_allowed = json_nesting_limit()};
}

}  // namespace json_detail

std::optional<NonFiniteMember> first_non_finite(py::handle value) {
    json_detail::MemberSearch search;
    json_detail::JsonWalk<json_detail::MemberSearch> walk(search, json_detail::search_rules(false));
    try {
        walk.walk_top(value.ptr());
    } catch (const json_detail::NonFiniteFound& found) {
        return found.member;
    } catch (py::error_already_set& error) {
        // A value that cannot be written anyway: whoever writes it says so.
        if (!is_ordinary(error)) throw;
    }
    return std::nullopt;
}

}  // namespace brenvik
