// Numbers as the host's json writes them: by their values, whatever a
// subclass of int or float claims through its own methods.
#pragma once

#include "common/py.h"

namespace brenvik {

// The exact int of an int (a subclass's value copied; neither its __index__
// nor its __int__ is asked).
py::int_ exact_int(py::handle integer);

// `left <operation> right` (Py_LT ... Py_GE) for ints and floats, bools
// counting as ints, through the base types' own comparison, so a subclass
// cannot answer for itself. A value that is neither compares false.
bool compare_numbers(py::handle left, py::handle right, int operation);

}  // namespace brenvik
