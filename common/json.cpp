#include "common/json.h"

#include <cmath>
#include <unordered_set>

#include "common/errors.h"
#include "common/float_text.h"

namespace brenvik {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, Py_UCS4 unit) {
    out += "\\u";
    out += kHexDigits[(unit >> 12) & 0xF];
    out += kHexDigits[(unit >> 8) & 0xF];
    out += kHexDigits[(unit >> 4) & 0xF];
    out += kHexDigits[unit & 0xF];
}

void append_escaped_char(std::string& out, Py_UCS4 c) {
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
        out += static_cast<char>(c);
        return;
    }
    switch (c) {
        case '\\': out += "\\\\"; return;
        case '"': out += "\\\""; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (c >= 0x10000) {
        Py_UCS4 v = c - 0x10000;
        append_unicode_escape(out, 0xD800 | ((v >> 10) & 0x3FF));
        append_unicode_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
        append_unicode_escape(out, c);
    }
}

void append_json_string(std::string& out, PyObject* text) {
    out += '"';
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
        // Runs of characters that need no escape are copied in one go.
        const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
        Py_ssize_t run_start = 0;
        for (Py_ssize_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"') continue;
            out.append(data + run_start, static_cast<size_t>(i - run_start));
            append_escaped_char(out, c);
            run_start = i + 1;
        }
        out.append(data + run_start, static_cast<size_t>(length - run_start));
    } else {
        int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        for (Py_ssize_t i = 0; i < length; ++i) append_escaped_char(out, PyUnicode_READ(kind, data, i));
    }
    out += '"';
}

void append_ascii_object(std::string& out, PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw py::error_already_set();
    out.append(data, static_cast<size_t>(size));
}

// int.__repr__, so int subclasses (IntEnum) print as plain numbers.
void append_int(std::string& out, PyObject* number) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        out += std::to_string(small);
        return;
    }
    py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(number));
    if (!text) throw py::error_already_set();
    append_ascii_object(out, text.ptr());
}

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
    } else {
        append_float_repr(out, value);
    }
}

class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

class JsonWriter {
public:
    explicit JsonWriter(const JsonStyle& style) : style_(style) {}

    std::string take() { return std::move(out_); }

    void write(PyObject* value, int level) {
        if (value == Py_None) {
            out_ += "null";
        } else if (value == Py_True) {
            out_ += "true";
        } else if (value == Py_False) {
            out_ += "false";
        } else if (PyUnicode_Check(value)) {
            append_json_string(out_, value);
        } else if (PyLong_Check(value)) {
            append_int(out_, value);
        } else if (PyFloat_Check(value)) {
            append_float(out_, PyFloat_AS_DOUBLE(value));
        } else if (PyList_Check(value) || PyTuple_Check(value)) {
            write_array(value, level);
        } else if (PyDict_Check(value)) {
            write_object(value, level);
        } else {
            write_fallback(value, level);
        }
    }

private:
    class Marker {
    public:
        Marker(std::unordered_set<PyObject*>& markers, PyObject* container) : markers_(markers), container_(container) {
            if (!markers_.insert(container_).second) raise(PyExc_ValueError, "Circular reference detected");
        }
        ~Marker() { markers_.erase(container_); }
        Marker(const Marker&) = delete;
        Marker& operator=(const Marker&) = delete;

    private:
        std::unordered_set<PyObject*>& markers_;
        PyObject* container_;
    };

    void open_item(int level, bool first) {
        if (!first) out_ += ',';
        if (style_.indented) newline(level);
    }

    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<size_t>(level) * 2, ' ');
    }

    void write_array(PyObject* sequence, int level) {
        Py_ssize_t size = PyList_Check(sequence) ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
        if (size == 0) {
            out_ += "[]";
            return;
        }
        Marker marker(markers_, sequence);
        RecursionGuard guard;
        out_ += '[';
        // The size is read on every step and each item held while it is
        // written: a text fallback runs host code that could change a list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence, i));
            open_item(level + 1, i == 0);
            write(item.ptr(), level + 1);
        }
        if (style_.indented) newline(level);
        out_ += ']';
    }

    void write_key(PyObject* key) {
        if (PyUnicode_Check(key)) {
            append_json_string(out_, key);
            return;
        }
        out_ += '"';
        if (PyFloat_Check(key)) {
            append_float(out_, PyFloat_AS_DOUBLE(key));
        } else if (key == Py_True) {
            out_ += "true";
        } else if (key == Py_False) {
            out_ += "false";
        } else if (key == Py_None) {
            out_ += "null";
        } else if (PyLong_Check(key)) {
            append_int(out_, key);
        } else {
            raise(PyExc_TypeError,
                  cat("keys must be str, int, float, bool or None, not ", type_name(key)));
        }
        out_ += '"';
    }

    void write_object(PyObject* mapping, int level) {
        if (PyDict_GET_SIZE(mapping) == 0) {
            out_ += "{}";
            return;
        }
        Marker marker(markers_, mapping);
        RecursionGuard guard;
        out_ += '{';
        if (PyDict_CheckExact(mapping) && !style_.sort_keys) {
            // Plain dicts are walked in place; the entries are held while
            // they are written, since a text fallback runs host code.
            Py_ssize_t position = 0;
            PyObject *key, *value;
            bool first = true;
            while (PyDict_Next(mapping, &position, &key, &value)) {
                py::object held_key = py::reinterpret_borrow<py::object>(key);
                py::object held_value = py::reinterpret_borrow<py::object>(value);
                write_member(held_key.ptr(), held_value.ptr(), level, first);
                first = false;
            }
        } else {
            // Dict subclasses answer through their own items(), as json does.
            py::list items = py::reinterpret_steal<py::list>(PyMapping_Items(mapping));
            if (!items) throw py::error_already_set();
            if (style_.sort_keys && PyList_Sort(items.ptr()) != 0) throw py::error_already_set();
            Py_ssize_t count = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
                write_member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), level, i == 0);
            }
        }
        if (style_.indented) newline(level);
        out_ += '}';
    }

    void write_member(PyObject* key, PyObject* value, int level, bool first) {
        open_item(level + 1, first);
        write_key(key);
        out_ += style_.indented ? ": " : ":";
        write(value, level + 1);
    }

    void write_fallback(PyObject* value, int level) {
        if (!style_.text_fallback) {
            raise(PyExc_TypeError, cat("Object of type ", type_name(value), " is not JSON serializable"));
        }
        Marker marker(markers_, value);
        py::str text = py::str(py::handle(value));
        write(text.ptr(), level);
    }

    JsonStyle style_;
    std::string out_;
    std::unordered_set<PyObject*> markers_;
};

}  // namespace

std::string dump_json(py::handle value, const JsonStyle& style) {
    JsonWriter writer(style);
    writer.write(value.ptr(), 0);
    return writer.take();
}

std::string dump_json_indented(py::handle value) { return dump_json(value, JsonStyle{}); }

std::string dump_json_compact_sorted(py::handle value) {
    return dump_json(value, JsonStyle{.indented = false, .sort_keys = true, .text_fallback = false});
}

py::str decode_utf8(const std::string& bytes, bool drop_undecodable) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          drop_undecodable ? "ignore" : "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

namespace {

py::object json_module() {
    return py::module_::import("json");
}

}  // namespace

py::object parse_json(py::handle text) { return json_module().attr("loads")(text); }

bool is_json_decode_error(const py::error_already_set& error) {
    return error.matches(json_module().attr("JSONDecodeError"));
}

}  // namespace brenvik
