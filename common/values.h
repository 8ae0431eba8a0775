// Small helpers over live Python values, as the host's own expressions
// would read them (truth, dict.get, dict(mapping)).
#pragma once

#include "common/py.h"

namespace brenvik {

// bool(value); an error of __bool__ propagates.
bool truthy(py::handle value);

// isinstance(value, dict).
inline bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }
inline bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

// mapping.get(key, fallback) for a dict.
py::object dict_get(py::handle mapping, py::handle key, py::handle fallback = py::none());

// dict(mapping): a new plain dict with the same entries in the same order.
py::dict copy_dict(py::handle mapping);

// list(iterable): a new plain list through the host's own iteration, so an
// overridden __iter__ is honoured and later changes to the source do not
// reach the snapshot.
py::list list_snapshot(py::handle iterable);

// mapping[key] for a dict; a missing key raises KeyError(key).
py::object required_item(const py::dict& mapping, const char* key);

// Removes `key` from a dict when present.
void dict_discard(py::handle mapping, const char* key);

// value == text for a text key.
bool equals(py::handle value, const char* text);

}  // namespace brenvik
