/*
 * Helpers the JSON walk uses to read values as the host's encoder does. Each C-API failure becomes
 * a thrown py::error_already_set with the host's error left set, and several errors are raised
 * with the host's own messages. NaN and infinities are recognised by comparison, and
 * OpenContainers tracks the containers being written so that cycles are refused.
 */
#include "common/json_reading.h"

#include <algorithm>

#include "common/errors.h"

namespace brenvik::json_detail {

py::object steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

bool is_instance(PyObject* value, PyTypeObject* type) {
    int result = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_true(PyObject* value) {
    int result = PyObject_IsTrue(value);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object next_item(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    // PyIter_Next returns null both at the end and on failure. Only a set error is thrown; the end
    // comes back as an empty object, which callers test.
    if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

py::object class_name_of(PyObject* value) {
    py::object name = borrow(value).attr("__class__").attr("__name__");
    return steal(PyObject_Format(name.ptr(), nullptr));
}

std::pair<py::object, py::object> unpack_pair(PyObject* item) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        return {borrow(PyTuple_GET_ITEM(item, 0)), borrow(PyTuple_GET_ITEM(item, 1))};
    }
    PyObject* raw_iterator = PyObject_GetIter(item);
    if (raw_iterator == nullptr) {
        // The host's unpacking message replaces the TypeError only when the item has no iterator
        // slot and is not a sequence. A TypeError raised by its own __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = steal(raw_iterator);
    py::object parts[2];
    for (int i = 0; i < 2; ++i) {
        parts[i] = next_item(iterator.ptr());
        if (!parts[i]) {
            // i counts the values read so far, so an item yielding a single value reports "got 1".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
    }
    if (next_item(iterator.ptr())) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {parts[0], parts[1]};
}

void require_text(PyObject* value) {
    if (PyUnicode_Check(value)) return;
    PyErr_Format(PyExc_TypeError, "first argument must be a string, not %.80s", Py_TYPE(value)->tp_name);
    throw py::error_already_set();
}

namespace {

py::object infinity(double sign) { return steal(PyFloat_FromDouble(sign * Py_HUGE_VAL)); }

bool compares(PyObject* a, PyObject* b, int operation) {
    py::object result = steal(PyObject_RichCompare(a, b, operation));
    return is_true(result.ptr());
}

}  // namespace

const char* comparison_token(PyObject* value) {
    // A NaN is the one value unequal to itself. These comparisons run the value's own comparison
    // methods, so their answers decide the token.
    if (compares(value, value, Py_NE)) return "NaN";
    if (compares(value, infinity(1.0).ptr(), Py_EQ)) return "Infinity";
    if (compares(value, infinity(-1.0).ptr(), Py_EQ)) return "-Infinity";
    return nullptr;
}

py::object call_slot(PyTypeObject* type, PyObject* value) {
    // The __repr__ is looked up on the given type, not on the value's class, so an IntEnum member
    // read under int yields its plain number.
    py::object slot = borrow(reinterpret_cast<PyObject*>(type)).attr("__repr__");
    return steal(PyObject_CallOneArg(slot.ptr(), value));
}

void raise_too_deep(int depth_allowed) {
    raise(PyExc_RecursionError,
          cat("maximum recursion depth exceeded while encoding a JSON object: containers nested deeper than ",
              py::int_(std::max(depth_allowed, 0)), " levels cannot be written and read back"));
}

void OpenContainers::enter(PyObject* container) {
    if (contains(container)) raise(PyExc_ValueError, "Circular reference detected");
    // The first kSearchedInPlace open containers are found by scanning the path. Each one past
    // them is also kept in deep_, so a deep walk checks for cycles without scanning its whole
    // path.
    if (path_.size() >= kSearchedInPlace) deep_.insert(container);
    path_.push_back(container);
}

void OpenContainers::leave() {
    // The popped entry went into deep_ only if its index was at least kSearchedInPlace, the same
    // test enter made before its push.
    if (path_.size() > kSearchedInPlace) deep_.erase(path_.back());
    path_.pop_back();
}

bool OpenContainers::contains(PyObject* container) const {
    size_t shallow = std::min(path_.size(), kSearchedInPlace);
    for (size_t i = 0; i < shallow; ++i) {
        if (path_[i] == container) return true;
    }
    return path_.size() > kSearchedInPlace && deep_.count(container) != 0;
}

}  // namespace brenvik::json_detail
