/*
 * Snapshots a mapping into a new plain dict: an exact dict through PyDict_Copy, anything else
 * through its items(), with each item checked as a pair before it is inserted.
 */
#include "common/caller_mapping.h"

#include "common/errors.h"

namespace brenvik {

py::dict mapping_as_read(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* copy = PyDict_Copy(mapping.ptr());
        if (copy == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    PyObject* listed = PyMapping_Items(mapping.ptr());
    if (listed == nullptr) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(listed);
    py::dict snapshot;
    for (py::handle item : items) {
        // The first item that is not a pair stops the read; a key repeated by items() keeps its
        // last value, as building a dict does.
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            raise(PyExc_ValueError, "items must return 2-tuples");
        }
        if (PyDict_SetItem(snapshot.ptr(), PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)) != 0) {
            throw py::error_already_set();
        }
    }
    return snapshot;
}

}  // namespace brenvik
