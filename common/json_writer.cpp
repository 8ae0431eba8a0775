// The JSON writer: the text of a value in the layout of a style, walked as
// the host's json.dumps reads it (json_walk.h).
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/float_text.h"
#include "common/json_walk.h"
#include "common/problem_text.h"

namespace brenvik::json_detail {
namespace {

// A NaN or an infinity (or an integer past the range of a double) met where
// the style refuses it. It unwinds the writing to its entry.
struct NonFiniteNumber {
    py::object number;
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

// Writes what a walk meets as the host's json.dumps writes it.
class TextOut {
public:
    TextOut(JsonBuffer& out, const JsonStyle& style) : out_(out), style_(style) {}

    void text(PyObject* value) { append_json_string(out_, value); }
    void constant(PyObject* value) {
        if (value == Py_None) {
            out_.append("null");
        } else if (value == Py_True) {
            out_.append("true");
        } else {
            out_.append("false");
        }
    }
    void integer(PyObject* number) { append_int(out_, number); }
    void floating(double value) { append_float(out_, value); }
    void float_repr(double value) { out_.advance(format_float_repr(out_.room(kFloatReprMax), value)); }
    void token(const char* token) { out_.append(token, std::strlen(token)); }
    void slot_text(PyObject* text) { append_ascii_object(out_, text); }
    void non_finite(PyObject* number) {
        if (style_.non_finite == NonFinite::as_null) return out_.append("null");
        throw NonFiniteNumber{py::reinterpret_borrow<py::object>(number)};
    }

    void empty_array() { out_.append("[]"); }
    // As the host's encoder: the opening bracket goes out with the first
    // item, so a container that iterates empty ends as "\n]".
    void item(Py_ssize_t index, int level) {
        out_.put(index == 0 ? '[' : ',');
        if (style_.indented) out_.newline(level);
    }
    void end_array(int level) { close(']', level); }

    void empty_object() { out_.append("{}"); }
    void begin_object(int level) {
        out_.put('{');
        if (style_.indented) out_.newline(level + 1);
    }
    void member(PyObject* /*key*/, int level, bool first) {
        if (first) return;
        out_.put(',');
        if (style_.indented) out_.newline(level);
    }
    // A key that is a text, then what follows it.
    void string_key(PyObject* key) {
        if (style_.indented && PyUnicode_CheckExact(key) &&
            (key_texts_.write(out_, key) || (key_texts_.remember(key) && key_texts_.write(out_, key)))) {
            return;
        }
        append_json_string(out_, key);
        colon();
    }
    void quote() { out_.put('"'); }
    void colon() {
        if (style_.indented) {
            out_.append(": ");
        } else {
            out_.put(':');
        }
    }
    void end_object(int level) { close('}', level); }

private:
    void close(char bracket, int level) {
        if (style_.indented) out_.newline(level);
        out_.put(bracket);
    }

    JsonBuffer& out_;
    JsonStyle style_;
    KeyTexts key_texts_;
};

// How the writer reads a value in `style`: the host's encoder of the same
// layout, the pure-Python one for the indented form, the C one otherwise.
WalkRules writing_rules(const JsonStyle& style, int depth_allowed) {
    return WalkRules{.python_reading = style.indented,
                     .plain_only = false,
                     .sort_keys = style.sort_keys,
                     .text_fallback = style.text_fallback,
                     .non_finite_numbers = style.non_finite == NonFinite::as_tokens,
                     .depth_allowed = depth_allowed};
}

// The host's error for a NaN or an infinity that allow_nan=False refuses;
// its like for an integer past the range of a double, which the host writes.
[[noreturn]] void raise_out_of_range(const NonFiniteNumber& found) {
    if (PyLong_Check(found.number.ptr())) {
        raise(PyExc_ValueError, cat("Integers past the range of a double are refused, as a reader takes them for an "
                                    "infinity: ",
                                    shown_repr(found.number)));
    }
    raise(PyExc_ValueError, cat("Out of range float values are not JSON compliant: ", py::repr(found.number)));
}

}  // namespace

void write_json(JsonBuffer& out, py::handle value, const JsonStyle& style, int depth_allowed) {
    TextOut text(out, style);
    JsonWalk<TextOut> walk(text, writing_rules(style, depth_allowed));
    try {
        walk.walk_top(value.ptr());
    } catch (const NonFiniteNumber& found) {
        raise_out_of_range(found);
    }
}

void write_json_at(JsonBuffer& out, py::handle value, const JsonStyle& style, int depth_allowed, int level) {
    TextOut text(out, style);
    JsonWalk<TextOut> walk(text, writing_rules(style, depth_allowed));
    try {
        walk.walk_nested(value.ptr(), level);
    } catch (const NonFiniteNumber& found) {
        raise_out_of_range(found);
    }
}

}  // namespace brenvik::json_detail
