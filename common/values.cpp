/*
 * Wraps single C-API calls so that every host error they report becomes py::error_already_set.
 * Borrowed results are turned into owned objects before they are returned, and new references are
 * stolen into their wrappers, so callers only ever hold counted references.
 */
#include "common/values.h"

#include "common/errors.h"

namespace brenvik {

bool truthy(py::handle value) {
    // PyObject_IsTrue returns -1 with the host exception set when __bool__ fails.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object dict_get(py::handle mapping, py::handle key, py::handle fallback) {
    // Null alone is ambiguous: with an error set (an unhashable key, say) it throws; without one
    // the key is absent and the fallback is returned.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_borrow<py::object>(found);
}

std::optional<long long> small_int(py::handle value) {
    // The exact check leaves out bool and every other int subclass.
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    // 2**63 sets overflow and gives nothing, since a long long holds at most 2**63 - 1.
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return number;
}

py::dict copy_dict(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* copy = PyDict_Copy(mapping.ptr());
        if (copy == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    // dict(mapping) itself: py::dict(object) would hand back a dict subclass
    // unchanged rather than copy it.
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

py::dict copy_items(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return copy_dict(mapping);
    PyObject* listed = PyMapping_Items(mapping.ptr());
    if (listed == nullptr) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(listed);
    py::dict copy;
    for (py::handle item : items) {
        // PyTuple_Check also accepts tuple subclasses, but each item must hold exactly two
        // elements.
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            raise(PyExc_ValueError, "items must return 2-tuples");
        }
        // PyDict_SetItem takes its own references to the key and value, so the copy keeps them
        // after the items list is released.
        if (PyDict_SetItem(copy.ptr(), PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)) != 0) {
            throw py::error_already_set();
        }
    }
    return copy;
}

py::list list_snapshot(py::handle iterable) {
    PyObject* items = PySequence_List(iterable.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

std::vector<std::pair<py::object, py::object>> dict_entries(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> entries;
    // Expects a real dict, since the size macro does no type check. PyDict_Next yields borrowed
    // pointers, each turned into an owned object at once; no host code runs inside the loop.
    entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr())));
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping.ptr(), &position, &key, &value)) {
        entries.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    }
    return entries;
}

py::object required_item(const py::dict& mapping, const char* key) {
    // A missing key leaves no error set, so a KeyError naming the key is raised here.
    PyObject* found = PyDict_GetItemString(mapping.ptr(), key);
    if (found == nullptr) {
        PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(found);
}

void dict_discard(py::handle mapping, const char* key) {
    py::str name(key);
    // Deletion is attempted only on a result of exactly 1.
    if (PyDict_Contains(mapping.ptr(), name.ptr()) == 1) {
        if (PyDict_DelItem(mapping.ptr(), name.ptr()) != 0) throw py::error_already_set();
    }
}

bool equals(py::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The new reference goes into a non-owning handle and is never released, which keeps the str alive
// for the process; repeated calls with the same text return the same interned object.
py::handle interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

}  // namespace brenvik
