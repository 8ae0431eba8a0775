/*
 * Writes the JSON text of scalar values into a JsonBuffer: strings quoted and escaped so that the
 * output is pure ASCII, ints in decimal, and floats with NaN and the infinities as bare tokens.
 * Strings take one of two paths. An ASCII str is scanned eight bytes at a time and copied in place
 * until the first byte that needs an escape. Any other str is escaped character by character at
 * its own storage width. Ints that fit a long long are formatted directly, and larger ones go
 * through int's own repr.
 */
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/float_text.h"
#include "common/json_detail.h"

namespace brenvik::json_detail {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Every byte above '~' is escaped, DEL and all non-ASCII included, so the output never holds a
// byte of 0x7F or above.
bool needs_escape(unsigned char c) { return c < ' ' || c > '~' || c == '\\' || c == '"'; }

// Whether any of eight ASCII bytes needs an escape: a control character,
// '"', '\\' or DEL (bytes of an ASCII str are below 0x80).
bool block_needs_escape(const char* data) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t high = 0x8080808080808080ULL;
    uint64_t block;
    std::memcpy(&block, data, sizeof block);
    uint64_t quote = block ^ (ones * '"');
    uint64_t backslash = block ^ (ones * '\\');
    // A subtraction that borrows through a byte sets that byte's high bit. A stray borrow can only
    // flag a block that is clean, which just sends it to the byte-by-byte loop.
    uint64_t control = (block - ones * ' ') & ~block;
    uint64_t is_quote = (quote - ones) & ~quote;
    uint64_t is_backslash = (backslash - ones) & ~backslash;
    // Only a DEL byte reaches 0x80 when one is added, since every byte of an ASCII str is below
    // 0x80.
    uint64_t is_delete = block + ones;
    return ((control | is_quote | is_backslash | is_delete) & high) != 0;
}

void append_unicode_escape(char* out, Py_UCS4 unit) {
    out[0] = '\\';
    out[1] = 'u';
    out[2] = kHexDigits[(unit >> 12) & 0xF];
    out[3] = kHexDigits[(unit >> 8) & 0xF];
    out[4] = kHexDigits[(unit >> 4) & 0xF];
    out[5] = kHexDigits[unit & 0xF];
}

// One character that needs more than itself.
void append_escaped_char(JsonBuffer& out, Py_UCS4 c) {
    switch (c) {
        case '\\':
            return out.append("\\\\");
        case '"':
            return out.append("\\\"");
        case '\b':
            return out.append("\\b");
        case '\f':
            return out.append("\\f");
        case '\n':
            return out.append("\\n");
        case '\r':
            return out.append("\\r");
        case '\t':
            return out.append("\\t");
        default:
            break;
    }
    if (c >= 0x10000) {
        Py_UCS4 v = c - 0x10000;
        char* at = out.room(12);
        append_unicode_escape(at, 0xD800 | ((v >> 10) & 0x3FF));
        append_unicode_escape(at + 6, 0xDC00 | (v & 0x3FF));
        out.advance(12);
    } else {
        append_unicode_escape(out.room(6), c);
        out.advance(6);
    }
}

// Characters that need no escape are copied as they come; from the first
// one that needs an escape on, the text is written character by character.
void append_ascii_escaped(JsonBuffer& out, const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (needs_escape(c)) {
            append_escaped_char(out, c);
        } else {
            out.put(static_cast<char>(c));
        }
    }
}

// The quoted text of an ASCII str: tested and copied eight bytes at a time
// while nothing needs an escape, which is the common case.
void append_ascii_string(JsonBuffer& out, const char* data, size_t length) {
    // Room for the text and both quotes is taken up front, and the fast path fills it without
    // committing anything.
    char* at = out.room(length + 2);
    *at++ = '"';
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        if (block_needs_escape(data + i)) break;
        std::memcpy(at + i, data + i, 8);
    }
    for (; i < length; ++i) {
        if (needs_escape(static_cast<unsigned char>(data[i]))) break;
        at[i] = data[i];
    }
    if (i == length) {
        at[length] = '"';
        out.advance(length + 2);
        return;
    }
    // This commits the opening quote and the i clean bytes. For "ab\"c", i stops at 2, so `"ab` is
    // committed and the rest is appended escaped.
    out.advance(i + 1);
    append_ascii_escaped(out, data + i, length - i);
    out.put('"');
}

template <typename Unit>
void append_wide_escaped(JsonBuffer& out, const Unit* data, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = data[i];
        if (c < 0x80 && !needs_escape(static_cast<unsigned char>(c))) {
            out.put(static_cast<char>(c));
        } else {
            append_escaped_char(out, c);
        }
    }
}

void append_integer(JsonBuffer& out, long long value) {
    // 24 bytes exceed the 20 characters of the longest long long, "-9223372036854775808".
    char* at = out.room(24);
    out.advance(static_cast<size_t>(std::to_chars(at, at + 24, value).ptr - at));
}

}  // namespace

void append_json_string(JsonBuffer& out, PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
        return append_ascii_string(out, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)),
                                   static_cast<size_t>(length));
    }
    out.put('"');
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            append_wide_escaped(out, PyUnicode_1BYTE_DATA(text), length);
            break;
        case PyUnicode_2BYTE_KIND:
            append_wide_escaped(out, PyUnicode_2BYTE_DATA(text), length);
            break;
        default:
            append_wide_escaped(out, PyUnicode_4BYTE_DATA(text), length);
            break;
    }
    out.put('"');
}

void append_ascii_object(JsonBuffer& out, PyObject* text) {
    Py_ssize_t size = 0;
    // The text is expected to be ASCII, such as a repr of an int, so its UTF-8 bytes are already
    // valid output.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw py::error_already_set();
    out.append(data, static_cast<size_t>(size));
}

bool past_double_range(PyObject* number) {
    auto* as_long = reinterpret_cast<PyLongObject*>(number);
    // A compact int or one that fits a long long is far below DBL_MAX, so only larger ints pay for
    // the exact comparison.
    if (PyUnstable_Long_IsCompact(as_long)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) return false;
    // Compared exactly: an integer just past the largest double is past the
    // range too, though a reader rounds it back to that double.
    static PyObject* largest = nullptr;
    // The int value of DBL_MAX is built once and kept for the life of the process. For example,
    // 2**1024 compares greater and counts as past the range.
    if (largest == nullptr && (largest = PyLong_FromDouble(DBL_MAX)) == nullptr) throw py::error_already_set();
    // int's own absolute value: a subclass is taken by its value.
    py::object magnitude = py::reinterpret_steal<py::object>(PyLong_Type.tp_as_number->nb_absolute(number));
    if (!magnitude) throw py::error_already_set();
    int past = PyObject_RichCompareBool(magnitude.ptr(), largest, Py_GT);
    if (past < 0) throw py::error_already_set();
    return past == 1;
}

void append_int(JsonBuffer& out, PyObject* number) {
    auto* as_long = reinterpret_cast<PyLongObject*>(number);
    if (PyUnstable_Long_IsCompact(as_long)) return append_integer(out, PyUnstable_Long_CompactValue(as_long));
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        // A result of -1 is ambiguous, so the pending error is what tells a failure apart from a
        // real -1.
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        return append_integer(out, small);
    }
    // int's own tp_repr is used so that a subclass's __repr__ never runs and the digits come from
    // the value itself.
    py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(number));
    if (!text) throw py::error_already_set();
    append_ascii_object(out, text.ptr());
}

void append_float(JsonBuffer& out, double value) {
    if (std::isnan(value)) {
        out.append("NaN");
    } else if (std::isinf(value)) {
        if (value > 0) {
            out.append("Infinity");
        } else {
            out.append("-Infinity");
        }
    } else {
        // format_float_repr writes into the reserved kFloatReprMax bytes, and only the count it
        // returns is committed.
        out.advance(format_float_repr(out.room(kFloatReprMax), value));
    }
}

}  // namespace brenvik::json_detail
