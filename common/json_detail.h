// Inside the JSON writer of common/json.h: the output buffer, the texts of
// scalar values as the host's json writes them, and the writer's entries.
// The walk of a value that the writer and the search for a NaN share is in
// json_walk.h.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/py.h"

namespace brenvik::json_detail {

// The output of one writing. Without a sink it grows in one str, which
// becomes the result without a copy (the writer writes ASCII only). With a
// sink it is written in chunks that grow from small to kChunk; a full one
// goes to the sink, so a long text is never held whole.
class JsonBuffer {
public:
    static constexpr size_t kFirstChunk = 4096;
    static constexpr size_t kChunk = size_t{1} << 20;

    explicit JsonBuffer(JsonSink* sink) : sink_(sink) {}
    ~JsonBuffer() { Py_XDECREF(text_); }
    JsonBuffer(const JsonBuffer&) = delete;
    JsonBuffer& operator=(const JsonBuffer&) = delete;

    void put(char c) {
        if (position_ == capacity_) make_room(1);
        data_[position_++] = c;
    }
    void append(const char* text, size_t size) {
        if (capacity_ - position_ < size) make_room(size);
        std::memcpy(data_ + position_, text, size);
        position_ += size;
    }
    template <size_t N>
    void append(const char (&literal)[N]) {
        append(literal, N - 1);
    }
    // Room for `size` more bytes, written at the pointer and then counted
    // with advance().
    char* room(size_t size) {
        if (capacity_ - position_ < size) make_room(size);
        return data_ + position_;
    }
    void advance(size_t size) { position_ += size; }
    // A line break and `level` levels of two-space indentation.
    void newline(int level);

    // The whole text (no sink).
    std::string take_text();
    py::str take_str();
    // Hands the rest to the sink.
    void flush_to_sink();

private:
    void make_room(size_t size);
    void grow_text(size_t size);
    // With a sink: hands over the current chunk and starts one with room
    // for `size` bytes.
    void next_chunk(size_t size);
    void hand_over();

    JsonSink* sink_;
    PyObject* text_ = nullptr;  // without a sink: the str being written
    JsonChunk current_;         // with a sink: the chunk being written
    char* data_ = nullptr;
    size_t position_ = 0;
    size_t capacity_ = 0;
};

// A str (or str subclass) as a quoted ASCII JSON string: \u escapes, and
// surrogate pairs beyond the Basic Multilingual Plane.
void append_json_string(JsonBuffer& out, PyObject* text);

// int.__repr__, so int subclasses (IntEnum) print as plain numbers.
void append_int(JsonBuffer& out, PyObject* number);

// Whether an int (or subclass, by its value) lies past the largest double:
// a reader that takes JSON numbers as doubles reads it as an infinity.
bool past_double_range(PyObject* number);

// A float's value: NaN, Infinity, -Infinity, else its repr.
void append_float(JsonBuffer& out, double value);

// The ASCII text of a str (a repr the host made).
void append_ascii_object(JsonBuffer& out, PyObject* text);

// Writes `value` in `style` into `out` (json_writer.cpp); containers nested
// deeper than `depth_allowed` raise RecursionError.
void write_json(JsonBuffer& out, py::handle value, const JsonStyle& style, int depth_allowed);
// A value as it stands at indentation `level` inside a larger one: its
// nested lines indented from there, its nesting counted from there.
void write_json_at(JsonBuffer& out, py::handle value, const JsonStyle& style, int depth_allowed, int level);

}  // namespace brenvik::json_detail
