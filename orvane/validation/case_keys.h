// The keys a case dictionary of a tool's `cases` may hold: every other key
// is a problem of its own, named at the case's path.
#pragma once

#include <initializer_list>

#include "common/py.h"

namespace brenvik::orvane {

// Appends "`<case_path>` contains the unexpected key `<key>`; remove it" for
// every key of `case_` (in its order) that is not one of `allowed`.
void append_unexpected_keys(py::list& problems, const py::dict& case_, const py::str& case_path,
                            std::initializer_list<const char*> allowed);

}  // namespace brenvik::orvane
