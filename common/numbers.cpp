#include "common/numbers.h"

namespace brenvik {
namespace {

// The operation with its operands swapped: a < b is b > a.
int swapped(int operation) {
    switch (operation) {
        case Py_LT:
            return Py_GT;
        case Py_LE:
            return Py_GE;
        case Py_GT:
            return Py_LT;
        case Py_GE:
            return Py_LE;
        default:
            return operation;
    }
}

}  // namespace

py::int_ exact_int(py::handle integer) {
    // An int is its own index: an int subclass comes back as a copy of its
    // value, of the exact type.
    PyObject* value = PyNumber_Index(integer.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(value);
}

bool compare_numbers(py::handle left, py::handle right, int operation) {
    // The float comparison takes an int on its right; two ints take the
    // int comparison, exact at any size.
    PyObject* result = nullptr;
    if (PyFloat_Check(left.ptr())) {
        result = PyFloat_Type.tp_richcompare(left.ptr(), right.ptr(), operation);
    } else if (PyFloat_Check(right.ptr())) {
        result = PyFloat_Type.tp_richcompare(right.ptr(), left.ptr(), swapped(operation));
    } else {
        result = PyLong_Type.tp_richcompare(left.ptr(), right.ptr(), operation);
    }
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result).ptr() == Py_True;
}

}  // namespace brenvik
