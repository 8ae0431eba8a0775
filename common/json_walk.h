// Inside the JSON writer of common/json.h: a value walked as the host's
// json.dumps reads it. The writer walks it to write its text; the search for
// a NaN or an infinity walks it the same way and writes nothing. What a walk
// meets goes to its visitor (below), so both read every container through
// the same code: the same host code runs, in the same order, and fails with
// the same errors.
#pragma once

#include <cmath>

#include "common/errors.h"
#include "common/json_detail.h"
#include "common/json_reading.h"
#include "common/values.h"

namespace brenvik::json_detail {

// How a walk reads a value.
struct WalkRules {
    // The host's pure-Python encoder (json.dumps with an indent): isinstance()
    // tests, `if not container`, `for value in lst`, `for key, value in
    // dct.items()`, so overridden __len__, __iter__ and items() of
    // subclasses are called. Else its C encoder (indent None): exact type
    // checks, PySequence_Fast for sequences, PyMapping_Items for mappings.
    bool python_reading = true;
    // Only values whose reading runs no host code: exact dicts, lists and
    // tuples, texts and numbers (subclasses too, taken by their values),
    // booleans and None. Any other value ends the walk with NotPlain.
    bool plain_only = false;
    bool sort_keys = false;
    // default=str: a value without a JSON form is walked as its text.
    bool text_fallback = false;
    // NaN and the infinities are numbers like any other (written as the
    // tokens NaN, Infinity and -Infinity); else each, and every integer past
    // the range of a double, goes to the visitor's non_finite().
    bool non_finite_numbers = false;
    // Containers nested deeper than this raise RecursionError.
    int depth_allowed = 0;
};

// A value whose reading would run host code, met in a walk of plain values.
struct NotPlain {};

// The visitor of a walk is told, in the order of the text the host writes:
//   text(str)                  a str (or subclass) value
//   constant(value)            None, True or False
//   integer(int)               an int by its value
//   floating(double)           a float by its value, as the C encoder writes it
//   float_repr(double)         a float subclass, by float.__repr__ of its value
//   token(text)                a float subclass's NaN or infinity, by its own comparisons
//   slot_text(str)             the slot's text of a value that only claims to be an int or a float
//   non_finite(number)         a NaN, an infinity or an integer past a double
//   empty_array(), empty_object()
//   item(index, level)         before each element of an array, nested at `level`
//   end_array(level), begin_object(level), end_object(level): the container's own level
//   member(key, level, first)  before each member of an object, nested at `level`
//   string_key(str)            a key that is a text
//   quote(), colon()           around and after a key that is not
// Levels count from 0 for the value walked.
template <typename Visitor>
class JsonWalk {
public:
    JsonWalk(Visitor& visitor, const WalkRules& rules) : visit_(visitor), rules_(rules) {}

    // json.dumps tests its argument for text before anything else.
    void walk_top(PyObject* value) {
        if (!PyUnicode_CheckExact(value) && is_instance(value, &PyUnicode_Type)) return walk_text(value);
        walk(value, 0);
    }

    // A member's value inside a larger value, as the host's encoder reaches it.
    void walk_nested(PyObject* value, int level) { walk(value, level); }

private:
    // A container's level: refused past the depth the host can write and
    // read back.
    class Level {
    public:
        Level(const JsonWalk& walk, int level) {
            if (level + 1 > walk.rules_.depth_allowed) raise_too_deep(walk.rules_.depth_allowed);
        }

    private:
        CRecursion recursion_;
    };

    void walk(PyObject* value, int level) {
        if (walk_exact(value, level)) return;
        if (is_constant(value)) return visit_.constant(value);
        if (rules_.plain_only) return walk_by_value(value);
        if (rules_.python_reading) return walk_python_other(value, level);
        walk_c_other(value, level);
    }

    // The exact built-in types, which every reading takes alike: whether
    // `value` is one of them (and was walked).
    bool walk_exact(PyObject* value, int level) {
        PyTypeObject* type = Py_TYPE(value);
        if (type == &PyUnicode_Type) {
            visit_.text(value);
        } else if (type == &PyDict_Type) {
            walk_object(value, level);
        } else if (type == &PyFloat_Type) {
            walk_float(value);
        } else if (type == &PyLong_Type) {
            walk_int(value);
        } else if (type == &PyList_Type || type == &PyTuple_Type) {
            walk_array(value, level);
        } else {
            return false;
        }
        return true;
    }

    // Subclasses and anything else, tested in the C encoder's order.
    void walk_c_other(PyObject* value, int level) {
        if (PyUnicode_Check(value)) return visit_.text(value);
        if (PyLong_Check(value)) return walk_int(value);
        if (PyFloat_Check(value)) return walk_float(value);
        if (PyList_Check(value) || PyTuple_Check(value)) return walk_array(value, level);
        if (PyDict_Check(value)) return walk_object(value, level);
        walk_fallback(value, level);
    }

    // A subclass of str, int or float by its value, as the C encoder reads it.
    void walk_by_value(PyObject* value) {
        if (PyUnicode_Check(value)) return visit_.text(value);
        if (PyLong_Check(value)) return walk_int(value);
        if (PyFloat_Check(value)) return walk_float(value);
        throw NotPlain{};
    }

    // Subclasses and anything else, tested in the pure-Python encoder's order.
    void walk_python_other(PyObject* value, int level) {
        if (is_instance(value, &PyUnicode_Type)) {
            walk_text(value);
        } else if (is_instance(value, &PyLong_Type)) {
            walk_python_int(value);
        } else if (is_instance(value, &PyFloat_Type)) {
            walk_python_float(value);
        } else if (is_instance(value, &PyList_Type) || is_instance(value, &PyTuple_Type)) {
            walk_array(value, level);
        } else if (is_instance(value, &PyDict_Type)) {
            walk_object(value, level);
        } else {
            walk_fallback(value, level);
        }
    }

    void walk_text(PyObject* value) {
        require_text(value);
        visit_.text(value);
    }

    // int.__repr__(value) for what passed isinstance(v, int).
    void walk_python_int(PyObject* value) {
        if (PyLong_Check(value)) return walk_int(value);
        visit_.slot_text(call_slot(&PyLong_Type, value).ptr());
    }

    // An int by its value. One past the range of a double is taken as an
    // infinity is, since a reader takes it for one; the host writes it.
    void walk_int(PyObject* number) {
        if (rules_.non_finite_numbers || !past_double_range(number)) return visit_.integer(number);
        visit_.non_finite(number);
    }

    // A float by its value, as the host's C encoder reads it.
    void walk_float(PyObject* number) {
        double value = PyFloat_AS_DOUBLE(number);
        if (std::isfinite(value) || rules_.non_finite_numbers) return visit_.floating(value);
        visit_.non_finite(number);
    }

    // The pure-Python floatstr: its comparison tokens, then float.__repr__(o).
    // Where NaN and the infinities are refused, a subclass whose comparisons
    // hide its NaN or infinity is taken by its value: the host would write
    // `inf`.
    void walk_python_float(PyObject* value) {
        const char* token = comparison_token(value);
        if (rules_.non_finite_numbers) {
            if (token != nullptr) return visit_.token(token);
        } else if (token != nullptr || (PyFloat_Check(value) && !std::isfinite(PyFloat_AS_DOUBLE(value)))) {
            return visit_.non_finite(value);
        }
        if (PyFloat_Check(value)) return visit_.float_repr(PyFloat_AS_DOUBLE(value));
        visit_.slot_text(call_slot(&PyFloat_Type, value).ptr());
    }

    void walk_array(PyObject* sequence, int level) {
        Level nesting(*this, level);
        bool exact = PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence);
        if (rules_.python_reading) {
            if (exact ? PySequence_Fast_GET_SIZE(sequence) == 0 : !is_true(sequence)) return visit_.empty_array();
            Marker marker(open_, sequence);
            // An exact list or tuple is read as its own iterator reads it:
            // the size read at every step. Anything else goes through iter().
            if (exact) return walk_items(sequence, level);
            py::object iterator = steal(PyObject_GetIter(sequence));
            Py_ssize_t index = 0;
            while (py::object item = next_item(iterator.ptr())) {
                visit_.item(index++, level + 1);
                walk(item.ptr(), level + 1);
            }
            visit_.end_array(level);
            return;
        }
        py::object items =
            exact ? borrow(sequence) : steal(PySequence_Fast(sequence, "_iterencode_list needs a sequence"));
        if (PySequence_Fast_GET_SIZE(items.ptr()) == 0) return visit_.empty_array();
        Marker marker(open_, sequence);
        walk_items(items.ptr(), level);
    }

    // The items of a list or tuple by index, the size read on every step:
    // host code run for one item may change the list. Each item is held
    // while it is walked.
    void walk_items(PyObject* items, int level) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            py::object item = borrow(PySequence_Fast_GET_ITEM(items, i));
            visit_.item(i, level + 1);
            walk(item.ptr(), level + 1);
        }
        visit_.end_array(level);
    }

    void walk_object(PyObject* mapping, int level) {
        Level nesting(*this, level);
        if (!rules_.python_reading) return walk_c_object(mapping, level);
        if (PyDict_CheckExact(mapping) && !rules_.sort_keys) return walk_exact_dict(mapping, level);
        walk_python_object(mapping, level);
    }

    // An exact dict of the pure-Python reading: `for key, value in
    // dct.items()` without the view, the entries in the same order, each
    // held, and the errors of the host's iterator when host code changes
    // the dict meanwhile. Entries are taken a few at a time, so their
    // objects are fetched from memory together; a batch ends with the first
    // entry whose walk may run host code, so the dict is looked at again,
    // as the host's iterator would, only after that code ran.
    void walk_exact_dict(PyObject* mapping, int level) {
        Py_ssize_t expected = PyDict_GET_SIZE(mapping);
        if (expected == 0) return visit_.empty_object();
        Marker marker(open_, mapping);
        visit_.begin_object(level);
        Py_ssize_t remaining = expected;
        Py_ssize_t position = 0;
        bool first = true;
        HeldEntries batch;
        for (bool ended = false; !ended;) {
            while (batch.count() < HeldEntries::kMost) {
                if (PyDict_GET_SIZE(mapping) != expected) {
                    raise(PyExc_RuntimeError, "dictionary changed size during iteration");
                }
                PyObject *key, *value;
                if (!PyDict_Next(mapping, &position, &key, &value)) {
                    ended = true;
                    break;
                }
                if (remaining == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
                --remaining;
                batch.add(key, value);
                if (!PyUnicode_CheckExact(key) || !is_plain_scalar(value)) break;
            }
            for (int i = 0; i < batch.count(); ++i) {
                walk_member(batch.key(i), batch.value(i), level + 1, first);
                first = false;
            }
            batch.release();
        }
        visit_.end_object(level);
    }

    // Any other mapping of the pure-Python reading, and every sorted one:
    // through its own items(). As the host's encoder, the object opens
    // before the first item is asked for.
    void walk_python_object(PyObject* mapping, int level) {
        if (!is_true(mapping)) return visit_.empty_object();
        Marker marker(open_, mapping);
        py::object items = steal(PyObject_CallMethodNoArgs(mapping, interned("items").ptr()));
        if (rules_.sort_keys) {
            items = steal(PySequence_List(items.ptr()));
            if (PyList_Sort(items.ptr()) != 0) throw py::error_already_set();
        }
        py::object iterator = steal(PyObject_GetIter(items.ptr()));
        visit_.begin_object(level);
        bool first = true;
        while (py::object item = next_item(iterator.ptr())) {
            auto [key, value] = unpack_pair(item.ptr());
            walk_member(key.ptr(), value.ptr(), level + 1, first);
            first = false;
        }
        visit_.end_object(level);
    }

    // The C encoder's PyMapping_Items and its checks.
    void walk_c_object(PyObject* mapping, int level) {
        if (PyDict_GET_SIZE(mapping) == 0) return visit_.empty_object();
        Marker marker(open_, mapping);
        visit_.begin_object(level);
        py::object items = steal(PyMapping_Items(mapping));
        if (rules_.sort_keys && PyList_Sort(items.ptr()) != 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = borrow(PyList_GET_ITEM(items.ptr(), i));
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
                raise(PyExc_ValueError, "items must return 2-tuples");
            }
            walk_member(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1), level + 1, i == 0);
        }
        visit_.end_object(level);
    }

    // Inlined: a document's members are nearly all of text keys.
    [[gnu::always_inline]] void walk_member(PyObject* key, PyObject* value, int level, bool first) {
        visit_.member(key, level, first);
        if (PyUnicode_CheckExact(key)) {
            visit_.string_key(key);
        } else {
            walk_key(key);
        }
        walk(value, level);
    }

    // Keys other than a str are written as the text of their value, in the
    // encoder's order of tests.
    void walk_key(PyObject* key) {
        if (rules_.python_reading && !is_exact_json_type(key) && !is_constant(key)) {
            if (rules_.plain_only) throw NotPlain{};
            return walk_python_key(key);
        }
        if (PyUnicode_Check(key)) return visit_.string_key(key);
        visit_.quote();
        if (PyFloat_Check(key)) {
            walk_float(key);
        } else if (is_constant(key)) {
            visit_.constant(key);
        } else if (PyLong_Check(key)) {
            visit_.integer(key);
        } else if (rules_.python_reading) {
            raise(PyExc_TypeError, cat("keys must be str, int, float, bool or None, not ", class_name_of(key)));
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            throw py::error_already_set();
        }
        visit_.quote();
        visit_.colon();
    }

    void walk_python_key(PyObject* key) {
        if (is_instance(key, &PyUnicode_Type)) {
            require_text(key);
            return visit_.string_key(key);
        }
        bool is_float = is_instance(key, &PyFloat_Type);
        if (!is_float && !is_instance(key, &PyLong_Type)) {
            raise(PyExc_TypeError, cat("keys must be str, int, float, bool or None, not ", class_name_of(key)));
        }
        visit_.quote();
        if (is_float) {
            walk_python_float(key);
        } else {
            walk_python_int(key);
        }
        visit_.quote();
        visit_.colon();
    }

    // A value without a JSON form: its text with text_fallback (default=str),
    // else the error of the encoder's default().
    void walk_fallback(PyObject* value, int level) {
        Marker marker(open_, value);
        if (!rules_.text_fallback) {
            raise(PyExc_TypeError, cat("Object of type ", class_name_of(value), " is not JSON serializable"));
        }
        py::object text = steal(PyObject_Str(value));
        CRecursion recursion;
        walk(text.ptr(), level);
    }

    Visitor& visit_;
    WalkRules rules_;
    OpenContainers open_;
};

}  // namespace brenvik::json_detail
