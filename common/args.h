// Entry tests of typed arguments: exact host types only, so a subclass of
// str or dict fails as well as null. Operations test their arguments left to
// right before any other step; common/binding.h derives the tests from the
// parameter types of the bound function.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "common/py.h"

namespace brenvik {

void require_str(py::handle value, const char* name);
void require_dict(py::handle value, const char* name);
void require_list(py::handle value, const char* name);
// An int that is not a bool.
void require_int(py::handle value, const char* name);

// An int argument (a bool is none) as a C++ integer; one beyond its range
// fails with the host's OverflowError.
long long int_value(py::handle value, const char* name);

// "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void raise_wrong_type(py::handle value, const char* name, const char* expected);

// An argument as pybind11 converts it to T (a double from an int or any
// value with __float__ or __index__, a bool from None or any value with
// __bool__, a long long from any value with __index__), which may run host
// code; a TypeError naming the argument, which takes an `expected`, where
// it cannot.
template <typename T>
T converted_arg(py::handle value, const char* name, const char* expected) {
    py::detail::make_caster<T> converted;
    if (!converted.load(value, true)) raise_wrong_type(value, name, expected);
    return py::detail::cast_op<T>(std::move(converted));
}

// The "... or null" kinds: Nullable<py::str> takes a str or None. It holds
// the value itself, None included, so it goes wherever any host value goes;
// value() gives it as T once the caller has ruled out None.
template <typename T>
class Nullable : public py::object {
public:
    using value_type = T;
    Nullable() : py::object(py::none()) {}
    Nullable(py::none none) : py::object(std::move(none)) {}
    Nullable(T value) : py::object(std::move(value)) {}
    T value() const { return py::reinterpret_borrow<T>(*this); }
};

// A flag read by its truth, as the host reads `if value:`; any value is
// accepted, and an error of its __bool__ propagates.
struct Truth {
    bool value = false;
    Truth(bool flag = false) : value(flag) {}
    operator bool() const { return value; }
};

template <typename T>
inline constexpr bool is_nullable_kind = false;
template <typename T>
inline constexpr bool is_nullable_kind<Nullable<T>> = true;

// Every parameter kind typed_arg knows.
template <typename T>
inline constexpr bool is_argument_kind =
    std::is_same_v<T, py::str> || std::is_same_v<T, py::dict> || std::is_same_v<T, py::list> ||
    std::is_same_v<T, py::object> || std::is_same_v<T, py::handle> || std::is_same_v<T, py::int_> ||
    std::is_same_v<T, long long> || std::is_same_v<T, std::optional<long long>> || std::is_same_v<T, double> ||
    std::is_same_v<T, bool> || std::is_same_v<T, Truth> || is_nullable_kind<T>;

// A host value as the parameter kind T, after the test that T asks for;
// `name` is the argument named in the error. py::str, py::dict, py::list:
// that exact type; py::int_: an int that is no bool, of any size;
// py::object, py::handle: anything; long long: an int that
// is no bool and fits; Nullable<T>, std::optional<long long>: None or the
// kind; double, bool: what pybind11 converts; Truth: anything, by its
// truth. The binding layer applies it to every argument. The logic applies
// it only where a typed operation is handed a value no boundary has
// tested: an element of a list argument, or a value a plug-in returned.
template <typename T>
T typed_arg(py::handle value, const char* name) {
    static_assert(is_argument_kind<T>, "no argument test for this type");
    if constexpr (std::is_same_v<T, py::handle>) {
        return value;
    } else if constexpr (is_nullable_kind<T>) {
        if (value.is_none()) return T();
        return T(typed_arg<typename T::value_type>(value, name));
    } else if constexpr (std::is_same_v<T, long long>) {
        return int_value(value, name);
    } else if constexpr (std::is_same_v<T, std::optional<long long>>) {
        if (value.is_none()) return std::nullopt;
        return int_value(value, name);
    } else if constexpr (std::is_same_v<T, double>) {
        return converted_arg<double>(value, name, "float");
    } else if constexpr (std::is_same_v<T, bool>) {
        return converted_arg<bool>(value, name, "bool");
    } else if constexpr (std::is_same_v<T, Truth>) {
        int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) throw py::error_already_set();
        return Truth(truth == 1);
    } else {
        if constexpr (std::is_same_v<T, py::str>) {
            require_str(value, name);
        } else if constexpr (std::is_same_v<T, py::dict>) {
            require_dict(value, name);
        } else if constexpr (std::is_same_v<T, py::list>) {
            require_list(value, name);
        } else if constexpr (std::is_same_v<T, py::int_>) {
            require_int(value, name);
        }
        return py::reinterpret_borrow<T>(value);
    }
}

}  // namespace brenvik
