#include "common/json_detail.h"

#include <cmath>

#include "common/float_text.h"

namespace brenvik::json_detail {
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

void append_ascii_object(std::string& out, PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw py::error_already_set();
    out.append(data, static_cast<size_t>(size));
}

}  // namespace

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

}  // namespace brenvik::json_detail
