// The state file's text put together from the texts of its records. Nearly
// every record of a long-lived registry has ended and never changes again,
// yet every save writes the whole file: a record's text is made once and
// reused for as long as the record is exactly as it was when its text was
// made. "Exactly" is checked, not assumed: the registry's records are the
// host's live dictionaries, which any holder may change in place.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/py.h"

namespace brenvik::travenor {

// What a plain JSON value held when its text was made: every container in
// it (exact dicts and lists), outermost first, each held; a dict with its
// version, which the host changes on every modification of the dict; a list
// with its items, each held. A value whose containers all still hold that
// (the same dicts unmodified, the same lists with the very same items) still
// has the same text: its scalars (exact str, int and float, bool, None) are
// immutable, and exact containers are written without host code. Checking
// this reads no entry of a dict.
class ValueShape {
public:
    ValueShape() = default;
    ~ValueShape();
    ValueShape(ValueShape&& other) noexcept;
    ValueShape& operator=(ValueShape&& other) noexcept;
    ValueShape(const ValueShape&) = delete;
    ValueShape& operator=(const ValueShape&) = delete;

    // The shape of `value` (a dict or a list), or nothing when it holds
    // another kind of value (whose writing could run host code) or nests
    // deeper than `max_depth` containers. Runs no host code.
    static std::optional<ValueShape> of(PyObject* value, int max_depth);

    // Whether `value` still has this shape. Runs no host code.
    bool matches(PyObject* value) const;

    // The deepest nesting of containers in the value.
    int depth() const { return depth_; }

private:
    struct Container {
        PyObject* object;         // held
        unsigned long long version;  // a dict's
        size_t first_item;        // a list's items in items_
        Py_ssize_t size;          // a list's; -1 for a dict
    };

    bool add(PyObject* value, int level, int max_depth);
    void release();

    std::vector<Container> containers_;
    std::vector<PyObject*> items_;  // held
    int depth_ = 0;
};

class RecordTexts {
public:
    // The text dump_json_indented writes for {"active_workflow_id": pointer,
    // "workflows": workflows}, with the closing line feed; nothing when the
    // registry, its pointer or one of its records is of a kind this cannot
    // vouch for, and the whole document must be written by the host's
    // reading. Runs no host code.
    std::optional<std::string> state_text(py::handle pointer, py::handle workflows);

private:
    struct Saved {
        py::object record;     // held, so its address names it while saved
        ValueShape shape;
        std::string text;      // at the depth of a record in the state file
        py::object key;        // the registry key it was last saved under
        std::string key_text;
        unsigned long long save = 0;  // the last save that wrote it
    };

    // The saved text of `record`, made anew when the record is no longer as
    // it was; null when it cannot be made here.
    Saved* text_of(PyObject* record, int max_depth);
    std::optional<std::string> put_together(py::handle pointer, py::handle workflows);
    // Drops the texts of records the last save did not write.
    void forget_unwritten();

    std::unordered_map<PyObject*, Saved> saved_;
    std::vector<ValueShape> retired_;  // shapes replaced during a save
    unsigned long long save_ = 0;
    size_t last_size_ = 0;
};

}  // namespace brenvik::travenor
