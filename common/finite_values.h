// Numbers JSON has no token for (NaN, the infinities), and integers past the
// range of a double, which a reader takes for an infinity, in what a caller
// hands in to be saved: refused before anything changes, in words that name
// the member holding one, since no file of the system can hold it.
#pragma once

#include <cstddef>

#include "common/py.h"

namespace brenvik {

// "`<path><steps>` must be a finite number, but received float: inf" for
// the first NaN or infinity of `value`, or "... must be a number within the
// range of a double (at most ... in magnitude), but received int: ..." for
// such an integer (first_non_finite of common/json.h), `path` naming `value`
// itself (empty for a document whose members are named from its top); None
// when it holds none.
py::object non_finite_problem(py::handle value, py::handle path);

// Raises ValueError with non_finite_problem's text when there is one.
void require_finite(py::handle value, py::handle path);

// require_finite for the items of a caller's list, as far as they can be
// read without running code of the caller's (first_plain_non_finite of
// common/json.h), `path` naming the list. Answers how many leading items it
// read whole: the rest are to be looked at as each is read.
size_t require_finite_plain_items(const py::list& items, py::handle path);

}  // namespace brenvik
