// Inside the JSON writer of common/json.h: what a walk of a value
// (json_walk.h) reads it with, the host's tests, iteration and errors, and
// what it keeps while it walks: the containers open, the nesting, the
// entries of a dict taken ahead.
#pragma once

#include <unordered_set>
#include <utility>
#include <vector>

#include "common/py.h"

namespace brenvik::json_detail {

// A new reference a host call returned; the call's error when it is null.
py::object steal(PyObject* object);
inline py::object borrow(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }
bool is_instance(PyObject* value, PyTypeObject* type);
bool is_true(PyObject* value);
// next(iterator), or a null object once it is exhausted.
py::object next_item(PyObject* iterator);
// f"{o.__class__.__name__}", as the host's messages name a value's class.
py::object class_name_of(PyObject* value);
// `key, value = item` of an interpreter loop: the same errors for anything
// that is not exactly two values.
std::pair<py::object, py::object> unpack_pair(PyObject* item);
// The host's string encoder refuses, as its C function does, anything that
// passed isinstance(v, str) without being a str.
void require_text(PyObject* value);
// The pure-Python floatstr's tests, `o != o`, `o == inf`, `o == -inf`, by
// the value's own comparisons: "NaN", "Infinity", "-Infinity" or null.
const char* comparison_token(PyObject* value);
// <type>.__repr__(value): the text of a value that claims to be an int or a
// float, or the descriptor's own error.
py::object call_slot(PyTypeObject* type, PyObject* value);
[[noreturn]] void raise_too_deep(int depth_allowed);

// None, True and False: read alike by both encoders.
inline bool is_constant(PyObject* value) { return value == Py_None || value == Py_True || value == Py_False; }
inline bool is_exact_json_type(PyObject* value) {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value);
}
// A value whose walk runs no host code and holds no container.
inline bool is_plain_scalar(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyLong_Type || is_constant(value);
}

// The containers being walked, from the outermost in: a container met again
// among them is a cycle. Shallow levels are searched in place; deeper ones
// also go to a set, so deep values stay linear.
class OpenContainers {
public:
    void enter(PyObject* container);
    void leave();

private:
    static constexpr size_t kSearchedInPlace = 32;
    bool contains(PyObject* container) const;

    std::vector<PyObject*> path_;
    std::unordered_set<PyObject*> deep_;
};

// A container among the open ones for as long as it lives.
class Marker {
public:
    Marker(OpenContainers& open, PyObject* container) : open_(open) { open_.enter(container); }
    ~Marker() { open_.leave(); }
    Marker(const Marker&) = delete;
    Marker& operator=(const Marker&) = delete;

private:
    OpenContainers& open_;
};

// Guards the C stack against the host's own limit.
class CRecursion {
public:
    CRecursion() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
    }
    ~CRecursion() { Py_LeaveRecursiveCall(); }
    CRecursion(const CRecursion&) = delete;
    CRecursion& operator=(const CRecursion&) = delete;
};

// Entries taken from a dict ahead of walking them, each held.
class HeldEntries {
public:
    static constexpr int kMost = 16;
    HeldEntries() = default;
    ~HeldEntries() { release(); }
    HeldEntries(const HeldEntries&) = delete;
    HeldEntries& operator=(const HeldEntries&) = delete;
    void add(PyObject* key, PyObject* value) {
        Py_INCREF(key);
        Py_INCREF(value);
        keys_[count_] = key;
        values_[count_++] = value;
    }
    void release() {
        for (int i = 0; i < count_; ++i) {
            Py_DECREF(keys_[i]);
            Py_DECREF(values_[i]);
        }
        count_ = 0;
    }
    int count() const { return count_; }
    PyObject* key(int i) const { return keys_[i]; }
    PyObject* value(int i) const { return values_[i]; }

private:
    int count_ = 0;
    PyObject* keys_[kMost];
    PyObject* values_[kMost];
};

}  // namespace brenvik::json_detail
