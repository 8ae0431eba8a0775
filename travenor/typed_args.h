// Entry tests of the engine's bound operations: the standard wrong-type
// error for a value of another type, else the value as its typed handle.
// Registration files use these at the binding boundary; the logic behind
// takes typed values and does not test them again.
#pragma once

#include <optional>

#include "common/args.h"
#include "common/py.h"

namespace brenvik::travenor {

inline py::str str_arg(py::handle value, const char* name) {
    require_str(value, name);
    return py::reinterpret_borrow<py::str>(value);
}

inline py::dict dict_arg(py::handle value, const char* name) {
    require_dict(value, name);
    return py::reinterpret_borrow<py::dict>(value);
}

inline py::list list_arg(py::handle value, const char* name) {
    require_list(value, name);
    return py::reinterpret_borrow<py::list>(value);
}

// An int beyond the C++ range fails with the host's OverflowError.
inline long long int_arg(py::handle value, const char* name) {
    require_int(value, name);
    long long number = PyLong_AsLongLong(value.ptr());
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// The "... or null" kinds: None passes unchanged.
inline py::object optional_str_arg(py::handle value, const char* name) {
    if (!value.is_none()) require_str(value, name);
    return py::reinterpret_borrow<py::object>(value);
}

inline py::object optional_dict_arg(py::handle value, const char* name) {
    if (!value.is_none()) require_dict(value, name);
    return py::reinterpret_borrow<py::object>(value);
}

inline py::object optional_list_arg(py::handle value, const char* name) {
    if (!value.is_none()) require_list(value, name);
    return py::reinterpret_borrow<py::object>(value);
}

inline std::optional<long long> optional_int_arg(py::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return int_arg(value, name);
}

}  // namespace brenvik::travenor
