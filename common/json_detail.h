// Inside the JSON writer of common/json.h: the texts of scalar values as the
// host's json writes them, and the container traversal.
#pragma once

#include <string>

#include "common/json.h"
#include "common/py.h"

namespace brenvik::json_detail {

// A str (or str subclass) as a quoted ASCII JSON string: \u escapes, and
// surrogate pairs beyond the Basic Multilingual Plane.
void append_json_string(std::string& out, PyObject* text);

// int.__repr__, so int subclasses (IntEnum) print as plain numbers.
void append_int(std::string& out, PyObject* number);

// A float's value: NaN, Infinity, -Infinity, else its repr.
void append_float(std::string& out, double value);

// The text of `value` in `style`; containers nested deeper than
// `depth_allowed` raise RecursionError.
std::string write_json(py::handle value, const JsonStyle& style, int depth_allowed);

}  // namespace brenvik::json_detail
