/*
 * Implements the exact-type argument tests: each require_ function raises the shared TypeError
 * through raise_wrong_type unless the value's type is exactly the host type. int_value applies
 * require_int before it converts the value.
 */
#include "common/args.h"

#include "common/errors.h"

namespace brenvik {

void raise_wrong_type(py::handle value, const char* name, const char* expected) {
    raise(PyExc_TypeError,
          cat("Argument '", name, "' has incorrect type (expected ", expected, ", got ", type_name(value), ")"));
}

void require_str(py::handle value, const char* name) {
    if (!PyUnicode_CheckExact(value.ptr())) raise_wrong_type(value, name, "str");
}

void require_dict(py::handle value, const char* name) {
    if (!PyDict_CheckExact(value.ptr())) raise_wrong_type(value, name, "dict");
}

void require_list(py::handle value, const char* name) {
    if (!PyList_CheckExact(value.ptr())) raise_wrong_type(value, name, "list");
}

void require_int(py::handle value, const char* name) {
    if (!PyLong_CheckExact(value.ptr())) raise_wrong_type(value, name, "int");
}

long long int_value(py::handle value, const char* name) {
    require_int(value, name);
    long long number = PyLong_AsLongLong(value.ptr());
    // -1 is also a valid result, so only a pending error marks failure, such as OverflowError for
    // an int beyond long long.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

}  // namespace brenvik
