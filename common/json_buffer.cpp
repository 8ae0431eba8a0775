#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>

#include "common/json_detail.h"

namespace brenvik::json_detail {
namespace {

// A line break followed by enough spaces for any usual indentation.
constexpr size_t kIndentRun = 256;
constexpr std::array<char, kIndentRun + 1> make_indent_run() {
    std::array<char, kIndentRun + 1> run{};
    run[0] = '\n';
    for (size_t i = 1; i <= kIndentRun; ++i) run[i] = ' ';
    return run;
}
constexpr std::array<char, kIndentRun + 1> kNewlineAndIndent = make_indent_run();

#ifndef NDEBUG
// Whether every byte is ASCII, eight at a time.
bool all_ascii(const char* data, size_t size) {
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t block;
        std::memcpy(&block, data + i, sizeof block);
        seen |= block;
    }
    for (; i < size; ++i) seen |= static_cast<unsigned char>(data[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}
#endif

}  // namespace

void JsonBuffer::newline(int level) {
    size_t width = static_cast<size_t>(level) * 2 + 1;
    // Shallow lines (nearly all) copy a fixed run and keep what they need.
    constexpr size_t kShallow = 32;
    if (width <= kShallow) {
        std::memcpy(room(kShallow), kNewlineAndIndent.data(), kShallow);
        return advance(width);
    }
    if (width <= kNewlineAndIndent.size()) return append(kNewlineAndIndent.data(), width);
    put('\n');
    for (size_t left = width - 1; left > 0;) {
        size_t piece = std::min(left, kIndentRun);
        append(kNewlineAndIndent.data() + 1, piece);
        left -= piece;
    }
}

void JsonBuffer::make_room(size_t size) {
    if (sink_ != nullptr) return next_chunk(size);
    grow_text(size);
}

// The str doubles in place: a large block is remapped, not copied.
void JsonBuffer::grow_text(size_t size) {
    size_t wanted = std::max({capacity_ * 2, position_ + size, kFirstChunk});
    if (text_ == nullptr) {
        text_ = PyUnicode_New(static_cast<Py_ssize_t>(wanted), 127);
        if (text_ == nullptr) throw py::error_already_set();
    } else if (PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(wanted)) != 0) {
        throw py::error_already_set();
    }
    data_ = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text_));
    capacity_ = wanted;
}

void JsonBuffer::hand_over() {
    current_.size = position_;
    sink_->accept(current_);
    current_.size = 0;
    data_ = nullptr;
    position_ = capacity_ = 0;
}

void JsonBuffer::next_chunk(size_t size) {
    size_t previous = capacity_;
    if (current_.data != nullptr) hand_over();
    size_t wanted = std::max({size, std::min(previous * 2, kChunk), kFirstChunk});
    if (current_.data == nullptr || current_.capacity < wanted) {
        current_.data.reset(new char[wanted]);
        current_.capacity = wanted;
    }
    data_ = current_.data.get();
    capacity_ = current_.capacity;
    position_ = 0;
}

void JsonBuffer::flush_to_sink() {
    if (position_ > 0) hand_over();
}

std::string JsonBuffer::take_text() { return std::string(data_ != nullptr ? data_ : "", position_); }

py::str JsonBuffer::take_str() {
    if (text_ == nullptr) grow_text(0);
    // The str was made for ASCII: every byte the writer writes is (escapes,
    // digits, the host's reprs of numbers, punctuation).
    assert(all_ascii(data_, position_));
    if (PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(position_)) != 0) throw py::error_already_set();
    PyObject* text = text_;
    text_ = nullptr;
    data_ = nullptr;
    position_ = capacity_ = 0;
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace brenvik::json_detail
