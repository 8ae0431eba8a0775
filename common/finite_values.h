// Numbers JSON has no token for (NaN, the infinities), and integers past the
// range of a double, which a reader takes for an infinity, in what a caller
// hands in to be saved: refused before anything changes, in words that name
// the member holding one, since no file of the system can hold it.
#pragma once

#include "common/py.h"

namespace brenvik {

// "`<path><steps>` must be a finite number, but received float: inf" for
// the first NaN or infinity of `value`, or "... must be a number within the
// range of a double (at most ... in magnitude), but received int: ..." for
// such an integer (first_non_finite of common/json.h, `plain_only` as
// there), `path` naming `value` itself (empty for a document whose members
// are named from its top); None when it holds none.
py::object non_finite_problem(py::handle value, py::handle path, bool plain_only = false);

// Raises ValueError with non_finite_problem's text when there is one.
void require_finite(py::handle value, py::handle path, bool plain_only = false);

}  // namespace brenvik
