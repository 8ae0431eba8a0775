// Inside the JSON writer of common/json.h: the visitor of a walk
// (json_walk.h) that looks for the first NaN or infinity of a value, or
// integer past the range of a double, where the host's json.dumps(value,
// indent=2) meets it first. It writes nothing: it keeps the place of the
// member in hand and ends the walk at the first such number.
#pragma once

#include <vector>

#include "common/json.h"
#include "common/json_walk.h"

namespace brenvik::json_detail {

// The number found and its member, thrown to the search's entry.
struct NonFiniteFound {
    NonFiniteMember member;
};

class MemberSearch {
public:
    void text(PyObject*) {}
    void constant(PyObject*) {}
    void integer(PyObject*) {}
    void floating(double) {}
    void float_repr(double) {}
    void token(const char*) {}
    void slot_text(PyObject*) {}
    [[noreturn]] void non_finite(PyObject* number);

    void empty_array() {}
    void item(Py_ssize_t index, int level) { at(level) = Step{index, nullptr}; }
    void end_array(int) {}
    void empty_object() {}
    void begin_object(int) {}
    void member(PyObject* key, int level, bool) { at(level) = Step{0, key}; }
    void string_key(PyObject*) {}
    void quote() {}
    void colon() {}
    void end_object(int) {}

    // The position of the top-level item in hand: in a walk of a list ended
    // early, how many items before it were walked whole.
    size_t item_in_hand() const { return steps_.empty() ? 0 : static_cast<size_t>(steps_.front().index); }

private:
    // One step from a container to the member in hand: its index, or its
    // key. The key is not held here: the walk holds every member in hand.
    struct Step {
        Py_ssize_t index;
        PyObject* key;
    };

    // The step at `level`; the deeper ones are done with.
    Step& at(int level) {
        steps_.resize(static_cast<size_t>(level));
        return steps_.back();
    }

    std::vector<Step> steps_;
};

// How a search reads a value: as the host's json.dumps(value, indent=2), or,
// with `plain_only`, only as far as it is made of plain values.
WalkRules search_rules(bool plain_only);

}  // namespace brenvik::json_detail
