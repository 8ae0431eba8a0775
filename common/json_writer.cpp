// The JSON writer: live values read as the host's encoders read them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/float_text.h"
#include "common/json_detail.h"
#include "common/problem_text.h"
#include "common/values.h"

namespace brenvik::json_detail {
namespace {

py::object steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::object borrow(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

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

// next(iterator), or a null object once it is exhausted.
py::object next_item(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

PyObject* items_name() {
    static py::handle name = interned("items");
    return name.ptr();
}

// f"{o.__class__.__name__}", as the host's messages name a value's class.
py::object class_name_of(PyObject* value) {
    py::object name = borrow(value).attr("__class__").attr("__name__");
    return steal(PyObject_Format(name.ptr(), nullptr));
}

// `key, value = item` of an interpreter loop: the same errors for anything
// that is not exactly two values.
std::pair<py::object, py::object> unpack_pair(PyObject* item) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        return {borrow(PyTuple_GET_ITEM(item, 0)), borrow(PyTuple_GET_ITEM(item, 1))};
    }
    PyObject* raw_iterator = PyObject_GetIter(item);
    if (raw_iterator == nullptr) {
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
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
    }
    if (next_item(iterator.ptr())) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {parts[0], parts[1]};
}

// A NaN or an infinity met where the style refuses it. It unwinds the
// writing to its entry, each container it leaves adding its step.
struct NonFiniteNumber {
    py::object number;
    std::vector<py::str> steps;  // the innermost first

    void add_index(Py_ssize_t index) { steps.push_back(cat("[", py::int_(index), "]")); }
    void add_key(PyObject* key) { steps.push_back(cat(".", shown_text(key))); }
    py::str path() const {
        py::list outward;
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) outward.append(*step);
        return py::str("").attr("join")(outward);
    }
};

// A value whose reading would run host code, met where only plain values
// are looked into.
struct NotPlain {};

// The containers being written, from the outermost in: a container met
// again among them is a cycle. Shallow levels are searched in place; deeper
// ones also go to a set, so deep values stay linear.
class OpenContainers {
public:
    void enter(PyObject* container) {
        if (contains(container)) raise(PyExc_ValueError, "Circular reference detected");
        if (path_.size() >= kSearchedInPlace) deep_.insert(container);
        path_.push_back(container);
    }
    void leave() {
        if (path_.size() > kSearchedInPlace) deep_.erase(path_.back());
        path_.pop_back();
    }

private:
    static constexpr size_t kSearchedInPlace = 32;

    bool contains(PyObject* container) const {
        size_t shallow = std::min(path_.size(), kSearchedInPlace);
        for (size_t i = 0; i < shallow; ++i) {
            if (path_[i] == container) return true;
        }
        return path_.size() > kSearchedInPlace && deep_.count(container) != 0;
    }

    std::vector<PyObject*> path_;
    std::unordered_set<PyObject*> deep_;
};

// The texts `"<key>": ` of the plain text keys met in one writing of the
// indented form: a document repeats a few keys in every entry, and the
// host's json.loads hands them out as shared objects. Each key cached is
// held, so its address names it for as long as it is cached.
class KeyTexts {
public:
    KeyTexts() = default;
    ~KeyTexts() {
        for (auto& slot : slots_) Py_XDECREF(slot.key);
    }
    KeyTexts(const KeyTexts&) = delete;
    KeyTexts& operator=(const KeyTexts&) = delete;

    // Writes the cached text of `key`; false when it is not cached.
    bool write(JsonBuffer& out, PyObject* key) const {
        if (slots_.empty()) return false;
        const Slot& slot = slots_[index_of(key)];
        if (slot.key != key) return false;
        std::memcpy(out.room(kText), slot.text, kText);
        out.advance(slot.size);
        return true;
    }

    // Caches an exact str key that is short and needs no escape; false for
    // any other.
    bool remember(PyObject* key) {
        if (!PyUnicode_IS_ASCII(key)) return false;
        size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
        if (length + 4 > kText) return false;
        const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key));
        for (size_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c < ' ' || c > '~' || c == '"' || c == '\\') return false;
        }
        if (slots_.empty()) slots_.resize(kSlots);
        Slot& slot = slots_[index_of(key)];
        Py_INCREF(key);
        Py_XDECREF(slot.key);  // a str: its release runs no host code
        slot.key = key;
        slot.text[0] = '"';
        std::memcpy(slot.text + 1, data, length);
        std::memcpy(slot.text + 1 + length, "\": ", 3);
        slot.size = length + 4;
        return true;
    }

private:
    static constexpr size_t kSlots = 256;
    static constexpr size_t kText = 48;
    struct Slot {
        PyObject* key = nullptr;
        size_t size = 0;
        char text[kText] = {};
    };
    static size_t index_of(PyObject* key) {
        auto bits = reinterpret_cast<uintptr_t>(key);
        return ((bits >> 4) ^ (bits >> 12)) & (kSlots - 1);
    }
    std::vector<Slot> slots_;
};

// Writes values as the host's json.dumps reads them. With indent=2 the host
// runs its pure-Python encoder: isinstance() tests, `if not container`,
// `for value in lst`, `for key, value in dct.items()`, so overridden
// __len__, __iter__ and items() of subclasses are called. The compact form
// (indent None) runs its C encoder: exact type checks, PySequence_Fast for
// sequences, PyMapping_Items for mappings. Exact dicts, lists, tuples, str,
// int and float read alike in both and run no host code, so they take a
// direct path. Unlike the host's C encoder, every visited value is held
// while it is written, so host code that empties a container meanwhile
// cannot free it under the writer.
class JsonWriter {
public:
    // `plain_only`: nothing is read that would run host code. Texts and
    // numbers, subclasses too, are taken by their values; a container
    // other than an exact dict, list or tuple, and any other value, raises
    // NotPlain instead.
    JsonWriter(JsonBuffer& out, const JsonStyle& style, int depth_allowed, bool plain_only = false)
        : out_(out),
          style_(style),
          python_reading_(style.indented),
          plain_only_(plain_only),
          depth_allowed_(depth_allowed) {}

    // json.dumps tests its argument for text before anything else.
    void write_top(PyObject* value) {
        if (!PyUnicode_CheckExact(value) && is_instance(value, &PyUnicode_Type)) return write_text(value);
        write(value, 0);
    }

    // A member's value inside a larger value, as the host's encoder reaches it.
    void write_nested(PyObject* value, int level) { write(value, level); }

private:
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

    // One container level: refused past the depth the host can write and
    // read back.
    class Level {
    public:
        Level(const JsonWriter& writer, int level) {
            if (level + 1 > writer.depth_allowed_) writer.raise_too_deep();
        }

    private:
        CRecursion recursion_;
    };

    [[noreturn]] void raise_too_deep() const {
        raise(PyExc_RecursionError,
              cat("maximum recursion depth exceeded while encoding a JSON object: containers nested deeper than ",
                  py::int_(std::max(depth_allowed_, 0)), " levels cannot be written and read back"));
    }

    static bool is_exact_json_type(PyObject* value) {
        return PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
               PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value);
    }

    // Exact types read alike in both encoders; the C encoder's type checks
    // take subclasses the same way.
    static bool is_constant(PyObject* value) { return value == Py_None || value == Py_True || value == Py_False; }

    void append_constant(PyObject* value) {
        if (value == Py_None) {
            out_.append("null");
        } else if (value == Py_True) {
            out_.append("true");
        } else {
            out_.append("false");
        }
    }

    void write(PyObject* value, int level) {
        PyTypeObject* type = Py_TYPE(value);
        if (type == &PyUnicode_Type) return append_json_string(out_, value);
        if (type == &PyDict_Type) return write_object(value, level);
        if (type == &PyFloat_Type) return write_float(value);
        if (type == &PyLong_Type) return write_int(value);
        if (type == &PyList_Type || type == &PyTuple_Type) return write_array(value, level);
        if (is_constant(value)) return append_constant(value);
        if (plain_only_) return write_by_value(value);
        if (python_reading_) return write_python_other(value, level);
        if (PyUnicode_Check(value)) return append_json_string(out_, value);
        if (PyLong_Check(value)) return write_int(value);
        if (PyFloat_Check(value)) return write_float(value);
        if (PyList_Check(value) || PyTuple_Check(value)) return write_array(value, level);
        if (PyDict_Check(value)) return write_object(value, level);
        write_fallback(value, level);
    }

    // A subclass of str, int or float by its value, as the C encoder reads it.
    void write_by_value(PyObject* value) {
        if (PyUnicode_Check(value)) return append_json_string(out_, value);
        if (PyLong_Check(value)) return write_int(value);
        if (PyFloat_Check(value)) return write_float(value);
        throw NotPlain{};
    }

    // Subclasses and anything else, tested in the pure-Python encoder's order.
    void write_python_other(PyObject* value, int level) {
        if (is_instance(value, &PyUnicode_Type)) {
            write_text(value);
        } else if (is_instance(value, &PyLong_Type)) {
            write_python_int(value);
        } else if (is_instance(value, &PyFloat_Type)) {
            write_python_float(value);
        } else if (is_instance(value, &PyList_Type) || is_instance(value, &PyTuple_Type)) {
            write_array(value, level);
        } else if (is_instance(value, &PyDict_Type)) {
            write_object(value, level);
        } else {
            write_fallback(value, level);
        }
    }

    // The host's string encoder: anything that passed isinstance(v, str)
    // without being a str is refused as its C function refuses it.
    void write_text(PyObject* value) {
        if (!PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "first argument must be a string, not %.80s", Py_TYPE(value)->tp_name);
            throw py::error_already_set();
        }
        append_json_string(out_, value);
    }

    // int.__repr__(value): what passed isinstance(v, int) without being an
    // int gets the descriptor's own error.
    void write_python_int(PyObject* value) {
        if (PyLong_Check(value)) return write_int(value);
        append_ascii_object(out_, call_slot(&PyLong_Type, value).ptr());
    }

    // An int by its value. One past the range of a double is taken as an
    // infinity is, since a reader takes it for one; the host writes it.
    void write_int(PyObject* number) {
        if (style_.non_finite == NonFinite::as_tokens || !past_double_range(number)) return append_int(out_, number);
        write_non_finite(number);
    }

    // A float by its value, as the host's C encoder reads it.
    void write_float(PyObject* number) {
        double value = PyFloat_AS_DOUBLE(number);
        if (std::isfinite(value) || style_.non_finite == NonFinite::as_tokens) return append_float(out_, value);
        write_non_finite(number);
    }

    void write_non_finite(PyObject* number) {
        if (style_.non_finite == NonFinite::as_null) return out_.append("null");
        throw NonFiniteNumber{borrow(number), {}};
    }

    // The pure-Python floatstr: `o != o`, `o == inf`, `o == -inf`, then
    // float.__repr__(o); a subclass's own comparisons take part. Where no
    // token is written, a subclass whose comparisons hide its NaN or
    // infinity is taken by its value: the host would write `inf`.
    void write_python_float(PyObject* value) {
        const char* token = comparison_token(value);
        if (style_.non_finite == NonFinite::as_tokens) {
            if (token != nullptr) return out_.append(token, std::strlen(token));
        } else if (token != nullptr || (PyFloat_Check(value) && !std::isfinite(PyFloat_AS_DOUBLE(value)))) {
            return write_non_finite(value);
        }
        if (PyFloat_Check(value)) {
            out_.advance(format_float_repr(out_.room(kFloatReprMax), PyFloat_AS_DOUBLE(value)));
        } else {
            append_ascii_object(out_, call_slot(&PyFloat_Type, value).ptr());
        }
    }

    static const char* comparison_token(PyObject* value) {
        if (compares(value, value, Py_NE)) return "NaN";
        if (compares(value, infinity(1.0).ptr(), Py_EQ)) return "Infinity";
        if (compares(value, infinity(-1.0).ptr(), Py_EQ)) return "-Infinity";
        return nullptr;
    }

    static py::object infinity(double sign) { return steal(PyFloat_FromDouble(sign * Py_HUGE_VAL)); }

    static bool compares(PyObject* a, PyObject* b, int operation) {
        py::object result = steal(PyObject_RichCompare(a, b, operation));
        return is_true(result.ptr());
    }

    static py::object call_slot(PyTypeObject* type, PyObject* value) {
        py::object slot = borrow(reinterpret_cast<PyObject*>(type)).attr("__repr__");
        return steal(PyObject_CallOneArg(slot.ptr(), value));
    }

    void open_item(int level, bool first) {
        if (!first) out_.put(',');
        if (style_.indented) out_.newline(level);
    }

    void close(char bracket, int level) {
        if (style_.indented) out_.newline(level);
        out_.put(bracket);
    }

    void write_array(PyObject* sequence, int level) {
        Level nesting(*this, level);
        bool exact = PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence);
        if (python_reading_) {
            if (exact ? PySequence_Fast_GET_SIZE(sequence) == 0 : !is_true(sequence)) {
                out_.append("[]");
                return;
            }
            Marker marker(open_, sequence);
            // An exact list or tuple is read as its own iterator reads it:
            // the size read at every step. Anything else goes through iter().
            if (exact) return write_items(sequence, level);
            py::object iterator = steal(PyObject_GetIter(sequence));
            // As the host's encoder: the opening bracket goes out with the
            // first item, so a container that iterates empty ends as "\n]".
            Py_ssize_t index = 0;
            while (py::object item = next_item(iterator.ptr())) {
                if (index == 0) out_.put('[');
                open_item(level + 1, index == 0);
                write_element(item.ptr(), index++, level + 1);
            }
            close(']', level);
            return;
        }
        py::object items = exact ? borrow(sequence)
                                 : steal(PySequence_Fast(sequence, "_iterencode_list needs a sequence"));
        if (PySequence_Fast_GET_SIZE(items.ptr()) == 0) {
            out_.append("[]");
            return;
        }
        Marker marker(open_, sequence);
        write_items(items.ptr(), level);
    }

    // The items of a list or tuple by index, the size read on every step:
    // host code run for one item may change the list. Each item is held
    // while it is written.
    void write_items(PyObject* items, int level) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items, i);
            Py_INCREF(item);
            py::object held = py::reinterpret_steal<py::object>(item);
            if (i == 0) out_.put('[');
            open_item(level + 1, i == 0);
            write_element(item, i, level + 1);
        }
        close(']', level);
    }

    // An element, named in a NaN or an infinity that unwinds through it.
    void write_element(PyObject* item, Py_ssize_t index, int level) {
        try {
            write(item, level);
        } catch (NonFiniteNumber& found) {
            found.add_index(index);
            throw;
        }
    }

    // A member: `write_key` writes its key and what follows it, then its
    // value is written; either is named in a NaN or an infinity that
    // unwinds through it.
    template <typename WriteKey>
    void write_member(PyObject* key, PyObject* value, int level, WriteKey write_key) {
        try {
            write_key();
            write(value, level);
        } catch (NonFiniteNumber& found) {
            found.add_key(key);
            throw;
        }
    }

    void write_object(PyObject* mapping, int level) {
        Level nesting(*this, level);
        if (!python_reading_) return write_c_object(mapping, level);
        if (PyDict_CheckExact(mapping) && !style_.sort_keys) return write_exact_dict(mapping, level);
        write_python_object(mapping, level);
    }

    // A value whose writing runs no host code and holds no container.
    static bool is_plain_scalar(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        return type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyLong_Type || is_constant(value);
    }

    // Entries taken from a dict ahead of writing them, each held.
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

    // The indented form of an exact dict: `for key, value in dct.items()`
    // without the view, the entries in the same order, each held, and the
    // errors of the host's iterator when host code changes the dict
    // meanwhile. Entries are taken a few at a time, so their objects are
    // fetched from memory together; a batch ends with the first entry whose
    // writing may run host code, so the dict is looked at again, as the
    // host's iterator would, only after that code ran.
    void write_exact_dict(PyObject* mapping, int level) {
        Py_ssize_t expected = PyDict_GET_SIZE(mapping);
        if (expected == 0) {
            out_.append("{}");
            return;
        }
        Marker marker(open_, mapping);
        // As the host's encoder: the brace and the first line break go out
        // before any item.
        out_.put('{');
        out_.newline(level + 1);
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
                if (!first) open_item(level + 1, false);
                first = false;
                PyObject* key = batch.key(i);
                write_member(key, batch.value(i), level + 1, [&] { write_key_and_colon(key); });
            }
            batch.release();
        }
        close('}', level);
    }

    // Any other mapping of the indented form, and every sorted one: through
    // its own items().
    void write_python_object(PyObject* mapping, int level) {
        if (!is_true(mapping)) {
            out_.append("{}");
            return;
        }
        Marker marker(open_, mapping);
        py::object items = steal(PyObject_CallMethodNoArgs(mapping, items_name()));
        if (style_.sort_keys) {
            items = steal(PySequence_List(items.ptr()));
            if (PyList_Sort(items.ptr()) != 0) throw py::error_already_set();
        }
        py::object iterator = steal(PyObject_GetIter(items.ptr()));
        // As the host's encoder: the brace and the first line break go out
        // before any item, so items() answering nothing ends as "{\n  \n}".
        out_.put('{');
        if (style_.indented) out_.newline(level + 1);
        bool first = true;
        while (py::object item = next_item(iterator.ptr())) {
            auto [key, value] = unpack_pair(item.ptr());
            if (!first) open_item(level + 1, false);
            write_member(key.ptr(), value.ptr(), level + 1, [&] {
                write_key(key.ptr());
                out_.append(": ");
            });
            first = false;
        }
        close('}', level);
    }

    // The compact form: the C encoder's PyMapping_Items and its checks.
    void write_c_object(PyObject* mapping, int level) {
        if (PyDict_GET_SIZE(mapping) == 0) {
            out_.append("{}");
            return;
        }
        Marker marker(open_, mapping);
        out_.put('{');
        py::object items = steal(PyMapping_Items(mapping));
        if (style_.sort_keys && PyList_Sort(items.ptr()) != 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = borrow(PyList_GET_ITEM(items.ptr(), i));
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
                raise(PyExc_ValueError, "items must return 2-tuples");
            }
            open_item(level + 1, i == 0);
            PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
            write_member(key, PyTuple_GET_ITEM(item.ptr(), 1), level + 1, [&] {
                write_key(key);
                out_.put(':');
            });
        }
        close('}', level);
    }

    // A key of an exact dict of the indented form, then ": ".
    void write_key_and_colon(PyObject* key) {
        if (PyUnicode_CheckExact(key) && (key_texts_.write(out_, key) || (key_texts_.remember(key) && key_texts_.write(out_, key)))) {
            return;
        }
        write_key(key);
        out_.append(": ");
    }

    // Keys other than text are written as the text of their value, in the
    // encoder's order of tests.
    void write_key(PyObject* key) {
        if (PyUnicode_CheckExact(key)) return append_json_string(out_, key);
        if (python_reading_ && !is_exact_json_type(key) && !is_constant(key)) {
            if (plain_only_) throw NotPlain{};
            return write_python_key(key);
        }
        if (PyUnicode_Check(key)) return append_json_string(out_, key);
        out_.put('"');
        if (PyFloat_Check(key)) {
            write_float(key);
        } else if (is_constant(key)) {
            append_constant(key);
        } else if (PyLong_Check(key)) {
            append_int(out_, key);
        } else if (python_reading_) {
            raise(PyExc_TypeError, cat("keys must be str, int, float, bool or None, not ", class_name_of(key)));
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            throw py::error_already_set();
        }
        out_.put('"');
    }

    void write_python_key(PyObject* key) {
        if (is_instance(key, &PyUnicode_Type)) return write_text(key);
        bool is_float = is_instance(key, &PyFloat_Type);
        if (!is_float && !is_instance(key, &PyLong_Type)) {
            raise(PyExc_TypeError, cat("keys must be str, int, float, bool or None, not ", class_name_of(key)));
        }
        out_.put('"');
        if (is_float) {
            write_python_float(key);
        } else {
            write_python_int(key);
        }
        out_.put('"');
    }

    // A value without a JSON form: its text with text_fallback (default=str),
    // else the error of the encoder's default().
    void write_fallback(PyObject* value, int level) {
        Marker marker(open_, value);
        if (!style_.text_fallback) {
            raise(PyExc_TypeError, cat("Object of type ", class_name_of(value), " is not JSON serializable"));
        }
        py::object text = steal(PyObject_Str(value));
        CRecursion recursion;
        write(text.ptr(), level);
    }

    JsonBuffer& out_;
    JsonStyle style_;
    bool python_reading_;
    bool plain_only_;
    int depth_allowed_;
    OpenContainers open_;
    KeyTexts key_texts_;
};

// The host's error for a NaN or an infinity that allow_nan=False refuses;
// its like for an integer past the range of a double, which the host writes.
[[noreturn]] void raise_out_of_range(const NonFiniteNumber& found) {
    if (PyLong_Check(found.number.ptr())) {
        raise(PyExc_ValueError, cat("Integers past the range of a double are refused, as a reader takes them for an "
                                    "infinity: ",
                                    shown_repr(found.number)));
    }
    raise(PyExc_ValueError,
          cat("Out of range float values are not JSON compliant: ", steal(PyObject_Repr(found.number.ptr()))));
}

}  // namespace

void write_json(JsonBuffer& out, py::handle value, const JsonStyle& style, int depth_allowed) {
    JsonWriter writer(out, style, depth_allowed);
    try {
        writer.write_top(value.ptr());
    } catch (const NonFiniteNumber& found) {
        raise_out_of_range(found);
    }
}

void write_json_at(JsonBuffer& out, py::handle value, const JsonStyle& style, int depth_allowed, int level) {
    JsonWriter writer(out, style, depth_allowed);
    try {
        writer.write_nested(value.ptr(), level);
    } catch (const NonFiniteNumber& found) {
        raise_out_of_range(found);
    }
}

std::optional<NonFiniteMember> write_json_to_non_finite(JsonBuffer& out, py::handle value, int depth_allowed,
                                                        bool plain_only) {
    JsonWriter writer(out, JsonStyle{}, depth_allowed, plain_only);
    try {
        writer.write_top(value.ptr());
    } catch (const NonFiniteNumber& found) {
        return NonFiniteMember{found.path(), found.number};
    } catch (const NotPlain&) {
    }
    return std::nullopt;
}

}  // namespace brenvik::json_detail
