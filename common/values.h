// Small helpers over live Python values, as the host's own expressions
// would read them (truth, dict.get, dict(mapping)).
#pragma once

#include <optional>
#include <utility>
#include <vector>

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

// A caller's mapping as the host's json reads it: a new plain dict of a
// plain dict's own entries, or of a subclass's own items() (items that are
// not pairs fail as json fails them, "items must return 2-tuples"). The copy
// holds every key and value it read, so a container the caller changes
// during the call cannot change what is being judged.
py::dict copy_items(py::handle mapping);

// list(iterable): a new plain list through the host's own iteration, so an
// overridden __iter__ is honoured and later changes to the source do not
// reach the snapshot.
py::list list_snapshot(py::handle iterable);

// The entries of a dict as they are now, each held: a loop over them stays
// sound when its body runs host code that changes the dict.
std::vector<std::pair<py::object, py::object>> dict_entries(py::handle mapping);

// `for item in items: body(item)` over a caller's list, as the host's list
// iterator reads it: the size is read on every step and each item is held
// while the body runs, so a body that changes the list never reads past its
// end or a freed item.
template <typename Body>
void for_each_item(const py::list& items, Body&& body) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        body(item);
    }
}

// mapping[key] for a dict; a missing key raises KeyError(key).
py::object required_item(const py::dict& mapping, const char* key);

// Removes `key` from a dict when present.
void dict_discard(py::handle mapping, const char* key);

// An int (no bool) that a long long holds, or nothing.
std::optional<long long> small_int(py::handle value);

// value == text for a text key.
bool equals(py::handle value, const char* text);

// A str made once and kept for the life of the process: a key looked up on
// every entry of a large document.
py::handle interned(const char* text);

}  // namespace brenvik
