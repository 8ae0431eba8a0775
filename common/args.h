// Entry tests of typed arguments: exact host types only, so a subclass of
// str or dict fails as well as null. Operations test their arguments left to
// right before any other step; common/binding.h derives the tests from the
// parameter types of the bound function.
#pragma once

#include <type_traits>

#include "common/py.h"

namespace brenvik {

void require_str(py::handle value, const char* name);
void require_dict(py::handle value, const char* name);
void require_list(py::handle value, const char* name);
// An int that is not a bool.
void require_int(py::handle value, const char* name);

// A host value as the parameter type T (py::str, py::dict, py::list, or
// py::object / py::handle, which take anything), after the exact-type test
// that T asks for; `name` is the argument named in the error. The binding
// layer applies it to every argument. The logic applies it only where a
// typed operation is handed a value no boundary has tested: an element of a
// list argument, or a value a plug-in returned.
template <typename T>
T typed_arg(py::handle value, const char* name) {
    if constexpr (std::is_same_v<T, py::handle>) {
        return value;
    } else {
        if constexpr (std::is_same_v<T, py::str>) {
            require_str(value, name);
        } else if constexpr (std::is_same_v<T, py::dict>) {
            require_dict(value, name);
        } else if constexpr (std::is_same_v<T, py::list>) {
            require_list(value, name);
        } else if constexpr (std::is_same_v<T, py::int_>) {
            require_int(value, name);
        } else {
            static_assert(std::is_same_v<T, py::object>, "no argument test for this type");
        }
        return py::reinterpret_borrow<T>(value);
    }
}

}  // namespace brenvik
