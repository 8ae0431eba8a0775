// The shape rules of a loaded audit document, shared by the audit files and
// by every reader of the document elsewhere (through audit.h).
#pragma once

#include "common/py.h"

namespace brenvik::orvane {

// The `cases` object of a loaded document, created when absent; anything
// but an object there fails.
py::dict workflow_cases(py::dict& workflow);

// One case's entry; anything but an object fails, naming the case.
py::dict workflow_case_entry(py::handle case_name, py::handle entry);

}  // namespace brenvik::orvane
